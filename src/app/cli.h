#pragma once
#include <optional>
#include <string>
#include <vector>

namespace lokmar {

struct CommandLine {
    std::string work_dir;  // the -c value as given (may be empty)
    bool check = false;    // -t: check the configuration and exit
    bool version = false;  // -version: print what this build is and exit
    bool diagnose = false; // -diagnose: try each step the daemon needs and exit
    bool json = false;     // -json, with -diagnose: the result as one JSON document
};

// Parses "-c DIR", "-c=DIR", "--c DIR" and "--c=DIR", and the switches "-t", "-version", "-diagnose"
// and "-json" (the last only with "-diagnose"), each also with two dashes, or "=true"/"=false";
// "--" ends the options. An argument that is not an option is refused. On a refused command line
// returns nothing and sets *message to what goes to standard error (the reason, if any, then the
// usage text).
std::optional<CommandLine> ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                            std::string* message);

}  // namespace lokmar
