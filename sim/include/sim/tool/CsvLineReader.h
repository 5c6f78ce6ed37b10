// Reads CSV text line by line, for the files the tools write and read back: no quoting,
// lines end in "\n" (a "\r" before it is dropped). A last line without its line end is
// flagged, so a reader can tell a line cut short by a stopped writer.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class CsvLineReader {
public:
    explicit CsvLineReader(std::istream& in) : m_in(in) {}

    // The next line into *line (without its line end); false at the end of the input.
    // *complete is false for a last line that has no line end.
    bool Next(std::string* line, bool* complete);
    // Number of the line Next returned last, from 1.
    size_t LineNo() const { return m_lineNo; }

    // The comma-separated fields of a line; "" gives one empty field.
    static std::vector<std::string_view> Split(std::string_view line);
    // The whole field is a whole number (optional sign, digits) that fits a long long.
    static bool ToInteger(std::string_view field, long long* out);
    // The whole field is a number strtod reads (no leading blank).
    static bool ToNumber(std::string_view field, double* out);

private:
    std::istream& m_in;
    size_t m_lineNo = 0;
};

}  // namespace sim
