#pragma once
// The floor: what the daemon's peers cost on their own, measured with the same broker, lock and
// message shapes, so the daemon's figures can be read against them.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace lokmar::bench {

using Clock = std::chrono::steady_clock;

// Latencies in milliseconds, sorted once taken.
struct Latencies {
    std::vector<double> ms;
    void Add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
    void Sort() { std::sort(ms.begin(), ms.end()); }
    double At(double p) const {
        if (ms.empty()) return -1;
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    }
    double P50() const { return At(0.5); }
    double P99() const { return At(0.99); }
};

struct Rate {
    double per_s = 0;
    Latencies latency;
};

// The lock command the hub would receive for lock `i`, as a bus message.
std::string BusLockSet(int i);
// The topic a door lock with address `i` listens on, and the one it reports on.
std::string LockCmdTopic(int i);
std::string LockEvtTopic(int i);

// A text frame from a fake cloud to a WebSocket client that echoes it back, one at a time.
// `payload` is sent each time. Empty on failure (reason on stderr).
Latencies WsEchoFloor(int n, const std::string& payload);

// Lock commands published on the broker at `port`, answered by a lock peer that must already be
// subscribed there; one at a time, then with `window` outstanding. Lock addresses start at
// `first_lock` so no two commands in flight share one.
Latencies MqttFloor(int port, int n, int first_lock);
Rate MqttFloorWindow(int port, int n, int window, int first_lock);

}  // namespace lokmar::bench
