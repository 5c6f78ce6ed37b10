// INI reading and the feed configuration.
#include "config/ConfigParse.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "common/BaseDataType.h"
#include "common/CommonLog.h"
#include "config/ConfigKeys.h"
#include "config/ConfigWarnings.h"
#include "config/DecimalText.h"
#include "dev/FeedTable.h"

namespace {

// getline removes only the newline, so the carriage return has to be among the blanks: without it
// a file with CRLF line ends would leave one at the end of its values, and "enabled" would no
// longer compare equal.
const char* const CONFIG_BLANKS = " \t\r\n";
const char* const CONFIG_SECTION = "config";

}  // namespace

// Keeps a reference, not a copy, so the record must outlive this object.
CConfigParse::CConfigParse(ExanicMdConfigData& configData) : m_refConfigData(configData) {}

// The early return covers empty and all-blank text: there first is npos, and substr from npos
// would throw. Blanks inside the text stay.
std::string CConfigParse::_Trim(const std::string& str) {
    const size_t first = str.find_first_not_of(CONFIG_BLANKS);
    if (first == std::string::npos) return std::string();
    const size_t last = str.find_last_not_of(CONFIG_BLANKS);
    return str.substr(first, last - first + 1);
}

// The map is not emptied first, so after a second load a section the new file lacks is still there
// from the old one, while a section it names again starts empty.
int CConfigParse::_LoadConfig(const std::string& filename) {
    MD_LOG(LOG_INFO, "read configure file: %s", filename.c_str());

    // Both findings describe one file, so they are reset before anything can return; otherwise a
    // second load could report the first one's trouble.
    m_readProblem.clear();
    m_sawAnyByte = false;
    std::ifstream file(filename);
    if (!file.is_open()) {
        // The system's reason first (a warning: the failure itself is the one error line).
        MD_LOG(LOG_WARNING, "cannot read config file %s: %s", filename.c_str(), strerror(errno));
        MD_LOG(LOG_ERROR, "unable to open config file: %s", filename.c_str());
        return RET_FAILED;
    }
    struct stat info;
    // On Linux a directory can be opened for reading, so is_open alone does not catch it.
    if (stat(filename.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        m_readProblem = "config file " + filename + " is a directory";
        return RET_OK;  // read as an empty file; InitConfig names the cause
    }

    std::string sectionName;
    std::string rawLine;
    // getline stops at the end of the file and on a read error alike; what was
    // read before an error stays.
    errno = 0;
    while (std::getline(file, rawLine)) {
        // Set by a lone line end too, so false after the loop means that not one byte was read.
        m_sawAnyByte = true;
        // The first finding is kept and reading goes on: the lines that parse are still stored,
        // and the finding is used only if no device turns up.
        if (m_readProblem.empty() && rawLine.find('\0') != std::string::npos) {
            m_readProblem = "config file " + filename + " is not a text file (it holds NUL bytes)";
        }
        std::string line = _Trim(rawLine);
        // A comment mark cuts the line wherever it stands, with no quoting or escape: "device =
        // exanic0 # left" gives "exanic0", but "a#b" gives "a". The second trim removes the blanks
        // left before the mark.
        const size_t commentPos = line.find_first_of(";#");
        if (commentPos != std::string::npos) line.erase(commentPos);
        line = _Trim(line);
        if (line.empty()) continue;

        if (line[0] == '[') {
            const size_t close = line.find(']');
            // A header without its bracket is skipped like any other unusable line, and the keys
            // below it go on filling the section before it.
            if (close == std::string::npos) continue;
            // The name is not trimmed, so "[ config ]" is a different section from "[config]".
            // "[]" gives an empty name, and the keys after it are dropped until the next header.
            sectionName = line.substr(1, close - 1);
            // A header always starts its section afresh.
            sections[sectionName].clear();
            continue;
        }

        // Only the first equals sign splits the line: "a = b=c" stores "b=c" under "a".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (sectionName.empty()) continue;
        // A key repeated within a section keeps its last value. "key =" stores an empty value,
        // which later hides the default.
        sections[sectionName][_Trim(line.substr(0, eq))] = _Trim(line.substr(eq + 1));
    }
    // bad() tells a failed read from the normal end of the file. errno was cleared before the
    // loop, so a zero here means no reason was left and EIO stands in.
    if (file.bad() && m_readProblem.empty()) {
        m_readProblem = "cannot read config file " + filename + ": " + strerror(errno != 0 ? errno : EIO);
    }
    return RET_OK;
}

std::vector<std::string> CConfigParse::_SplitByChar(const std::string& str, char ch) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    // The bound includes size() so that a last piece is taken even when empty; setting end to
    // size() then moves begin past the bound and ends the loop. "a, ,b," gives "a" and "b".
    while (begin <= str.size()) {
        size_t end = str.find(ch, begin);
        if (end == std::string::npos) end = str.size();
        std::string piece = _Trim(str.substr(begin, end - begin));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        begin = end + 1;
    }
    return pieces;
}

std::string CConfigParse::_GetConfigData(const std::string& section, const std::string& key,
                                         const std::string& defaultValue) {
    // Looked up with find, since operator[] would create the section, and DiagnoseConfigFile tells
    // a missing section from an empty one by its presence in the map.
    const auto sec = sections.find(section);
    if (sec != sections.end()) {
        const auto kv = sec->second.find(key);
        if (kv != sec->second.end()) return kv->second;
    }
    return defaultValue;
}

// No value check has run on this path, so the set of keys already warned about is empty.
int CConfigParse::WarnUnknownKeys() {
    const auto section = sections.find(CONFIG_SECTION);
    return section == sections.end() ? 0 : WarnConfigKeys(section->second, {});
}

// The order matters: the record is filled, then checked, then the new mask is set, and only then
// can the settings be refused. A refusal after loading therefore leaves the record changed.
int CConfigParse::InitConfig(const std::string& filename) {
    if (_LoadConfig(filename) != RET_OK) return RET_FAILED;

    ExanicMdConfigData& cfg = m_refConfigData;
    // WarnSuspectSettings gets this same lookup, so a warning quotes the text the record was
    // filled from.
    auto get = [this](const char* key, const char* defaultValue) {
        return _GetConfigData(CONFIG_SECTION, key, defaultValue);
    };

    cfg.device = get("device", "");
    cfg.insts = get("insts", "");
    cfg.shfe2ps_ip_a = get("shfe2ps_ip_a", "239.4.42.72:21000");
    cfg.shfe2ps_ip_b = get("shfe2ps_ip_b", "239.3.42.71:21000");
    cfg.shfe4ps_ip_a = get("shfe4ps_ip_a", "239.3.2.3:21101");
    cfg.shfe4ps_ip_b = get("shfe4ps_ip_b", "239.4.2.4:21101");
    cfg.ine2ps_ip_a = get("ine2ps_ip_a", "239.3.52.71:25000");
    cfg.ine2ps_ip_b = get("ine2ps_ip_b", "239.4.52.72:25000");
    cfg.ine4ps_ip_a = get("ine4ps_ip_a", "239.4.151.92:25101");
    cfg.ine4ps_ip_b = get("ine4ps_ip_b", "239.3.151.91:25101");
    // Numbers keep the low bits of the int value in their field's width.
    cfg.shfe2ps_topic_id = static_cast<int16_t>(DecimalToInt(get("shfe2ps_topic_id", "1000")));
    // For a 16-bit signed field "40000" is stored as -25536.
    cfg.shfe4ps_topic_id = static_cast<int16_t>(DecimalToInt(get("shfe4ps_topic_id", "1101")));
    cfg.ine2ps_topic_id = static_cast<int16_t>(DecimalToInt(get("ine2ps_topic_id", "5000")));
    cfg.ine4ps_topic_id = static_cast<int16_t>(DecimalToInt(get("ine4ps_topic_id", "5101")));
    // Unsigned 16-bit fields wrap too: "70000" is stored as 4464.
    cfg.md2ps_snap_port = static_cast<uint16_t>(DecimalToInt(get("md2ps_snap_port", "33022")));
    cfg.md4ps_snap_port = static_cast<uint16_t>(DecimalToInt(get("md4ps_snap_port", "22000")));
    // Without the key the empty text converts to 0, which binds the thread to CPU 0; leaving it
    // unbound takes an explicit -1. The snapshot threads default the other way.
    cfg.cpucore = static_cast<int16_t>(DecimalToInt(get("cpucore", "")));
    cfg.snapshot_cpucore = static_cast<int16_t>(DecimalToInt(get("snapshot_cpucore", "-1")));
    // Switch words are exact and case-sensitive.
    cfg.recvall = get("insts", "") == "all" ? 1 : 0;
    // Any text but "norecv", a different case included, leaves this at 1.
    cfg.options = get("options", "") == "norecv" ? 0 : 1;
    cfg.split_all_field = static_cast<int8_t>(DecimalToInt(get("split_all_field", "1")));
    // One key per feed, named after it (shfe2ps, ine2ps, shfe4ps, ine4ps). Per exchange a
    // switched-on 4ps feed wins over the 2ps one when the card is programmed.
    for (const FeedDesc& feed : FEEDS) cfg.*feed.enabled = get(feed.name, "") == "enabled";

    // "all" lands in this list as a single entry too, so the count is then 1, not 0.
    cfg.listen_insts = _SplitByChar(cfg.insts, ',');
    cfg.total_listen_cnt = static_cast<uint32_t>(cfg.listen_insts.size());

    cfg.timeout_cnt = static_cast<int16_t>(DecimalToInt(get("timeout_cnt", "10")));
    cfg.shield_price_check = DecimalToInt(get("shield_price_check", "0")) == 1;
    const int32_t logMask = DecimalToInt(get("log_level", "7"));
    const int32_t silenceSec = DecimalToInt(get("live_silence_sec", "30"));
    // Zero, negative and non-numeric texts all end here: "abc" converts to 0 and becomes 30.
    cfg.live_silence_sec = silenceSec > 0 ? silenceSec : LIVE_SILENCE_SEC_DEFAULT;
    // Said while the previous mask (31 on the first pass) is still in force: values that
    // cannot work as meant, then keys nobody reads, switch words and numbers that are not.
    std::set<std::string> warnedKeys;
    // Collects the keys it warns about so that WarnConfigKeys does not warn about the same key
    // twice. The mask stays a local because the record has no field for it.
    int warnings = WarnSuspectSettings(cfg, logMask, get, &warnedKeys);
    const auto section = sections.find(CONFIG_SECTION);
    if (section != sections.end()) warnings += WarnConfigKeys(section->second, warnedKeys);
    CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(logMask));

    // Contract text, cut names ("hfe2ps_topic_id") and missing blanks included (docs/contract.md).
    MD_LOG(LOG_DEBUG,
           "configure param: device: %s, insts: %s,\nshfe2ps_ip_a: %s, shfe2ps_ip_b: %s, shfe4ps_ip_a: %s, "
           "shfe4ps_ip_b: %s,ine2ps_ip_b: %s, ine2ps_ip_a: %s, ine4ps_ip_b: %s, ine4ps_ip_a: %s,\n"
           "hfe2ps_topic_id: %d, hfe4ps_topic_id: %d, ne2ps_topic_id: %d, ne4ps_topic_id: %d,"
           "md2ps_snap_port: %u, md4ps_snap_port: %u, cpucore: %d, recvall: %d, options: %d, "
           "split_all_field: %d,\nshfe2ps: %d, shfe4ps: %d, ine2ps: %d, ine4ps: %d,timeout_cnt: %d, "
           "log_level: %d",
           cfg.device.c_str(), cfg.insts.c_str(), cfg.shfe2ps_ip_a.c_str(), cfg.shfe2ps_ip_b.c_str(),
           cfg.shfe4ps_ip_a.c_str(), cfg.shfe4ps_ip_b.c_str(), cfg.ine2ps_ip_b.c_str(), cfg.ine2ps_ip_a.c_str(),
           cfg.ine4ps_ip_b.c_str(), cfg.ine4ps_ip_a.c_str(), static_cast<int>(cfg.shfe2ps_topic_id),
           static_cast<int>(cfg.shfe4ps_topic_id), static_cast<int>(cfg.ine2ps_topic_id),
           static_cast<int>(cfg.ine4ps_topic_id), static_cast<unsigned>(cfg.md2ps_snap_port),
           static_cast<unsigned>(cfg.md4ps_snap_port), static_cast<int>(cfg.cpucore), static_cast<int>(cfg.recvall),
           static_cast<int>(cfg.options), static_cast<int>(cfg.split_all_field), static_cast<int>(cfg.shfe2ps),
           static_cast<int>(cfg.shfe4ps), static_cast<int>(cfg.ine2ps), static_cast<int>(cfg.ine4ps),
           static_cast<int>(cfg.timeout_cnt), logMask);

    // Masks up to 7, the default included, skip the walk over the list altogether.
    if (logMask > 7) {
        for (const std::string& inst : cfg.listen_insts) {
            MD_LOG(LOG_DEBUG_EX, "inst: %s", inst.c_str());
        }
    }

    // For operators who want a misread file refused rather than run.
    if (warnings > 0 && get("config_warnings", "warn") == "fatal") {
        MD_LOG(LOG_ERROR, "config file %s: %d warning%s and config_warnings = fatal", filename.c_str(), warnings,
               warnings == 1 ? "" : "s");
        return RET_FAILED;
    }
    // Reached both when the key is missing and when it stands there with an empty value.
    if (cfg.device.empty()) {
        // A file that gave no settings at all is named for what it is.
        const std::string cause = DiagnoseConfigFile(filename, m_readProblem, m_sawAnyByte, sections);
        // No cause means the file does have its section, so only the device is missing.
        if (cause.empty()) {
            MD_LOG(LOG_ERROR, "null device name");
        } else {
            MD_LOG(LOG_ERROR, "%s", cause.c_str());
        }
        return RET_FAILED;
    }
    // A list of nothing but separators and blanks, such as ", ,", counts as empty here.
    if (cfg.recvall == 0 && cfg.total_listen_cnt == 0) {
        MD_LOG(LOG_ERROR, "no subscribed instrument");
        return RET_FAILED;
    }
    return RET_OK;
}
