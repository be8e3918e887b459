#pragma once
// What tests see of a LokmarHandler beyond what its owner does: its cloud session's state and the
// feature objects. The socket and the features are the loop's: use them through RunOnLoop, or read only
// their atomic flags.
#include <cstdint>
#include <functional>
#include <string>

#include "bridge/lokmar_handler.h"

namespace lokmar::bridge {

class LokmarHandlerPeer {
public:
    explicit LokmarHandlerPeer(LokmarHandler& h) : h_(h) {}

    // Runs `fn` on the loop and waits for it; false when the loop has stopped.
    bool RunOnLoop(const std::function<void()>& fn) { return h_.executor_.Run(fn); }
    cloud::Socket& socket() { return h_.session_.socket_; }
    std::int64_t HeartbeatInterval() const { return h_.session_.heartbeatInterval_.load(); }
    std::int64_t LastHeartbeat() const { return h_.session_.lastHeartbeat_.load(); }
    void SetLastHeartbeat(std::int64_t unix_seconds) { h_.session_.lastHeartbeat_ = unix_seconds; }
    // Ticks run so far.
    std::uint64_t Ticks() const { return h_.session_.ticks_.load(); }
    // Set once, by the start sequence, before Init returns.
    const std::string& ShardURL() const { return h_.session_.shardURL_; }
    ScheduleEntryHandler& seh() { return h_.seh_; }
    Devices& devices() { return h_.devices_; }
    LogDump& logDump() { return h_.logDump_; }

private:
    LokmarHandler& h_;
};

}  // namespace lokmar::bridge
