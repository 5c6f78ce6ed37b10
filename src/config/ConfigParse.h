// The INI reader and the feed configuration: reads the section "config" of the
// INI file into ExanicMdConfigData and sets the logger's level mask.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/ExanicMdConfigData.h"

class CConfigParse {
public:
    explicit CConfigParse(ExanicMdConfigData& configData);
    ~CConfigParse() = default;
    CConfigParse(const CConfigParse&) = delete;
    CConfigParse& operator=(const CConfigParse&) = delete;

    // Reads the file and fills the record; RET_OK, or RET_FAILED when the file
    // cannot be opened (record and mask untouched), no device is named or no
    // instrument is subscribed (record filled, new mask in force).
    int InitConfig(const std::string& filename);

    // Settings outside the record (read by the standalone publisher before its first
    // pass): LoadSettings reads the file like InitConfig does, GetSetting looks a key
    // of the section "config" up with a default.
    int LoadSettings(const std::string& filename) { return _LoadConfig(filename); }
    std::string GetSetting(const std::string& key, const std::string& defaultValue) {
        return _GetConfigData("config", key, defaultValue);
    }
    // After LoadSettings: one WARNING per key of the section "config" nobody reads, switch
    // word or number that is not one (as InitConfig says them); the count of warnings.
    int WarnUnknownKeys();

private:
    friend class CConfigParseTestPeer;

    // Adds the file's sections to `sections`; RET_FAILED only when it cannot be opened.
    int _LoadConfig(const std::string& filename);
    // Without leading and trailing " \t\r\n".
    std::string _Trim(const std::string& str);
    // The trimmed, non-empty pieces of str between separators ch, in order.
    std::vector<std::string> _SplitByChar(const std::string& str, char ch);
    // The stored value (even when empty), else a copy of defaultValue.
    std::string _GetConfigData(const std::string& section, const std::string& key, const std::string& defaultValue);

    // Section name -> key -> value; names are matched byte-wise, case-sensitive.
    std::map<std::string, std::map<std::string, std::string>> sections;
    ExanicMdConfigData& m_refConfigData;
    // What the last _LoadConfig found wrong with the file itself ("" when nothing), and
    // whether it held any byte; they name the cause when no device was read.
    std::string m_readProblem;
    bool m_sawAnyByte = false;
};
