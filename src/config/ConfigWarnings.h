// Warnings about configuration values that are stored as read but cannot work as the
// user meant them, and the diagnosis of a configuration file that yields no settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "config/ExanicMdConfigData.h"

// The value of a key of the section "config", or the default.
using ConfigLookup = std::function<std::string(const char* key, const char* defaultValue)>;

// True for "a.b.c.d:port": four decimal octets 0-255 and a decimal port 1-65535.
bool IsIpv4AddressPort(const std::string& text);

// One WARNING per suspect value, naming the key, the value and what will be used:
// malformed multicast channels, snapshot ports outside 1-65535, a timeout_cnt below 1,
// a log_level outside 0-31 and a live_silence_sec below 1. The keys warned about are added
// to `warned` when given; the count of warnings is returned.
int WarnSuspectSettings(const ExanicMdConfigData& cfg, int32_t logMask, const ConfigLookup& get,
                        std::set<std::string>* warned = nullptr);

// Why a file whose reading found no device is not a usable configuration, or "" when
// it holds a section "config" (then its keys are simply missing).
// `readProblem` is what the reader itself found (a directory, a read error, binary bytes).
std::string DiagnoseConfigFile(const std::string& filename, const std::string& readProblem, bool sawAnyByte,
                               const std::map<std::string, std::map<std::string, std::string>>& sections);
