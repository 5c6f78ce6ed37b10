/*
 * Holds the table of keys known in the [config] section and warns about entries that do not fit
 * it. WarnConfigKeys looks up each entry in the table: an unknown name is compared with all known
 * names by edit distance to offer a likely spelling, and a known one has its value checked
 * according to its kind. Nothing here changes or rejects a setting; the caller gets the number of
 * warnings and decides what they mean. The table is constant, so the lookups share no changing
 * state.
 */
#include "config/ConfigKeys.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "common/CommonLog.h"
#include "config/DecimalText.h"

namespace {

// Short names keep a table row on one line. WarnConfigKeys checks the values of N and W rows,
// while a T row only makes the name known.
constexpr ConfigKeyKind T = ConfigKeyKind::Text;
constexpr ConfigKeyKind N = ConfigKeyKind::Number;
constexpr ConfigKeyKind W = ConfigKeyKind::Words;

// IsWord splits this text at a comma followed by one space, and the warning prints it as it
// stands, so a new word must keep that separator.
constexpr const char* kFeedWords = "enabled, disabled";
// Ends the warning after the colon, telling the user what happens with a value that is not in the
// list.
constexpr const char* kFeedOff = "the feed stays off";

}  // namespace

// A row gives the name, the kind, the accepted words and the outcome for other words. W rows need
// both texts, since IsWord and the warning read them; the other kinds leave them null. Row order
// matters only when two names are equally near to a misspelt one: the earlier row is suggested.
const ConfigKeyInfo kConfigKeys[] = {
    {"device", T, nullptr, nullptr},
    {"insts", T, nullptr, nullptr},
    {"shfe2ps", W, kFeedWords, kFeedOff},
    {"ine2ps", W, kFeedWords, kFeedOff},
    {"shfe4ps", W, kFeedWords, kFeedOff},
    {"ine4ps", W, kFeedWords, kFeedOff},
    {"shfe2ps_ip_a", T, nullptr, nullptr},
    {"shfe2ps_ip_b", T, nullptr, nullptr},
    {"shfe4ps_ip_a", T, nullptr, nullptr},
    {"shfe4ps_ip_b", T, nullptr, nullptr},
    {"ine2ps_ip_a", T, nullptr, nullptr},
    {"ine2ps_ip_b", T, nullptr, nullptr},
    {"ine4ps_ip_a", T, nullptr, nullptr},
    {"ine4ps_ip_b", T, nullptr, nullptr},
    {"shfe2ps_topic_id", N, nullptr, nullptr},
    {"shfe4ps_topic_id", N, nullptr, nullptr},
    {"ine2ps_topic_id", N, nullptr, nullptr},
    {"ine4ps_topic_id", N, nullptr, nullptr},
    {"md2ps_snap_port", N, nullptr, nullptr},
    {"md4ps_snap_port", N, nullptr, nullptr},
    {"cpucore", N, nullptr, nullptr},
    {"snapshot_cpucore", N, nullptr, nullptr},
    {"options", W, "receive, norecv", "option instruments are received"},
    {"split_all_field", N, nullptr, nullptr},
    {"timeout_cnt", N, nullptr, nullptr},
    {"shield_price_check", N, nullptr, nullptr},
    {"log_level", N, nullptr, nullptr},
    {"log_dir", T, nullptr, nullptr},
    {"live_silence_sec", N, nullptr, nullptr},
    {"config_warnings", W, "warn, fatal", "they stay warnings"},
    // mdpublisher's shared memory (its own readers check the values)
    {"shm_table_key_file", T, nullptr, nullptr},
    {"shm_ring_key_file", T, nullptr, nullptr},
    {"shm_companion_key_file", T, nullptr, nullptr},
    {"shm_tape_key_file", T, nullptr, nullptr},
    {"shm_tape_entries", T, nullptr, nullptr},
    {"shm_mode", T, nullptr, nullptr},
    {"shm_driver_hint", T, nullptr, nullptr},
    {"shm_contact_line", T, nullptr, nullptr},
    // a playback: history instead of a card (src/playback checks the values, docs/playback.md)
    {"playback_source", W, "clickhouse, csv", "the playback is refused"},
    {"playback_urls", T, nullptr, nullptr},
    {"playback_database", T, nullptr, nullptr},
    {"playback_ticks_table", T, nullptr, nullptr},
    {"playback_events_table", T, nullptr, nullptr},
    {"playback_user", T, nullptr, nullptr},
    {"playback_password_file", T, nullptr, nullptr},
    {"playback_timeout_ms", T, nullptr, nullptr},
    {"playback_query_settings", T, nullptr, nullptr},
    {"playback_csv", T, nullptr, nullptr},
    {"playback_csv_date", T, nullptr, nullptr},
    {"playback_from", T, nullptr, nullptr},
    {"playback_to", T, nullptr, nullptr},
    {"playback_utc_offset_minutes", T, nullptr, nullptr},
    {"playback_speed", T, nullptr, nullptr},
    {"playback_skip_idle", T, nullptr, nullptr},
};
const size_t kConfigKeyCount = sizeof(kConfigKeys) / sizeof(kConfigKeys[0]);

// The match is exact, including case. The pointer leads into the static table, so it stays valid
// and must not be freed; null means the key is unknown.
const ConfigKeyInfo* FindConfigKey(const std::string& name) {
    for (const ConfigKeyInfo& key : kConfigKeys) {
        if (name == key.name) return &key;
    }
    return nullptr;
}

namespace {

// Optimal string alignment distance (Levenshtein with adjacent swaps), case ignored.
size_t EditDistance(const std::string& a, const std::string& b) {
    const size_t n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i letters of a and the first j of b. The extra row
    // and column stand for the empty prefix, which is i deletions or j insertions away.
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    auto lower = [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); };
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            // The cheapest of dropping a letter of a, inserting one of b, or replacing one, which
            // is free when the letters match.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost one step instead of two: "isnts" is 1 away from "insts",
            // just within the limit of 1 for a five-letter name.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

// Compares whole words only, so "rec" does not match "receive". In "receive, norecv" the words
// begin at 0 and 9; after the last one begin becomes 17, past the size of 15, and the loop ends.
bool IsWord(const char* words, const std::string& value) {
    const std::string list = words;
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find(", ", begin);
        if (end == std::string::npos) end = list.size();
        if (list.compare(begin, end - begin, value) == 0) return true;
        begin = end + 2;
    }
    return false;
}

}  // namespace

std::string NearestConfigKey(const std::string& name) {
    // Close enough: a third of the name's letters at most, and never more than three.
    const size_t limit = std::min<size_t>(3, std::max<size_t>(1, name.size() / 3));
    std::string best;
    // Starting one above the limit lets the strict comparison below accept a distance equal to the
    // limit and leaves the result empty when nothing is that close.
    size_t bestDistance = limit + 1;
    for (const ConfigKeyInfo& key : kConfigKeys) {
        const size_t distance = EditDistance(name, key.name);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = key.name;
        }
    }
    return best;
}

// Accepts an optional sign followed by digits only, so "1.5" and " 5" fail. The size of the number
// is not checked.
bool IsWholeNumber(const std::string& text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // Catches both the empty text and a sign with nothing after it.
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

int WarnConfigKeys(const std::map<std::string, std::string>& section, const std::set<std::string>& alreadyWarned) {
    int warnings = 0;
    for (const auto& [name, value] : section) {
        // Names the caller has already reported are neither logged nor counted a second time.
        if (alreadyWarned.count(name) != 0) continue;
        const ConfigKeyInfo* key = FindConfigKey(name);
        if (key == nullptr) {
            const std::string nearest = NearestConfigKey(name);
            if (nearest.empty()) {
                MD_LOG(LOG_WARNING, "unknown key %s in [config] is ignored", name.c_str());
            } else {
                MD_LOG(LOG_WARNING, "unknown key %s in [config] is ignored (did you mean %s?)", name.c_str(),
                       nearest.c_str());
            }
            ++warnings;
        } else if (key->kind == ConfigKeyKind::Words && !value.empty() && !IsWord(key->words, value)) {
            // Switch words are exact and case-sensitive: "Enabled" or "yes" is not "enabled".
            MD_LOG(LOG_WARNING, "%s [%s] is not one of %s: %s", name.c_str(), value.c_str(), key->words,
                   key->otherwise);
            ++warnings;
        } else if (key->kind == ConfigKeyKind::Number && !IsWholeNumber(value)) {
            // An empty value lands here as well, unlike an empty value of a Words key, which
            // passes silently. The number shown is what DecimalToInt makes of the text.
            MD_LOG(LOG_WARNING, "%s [%s] is not a number, using %d", name.c_str(), value.c_str(),
                   static_cast<int>(DecimalToInt(value)));
            ++warnings;
        }
    }
    return warnings;
}
