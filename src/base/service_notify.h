#pragma once
// Tells the service manager how the daemon is doing, over the notification socket it names in the
// environment (NOTIFY_SOCKET). Each notification is one datagram of newline-separated VAR=value
// assignments on an AF_UNIX socket: READY=1 when start-up is done, STATUS=<one line for people>,
// STOPPING=1, and WATCHDOG=1 at half the interval given in WATCHDOG_USEC. A name starting with '@'
// is in the abstract namespace. This is the manager's documented, stable interface; it needs no
// library. Without NOTIFY_SOCKET every call does nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "util/result.h"

namespace lokmar::svc {

class ServiceNotifier {
public:
    // `socket_name`: a path, "@name" for the abstract namespace, or empty for none.
    // `watchdog`: the manager's watchdog interval; zero when it keeps none.
    ServiceNotifier(std::string socket_name, std::chrono::microseconds watchdog);

    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (a watchdog meant for another process
    // is not ours to feed). Values that cannot be used leave the part off.
    static ServiceNotifier FromEnvironment();

    bool Enabled() const { return !socket_name_.empty(); }

    // Sends `state` as one datagram. Returns the error text, empty on success or when disabled.
    // Best effort: nothing in the daemon can act on a manager that does not listen.
    Error Send(const std::string& state) const;

    // What the status line is made of: the hub side first, then the cloud side.
    enum class Part { Broker, Cloud };
    // Replaces one part of the status line and sends the whole line, with `extra` assignments
    // (such as "READY=1") in the same datagram. Control characters in `text` become blanks: one
    // status is one line.
    void SetStatus(Part part, const std::string& text, const std::string& extra = "");
    std::string StatusLine() const;

    void Ready(const std::string& broker_status) { SetStatus(Part::Broker, broker_status, "READY=1"); }
    // From READY=1 until the loop that feeds the watchdog runs, the start-up's own progress (each
    // status it reports, such as each broker attempt's) proves it alive. Off again once the loop
    // pings, so that a status from another thread cannot hide a stalled loop.
    void FeedWatchdogOnStatus(bool on) { status_feeds_watchdog_ = on; }
    void Stopping() const { Send("STOPPING=1"); }

    // Zero when there is no watchdog; otherwise half its interval: the longest a loop that feeds it
    // may wait between two calls of WatchdogKick.
    std::chrono::milliseconds WatchdogPeriod() const { return period_; }
    // Sends WATCHDOG=1 unless one went out less than half a period ago, so a loop may call it at
    // every turn.
    void WatchdogKick();

private:
    std::string socket_name_;
    std::chrono::milliseconds period_;
    mutable std::mutex mu_;
    std::string broker_status_, cloud_status_;
    std::atomic<std::int64_t> last_kick_ms_{-1};
    std::atomic<bool> status_feeds_watchdog_{false};
};

// The process's notifier, read from the environment at first use.
ServiceNotifier& Service();

}  // namespace lokmar::svc
