// Shared helpers of the configuration tests: the test peer and INI files in a temp dir.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigParse.h"
#include "support/LogCapture.h"

class CConfigParseTestPeer {
public:
    explicit CConfigParseTestPeer(CConfigParse& parse) : m_parse(parse) {}
    int LoadConfig(const std::string& filename) { return m_parse._LoadConfig(filename); }
    std::string Trim(const std::string& str) { return m_parse._Trim(str); }
    std::vector<std::string> Split(const std::string& str, char ch) { return m_parse._SplitByChar(str, ch); }
    std::string Get(const std::string& section, const std::string& key, const std::string& def) {
        return m_parse._GetConfigData(section, key, def);
    }
    std::map<std::string, std::map<std::string, std::string>>& Sections() { return m_parse.sections; }

private:
    CConfigParse& m_parse;
};

// A private directory for the INI files of one test, removed afterwards.
class IniDir {
public:
    IniDir() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/mdfeed_cfg_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const char* made = mkdtemp(buf.data());
        EXPECT_NE(made, nullptr);
        if (made != nullptr) m_dir = made;
    }
    ~IniDir() {
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    IniDir(const IniDir&) = delete;
    IniDir& operator=(const IniDir&) = delete;

    // Writes the bytes of content to a new file and returns its path.
    std::string Write(const std::string& content) {
        const std::string path = m_dir + "/cfg" + std::to_string(m_count++) + ".ini";
        std::ofstream out(path, std::ios::binary);
        out << content;
        return path;
    }
    const std::string& Path() const { return m_dir; }

private:
    std::string m_dir;
    int m_count = 0;
};

// A small file that reads without a warning: a device and one product.
inline const std::string kValid = "[config]\ndevice = exanic0\ninsts = cu\n";

// What InitConfig made of a file: its result, the record and every line it logged.
struct Loaded {
    int result;
    ExanicMdConfigData cfg;
    std::string log;
};

inline Loaded Load(const std::string& path) {
    Loaded out;
    CConfigParse parse(out.cfg);
    LogCapture log(LOG_MASK_ALL);
    out.result = parse.InitConfig(path);
    out.log = log.Text();
    return out;
}
