/*
 * Parses command lines of the forms "--name value" and "--name=value" against a table of options,
 * and prints that table as help text. ParseOptions finds the option by name and hands the raw text
 * to its setter, which checks it and writes through a captured pointer, so the targets must
 * outlive the table. Options take effect as they are read: those before a failing argument have
 * already been set when the error is returned.
 */
#include "sim/tool/Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim {

bool ToDouble(const std::string& s, double lo, double* out) {
    if (s.empty()) return false;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so the test of *end rejects "1.5x". It
    // also reads "inf" and "nan", which isfinite turns away. On failure *out keeps its old value.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo) return false;
    *out = v;
    return true;
}

bool ToInt(const std::string& s, long long lo, long long hi, long long* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

Setter Real(double* target, double lo) {
    return [target, lo](const std::string& v, std::string* e) {
        if (!ToDouble(v, lo, target)) {
            *e = "'" + v + "' is not a number of at least " + std::to_string(static_cast<long long>(lo));
            return false;
        }
        return true;
    };
}

Setter Text(std::string* target) {
    return [target](const std::string& v, std::string* e) {
        if (v.empty()) {
            *e = "empty value";
            return false;
        }
        *target = v;
        return true;
    };
}

std::string Describe(const std::vector<Option>& options) {
    std::string s;
    for (const Option& o : options) {
        std::string head = "  --" + o.name + (o.arg.empty() ? "" : " " + o.arg);
        // Help text starts at column 38. A head of 37 characters still gets one space; from 38 on,
        // the help moves to the next line at the same column.
        if (head.size() < 38)
            head.resize(38, ' ');
        else
            head += "\n" + std::string(38, ' ');
        s += head + o.help + " [" + o.def + "]\n";
    }
    return s;
}

bool ParseOptions(const std::vector<std::string>& args, size_t from, std::vector<Option>& options, bool* help,
                  std::string* error) {
    for (size_t i = from; i < args.size(); ++i) {
        std::string a = args[i];
        // Parsing stops here with success and the remaining arguments go unchecked, so a caller
        // must look at *help as well as the result.
        if (a == "--help" || a == "-h") {
            *help = true;
            return true;
        }
        if (a.rfind("--", 0) != 0) {
            *error = "unexpected argument '" + a + "'";
            return false;
        }
        std::string name = a.substr(2);
        std::string value;
        bool inlineValue = false;
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            // The value is copied out before the name is cut. Only the first '=' separates, so
            // "--a=b=c" gives name "a" and value "b=c".
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        Option* opt = nullptr;
        for (Option& o : options) {
            if (o.name == name) opt = &o;
        }
        if (opt == nullptr) {
            *error = "unknown option --" + name + " (see --help)";
            return false;
        }
        // An empty arg marks a switch: it takes no value, and its setter is called with an empty
        // string.
        if (opt->arg.empty()) {
            if (inlineValue) {
                *error = "--" + name + " takes no value";
                return false;
            }
        } else if (!inlineValue) {
            if (i + 1 >= args.size()) {
                *error = "--" + name + " needs a value (" + opt->arg + ")";
                return false;
            }
            // The next argument is taken whatever it looks like, even with leading dashes, and ++i
            // keeps the loop from reading it again as an option.
            value = args[++i];
        }
        std::string why;
        if (!opt->set(value, &why)) {
            *error = "--" + name + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace sim
