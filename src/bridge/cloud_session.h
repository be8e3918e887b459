#pragma once
// The bridge's cloud session: the start sequence (hub key, shard URL, first dial, each retried
// after a back-off), the WebSocket connection and its callbacks, the heartbeat watch, the cloud's
// initial information, and the ticker that sweeps, watches the heartbeat and redials.
//
// Everything here runs on the bridge's loop, which owns it; only the heartbeat values and the tick
// count are atomic, for readers elsewhere.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/lifecycle.h"
#include "bridge/pending_answers.h"
#include "cloud/cloud_message.h"
#include "cloud/http_client.h"
#include "cloud/socket.h"
#include "store/document_store.h"
#include "store/records.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/timings.h"

namespace lokmar::bridge {

// The longest heartbeat interval the cloud may set: an hour. 0 turns the heartbeat check off.
inline constexpr std::int64_t kMaxHeartbeatMs = 3'600'000;
constexpr bool HeartbeatAccepted(std::int64_t ms) { return ms >= 0 && ms <= kMaxHeartbeatMs; }

// The ticker's next deadline once the tick due at `due` runs at `now`: one period after `due`, or,
// when ticks were missed meanwhile, one period after `now` (missed ticks are dropped, not run back
// to back). Held at the clock's last point.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due, std::chrono::milliseconds period,
                                               std::chrono::steady_clock::time_point now);
// How long the ticker waits at `now` for `deadline`: never negative, and at most an hour at a time,
// since waiting itself adds the wait to the clock.
std::chrono::milliseconds TickerWait(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now);

class CloudSession {
public:
    struct Hooks {
        std::function<bool()> stopping;                  // the owner is stopping: start nothing new
        std::function<void(const std::string&)> onText;  // a cloud text that passed the size checks
        std::function<void()> onTick;                    // each tick, first (the pending requests' sweep)
    };

    // Without a cloud side (`debugmode`) the session never dials; its ticker still runs.
    CloudSession(Executor& loop, store::DocumentStore& db, std::string serverURI, std::string securityKey,
                 bool debugmode, Lifecycle& lifecycle, const Timings& timings, Hooks hooks);
    CloudSession(const CloudSession&) = delete;
    CloudSession& operator=(const CloudSession&) = delete;

    // The start sequence, with the identity in `held`; `started` runs once the first dial has an
    // outcome (connected or not: the ticker redials from then on).
    void Begin(store::SystemRecord held, std::function<void()> started);
    // The ticker, at `period` unless the cloud announced a heartbeat already.
    void StartTicker(std::chrono::milliseconds period);
    // Dials the shard server now, fetching the key first when none is stored.
    void Dial();
    // The heartbeat watch: a session silent for longer than the heartbeat (and 5 s) is dropped.
    void CheckHeartbeat();
    // Any initinfo counts as a sign of life, even one still waiting for the loop. Any thread.
    void HeartbeatSeen() { lastHeartbeat_ = cloud::NowUnix(); }
    // The cloud's initial information: its heartbeat period, which also becomes the ticker's.
    void CmdSystemInitInfo(const cloud::Command& cmd);
    // A system report brought the hub's MAC: the next dial carries it (now, once started).
    void MacReported(const std::string& mac);

    // Logs the sending and hands the frame over; `done`, if any, learns on the loop whether it
    // left. Never waits for the network.
    void SendAnswer(const std::string& text, PendingAnswers::Done done = nullptr);
    // Hands a frame over without asking whether it left.
    void SendText(const std::string& text) { socket_.SendTextAsync(text, nullptr); }

    // Ends the back-off and the connection: a normal closure, given at most a second.
    void Close();
    // Whether every connection is gone, closes included. Any thread.
    bool Settled() const { return socket_.Settled(); }

private:
    friend class LokmarHandlerPeer;

    bool Stopping() const { return hooks_.stopping(); }
    // Cloud service: shard URL and hub key, each told to `done` on the loop.
    std::shared_ptr<boost::asio::ssl::context> TlsFor(const std::string& url);
    void GetShardURL(const std::string& url, std::function<void(Result<std::string>)> done);
    void GetKey(std::function<void(Result<std::string>)> done);
    // Keeps what underlies a failed request (or a refusing status), for the service status.
    void NoteFailure(const Result<cloud::HttpAnswer>& r);
    void ObtainKey();
    void ObtainShardURL();
    void BackOff(std::function<void()> then);
    void WaitInTurn(std::vector<int> seconds, std::function<void()> then);
    // The first dial has an outcome.
    void Started();
    std::string FailureText(const Result<std::string>& r) const;
    // Sets the socket's callbacks and dials.
    void Websocket();
    void ArmTicker();
    void RestartTicker(std::int64_t interval_ms);
    void Tick();

    Executor& loop_;
    store::DocumentStore& db_;
    const std::string serverURI_;
    const std::string securityKey_;
    const bool debugmode_;
    Lifecycle& lifecycle_;
    const Timings timings_;
    const Hooks hooks_;
    cloud::Socket socket_;
    std::string shardURL_;
    std::atomic<std::int64_t> lastHeartbeat_{0};      // Unix seconds
    std::atomic<std::int64_t> heartbeatInterval_{0};  // milliseconds

    // The start sequence.
    store::SystemRecord held_;
    std::function<void()> started_;
    Executor::Timer backoff_{loop_};
    int backoffDelay_ = 1;      // seconds
    int backoffBudget_ = 7;     // tries of the current phase with a growing delay
    bool firstDial_ = false;
    bool cloudReady_ = false;   // the start sequence is over: the ticker may redial
    bool keyForDial_ = false;   // a dial waits for its key
    std::string cloudFailure_;  // what underlies the last cloud service failure, for the status
    std::optional<std::string> pendingMac_;  // reported during the start, for the next dial

    // The ticker.
    Executor::Timer ticker_{loop_};
    std::chrono::milliseconds tickerPeriod_{0};
    std::chrono::steady_clock::time_point tickerNext_{};
    std::atomic<std::uint64_t> ticks_{0};
};

}  // namespace lokmar::bridge
