/*
 * Reads CSV text line by line, splits lines at commas and converts fields strictly, refusing a
 * field with characters left over.
 */
#include "sim/tool/CsvLineReader.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace sim {

// *complete is false for a last line without a line end, whose final field may be cut short.
bool CsvLineReader::Next(std::string* line, bool* complete) {
    if (!std::getline(m_in, *line)) {
        return false;
    }
    ++m_lineNo;
    // getline meets the end of the input before a line end only on an unterminated line.
    *complete = !m_in.eof();
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return true;
}

// The views point into the text of line, which must outlive them. Quotes have no special meaning
// and empty fields are kept: a,,b gives three fields, an empty line one.
std::vector<std::string_view> CsvLineReader::Split(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

bool CsvLineReader::ToInteger(std::string_view field, long long* out) {
    size_t i = 0;
    if (i < field.size() && (field[i] == '-' || field[i] == '+')) ++i;
    if (i == field.size() || field.size() > 24) return false;
    for (size_t k = i; k < field.size(); ++k) {
        if (!std::isdigit(static_cast<unsigned char>(field[k]))) return false;
    }
    const std::string text(field);
    // strtoll reports overflow through errno and does not clear it on success.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *out = v;
    return true;
}

bool CsvLineReader::ToNumber(std::string_view field, double* out) {
    // strtod would skip leading spaces, so they are refused here.
    if (field.empty() || field.size() > 512 || std::isspace(static_cast<unsigned char>(field[0]))) return false;
    const std::string text(field);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Refuses 1.5x, where strtod stops early; inf and nan pass.
    if (end != text.c_str() + text.size()) return false;
    *out = v;
    return true;
}

}  // namespace sim
