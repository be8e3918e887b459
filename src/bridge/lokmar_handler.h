#pragma once
// The bridge between the cloud's shard server and the hub: the WebSocket session, the pending
// requests' sweep, the ticker, and the routing of hub events and cloud commands to the features
// (locks, devices, user codes, schedules, identity, log dump) that handle them.
//
// Threads: one loop (the executor) runs the cloud side and the bridge: the HTTP requests, the
// WebSocket connection, every cloud command, hub event, timer and sweep. It owns the pending
// requests and the session's state. The bus client hands each hub message straight to it (bounded
// there).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/lifecycle.h"
#include "bridge/devices.h"
#include "bridge/identity.h"
#include "bridge/locks.h"
#include "bridge/log_dump.h"
#include "bridge/pending_answers.h"
#include "bridge/schedule_entry_handler.h"
#include "bridge/user_codes.h"
#include "bus/bus_client.h"
#include "bus/hub_api_client.h"
#include "cloud/socket.h"
#include "store/document_store.h"
#include "store/pending_store.h"
#include "store/records.h"
#include "util/daily_job.h"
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


class LokmarHandler {
public:
    // Cloud commands that may wait for the executor; more are dropped (the cloud's own time-out
    // answers for them).
    static constexpr std::size_t kMaxQueuedCommands = 1000;

    LokmarHandler(bus::BusClient& mqt, std::string store_dir, bool debugmode,
                  std::string serverURI, std::string securityKey, Lifecycle& lifecycle, bus::HubApiClient& apiClient,
                  const Timings& timings = Timings::Production());
    ~LokmarHandler();
    LokmarHandler(const LokmarHandler&) = delete;
    LokmarHandler& operator=(const LokmarHandler&) = delete;

    // The hub topics the bridge reads, in the order its owner subscribes the bus client to them.
    static const std::vector<std::string>& Topics();

    // The construction's cloud work: identity, hub key, shard URL, first connect. The identity is
    // asked for on the calling thread; the rest runs on the loop while this waits for the first
    // dial's outcome, or for a stop.
    void Init();
    // Starts handling hub messages and the ticker.
    void Start(int poll_time_sec);
    // Asks every task and wait to end; safe from any thread, also while Init runs.
    void RequestStop();
    // Closes the WebSocket with a normal closure (given at most a second) and ends the loop.
    void Stop();

    void routeHubMessage(const bus::InboundMessage& in);
    void routeSocketMessage(const std::string& text);

    // Time-out sweep of the pending requests, on the executor.
    void RequestTimeoutCheck();
    // The daily lock poll, started on the executor now; it does not wait for the hub core.
    void PollLocks();

    // Starts a dial of the shard server on the loop.
    void ConnectWebsocket();
    // The heartbeat watch, on the executor.
    void HeartbeatCheck();

    // The file the log dump reads, the configured log file; empty when logging goes to standard
    // error. Set before Init, which lets commands in.
    void SetLogFile(std::string path) { logDump_.SetLogFile(std::move(path)); }

private:
    // Tests reach the session's state and the features through it.
    friend class LokmarHandlerPeer;

    bool SleepUnlessStopped(std::chrono::milliseconds d);
    // Runs `fn` on the loop once the work queued now, and what arrives meanwhile, has run.
    void PostBehindArrivals(std::function<void()> fn);
    bool Stopping() const { return stopping_.load(); }
    // On the executor: a hub message, held until the start.
    void ConsumeHub(const bus::InboundMessage& in);
    // On the executor: the cloud command of `task`, and the hub event in `in`.
    void DispatchCloud(const std::shared_ptr<const cloud::Command>& cmd);
    void DispatchHub(const bus::InboundMessage& in);
    void SweepPending();
    void CheckHeartbeat();
    // The ticker and the watchdog's ping, timers on the executor.
    void ArmTicker();
    void RestartTicker(std::int64_t interval_ms);
    void FeedWatchdog();
    void Tick();
    // Cloud service: shard URL and hub key, each told to `done` on the loop. An https request uses
    // the socket's TLS context.
    std::shared_ptr<boost::asio::ssl::context> TlsFor(const std::string& url);
    void GetShardURL(const std::string& url, std::function<void(Result<std::string>)> done);
    void GetKey(std::function<void(Result<std::string>)> done);
    // Sets the session's callbacks and dials.
    void Websocket();
    // The cloud's initial information: its heartbeat period, which also becomes the ticker's.
    void CmdSystemInitInfo(const cloud::Command& cmd);
    // A system report brought the hub's MAC.
    void MacReported(const std::string& mac);
    // The start sequence on the loop: key, shard URL, first dial, each retried after a back-off.
    void StartCloud(store::SystemRecord held);
    void ObtainKey();
    void ObtainShardURL();
    void BackOff(std::function<void()> then);
    void WaitInTurn(std::vector<int> seconds, std::function<void()> then);
    // The first dial has an outcome: Init may return.
    void CloudStarted();
    std::string FailureText(const Result<std::string>& r) const;
    void ConnectWebsocketNow();
    // Logs the sending and hands the frame over; `done`, if any, learns on the executor whether it
    // left. Never waits for the network.
    void SendAnswer(const std::string& text, PendingAnswers::Done done = nullptr);

    Executor executor_{kMaxQueuedCommands};  // first made, last gone: the timers below live on it
    Executor::Timer ticker_{executor_};
    Executor::Timer watchdog_{executor_};
    Executor::Timer backoff_{executor_};
    std::chrono::milliseconds tickerPeriod_{0};             // on the executor
    std::chrono::steady_clock::time_point tickerNext_{};    // on the executor
    bus::BusClient& mqt_;
    store::DocumentStore db_;
    store::PendingStore pending_;  // on the executor
    cloud::Socket socket_;
    std::atomic<std::int64_t> lastHeartbeat_{0};     // Unix seconds
    std::atomic<std::int64_t> heartbeatInterval_{0};  // milliseconds
    std::atomic<std::uint64_t> ticks_{0};
    const bool debugmode_;
    const std::string serverURI_;
    std::string shardURL_;
    const std::string securityKey_;
    Lifecycle& applicationLifecycle_;
    bus::HubApiClient& apiClient_;
    const Timings timings_;
    ScheduleEntryHandler seh_;  // answers over socket_
    PendingAnswers answers_;    // answers pending requests over socket_
    Locks locks_;
    Devices devices_;
    UserCodes userCodes_;
    Identity identity_;
    LogDump logDump_;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool cloudStarted_ = false;  // under stop_mu_: the first dial has an outcome
    // On the loop: the start sequence's state.
    store::SystemRecord held_;
    int backoffDelay_ = 1;   // seconds
    int backoffBudget_ = 7;  // tries of the current phase with a growing delay
    bool firstDial_ = false;
    bool cloudReady_ = false;  // the start sequence is over: the ticker may redial
    bool keyForDial_ = false;  // a dial waits for its key
    std::string cloudFailure_;  // what underlies the last cloud service failure, for the status
    std::optional<std::string> pendingMac_;  // reported during the start, for the next dial
    static constexpr std::size_t kMaxHeldHubMessages = 5;
    bool busStarted_ = false;                // on the executor
    std::vector<bus::InboundMessage> heldHub_;  // on the executor: arrived before the start
    DailyJob lockPoll_;  // every day at 00:01 local time
};

}  // namespace lokmar::bridge
