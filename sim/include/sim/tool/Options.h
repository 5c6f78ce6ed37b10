// Command-line options of exanic-sim's commands: a table of named options, each with the
// setter that checks and stores its value, read from "--name VALUE" or "--name=VALUE".
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

using Setter = std::function<bool(const std::string& value, std::string* error)>;

struct Option {
    std::string name;  // without the leading dashes
    std::string arg;   // "" for a switch without value
    std::string help;
    std::string def;  // default as shown
    Setter set;
};

// A whole number from lo to hi, or a finite number of at least lo: the whole text.
bool ToInt(const std::string& s, long long lo, long long hi, long long* out);
bool ToDouble(const std::string& s, double lo, double* out);

template <typename T>
Setter Int(T* target, long long lo, long long hi) {
    return [target, lo, hi](const std::string& v, std::string* e) {
        long long x;
        if (!ToInt(v, lo, hi, &x)) {
            *e = "'" + v + "' is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
            return false;
        }
        *target = static_cast<T>(x);
        return true;
    };
}
Setter Real(double* target, double lo);
Setter Text(std::string* target);

// One help line per option: name and argument, help, default in brackets.
std::string Describe(const std::vector<Option>& options);

// Applies args[from..] to the options; "--help"/"-h" sets *help and stops. On a bad argument
// returns false with *error naming it ("unknown option --x (see --help)", "--x: why", ...).
bool ParseOptions(const std::vector<std::string>& args, size_t from, std::vector<Option>& options, bool* help,
                  std::string* error);

}  // namespace sim
