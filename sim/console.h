#pragma once
// The commands a person types, and the scenarios made of them. Every cloud command carries what
// the simulator expects of the answer, worked out from its virtual locks, so the same commands
// judge the daemon whether typed or scripted.
#include <atomic>
#include <string>
#include <vector>

#include "cloud.h"
#include "daemon_proc.h"
#include "hub.h"

namespace sim {

struct ConsoleOptions {
    int timeout_ms = 10000;      // of the cloud's commands, unless a command says otherwise
    int session_wait_ms = 60000;  // how long a step waits for the daemon's session
    std::vector<std::string> pins;  // the codes the scenarios hand out
};

class Console {
public:
    Console(Cloud& cloud, Hub& hub, DaemonProcess* daemon, ConsoleOptions options, std::atomic<bool>& stop);

    // Runs one line. Scripted, it waits for the outcome of what it started.
    void Run(const std::string& line, bool scripted);
    // Runs a named scenario ("demo", "e2e") or a file of commands; sections named in `skip` are
    // left out. Returns false when any step failed.
    bool RunScenario(const std::string& name, const std::vector<std::string>& skip);
    // Reads commands from standard input until it ends, quit, or the stop flag is set. From a pipe
    // or a file each command runs as a scenario's step does. At the end of the input it waits for
    // the answers to what it sent (each until its time-out); then, and on quit, it prints a verdict.
    // Returns false when anything failed meanwhile.
    bool Interactive();
    void Help() const;

private:
    std::string SendCloud(const std::string& task, Json params, int timeout_ms, Expectation e, const std::string& label,
                          const std::string& corid = "");
    void Settle(const std::string& corid, bool scripted, bool background);
    bool WaitNewSession(int before, const std::string& what);
    void CheckSession();
    int SweepWaitMs() const;
    // A step as it may be printed: every PIN in it masked.
    std::string Shown(const std::string& line) const;
    void WaitForSent();
    bool Verdict(int failures_before);

    Cloud& cloud_;
    Hub& hub_;
    DaemonProcess* daemon_;
    ConsoleOptions options_;
    std::atomic<bool>& stop_;
    std::size_t mark_ = 0;  // commands the hub had seen when the last cloud command left
    std::vector<std::string> background_;  // commands started with "&", awaited by "await"
    bool scripted_ = false;                // the step running is a script's
    std::vector<std::pair<std::string, Clock::time_point>> sent_;  // cloud commands and when their time-outs end
};

// "now", "+90m", "+2h", "+1d", or Unix seconds; nothing when it is none of those.
bool ParseWhen(const std::string& text, std::int64_t& out);

}  // namespace sim
