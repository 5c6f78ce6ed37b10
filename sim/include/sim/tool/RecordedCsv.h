// A CSV file of mdrecorder read back: its header, then one line per update. Keeps the
// number of updates and, per instrument, its last line (its final state). A malformed
// line is reported with its number and skipped; the rest of the file still counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class RecordedCsv {
public:
    enum class Kind { Text, Integer, Number };
    struct Column {
        std::string name;
        Kind kind;
    };
    // The columns the recorder writes, in its order.
    static const std::vector<Column>& Columns();
    // Position of a column in Columns(); Columns().size() when there is none of that name.
    static size_t ColumnIndex(const std::string& name);

    struct Instrument {
        int type = 0;  // 0 SHFE, 1 INE
        std::string id;
        uint64_t updates = 0;
        size_t lastLineNo = 0;
        std::vector<std::string> last;  // the last line's fields, in Columns() order

        // The last line's value of a column of Columns(); "" for an unknown name.
        const std::string& Value(const std::string& column) const;
    };

    struct Problem {
        size_t lineNo = 0;
        std::string reason;
    };

    // Reads the stream to its end. False with one line in *error when it has no header
    // naming every column (nothing else is read then).
    bool Read(std::istream& in, std::string* error);
    // Read from a file; false with one line in *error when it cannot be opened.
    bool ReadFile(const std::string& path, std::string* error);

    // Lines accepted as updates.
    uint64_t Updates() const { return m_updates; }
    // Every instrument with at least one update, in the order they first appeared.
    const std::vector<Instrument>& Instruments() const { return m_instruments; }
    const Instrument* Find(int type, const std::string& id) const;
    // The skipped lines, in file order.
    const std::vector<Problem>& Problems() const { return m_problems; }

private:
    bool ReadHeader(const std::string& line, std::string* error);
    void ReadLine(size_t lineNo, const std::string& line, bool complete);

    std::vector<size_t> m_position;  // Columns() index -> field position in the file
    size_t m_fieldCount = 0;
    uint64_t m_updates = 0;
    std::vector<Instrument> m_instruments;
    std::map<std::pair<int, std::string>, size_t> m_index;
    std::vector<Problem> m_problems;
};

}  // namespace sim
