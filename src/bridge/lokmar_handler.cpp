#include "bridge/lokmar_handler.h"

#include <utility>
#include <thread>

#include "base/log.h"
#include "base/service_notify.h"
#include "cloud/cloud_message.h"

namespace lokmar::bridge {

LokmarHandler::LokmarHandler(bus::BusClient& mqt, std::string store_dir, bool debugmode, std::string serverURI,
                             std::string securityKey, Lifecycle& lifecycle, bus::HubApiClient& apiClient,
                             const Timings& timings)
    : mqt_(mqt),
      db_(std::move(store_dir)),
      pending_(db_, [this](std::function<void()> write) { PostBehindArrivals(std::move(write)); }),
      debugmode_(debugmode),
      apiClient_(apiClient),
      timings_(timings),
      session_(executor_, db_, std::move(serverURI), std::move(securityKey), debugmode, lifecycle, timings_,
               CloudSession::Hooks{[this] { return Stopping(); }, [this](const std::string& text) { routeSocketMessage(text); },
                                   [this] { SweepPending(); }}),
      seh_([this](const std::string& answer) { session_.SendText(answer); }, mqt_, executor_, timings_),
      answers_(pending_, [this](const std::string& text, PendingAnswers::Done done) { session_.SendAnswer(text, std::move(done)); }),
      locks_(pending_, mqt_, answers_),
      devices_(pending_, mqt_, answers_, apiClient_, executor_),
      userCodes_(pending_, mqt_, answers_, executor_, timings_),
      identity_(
          db_, mqt_, timings_, [this] { return Stopping(); },
          [this](std::chrono::milliseconds d) { return SleepUnlessStopped(d); },
          [this](const std::string& mac) { session_.MacReported(mac); }),
      logDump_([this](const std::string& text, PendingAnswers::Done done) { session_.SendAnswer(text, std::move(done)); },
               debugmode_),
      // The poll runs on the executor: it asks the hub core and goes on when the answer comes.
      lockPoll_(executor_, 0, 1, [this] { devices_.PollLocks(); }, timings_.daily_job_check, timings_.wall_clock) {
    // Every inbound message, beside the router's own channel; each ignores what is not its own.
    // Straight to the executor: no thread in between to hand each message on and wait.
    mqt_.SetConsumer([this](std::function<void()> fn) { executor_.Post(std::move(fn)); },
                     [this](const bus::InboundMessage& in) { ConsumeHub(in); });
    // A round of work logs several lines; they go to the file in one write behind that round.
    executor_.Post([this] {
        logx::HoldLinesOnThisThread([this](std::function<void()> flush) { PostBehindArrivals(std::move(flush)); });
        // The loop feeds the service watchdog: when it stops turning, the pings stop.
        FeedWatchdog();
    });
}

LokmarHandler::~LokmarHandler() { Stop(); }

void LokmarHandler::PostBehindArrivals(std::function<void()> fn) {
    // Two hops: behind what is queued now, and behind what arrives (network completions, hub
    // messages) until the first hop runs. One list write or log write then covers a whole burst
    // of commands and reports.
    executor_.Post([this, fn = std::move(fn)]() mutable { executor_.Post(std::move(fn)); });
}

const std::vector<std::string>& LokmarHandler::Topics() {
    static const std::vector<std::string> topics = {
        "pt:j1/mt:cmd/rt:ad/rn:lokmar/ad:1",
        "pt:j1/mt:evt/rt:ad/rn:zw/ad:1",
        "pt:j1/mt:rsp/rt:app/rn:fimpui/ad:1",
        "pt:j1/mt:evt/rt:app/rn:vinculum/ad:1",
        "pt:j1/mt:rsp/rt:app/rn:lokmar/ad:flow1",
        "pt:j1/mt:rsp/rt:app/rn:lokmar/ad:response",
        "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/#",
        "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:user_code/#",
        "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:schedule_entry/#",
        "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:cb-collector",
    };
    return topics;
}

void LokmarHandler::Init() {
    // The identity comes first: the key request names the hub and the site.
    store::SystemRecord held = ReadSystemRecord(db_);
    if (held.HubID.empty() || held.SiteID.empty()) {
        const auto info = identity_.LoadHubInfo();
        // A stop ends start-up here: nothing more is tried or logged.
        if (Stopping()) return;
        if (info) {
            held.HubID = info->HubId;
            held.SiteID = info->SiteId;
            // Error level on purpose: the line keeps the level log readers have always seen it at.
            logx::Error("HubInfo loaded successfully");
        } else {
            // LoadHubInfo logged the cause; the key request goes on with the ids stored, if any.
            logx::Error("The app failed to load HubInfo");
        }
    }
    if (!debugmode_ && !Stopping()) {
        executor_.Post([this, held] {
            session_.Begin(held, [this] {
                {
                    std::lock_guard l(stop_mu_);
                    cloudStarted_ = true;
                }
                stop_cv_.notify_all();
            });
        });
        std::unique_lock l(stop_mu_);
        stop_cv_.wait(l, [&] { return cloudStarted_ || stopping_.load(); });
        if (Stopping()) return;
    }
    if (Stopping()) return;
    // The locks report their state at least once a day, also in debug mode.
    lockPoll_.Start();
    logx::Info("<cron> Scheduled lock polling every day at 00:01");
}

bool LokmarHandler::SleepUnlessStopped(std::chrono::milliseconds d) {
    std::unique_lock l(stop_mu_);
    return !stop_cv_.wait_for(l, d, [&] { return Stopping(); });
}

void LokmarHandler::RequestStop() {
    {
        std::lock_guard l(stop_mu_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
}

void LokmarHandler::Stop() {
    if (stopped_.exchange(true)) return;
    RequestStop();
    mqt_.ClearConsumer();
    lockPoll_.Stop();
    // Answers that left just before the stop have their removals queued behind this: they are
    // written now, so that a restart finds no request that was answered already. The cloud then
    // hears a normal closure, behind the frames handed over before it.
    executor_.Run([this] {
        pending_.WriteDue();
        session_.Close();
    });
    // The close gets at most a second (the socket closes the network connection by then itself).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    while (!session_.Settled() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Answers the close let leave meanwhile have their removals written too.
    executor_.Run([this] { pending_.WriteDue(); });
    // Drops queued commands and every wait and I/O; a handler that is running ends first.
    executor_.Stop();
}

void LokmarHandler::Start(int poll_time_sec) {
    std::chrono::milliseconds period = timings_.poll_unit * poll_time_sec;
    if (poll_time_sec <= 0) {
        logx::Warn("<flh> Ticker period of ", poll_time_sec, " s is not positive; using 30 s");
        period = timings_.poll_unit * 30;
    }
    executor_.Post([this, period] {
        // What arrived before the start is handled now, in order.
        busStarted_ = true;
        for (const auto& in : std::exchange(heldHub_, {})) DispatchHub(in);
        session_.StartTicker(period);
        FeedWatchdog();
    });
}

void LokmarHandler::ConsumeHub(const bus::InboundMessage& in) {
    if (busStarted_) return DispatchHub(in);
    // Until the start, a few messages wait, as they did in a channel; the rest are not kept.
    if (heldHub_.size() < kMaxHeldHubMessages) {
        heldHub_.push_back(in);
    } else {
        logx::Info("<flh> Hub message dropped: the bridge has not started yet");
    }
}

void LokmarHandler::FeedWatchdog() {
    // Fed from the executor itself: when it stops turning, the pings stop and the supervisor acts.
    svc::Service().WatchdogKick();
    const std::chrono::milliseconds ping = svc::Service().WatchdogPeriod();
    if (ping.count() > 0) watchdog_.After(ping, [this] { FeedWatchdog(); });
}

void LokmarHandler::ConnectWebsocket() {
    executor_.Run([this] { session_.Dial(); });
}

void LokmarHandler::HeartbeatCheck() {
    executor_.Run([this] { session_.CheckHeartbeat(); });
}

void LokmarHandler::routeHubMessage(const bus::InboundMessage& in) {
    executor_.Run([&] { DispatchHub(in); });
}

void LokmarHandler::DispatchHub(const bus::InboundMessage& in) {
    using Handler = void (*)(LokmarHandler&, const bus::InboundMessage&);
    struct Route {
        const char* type;
        const char* logged;
        Handler handle;
    };
    static const Route kRoutes[] = {
        {"evt.systemos.system_report", "Msg with type: evt.systemos.system_report",
         [](LokmarHandler& h, const bus::InboundMessage& m) { h.identity_.getMAC(*m.message); }},
        {"evt.lock.report", "New msg with type: evt.lock.report",
         [](LokmarHandler& h, const bus::InboundMessage& m) { h.locks_.EvtLockReport(m); }},
        {"evt.pd7.response", "New msg with type: evt.pd7.response",
         [](LokmarHandler& h, const bus::InboundMessage& m) { h.devices_.EvtPd7Response(m); }},
        {"evt.schedule_entry.report", "New msg with type: evt.schedule_entry.report",
         [](LokmarHandler& h, const bus::InboundMessage& m) { h.seh_.handleResponse(*m.message); }},
        {"evt.usercode.users_report", "New msg with type: evt.usercode.users_report",
         [](LokmarHandler& h, const bus::InboundMessage& m) { h.userCodes_.EvtUserCodeUsersReport(*m.message); }},
        {"evt.usercode.access_report", "New msg with type: evt.usercode.access_report",
         [](LokmarHandler& h, const bus::InboundMessage& m) { h.userCodes_.EvtUserCodeAccessReport(*m.message); }},
        {"evt.usercode.config_report", "New msg with type: evt.usercode.config_report",
         [](LokmarHandler& h, const bus::InboundMessage& m) { h.userCodes_.EvtUsercodeConfigReport(*m.message, m.address); }},
    };
    for (const Route& r : kRoutes) {
        if (in.message->type != r.type) continue;
        logx::Info(r.logged);
        r.handle(*this, in);
        return;
    }
}

void LokmarHandler::routeSocketMessage(const std::string& text) {
    // Read once here; the handlers take what was read.
    auto cmd = std::make_shared<const cloud::Command>(text);
    // Any initinfo is a sign of life, even one that has to wait for the executor.
    if (cmd->task == "cmd.system.initinfo") session_.HeartbeatSeen();
    const std::string task = cmd->task;
    if (!executor_.PostBounded([this, cmd = std::move(cmd)] { DispatchCloud(cmd); })) {
        logx::Warn("<flh> Dropped a ", task.empty() ? std::string("cloud") : task, " command: ", kMaxQueuedCommands,
                   " commands are already waiting");
    }
}

void LokmarHandler::DispatchCloud(const std::shared_ptr<const cloud::Command>& cmd) {
    using Cmd = std::shared_ptr<const cloud::Command>;
    using Handler = void (*)(LokmarHandler&, const Cmd&);
    static const std::pair<const char*, Handler> kRoutes[] = {
        {"cmd.system.initinfo", [](LokmarHandler& h, const Cmd& c) { h.session_.CmdSystemInitInfo(*c); }},
        {"cmd.lock.set", [](LokmarHandler& h, const Cmd& c) { h.locks_.CmdLockSet(*c); }},
        {"cmd.lock.get", [](LokmarHandler& h, const Cmd& c) { h.locks_.CmdLockGet(*c); }},
        {"cmd.hub.get_all_devices", [](LokmarHandler& h, const Cmd& c) { h.devices_.CmdHubGetAllDevices(*c); }},
        {"cmd.system.dump_log", [](LokmarHandler& h, const Cmd& c) { h.logDump_.CmdSystemDumpLog(c); }},
        {"cmd.usercode.set", [](LokmarHandler& h, const Cmd& c) { h.userCodes_.CmdUsercodeSet(*c); }},
        {"cmd.usercode.get", [](LokmarHandler& h, const Cmd& c) { h.userCodes_.CmdUsercodeGet(*c, "get"); }},
        {"cmd.usercode.clear", [](LokmarHandler& h, const Cmd& c) { h.userCodes_.CmdUsercodeClear(c); }},
        {"cmd.schedule_entry.set", [](LokmarHandler& h, const Cmd& c) { h.seh_.setSchedule(*c); }},
    };
    for (const auto& [name, handle] : kRoutes) {
        if (cmd->task != name) continue;
        // A command that cannot go on (no identifier can be drawn, memory runs out) is dropped; the
        // loop goes on with the next.
        try {
            handle(*this, cmd);
        } catch (const std::exception& e) {
            logx::Error("<flh> Dropped a ", name, " command: ", e.what());
        }
        return;
    }
}

void LokmarHandler::PollLocks() {
    executor_.Post([this] { devices_.PollLocks(); });
}

void LokmarHandler::RequestTimeoutCheck() {
    executor_.Run([this] { SweepPending(); });
}

void LokmarHandler::SweepPending() {
    const Error err = pending_.Update([](store::AllRequests& all) {
        std::size_t dropped = 0;
        store::ForEachList(all, [&](auto& list, const char*) {
            dropped += store::RemoveIf(list, [](const store::PendingEntry& e) {
                // The clock is read for every entry; ages count in whole seconds.
                if (!store::SweepDue(e, cloud::NowUnix())) return false;
                logx::Info("Deleting timed out request.");
                return true;
            });
        });
        return dropped > 0;  // the snapshot changes only when something left
    });
    if (!err.empty()) logx::Error(err);
}

}  // namespace lokmar::bridge
