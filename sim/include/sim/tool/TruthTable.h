// The simulator's truth file read back (see TruthWriter): one record per instrument,
// found by exchange and instrument id. A malformed line is reported and skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class TruthTable {
public:
    struct Record {
        int type = 0;  // 0 SHFE, 1 INE, as in the host's records
        int32_t instNo = 0;
        std::string id;
        std::vector<std::string> fields;  // in Columns() order
    };

    struct Problem {
        size_t lineNo = 0;
        std::string reason;
    };

    // The columns of the file, in TruthWriter's order.
    static const std::vector<std::string>& Columns();

    // Reads the stream to its end. False with one line in *error when the header does not
    // name every column.
    bool Read(std::istream& in, std::string* error);
    bool ReadFile(const std::string& path, std::string* error);

    // Every instrument in file order.
    const std::vector<Record>& Records() const { return m_records; }
    const Record* Find(int type, const std::string& id) const;
    // A record's value of a column; "" for an unknown column.
    static const std::string& Value(const Record& record, const std::string& column);
    const std::vector<Problem>& Problems() const { return m_problems; }

private:
    void ReadLine(size_t lineNo, const std::string& line, bool complete);

    std::vector<size_t> m_position;  // Columns() index -> field position in the file
    size_t m_fieldCount = 0;
    std::vector<Record> m_records;
    std::map<std::pair<int, std::string>, size_t> m_index;
    std::vector<Problem> m_problems;
};

}  // namespace sim
