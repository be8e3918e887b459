#pragma once
// The bridge between the cloud's shard server and the hub: the cloud session (its own class), the
// pending requests' sweep, and the routing of hub events and cloud commands to the features (locks,
// devices, user codes, schedules, identity, log dump) that handle them.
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
#include "base/log.h"
#include "bridge/cloud_session.h"
#include "bridge/devices.h"
#include "bridge/identity.h"
#include "bridge/locks.h"
#include "bridge/log_dump.h"
#include "bridge/pending_answers.h"
#include "bridge/schedule_entry_handler.h"
#include "bridge/user_codes.h"
#include "bus/bus_client.h"
#include "bus/hub_api_client.h"
#include "store/document_store.h"
#include "store/pending_store.h"
#include "store/records.h"
#include "util/daily_job.h"
#include "util/executor.h"
#include "util/result.h"
#include "util/timings.h"

namespace lokmar::bridge {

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
    // The watchdog's ping, a timer on the executor.
    void FeedWatchdog();

    // First made, last gone: the timers below live on it. Whatever a handler throws is dropped with
    // that handler; the loop goes on.
    Executor executor_{kMaxQueuedCommands, [](const std::string& what) { logx::Error("<flh> Dropped work that failed: ", what); }};
    Executor::Timer watchdog_{executor_};
    bus::BusClient& mqt_;
    store::DocumentStore db_;
    store::PendingStore pending_;  // on the executor
    const bool debugmode_;
    bus::HubApiClient& apiClient_;
    const Timings timings_;
    CloudSession session_;      // on the executor
    ScheduleEntryHandler seh_;  // answers over the session
    PendingAnswers answers_;    // answers pending requests over the session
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
    static constexpr std::size_t kMaxHeldHubMessages = 5;
    bool busStarted_ = false;                // on the executor
    std::vector<bus::InboundMessage> heldHub_;  // on the executor: arrived before the start
    DailyJob lockPoll_;  // every day at 00:01 local time
};

}  // namespace lokmar::bridge
