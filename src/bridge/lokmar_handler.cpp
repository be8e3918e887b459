#include "bridge/lokmar_handler.h"

#include <algorithm>

#include "app/log.h"
#include "app/service_notify.h"
#include "cloud/cloud_message.h"
#include "util/saturating.h"

namespace lokmar::bridge {

LokmarHandler::LokmarHandler(bus::BusClient& mqt, std::string store_dir, cloud::Socket socket, bool debugmode,
                             std::string serverURI, std::string securityKey, Lifecycle& lifecycle,
                             bus::HubApiClient& apiClient, const Timings& timings)
    : inboundMsgCh_(std::make_shared<bus::MessageChannel>(5)),
      mqt_(mqt),
      db_(std::move(store_dir)),
      socket_(std::move(socket)),
      debugmode_(debugmode),
      serverURI_(std::move(serverURI)),
      securityKey_(std::move(securityKey)),
      applicationLifecycle_(lifecycle),
      apiClient_(apiClient),
      timings_(timings),
      seh_(&socket_, mqt_, timings_),
      answers_(db_, [this](const std::string& text) { return socket_.IsConnected && SendAnswer(text); }),
      lockPoll_(0, 1, [this] { PollLocks(); }, timings_.daily_job_check, timings_.wall_clock) {
    // Every inbound message, beside the router's own channel; each ignores what is not its own.
    mqt_.RegisterChannel(kChannelName, inboundMsgCh_);
    socket_.WebsocketDialer.DialTimeout = timings_.dial_timeout;
}

LokmarHandler::~LokmarHandler() { Stop(); }

void LokmarHandler::Init() {
    // The identity comes first: the key request names the hub and the site.
    store::SystemRecord held = ReadSystemRecord();
    if (held.HubID.empty() || held.SiteID.empty()) {
        std::string err;
        if (auto info = LoadHubInfo(&err)) {
            held.HubID = info->HubId;
            held.SiteID = info->SiteId;
            logx::Error("HubInfo loaded successfully");
        } else {
            logx::Error("The app failed to load HubInfo");
        }
    }
    shardURL_.clear();
    if (!debugmode_ && !Stopping()) {
        int delay = 1;
        ObtainKey(held, delay);
        ObtainShardURL(delay);
        if (Stopping()) return;
        socket_.Url = shardURL_;
        seh_.SetSocket(&socket_);
        ConnectWebsocket();
    }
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
    seh_.RequestStop();
    update_.Close();
    inboundMsgCh_->Close();
}

void LokmarHandler::Stop() {
    RequestStop();
    mqt_.UnregisterChannel(kChannelName);
    if (bus_task_.joinable()) bus_task_.join();
    if (ticker_task_.joinable()) ticker_task_.join();
    lockPoll_.Stop();
    commands_.JoinAll();
    seh_.Stop();  // after the commands: a schedule command starts a time-out task
    std::lock_guard l(connect_mu_);
    if (socket_.Conn && socket_.IsConnected) socket_.Close();
    socket_ = cloud::Socket();  // joins the reader task of the last connection
}

void LokmarHandler::Start(int poll_time_sec) {
    bus_task_ = std::thread([this] { BusTask(); });
    std::chrono::milliseconds period = timings_.poll_unit * poll_time_sec;
    if (poll_time_sec <= 0) {
        logx::Warn("<flh> Ticker period of ", poll_time_sec, " s is not positive; using 30 s");
        period = timings_.poll_unit * 30;
    }
    ticker_task_ = std::thread([this, period] { TickerTask(period); });
}

void LokmarHandler::BusTask() {
    while (auto in = inboundMsgCh_->Pop()) routeHubMessage(*in);
}

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due, std::chrono::milliseconds period,
                                               std::chrono::steady_clock::time_point now) {
    const auto next = sat::Later(due, period);
    return next > now ? next : sat::Later(now, period);
}

std::chrono::milliseconds TickerWait(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now) {
    if (deadline <= now) return std::chrono::milliseconds(0);
    return std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                               std::chrono::hours(1));
}

void LokmarHandler::TickerTask(std::chrono::milliseconds period) {
    using Clock = std::chrono::steady_clock;
    // This loop feeds the service watchdog: if it stops turning, the pings stop.
    const std::chrono::milliseconds ping = svc::Service().WatchdogPeriod();
    auto next = sat::Later(Clock::now(), period);
    while (!Stopping()) {
        svc::Service().WatchdogKick();
        auto wait = TickerWait(next, Clock::now());
        if (ping.count() > 0) wait = std::min(wait, ping);
        if (auto interval = update_.PopFor(wait)) {
            logx::Info("<flh> Restarting ticker and updating the interval to ", *interval, " milliseconds");
            if (*interval > 0) {
                period = std::chrono::milliseconds(*interval);
            } else {
                logx::Warn("<flh> Ticker interval of ", *interval, " ms is not positive; keeping ", period.count(), " ms");
            }
            next = sat::Later(Clock::now(), period);
            continue;
        }
        if (Stopping()) break;
        const auto now = Clock::now();
        if (now < next) continue;
        next = NextTick(next, period, now);
        Tick();
    }
}

void LokmarHandler::Tick() {
    RequestTimeoutCheck();
    if (debugmode_) return;
    HeartbeatCheck();
    if (!socket_.IsConnected) {
        logx::Info("<flh> Not connected to shard-server. Attempting to reconnect...");
        ConnectWebsocket();
    }
}

void LokmarHandler::routeHubMessage(const bus::InboundMessage& in) {
    const bus::HubMessage& msg = *in.message;
    if (msg.type == "evt.systemos.system_report") {
        logx::Info("Msg with type: evt.systemos.system_report");
        getMAC(msg);
    } else if (msg.type == "evt.lock.report") {
        logx::Info("New msg with type: evt.lock.report");
        EvtLockReport(in);
    } else if (msg.type == "evt.pd7.response") {
        logx::Info("New msg with type: evt.pd7.response");
        EvtPd7Response(in);
    }
    // User codes and schedules.
    if (msg.type == "evt.schedule_entry.report") {
        logx::Info("New msg with type: evt.schedule_entry.report");
        seh_.handleResponse(msg);
    }
    if (msg.type == "evt.usercode.users_report") {
        logx::Info("New msg with type: evt.usercode.users_report");
        EvtUserCodeUsersReport(msg);
    }
    if (msg.type == "evt.usercode.access_report") {
        logx::Info("New msg with type: evt.usercode.access_report");
        EvtUserCodeAccessReport(msg);
    }
    if (msg.type == "evt.usercode.config_report") {
        logx::Info("New msg with type: evt.usercode.config_report");
        EvtUsercodeConfigReport(msg, in.address);
    }
}

void LokmarHandler::routeSocketMessage(const std::string& text) {
    const std::string task = cloud::ReadString(text, {"message", "task"});
    if (task == "cmd.system.initinfo") {
        commands_.Spawn([this, text] { CmdSystemInitInfo(text); });
        lastHeartbeat_ = cloud::NowUnix();
    } else if (task == "cmd.lock.set") {
        commands_.Spawn([this, text] { CmdLockSet(text); });
    } else if (task == "cmd.lock.get") {
        commands_.Spawn([this, text] { CmdLockGet(text); });
    } else if (task == "cmd.hub.get_all_devices") {
        commands_.Spawn([this, text] { CmdHubGetAllDevices(text); });
    } else if (task == "cmd.system.dump_log") {
        commands_.Spawn([this, text] { CmdSystemDumpLog(text); });
    }
    // User codes and schedules.
    if (task == "cmd.usercode.set") commands_.Spawn([this, text] { CmdUsercodeSet(text); });
    if (task == "cmd.usercode.get") commands_.Spawn([this, text] { CmdUsercodeGet(text, "get"); });
    if (task == "cmd.usercode.clear") commands_.Spawn([this, text] { CmdUsercodeClear(text); });
    if (task == "cmd.schedule_entry.set") commands_.Spawn([this, text] { seh_.setSchedule(text); });
}

bool LokmarHandler::SendAnswer(const std::string& text) {
    logx::Info("Sending response to shard-server");
    return socket_.SendText(text);
}

void LokmarHandler::RequestTimeoutCheck() {
    const std::string err = store::UpdateRequests(db_, [](store::AllRequests& all) {
        auto sweep = [](auto& list) {
            store::RemoveIf(list, [](const store::PendingEntry& e) {
                // The clock is read for every entry; ages count in whole seconds.
                if (!store::SweepDue(e, cloud::NowUnix())) return false;
                logx::Info("Deleting timed out request.");
                return true;
            });
        };
        sweep(all.GetAllDevices);
        sweep(all.CmdLockSet);
        sweep(all.CmdLockGet);
        sweep(all.CmdUsercodeSet);
        sweep(all.CmdUsercodeGet);
        sweep(all.CmdUsercodeClear);
        return true;  // written back even when nothing was dropped
    });
    if (!err.empty()) logx::Error(err);
}

store::SystemRecord LokmarHandler::ReadSystemRecord() {
    store::SystemRecord rec;
    if (const auto status = store::ReadSystem(db_, &rec); !status.ok()) logx::Error(status.error);
    return rec;
}

std::string LokmarHandler::UpdateSystemRecord(const std::function<void(store::SystemRecord&)>& change) {
    const std::string err = store::UpdateSystem(db_, [&](store::SystemRecord& rec) {
        change(rec);
        return true;
    });
    if (!err.empty()) logx::Error(err);
    return err;
}

}  // namespace lokmar::bridge
