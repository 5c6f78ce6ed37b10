// The simulator's truth file (one CSV line per instrument, named columns), read for the
// comparison with what mdtop shows.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mdtop_test {

// Values stay as text, keyed by inst_id and then by column name, so the file's header line alone
// decides which columns a Row has.
class TruthFile {
public:
    using Row = std::map<std::string, std::string>;

    // A missing file fails at the header line, and a header with no rows after it fails at the
    // end. Rows stored before a line with the wrong number of fields stay in m_rows even though
    // the result is false.
    bool Load(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        if (!std::getline(in, line)) return false;
        const std::vector<std::string> names = Split(line);
        while (std::getline(in, line)) {
            const std::vector<std::string> values = Split(line);
            if (values.size() != names.size()) return false;
            Row row;
            for (size_t i = 0; i < names.size(); ++i) row[names[i]] = values[i];
            // When an inst_id occurs twice, the later line replaces the earlier one.
            m_rows[row["inst_id"]] = row;
        }
        return !m_rows.empty();
    }
    // The pointer leads into m_rows, so it is good only as long as this object lives; an unknown
    // id gives nullptr.
    const Row* Find(const std::string& id) const {
        const auto it = m_rows.find(id);
        return it == m_rows.end() ? nullptr : &it->second;
    }
    const std::map<std::string, Row>& Rows() const { return m_rows; }

private:
    static std::vector<std::string> Split(const std::string& line) {
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) out.push_back(field);
        return out;
    }
    std::map<std::string, Row> m_rows;
};

}  // namespace mdtop_test
