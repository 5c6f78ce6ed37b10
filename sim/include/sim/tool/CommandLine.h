// The command line of exanic-sim: "serve [options]", "replay [options]" or "--help".
#pragma once

#include <string>
#include <vector>

#include "sim/serve/SimConfig.h"
#include "sim/serve/SimReplayer.h"

namespace sim {

enum class Command { Help, Serve, Replay };

struct ParsedCommand {
    Command command = Command::Help;
    std::string helpTopic;  // "", "serve" or "replay" for Help
    SimConfig serve;
    ReplayConfig replay;
};

// `args` without the program name. False with one line in *error for an unknown command
// or option, a missing or bad value, or settings that do not go together.
bool ParseCommandLine(const std::vector<std::string>& args, ParsedCommand* out, std::string* error);

// Every command and option with its default; `topic` "serve" or "replay" for one command.
std::string UsageText(const std::string& topic = "");

}  // namespace sim
