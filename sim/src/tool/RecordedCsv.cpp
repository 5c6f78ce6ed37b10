/*
 * Reads a recorded market data CSV and keeps, for each instrument, its last good row and the
 * number of its updates. Read starts from a cleared object, maps the needed columns through the
 * header, then passes each further line to ReadLine. A bad header fails the whole read, while a
 * bad data line is only noted in m_problems and skipped. Stored values follow the order of
 * Columns(); m_position leads from there to the file's own column order, and m_index from type and
 * id to a slot in m_instruments.
 */
#include "sim/tool/RecordedCsv.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "sim/tool/CsvLineReader.h"

namespace sim {

namespace {

std::vector<RecordedCsv::Column> MakeColumns() {
    using K = RecordedCsv::Kind;
    std::vector<RecordedCsv::Column> c = {
        {"type", K::Integer},         {"inst_id", K::Text},
        {"update_time", K::Integer},  {"update_milli_sec", K::Integer},
        {"change_no", K::Integer},    {"last_px", K::Number},
        {"volume", K::Integer},       {"turnover", K::Number},
        {"open_interest", K::Number},
    };
    for (const char* side : {"bid", "ask"}) {
        for (int k = 1; k <= 5; ++k) {
            const std::string level = side + std::to_string(k);
            c.push_back({level + "_volume", K::Integer});
            c.push_back({level + "_price", K::Number});
        }
    }
    for (const char* name : {"bid_volume", "bid_amount", "ask_volume", "ask_amount"}) {
        // The kind follows from the name: "bid_volume" contains "volume" and becomes Integer,
        // "bid_amount" becomes Number.
        c.push_back({name, std::strstr(name, "volume") != nullptr ? K::Integer : K::Number});
    }
    c.push_back({"highest_price", K::Number});
    c.push_back({"lowest_price", K::Number});
    return c;
}

// A quoted, shortened copy of a field for a problem report.
std::string Quote(std::string_view field) {
    constexpr size_t MAX = 24;
    std::string s = "'" + std::string(field.substr(0, MAX));
    if (field.size() > MAX) s += "...";
    return s + "'";
}

// An id has 1 to 15 printable characters without spaces. The cast is needed because isgraph is
// undefined for negative char values.
bool UsableId(std::string_view id) {
    if (id.empty() || id.size() > 15) return false;
    for (char ch : id) {
        if (!std::isgraph(static_cast<unsigned char>(ch))) return false;
    }
    return true;
}

}  // namespace

const std::vector<RecordedCsv::Column>& RecordedCsv::Columns() {
    static const std::vector<Column> columns = MakeColumns();
    return columns;
}

// Returns the number of columns when the name is unknown; callers compare against that size to
// detect it.
size_t RecordedCsv::ColumnIndex(const std::string& name) {
    const std::vector<Column>& c = Columns();
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i].name == name) return i;
    }
    return c.size();
}

// The result refers into last, or to a shared empty string for an unknown column, so an update of
// the instrument may invalidate it.
const std::string& RecordedCsv::Instrument::Value(const std::string& column) const {
    static const std::string none;
    const size_t i = ColumnIndex(column);
    return i < last.size() ? last[i] : none;
}

bool RecordedCsv::ReadFile(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return Read(in, error);
}

bool RecordedCsv::Read(std::istream& in, std::string* error) {
    *this = RecordedCsv();
    CsvLineReader reader(in);
    std::string line;
    bool complete = true;
    if (!reader.Next(&line, &complete)) {
        *error = "no header line (empty file)";
        return false;
    }
    if (!ReadHeader(line, error)) {
        return false;
    }
    // Problems in data lines do not change the result: a file with a good header and no usable
    // rows still returns true.
    while (reader.Next(&line, &complete)) {
        ReadLine(reader.LineNo(), line, complete);
    }
    return true;
}

bool RecordedCsv::ReadHeader(const std::string& line, std::string* error) {
    const std::vector<std::string_view> names = CsvLineReader::Split(line);
    m_fieldCount = names.size();
    // names.size() is one past the last valid position and stands for "not found yet", both in the
    // duplicate test and in the search for missing columns below.
    m_position.assign(Columns().size(), names.size());
    for (size_t pos = 0; pos < names.size(); ++pos) {
        const size_t i = ColumnIndex(std::string(names[pos]));
        if (i == Columns().size()) continue;  // a column the check does not use
        if (m_position[i] != names.size()) {
            *error = "header names column '" + Columns()[i].name + "' twice";
            return false;
        }
        m_position[i] = pos;
    }
    for (size_t i = 0; i < m_position.size(); ++i) {
        if (m_position[i] == names.size()) {
            *error = "header has no column '" + Columns()[i].name + "' (is this a file of mdrecorder?)";
            return false;
        }
    }
    return true;
}

void RecordedCsv::ReadLine(size_t lineNo, const std::string& line, bool complete) {
    auto problem = [&](std::string reason) { m_problems.push_back({lineNo, std::move(reason)}); };
    // A cut line can still look whole: a last field of 1234 cut to 12 parses well and leaves the
    // field count right. It is therefore dropped before any parsing.
    if (!complete) {
        problem("incomplete last line (no line end)");
        return;
    }
    if (line.empty()) {
        problem("empty line");
        return;
    }
    const std::vector<std::string_view> fields = CsvLineReader::Split(line);
    // The positions in m_position are all below m_fieldCount, so this check is what keeps the
    // fields lookup below in range.
    if (fields.size() != m_fieldCount) {
        problem(std::to_string(fields.size()) + " fields, expected " + std::to_string(m_fieldCount));
        return;
    }
    const std::vector<Column>& columns = Columns();
    // Values are gathered aside and reach the instrument only once the whole line has passed, so a
    // bad field leaves the previous state untouched.
    std::vector<std::string> values(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::string_view f = fields[m_position[i]];
        long long n = 0;
        double d = 0;
        bool ok = true;
        switch (columns[i].kind) {
            case Kind::Text: ok = UsableId(f); break;
            case Kind::Integer: ok = CsvLineReader::ToInteger(f, &n); break;
            case Kind::Number: ok = CsvLineReader::ToNumber(f, &d); break;
        }
        if (!ok) {
            problem(columns[i].name + " " + Quote(f) + " is not " +
                    (columns[i].kind == Kind::Text      ? "an instrument id"
                     : columns[i].kind == Kind::Integer ? "a whole number"
                                                        : "a number"));
            return;
        }
        // The views point into line, whose buffer the next read reuses, so the text has to be
        // copied.
        values[i] = std::string(f);
    }
    long long type = -1;
    CsvLineReader::ToInteger(values[ColumnIndex("type")], &type);
    if (type != 0 && type != 1) {
        problem("type " + Quote(values[ColumnIndex("type")]) + " is neither 0 (SHFE) nor 1 (INE)");
        return;
    }
    const std::string& id = values[ColumnIndex("inst_id")];
    // The new index is the current size, so the push_back below must follow for map and vector to
    // stay in step. The first instrument gets 0, the second 1, and a known key keeps its slot.
    auto [it, added] = m_index.try_emplace({static_cast<int>(type), id}, m_instruments.size());
    if (added) {
        Instrument inst;
        inst.type = static_cast<int>(type);
        inst.id = id;
        m_instruments.push_back(std::move(inst));
    }
    Instrument& inst = m_instruments[it->second];
    ++inst.updates;
    inst.lastLineNo = lineNo;
    // The row that comes last in the file wins; times are not compared. id refers into values, so
    // it must not be used after this move.
    inst.last = std::move(values);
    ++m_updates;
}

// The pointer refers into m_instruments and is good only until the next Read. An unknown pair
// gives null.
const RecordedCsv::Instrument* RecordedCsv::Find(int type, const std::string& id) const {
    const auto it = m_index.find({type, id});
    return it == m_index.end() ? nullptr : &m_instruments[it->second];
}

}  // namespace sim
