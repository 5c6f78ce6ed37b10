// The one table of the keys of the section "config": every program that reads the file
// knows its keys from here. A new key is one line in kConfigKeys (ConfigKeys.cpp), with the
// kind of value it takes; its reader stays where it was.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

enum class ConfigKeyKind {
    Text,    // any text (paths, names, lists, addresses: their readers check them)
    Number,  // a whole decimal number, read like atoi
    Words,   // one of the words listed (anything else keeps the meaning given in `otherwise`)
};

struct ConfigKeyInfo {
    const char* name;
    ConfigKeyKind kind;
    const char* words;      // Words: the accepted words, ", "-separated
    const char* otherwise;  // Words: what any other value does, said in the warning
};

extern const ConfigKeyInfo kConfigKeys[];
extern const size_t kConfigKeyCount;

// The key's entry, or nullptr for a key nobody reads.
const ConfigKeyInfo* FindConfigKey(const std::string& name);

// The known key closest to `name` when it is close enough to be a misspelling of it
// (a few letters added, dropped, changed or swapped; case ignored), else "".
std::string NearestConfigKey(const std::string& name);

// True for an optional sign, then decimal digits only (blanks around are trimmed by the reader).
bool IsWholeNumber(const std::string& text);

// One WARNING per key of `section` nobody reads (with the nearest known key when one is
// close), per Words value that is not one of its words, and per Number value that is not a
// number (with the value used), skipping the keys in `alreadyWarned`. The count of warnings.
int WarnConfigKeys(const std::map<std::string, std::string>& section, const std::set<std::string>& alreadyWarned);
