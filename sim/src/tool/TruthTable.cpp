/*
 * Loads the market's own final state per instrument from a CSV file, to be looked up by exchange
 * type and instrument id. The expected columns come from TruthWriter::Header(), so the reader
 * follows the writer's format without a list of its own. Read clears the table, finds each
 * column's position in the header and hands the data lines to ReadLine, which stores a record only
 * after every check has passed. A missing column fails the read, while a bad line is noted in
 * m_problems and skipped.
 */
#include "sim/tool/TruthTable.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "sim/market/TruthWriter.h"
#include "sim/tool/CsvLineReader.h"

namespace sim {

namespace {

size_t IndexOf(const std::string& column) {
    const std::vector<std::string>& c = TruthTable::Columns();
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i] == column) return i;
    }
    return c.size();
}

}  // namespace

const std::vector<std::string>& TruthTable::Columns() {
    static const std::vector<std::string> columns = [] {
        const std::string header = TruthWriter::Header();
        std::vector<std::string> c;
        // The views point into the local header string, so the names are copied before it goes
        // away. The list is built once, on first use.
        for (std::string_view name : CsvLineReader::Split(header)) c.emplace_back(name);
        return c;
    }();
    return columns;
}

// The result refers into the record, or to a shared empty string for an unknown column, so it must
// not outlive the record.
const std::string& TruthTable::Value(const Record& record, const std::string& column) {
    static const std::string none;
    const size_t i = IndexOf(column);
    return i < record.fields.size() ? record.fields[i] : none;
}

bool TruthTable::ReadFile(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return Read(in, error);
}

bool TruthTable::Read(std::istream& in, std::string* error) {
    *this = TruthTable();
    CsvLineReader reader(in);
    std::string line;
    bool complete = true;
    if (!reader.Next(&line, &complete)) {
        *error = "no header line (empty file)";
        return false;
    }
    const std::vector<std::string_view> names = CsvLineReader::Split(line);
    m_fieldCount = names.size();
    m_position.assign(Columns().size(), names.size());
    for (size_t pos = 0; pos < names.size(); ++pos) {
        const size_t i = IndexOf(std::string(names[pos]));
        // Unknown columns are passed over, and of a repeated column the first position counts.
        // names.size() stands for "not found".
        if (i < Columns().size() && m_position[i] == names.size()) m_position[i] = pos;
    }
    for (size_t i = 0; i < m_position.size(); ++i) {
        if (m_position[i] == names.size()) {
            *error = "header has no column '" + Columns()[i] + "' (is this a truth file of exanic-sim?)";
            return false;
        }
    }
    while (reader.Next(&line, &complete)) {
        ReadLine(reader.LineNo(), line, complete);
    }
    return true;
}

void TruthTable::ReadLine(size_t lineNo, const std::string& line, bool complete) {
    auto problem = [&](std::string reason) { m_problems.push_back({lineNo, std::move(reason)}); };
    if (!complete) {
        problem("incomplete last line (no line end)");
        return;
    }
    const std::vector<std::string_view> fields = CsvLineReader::Split(line);
    // With the count equal to the header's, each stored position is a valid index into fields.
    if (fields.size() != m_fieldCount) {
        problem(std::to_string(fields.size()) + " fields, expected " + std::to_string(m_fieldCount));
        return;
    }
    Record r;
    r.fields.resize(Columns().size());
    for (size_t i = 0; i < Columns().size(); ++i) {
        const std::string_view f = fields[m_position[i]];
        const std::string& name = Columns()[i];
        double d = 0;
        // Only exchange and inst_id may hold text. RecordingCheck relies on the others being
        // numbers when it formats truth values.
        if (name != "exchange" && name != "inst_id" && !CsvLineReader::ToNumber(f, &d)) {
            problem(name + " '" + std::string(f.substr(0, 24)) + "' is not a number");
            return;
        }
        r.fields[i] = std::string(f);
    }
    const std::string& exchange = Value(r, "exchange");
    if (exchange != "SHFE" && exchange != "INE") {
        problem("exchange '" + exchange.substr(0, 24) + "' is neither SHFE nor INE");
        return;
    }
    long long no = -1;
    // The upper bound makes the narrowing to int32_t below lossless.
    if (!CsvLineReader::ToInteger(Value(r, "inst_no"), &no) || no < 0 || no > INT32_MAX) {
        problem("inst_no '" + Value(r, "inst_no").substr(0, 24) + "' is not an instrument number");
        return;
    }
    // The same numbers as the type column of the recording, 0 for SHFE and 1 for INE, so that Find
    // works with a recorded instrument's key.
    r.type = exchange == "SHFE" ? 0 : 1;
    r.instNo = static_cast<int32_t>(no);
    r.id = Value(r, "inst_id");
    if (r.id.empty()) {
        problem("empty inst_id");
        return;
    }
    // Must stay the last check and be followed by the push_back: the index entry names the slot
    // the record is about to take. Of two lines for one instrument the first is kept, unlike in
    // the recording, where later rows replace earlier ones.
    if (!m_index.try_emplace({r.type, r.id}, m_records.size()).second) {
        problem(exchange + " " + r.id + " given twice");
        return;
    }
    m_records.push_back(std::move(r));
}

const TruthTable::Record* TruthTable::Find(int type, const std::string& id) const {
    const auto it = m_index.find({type, id});
    return it == m_index.end() ? nullptr : &m_records[it->second];
}

}  // namespace sim
