// lokmar-sim: plays the hub and the maker's cloud on one machine, so that the daemon can be seen,
// and checked, doing its job against a real broker, real HTTP and a real WebSocket.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "console.h"

namespace {

// Goes to standard output for --help, and to standard error after an unknown option or a missing
// value. The defaults quoted here are plain text: the real ones are set in HubOptions and in main,
// so a change there needs one here too.
const char* const kUsage = R"(usage: lokmar-sim [options]

  --broker HOST:PORT     the hub's MQTT broker (default 127.0.0.1:1883)
  --port N               the cloud's HTTP and WebSocket port (default: a free one)
  --security-key KEY     give the shard address only to this key (default: to anyone)
  --heartbeat MS         heartbeat announced to the daemon; pings follow at this period (default 10000)
  --timeout MS           time-out of the cloud's commands (default 10000)
  --device SPEC          a virtual device instead of the default set, repeatable:
                         NODE[_CH][:NAME[:normal|jammed|opposite|sensor[:DELAY_MS]]]
  --delay MS             how long a lock takes to answer (default 250)
  --hub-id ID --site-id ID   the identity the cloud bridge reports
  --daemon PATH          start this daemon binary, restartable from the console
  --workdir DIR          the daemon's work directory; its data/config.json is written for the run
  --poll SEC             the daemon's poll_time_sec (default 5)
  --scenario NAME        run a scenario (demo, e2e, or a file of console commands) and exit,
                         non-zero when any answer is missing or wrong
  --skip A,B             leave these sections of the scenario out
  --console              after the scenario, keep the console open
  --serve                no console: play the hub and the cloud until SIGINT or SIGTERM
  --pins P1,P2           the PIN codes the scenario hands out (default: random)
  --no-color             plain output
)";

// Empty pieces are dropped: "a,,b" gives a and b, and an empty text gives an empty list.
std::vector<std::string> SplitComma(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string w; std::getline(ss, w, ',');)
        if (!w.empty()) out.push_back(w);
    return out;
}

// A code the simulator's own console, and a lock, take: 4 to 10 digits.
std::string RandomPin() {
    std::random_device rd;
    // The remainder is 0 to 6, so the length runs from 4 to 10, the same range main accepts for
    // --pins.
    const int length = 4 + static_cast<int>(rd() % 7);
    std::string pin;
    for (int i = 0; i < length; ++i) pin.push_back(static_cast<char>('0' + rd() % 10));
    return pin;
}

}  // namespace

// Returns 2 for a command line it refuses, 1 when the set-up, a scenario or the console fails, and
// 0 otherwise. The order matters: signals are blocked first, options are checked before anything
// starts, and the signal thread is joined last.
int main(int argc, char** argv) {
    using namespace sim;
    // Signals are taken by one thread of their own; every other thread is started with them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A new thread inherits the mask of the one that creates it, so this has to come before the
    // first thread starts. In a thread without the mask, SIGINT or SIGTERM would take its default
    // action and end the process before any clean-up.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    HubOptions hub_opts;
    CloudOptions cloud_opts;
    ConsoleOptions console_opts;
    std::vector<VirtualDevice> devices;
    std::string daemon_bin, work_dir, scenario;
    std::vector<std::string> skip;
    bool keep_console = false, serve = false, colour = ::isatty(1);
    int poll_sec = 5, delay = 250;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop goes on with the option after
        // that. Whatever follows is taken as the value, even when it starts with "--".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "lokmar-sim: " << a << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&]() {
            const std::string v = value();
            try {
                std::size_t used = 0;
                const int n = std::stoi(v, &used);
                // The length check refuses trailing text: "10ms" parses as 10 but uses 2 of its 4
                // characters. Text that is no number, or one too large for int, throws and ends at
                // the same message. Zero is accepted.
                if (used == v.size() && n >= 0) return n;
            } catch (const std::exception&) {
            }
            std::cerr << "lokmar-sim: " << a << " needs a whole number, not \"" << v << "\"\n";
            std::exit(2);
        };
        if (a == "--broker") {
            const std::string v = value();
            // "box:1884" gives host box and port 1884. Without a colon the whole text is the host
            // and the port keeps its default.
            const auto colon = v.rfind(':');
            hub_opts.broker_host = v.substr(0, colon);
            if (colon != std::string::npos) hub_opts.broker_port = std::atoi(v.c_str() + colon + 1);
        } else if (a == "--port") cloud_opts.port = number();
        else if (a == "--security-key") cloud_opts.security_key = value();
        else if (a == "--heartbeat") cloud_opts.heartbeat_ms = number();
        else if (a == "--timeout") console_opts.timeout_ms = number();
        else if (a == "--delay") delay = number();
        else if (a == "--hub-id") hub_opts.hub_id = value();
        else if (a == "--site-id") hub_opts.site_id = value();
        else if (a == "--daemon") daemon_bin = value();
        else if (a == "--workdir") work_dir = value();
        else if (a == "--poll") poll_sec = number();
        else if (a == "--scenario") scenario = value();
        else if (a == "--skip") skip = SplitComma(value());
        else if (a == "--console") keep_console = true;
        else if (a == "--serve") serve = true;
        else if (a == "--pins") console_opts.pins = SplitComma(value());
        else if (a == "--no-color") colour = false;
        else if (a == "--device") {
            std::string err;
            auto d = ParseDeviceSpec(value(), &err);
            if (!d) {
                std::cerr << "lokmar-sim: --device: " << err << "\n";
                return 2;
            }
            devices.push_back(*d);
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "lokmar-sim: unknown option " << a << "\n" << kUsage;
            return 2;
        }
    }
    // Checked after the loop, so the two options may come in either order. The reverse is allowed:
    // --workdir alone writes the configuration and starts no daemon.
    if (!daemon_bin.empty() && work_dir.empty()) {
        std::cerr << "lokmar-sim: --daemon needs --workdir\n";
        return 2;
    }
    // Set before the first thread starts, because the printing code reads this switch without a
    // lock.
    out::UseColour(colour);
    // Replaces the default in HubOptions even when --delay is absent, so the one in force is the
    // value set in main.
    hub_opts.default_delay_ms = delay;
    // The first --device therefore replaces the whole default set instead of adding to it.
    if (devices.empty()) devices = DefaultDevices();
    // Checks only the codes the user gave. The list is then filled up to two with random ones, so
    // a single given PIN stays first, and more than two are kept.
    for (const auto& pin : console_opts.pins)
        if (pin.size() < 4 || pin.size() > 10 || pin.find_first_not_of("0123456789") != std::string::npos) {
            std::cerr << "lokmar-sim: --pins: a PIN is 4 to 10 digits\n";
            return 2;
        }
    while (console_opts.pins.size() < 2) console_opts.pins.push_back(RandomPin());

    // stop ends the run, whoever sets it. signalled says that the signal thread has already woken,
    // so main knows whether it must still wake it.
    std::atomic<bool> stop{false}, signalled{false};
    std::thread signal_thread([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        signalled = true;
        // Silent when stop is already set, as it is when main wakes this thread after a finished
        // run.
        if (!stop) out::Line(Side::Sim, "stopping");
        stop = true;
    });

    int status = 0;
    {
        // Objects in this block are destroyed in reverse order: the console goes before the
        // daemon, hub and cloud it was given. All of them are gone before the signal thread is
        // joined at the end.
        Cloud cloud(cloud_opts);
        // Passes a pointer, so stop has to outlive the cloud; it is declared outside the block for
        // that.
        cloud.WatchStop(&stop);
        Hub hub(hub_opts, devices);
        out::Line(Side::Sim, out::Bold("lokmar-sim") + ": cloud at " + cloud.BaseUrl() + ", shard " + cloud.ShardUrl() +
                                 ", hub on broker " + hub_opts.broker_host + ":" + std::to_string(hub_opts.broker_port));
        if (auto err = hub.Start(); !err.empty()) {
            out::Line(Side::Fail, err);
            // The signal is blocked in this thread, so sigwait in the signal thread takes it and
            // returns. The join is needed on this early way out too, since destroying a thread
            // that is still joinable terminates the program.
            if (!signalled) ::kill(::getpid(), SIGTERM);
            signal_thread.join();
            return 1;
        }
        out::Line(Side::Hub, "hub " + hub_opts.hub_id + " (site " + hub_opts.site_id + ") with its Z-Wave devices:");
        hub.PrintDevices();

        std::unique_ptr<DaemonProcess> daemon;
        if (!work_dir.empty()) {
            const std::string broker = "tcp://" + hub_opts.broker_host + ":" + std::to_string(hub_opts.broker_port);
            if (auto err = WriteDaemonConfig(work_dir, broker, cloud.BaseUrl(), cloud_opts.security_key, poll_sec); !err.empty()) {
                out::Line(Side::Fail, err);
                status = 1;
                // With stop set, the daemon start and the scenario, serve and console branches
                // below are all skipped, and the run falls through to the clean-up with status 1.
                stop = true;
            } else {
                out::Line(Side::Sim, "wrote " + work_dir + "/data/config.json (cloud " + cloud.BaseUrl() + ", broker " + broker +
                                         ", poll " + std::to_string(poll_sec) + " s, debug mode off)");
            }
        }
        // stop may also be set by a signal that came during the set-up.
        if (!daemon_bin.empty() && !stop) {
            daemon = std::make_unique<DaemonProcess>(
                DaemonOptions{daemon_bin, work_dir, (std::filesystem::path(work_dir) / "daemon.out").string()});
            if (auto err = daemon->Start(); !err.empty()) {
                out::Line(Side::Fail, "cannot start the daemon: " + err);
                status = 1;
                stop = true;
            }
        }

        // The daemon pointer is null when no --daemon was given.
        Console console(cloud, hub, daemon.get(), console_opts, stop);
        // A scenario wins over --serve, and --console counts only after a scenario. With none of
        // them the console opens. A failed scenario keeps status 1 even when the console session
        // after it goes well.
        if (!stop && !scenario.empty()) {
            if (!console.RunScenario(scenario, skip)) status = 1;
            if (keep_console && !stop && !console.Interactive()) status = 1;
        } else if (!stop && serve) {
            while (!stop) std::this_thread::sleep_for(200ms);
        } else if (!stop) {
            if (!console.Interactive()) status = 1;
        }
        if (daemon) {
            const int st = daemon->Stop(15s);
            // A positive status is printed as a failure, but changes the exit status only when a
            // scenario was asked for: a daemon ending with 3 after a plain console session leaves
            // status as it was.
            if (st > 0) {
                out::Line(Side::Fail, "the daemon ended with status " + std::to_string(st) + ", not 0");
                if (!scenario.empty()) status = 1;
            }
        }
    }
    // Wakes the signal thread when no signal came; the run has ended on its own, so the verdict
    // stays the last line.
    stop = true;
    if (!signalled) ::kill(::getpid(), SIGTERM);
    signal_thread.join();
    return status;
}
