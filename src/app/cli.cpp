#include "app/cli.h"

namespace lokmar {
namespace {

// The options in name order, each as the flag parser the daemon has always followed lays them out:
// a one-letter switch with its text on the same line, anything else on the next.
std::string Usage(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -c string\n"
           "    \tWork dir\n"
           "  -diagnose\n"
           "    \tTry each step the daemon needs, say which one fails and why, and exit (0: all ok, 1: a step failed, 2: configuration unusable)\n"
           "  -json\n"
           "    \tWith -diagnose: print the diagnosis as one JSON document\n"
           "  -t\tCheck the configuration and the app manifest, print each problem, and exit (0: sound, 2: problems)\n"
           "  -version\n"
           "    \tPrint the version, commit, compiler and architecture, and exit\n";
}

// The values a switch takes after "=".
std::optional<bool> SwitchValue(const std::string& v) {
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
        if (v == f) return false;
    return std::nullopt;
}

}  // namespace

std::optional<CommandLine> ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                            std::string* message) {
    CommandLine cl;
    auto refuse = [&](const std::string& reason) -> std::optional<CommandLine> {
        *message = (reason.empty() ? "" : reason + "\n") + Usage(program);
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size();) {
        const std::string& s = args[i];
        // The program takes no operands: one would be ignored, and another directory checked or
        // started than the one meant.
        auto stray = [&](const std::string& a) {
            return refuse("unexpected argument \"" + a + "\": the work directory is given with -c");
        };
        if (s.size() < 2 || s[0] != '-') return stray(s);
        std::size_t minuses = 1;
        if (s[1] == '-') {
            minuses = 2;
            // "--" ends the options, and nothing may follow it.
            if (s.size() == 2) return i + 1 < args.size() ? stray(args[i + 1]) : std::optional<CommandLine>(cl);
        }
        std::string name = s.substr(minuses);
        if (name.empty() || name[0] == '-' || name[0] == '=') return refuse("bad flag syntax: " + s);
        ++i;
        bool has_value = false;
        std::string value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        if (name == "t" || name == "version" || name == "diagnose" || name == "json") {
            // A switch takes no following argument, only "=value".
            bool on = true;
            if (has_value) {
                const auto v = SwitchValue(value);
                if (!v) return refuse("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
                on = *v;
            }
            (name == "t" ? cl.check : name == "version" ? cl.version : name == "diagnose" ? cl.diagnose : cl.json) = on;
            continue;
        }
        if (name != "c") {
            if (name == "h" || name == "help") return refuse("");
            return refuse("flag provided but not defined: -" + name);
        }
        if (!has_value && i < args.size()) {
            value = args[i++];
            has_value = true;
        }
        if (!has_value) return refuse("flag needs an argument: -" + name);
        cl.work_dir = value;
    }
    if (cl.json && !cl.diagnose) return refuse("-json goes with -diagnose");
    return cl;
}

}  // namespace lokmar
