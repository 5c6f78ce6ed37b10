/*
 * Checks configuration values after they have been stored and explains a file that gave no device.
 * WarnSuspectSettings compares the filled record with the text behind it, obtained through the
 * caller's lookup, and logs what will really be used; it changes no setting. Its channel check is
 * stricter than the conversion the card code applies, and the difference is what the warning
 * shows. DiagnoseConfigFile works from the reader's findings and its section map, without opening
 * the file again.
 */
#include "config/ConfigWarnings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "common/CommonLog.h"
#include "config/DecimalText.h"

namespace {

// Decimal digits only, at most `maxDigits`, value in [low, high].
bool IsDecimalIn(const std::string& text, size_t maxDigits, long low, long high) {
    // The digit limit also keeps strtol far from overflow. Leading zeros count towards it: "007"
    // fits three digits, "0007" does not.
    if (text.empty() || text.size() > maxDigits) return false;
    for (const char c : text) {
        // The cast is needed because isdigit is undefined for a negative char, which a non-ASCII
        // byte can be.
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    const long value = strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// What the card is programmed with for a channel text (the device's own reading of it).
std::string ChannelAsUsed(const std::string& text) {
    // Follows CExanicDevFunc::_SetIpAndPort step by step; a change there must be made here too, or
    // the warning names values the card does not get.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return "address 0.0.0.0 port 0";
    in_addr addr{};
    // Text inet_addr cannot parse gives all one bits, shown as 255.255.255.255.
    addr.s_addr = inet_addr(text.substr(0, colon).c_str());
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, dotted, sizeof(dotted));
    // The port is not cut to 16 bits, so "70000" is shown as 70000 and "-1" as 4294967295.
    const uint32_t port = static_cast<uint32_t>(DecimalToInt(text.substr(colon + 1)));
    return std::string("address ") + dotted + " port " + std::to_string(port);
}

}  // namespace

bool IsIpv4AddressPort(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string address = text.substr(0, colon);
    size_t begin = 0;
    for (int octet = 0; octet < 4; ++octet) {
        // The last octet takes all the remaining text, so in "1.2.3.4.5" it is "4.5" and fails the
        // digit test. Too few dots end the loop on the next line.
        const size_t end = octet < 3 ? address.find('.', begin) : address.size();
        if (end == std::string::npos) return false;
        if (!IsDecimalIn(address.substr(begin, end - begin), 3, 0, 255)) return false;
        begin = end + 1;
    }
    return IsDecimalIn(text.substr(colon + 1), 5, 1, 65535);
}

int WarnSuspectSettings(const ExanicMdConfigData& cfg, int32_t logMask, const ConfigLookup& get,
                        std::set<std::string>* warned) {
    int count = 0;
    auto said = [&](const char* key) {
        ++count;
        if (warned != nullptr) warned->insert(key);
    };
    // The channel texts are stored as read (or as their defaults): check what was stored.
    const struct {
        const char* key;
        // References into the record, so the table must not outlive cfg.
        const std::string& value;
    } channels[] = {
        {"shfe2ps_ip_a", cfg.shfe2ps_ip_a}, {"shfe2ps_ip_b", cfg.shfe2ps_ip_b}, {"shfe4ps_ip_a", cfg.shfe4ps_ip_a},
        {"shfe4ps_ip_b", cfg.shfe4ps_ip_b}, {"ine2ps_ip_a", cfg.ine2ps_ip_a},   {"ine2ps_ip_b", cfg.ine2ps_ip_b},
        {"ine4ps_ip_a", cfg.ine4ps_ip_a},   {"ine4ps_ip_b", cfg.ine4ps_ip_b},
    };
    // All eight channels are checked, also those of feeds that are switched off.
    for (const auto& channel : channels) {
        if (!IsIpv4AddressPort(channel.value)) {
            MD_LOG(LOG_WARNING, "%s [%s] is not an IPv4 address:port with a port of 1-65535, the card gets %s",
                   channel.key, channel.value.c_str(), ChannelAsUsed(channel.value).c_str());
            said(channel.key);
        }
    }
    const struct {
        const char* key;
        const char* defaultValue;
        uint16_t stored;
    } ports[] = {{"md2ps_snap_port", "33022", cfg.md2ps_snap_port}, {"md4ps_snap_port", "22000", cfg.md4ps_snap_port}};
    for (const auto& port : ports) {
        const std::string value = get(port.key, port.defaultValue);
        // Read again from the text at full width, because the stored port has already wrapped:
        // "70000" is held as 4464 and would pass the range test.
        const long asRead = strtol(value.c_str(), nullptr, 10);
        if (asRead < 1 || asRead > 65535) {
            MD_LOG(LOG_WARNING, "%s [%s] is outside 1-65535, using %u", port.key, value.c_str(),
                   static_cast<unsigned>(port.stored));
            said(port.key);
        }
    }
    // Tests the stored value, so a text that wraps below 1 is caught as well: "40000" is held as
    // -25536.
    if (cfg.timeout_cnt <= 0) {
        MD_LOG(LOG_WARNING, "timeout_cnt [%s] is below 1 (stored as %d), the snapshot gets 1 window",
               get("timeout_cnt", "10").c_str(), static_cast<int>(cfg.timeout_cnt));
        said("timeout_cnt");
    }
    if (logMask < 0 || logMask > LOG_MASK_ALL) {
        MD_LOG(LOG_WARNING, "log_level [%s] is outside 0-31, using the levels of mask %d",
               get("log_level", "7").c_str(), logMask & LOG_MASK_ALL);
        said("log_level");
    }
    const std::string silence = get("live_silence_sec", "30");
    // Tests the text, since the record already holds the replacement and would never look wrong.
    if (DecimalToInt(silence) <= 0) {
        MD_LOG(LOG_WARNING, "live_silence_sec [%s] is below 1, using %d", silence.c_str(), cfg.live_silence_sec);
        said("live_silence_sec");
    }
    return count;
}

std::string DiagnoseConfigFile(const std::string& filename, const std::string& readProblem, bool sawAnyByte,
                               const std::map<std::string, std::map<std::string, std::string>>& sections) {
    // Must come first: a directory also yields no byte and would otherwise be reported as an empty
    // file.
    if (!readProblem.empty()) return readProblem;
    if (!sawAnyByte) return "config file " + filename + " is empty";
    // A header alone is enough to put the section in the map, even with no keys under it.
    if (sections.count("config") != 0) return "";
    // The map is in byte order, so with both "[CONFIG]" and "[Config]" present the message names
    // "[CONFIG]".
    for (const auto& section : sections) {
        if (strcasecmp(section.first.c_str(), "config") == 0) {
            return "config file " + filename + " has no [config] section but [" + section.first +
                   "]: section names are case-sensitive";
        }
    }
    return "config file " + filename + " has no [config] section";
}
