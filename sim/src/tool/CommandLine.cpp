/*
 * Turns the command line into a ParsedCommand and builds the usage text, both from the same option
 * tables. ServeOptions and ReplayOptions return rows that hold an option's help and a setter bound
 * to the config passed in, so that config must outlive the table. ParseCommandLine picks the table
 * by the first word, lets ParseOptions work through the arguments, and then runs the config's
 * Check, because some rules need several options together. The caller's result is written only on
 * success.
 */
#include "sim/tool/CommandLine.h"

#include <memory>

#include "sim/tool/Options.h"

namespace sim {

namespace {

// Ids run up to 65535 but are held as int16_t, so the upper half is stored as a negative number
// with the same 16 bits: 40000 becomes -25536. Code that uses the id has to cast it back to
// uint16_t, as SimServer::Start does.
Setter Topic(std::array<int16_t, FEED_COUNT>* topics, Feed f) {
    return [topics, f](const std::string& v, std::string* e) {
        long long x;
        if (!ToInt(v, 0, 65535, &x)) {
            *e = "'" + v + "' is not a topic id from 0 to 65535";
            return false;
        }
        (*topics)[static_cast<size_t>(f)] = static_cast<int16_t>(static_cast<uint16_t>(x));
        return true;
    };
}

// The first --device names the card in place of the default, each further one another
// card served the same market.
Setter Devices(SimConfig* c) {
    // The flag sits behind a shared_ptr so that copies of this setter agree on whether the first
    // card was already given, and so that the lambda can change it without being mutable.
    return [c, first = std::make_shared<bool>(true)](const std::string& v, std::string* e) {
        // The '=' is kept out of card names because Fault splits its value there. A name given
        // twice passes here and is refused later by SimConfig::Check.
        if (v.empty() || v.find('=') != std::string::npos) {
            *e = v.empty() ? "empty value" : "'" + v + "' is no card name ('=' separates a card from a fault)";
            return false;
        }
        if (*first) {
            c->device = v;
            *first = false;
        } else {
            c->moreDevices.push_back(v);
        }
        return true;
    };
}

// "[CARD=]COUNT[/EVERY]": with a card, in that card's plan only; without, in every card's.
Setter Fault(SimConfig* c, FaultKind kind) {
    return [c, kind](const std::string& v, std::string* e) {
        // In exanic1=3/100 the '=' is at index 7, which leaves the card exanic1 and the spec
        // 3/100. Without '=' the whole value is the spec.
        const size_t eq = v.rfind('=');
        FaultSpec spec;
        // The spec is parsed before the card is looked at, so when both are wrong the message is
        // about the spec. Nothing is stored until both have passed.
        if (!FaultSpec::Parse(eq == std::string::npos ? v : v.substr(eq + 1), DefaultEvery(kind), &spec, e)) {
            return false;
        }
        if (eq == std::string::npos) {
            c->faults[static_cast<size_t>(kind)] = spec;
        } else if (eq == 0) {
            *e = "no card before '=' in '" + v + "'";
            return false;
        } else {
            // Whether the card is served cannot be told yet, as its --device may come later on the
            // line; SimConfig::Check decides that. Entries are appended in order because PlanOf
            // lets the last one win.
            c->cardFaults.push_back({v.substr(0, eq), kind, spec});
        }
        return true;
    };
}

// HH:MM:SS or HH:MM:SS.mmm, the exchange clock's time of day.
Setter ClockTime(uint32_t* ms) {
    return [ms](const std::string& v, std::string* e) {
        // Checks nothing itself: it may be called only once the length and the characters are
        // known to be right.
        auto digits = [&v](size_t at, size_t n) {
            unsigned x = 0;
            for (size_t i = at; i < at + n; ++i) x = x * 10 + static_cast<unsigned>(v[i] - '0');
            return x;
        };
        // The length is tested first, so v[2] and v[5] are not read beyond a short value, and v[8]
        // is read only at length 12.
        bool ok = (v.size() == 8 || (v.size() == 12 && v[8] == '.')) && v[2] == ':' && v[5] == ':';
        // Positions 2, 5 and 8 hold the separators already tested above; the rest must be digits.
        // An 8-character value simply ends before position 8.
        for (size_t i = 0; ok && i < v.size(); ++i) {
            ok = i == 2 || i == 5 || i == 8 || (v[i] >= '0' && v[i] <= '9');
        }
        // With these limits the result is at most 86399999, just under the bound in
        // SimConfig::Check. For example 09:30:00.250 gives ((9 * 60 + 30) * 60 + 0) * 1000 + 250 =
        // 34200250.
        if (!ok || digits(0, 2) > 23 || digits(3, 2) > 59 || digits(6, 2) > 59) {
            *e = "'" + v + "' is not a time of day as HH:MM:SS or HH:MM:SS.mmm";
            return false;
        }
        *ms = ((digits(0, 2) * 60 + digits(3, 2)) * 60 + digits(6, 2)) * 1000 + (v.size() == 12 ? digits(9, 3) : 0);
        return true;
    };
}

// Some ranges here, such as those of mss, instruments and clock-step-ms, are also in
// SimConfig::Check, which SimServer::Start runs again, so change both together. The upper limits
// of burst and burst-pause-us are held only here.
std::vector<Option> ServeOptions(SimConfig* c) {
    std::vector<Option> o = {
        {"device", "NAME", "virtual card to create; again for each further card served the same market", "exanic0",
         Devices(c)},
        {"feeds", "LIST", "feeds to serve, comma-separated: shfe2ps, shfe4ps, ine2ps, ine4ps", "shfe2ps,ine2ps",
         [c](const std::string& v, std::string* e) { return ParseFeedList(v, &c->feeds, e); }},
        {"shfe2ps-topic", "N", "topic id of the shfe2ps feed", "1000", Topic(&c->feedSettings.topic, Feed::SHFE_2PS)},
        {"shfe4ps-topic", "N", "topic id of the shfe4ps feed", "1101", Topic(&c->feedSettings.topic, Feed::SHFE_4PS)},
        {"ine2ps-topic", "N", "topic id of the ine2ps feed", "5000", Topic(&c->feedSettings.topic, Feed::INE_2PS)},
        {"ine4ps-topic", "N", "topic id of the ine4ps feed", "5101", Topic(&c->feedSettings.topic, Feed::INE_4PS)},
        {"snap-port-2ps", "N", "snapshot server port of the 2ps feeds", "33022",
         Int(&c->feedSettings.snapPort2ps, 1, 65535)},
        {"snap-port-4ps", "N", "snapshot server port of the 4ps feeds", "22000",
         Int(&c->feedSettings.snapPort4ps, 1, 65535)},
        {"seed", "N", "seed of the market and of the faults", "1", Int(&c->seed, 0, INT64_MAX)},
        {"instruments", "N", "instruments per exchange (1 to 4096)", "64", Int(&c->instruments, 1, 4096)},
        {"rate", "N", "decode-port frames per second while 513 is on; 0 = as fast as possible", "2000",
         Real(&c->rate, 0)},
        {"duration", "SEC", "stop after this many seconds; 0 = at SIGINT or SIGTERM", "0", Real(&c->duration, 0)},
        {"clock", "HH:MM:SS[.mmm]", "exchange time before the first change", "09:30:00", ClockTime(&c->clockMs)},
        {"clock-step-ms", "N", "exchange time each change adds, milliseconds", "1", Int(&c->clockStepMs, 1, 3600000)},
        {"resnapshot", "SEC", "serve the snapshot again this long after a round while 512 stays on", "2",
         [c](const std::string& v, std::string* e) {
             // This option has its own setter because 0 is refused here, while for rate, duration
             // and status 0 is a value with a meaning.
             if (!ToDouble(v, 0, &c->resnapshot) || c->resnapshot <= 0) {
                 *e = "'" + v + "' is not a number of seconds above 0";
                 return false;
             }
             return true;
         }},
        {"mss", "N", "TCP payload bytes per snapshot segment (64 to 1948)", "1448", Int(&c->mss, 64, 1948)},
        {"burst", "N", "snapshot frames pushed back to back", "64", Int(&c->burst, 1, 100000)},
        {"burst-pause-us", "N", "pause between two snapshot bursts, microseconds", "2000",
         Int(&c->burstPauseUs, 0, 10000000)},
        {"truth", "FILE", "write the true final state here on exit and on SIGUSR1", "none", Text(&c->truthPath)},
        {"record", "DIR", "record what is sent into DIR/port0.pcap and DIR/port1.pcap", "none", Text(&c->recordDir)},
        {"status", "SEC", "seconds between status lines on stderr; 0 = none", "5", Real(&c->status, 0)},
    };
    // Makes one option per fault kind, so a new kind appears on the command line without a row of
    // its own. HELP is indexed by the kind's number: its texts must stand in the order of
    // FaultKind, and a new kind needs a text at the same place, or its entry is a null pointer.
    for (size_t k = 0; k < FAULT_KIND_COUNT; ++k) {
        const FaultKind kind = static_cast<FaultKind>(k);
        static const char* const HELP[FAULT_KIND_COUNT] = {
            "drop an incremental frame (a change-number gap)",
            "send an incremental frame that would cross a book (counted, not applied)",
            "a decode-port frame shorter than its header",
            "a decode-port frame of random bytes with an unknown topic",
            "a port-1 frame shorter than an IP header",
            "a port-1 frame that is no snapshot data",
            "snapshot segments out of order",
            "a snapshot segment twice in a row",
            "a snapshot segment sent again later",
            "a snapshot connection reset (RST+ACK with data) part way",
            "a snapshot with one crossed book per feed (fails the price check)",
            "the card's ring overruns its host: the reader lapped, a change's frame lost",
        };
        // The unit tells the user what EVERY is measured in: a snapshot fault gets a chance once
        // per round, far less often than one counted in frames.
        const std::string unit = IsSnapshotFault(kind) ? "snapshot rounds" : "incremental frames";
        // The CARD= form is left out of the help for these kinds because SimConfig::Check refuses
        // it. The setter is the same for all kinds and would still accept it.
        const bool exchange = IsExchangeFault(kind);
        o.push_back({std::string("fault-") + FaultName(kind), exchange ? "COUNT[/EVERY]" : "[CARD=]COUNT[/EVERY]",
                     std::string(HELP[k]) + "; EVERY counts " + unit + (exchange ? "; reaches every card" : ""),
                     "off, EVERY " + std::to_string(DefaultEvery(kind)), Fault(c, kind)});
    }
    return o;
}

std::vector<Option> ReplayOptions(ReplayConfig* c) {
    return {
        {"device", "NAME", "virtual card to create", "exanic0", Text(&c->device)},
        {"port0", "FILE", "pcap (linktype 147) to play on port 0 while 513 is on", "none", Text(&c->port0File)},
        {"port1", "FILE", "pcap (Ethernet) to play on port 1 while 512 is on", "none", Text(&c->port1File)},
        {"port0-after-snapshot", "", "hold port 0 until 512 has been switched on and off again", "off",
         [c](const std::string&, std::string*) {
             // A bare switch: naming the option is enough, so the value passed in is ignored.
             c->port0AfterSnapshot = true;
             return true;
         }},
        {"port0-when", "FILE", "hold port 0 until FILE exists too", "none", Text(&c->port0WhenFile)},
        {"rate", "N", "port-0 frames per second; 0 = as fast as possible", "2000", Real(&c->rate, 0)},
        {"burst", "N", "port-1 frames pushed back to back", "64", Int(&c->burst, 1, 100000)},
        {"burst-pause-us", "N", "pause between two port-1 bursts, microseconds", "2000",
         Int(&c->burstPauseUs, 0, 10000000)},
        {"linger", "SEC", "keep the card this long after the last frame", "1", Real(&c->linger, 0)},
    };
}

}  // namespace

// An empty topic gives the summary and both option lists, "summary" the first part alone, and
// "serve" or "replay" that command's list. Any other topic gives an empty text. The two configs
// exist only because the tables need something to bind their setters to.
std::string UsageText(const std::string& topic) {
    SimConfig serve;
    ReplayConfig replay;
    std::vector<Option> so = ServeOptions(&serve);
    std::vector<Option> ro = ReplayOptions(&replay);
    std::string s;
    if (topic.empty() || topic == "summary") {
        s += "usage: exanic-sim serve [options]     play both exchanges and the FPGA on a virtual card\n"
             "       exanic-sim replay [options]    play pcap files onto a virtual card\n"
             "       exanic-sim check --truth FILE --csv FILE\n"
             "                                      compare a recording of mdrecorder with the truth\n"
             "       exanic-sim [serve|replay|check] --help\n"
             "       exanic-sim --version\n";
        if (topic == "summary") return s;
        s += "\n";
    }
    if (topic.empty() || topic == "serve") {
        s += "exanic-sim serve: creates the card, serves a snapshot on port 1 while register 512 is on\n"
             "(again every --resnapshot seconds while it stays on) and decoded frames of every market\n"
             "change on port 0 while register 513 is on. SIGUSR1 writes the truth file.\n"
             "Several --device: one market to every card, each with its own snapshot service and faults.\n"
             "A fault COUNT[/EVERY] injects COUNT times (inf: no limit), once every EVERY opportunities,\n"
             "on every card; CARD=COUNT[/EVERY] on that card only (given again: each card its own).\n";
        s += Describe(so);
    }
    if (topic.empty()) s += "\n";
    if (topic.empty() || topic == "replay") {
        s += "exanic-sim replay: creates the card and plays the files, each port while its switch is on.\n";
        s += Describe(ro);
    }
    return s;
}

bool ParseCommandLine(const std::vector<std::string>& args, ParsedCommand* out, std::string* error) {
    ParsedCommand cmd;
    // No arguments at all count as a request for help, not as an error. No topic is set on this
    // path.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        cmd.command = Command::Help;
        *out = cmd;
        return true;
    }
    bool help = false;
    if (args[0] == "serve") {
        std::vector<Option> o = ServeOptions(&cmd.serve);
        // Parsing starts at index 1 because args[0] is the command itself.
        if (!ParseOptions(args, 1, o, &help, error)) return false;
        // Check waits until all options are in, so --fault-... exanic1=3 may stand before --device
        // exanic1. It is skipped for help, so that a configuration that does not fit together
        // cannot hide the help text.
        if (!help) {
            const std::string bad = cmd.serve.Check();
            if (!bad.empty()) {
                *error = bad;
                return false;
            }
        }
        cmd.command = help ? Command::Help : Command::Serve;
        // Set for a normal run as well; with help it selects the list that UsageText prints.
        cmd.helpTopic = "serve";
    } else if (args[0] == "replay") {
        std::vector<Option> o = ReplayOptions(&cmd.replay);
        if (!ParseOptions(args, 1, o, &help, error)) return false;
        if (!help) {
            const std::string bad = cmd.replay.Check();
            if (!bad.empty()) {
                *error = bad;
                return false;
            }
        }
        cmd.command = help ? Command::Help : Command::Replay;
        cmd.helpTopic = "replay";
    } else {
        *error = "unknown command '" + args[0] + "' (serve or replay; see --help)";
        return false;
    }
    *out = cmd;
    return true;
}

}  // namespace sim
