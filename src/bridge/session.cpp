// The cloud session: the hub key and shard URL from the cloud service, the WebSocket connection
// with its callbacks, the heartbeat watch and the cloud's initial information with its period.
#include <cctype>

#include "app/log.h"
#include "app/service_notify.h"
#include "bridge/lokmar_handler.h"
#include "cloud/cloud_message.h"
#include "cloud/http_client.h"
#include "util/json_limits.h"
#include "util/saturating.h"

namespace lokmar::bridge {

namespace {

using svc::ServiceNotifier;

void CloudStatus(const std::string& text) { svc::Service().SetStatus(ServiceNotifier::Part::Cloud, text); }

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

Result<std::string> LokmarHandler::GetShardURL(const std::string& url) {
    logx::Info("<flh> Requesting shard URI");
    const auto r = cloud::HttpGet(url, {{"auth", securityKey_}},
                                  cloud::HttpTimeouts{timings_.http_connect_timeout, timings_.http_total_timeout});
    if (!r.error.empty() && !r.body_error) {
        logx::Info("Can't obtain shard url . Err: ", r.error);
        return Result<std::string>::Fail("can't obtain shard url");
    }
    if (r.status != 200) {
        return Result<std::string>::Fail("GetShardUrl: Status code does not equal 200");
    }
    if (r.body_error) {
        logx::Info(r.error);
        return Result<std::string>::Fail("error reading from response body");
    }
    logx::Info("<flh> Shard URI was obtained successfully. URI : ", r.body);
    return r.body;
}

Result<std::string> LokmarHandler::GetKey() {
    logx::Debug("<flh> Loading hub security key");
    const store::SystemRecord rec = ReadSystemRecord(db_);
    // The ids come from the hub's cloud bridge: they must not change the request's shape.
    const std::string url = serverURI_ + "/hub/getKey?hubid=" + cloud::QueryEscape(rec.HubID) +
                            "&siteid=" + cloud::QueryEscape(rec.SiteID);
    logx::Debug("Fulle URL :", url);
    const auto r = cloud::HttpGet(url, {}, cloud::HttpTimeouts{timings_.http_connect_timeout, timings_.http_total_timeout});
    if (!r.error.empty() && !r.body_error) {
        logx::Info("<flh> Can't obtain security key . Error:", r.error);
        return Result<std::string>::Fail("Error");
    }
    if (r.body_error) {
        logx::Info(r.error);
        return Result<std::string>::Fail("error reading from response body");
    }
    logx::Info("<flh> RegApi Code: ", r.status);
    if (r.status != 200) {
        return Result<std::string>::Fail("GetKey: Status code does not equal 200");
    }
    // Only the key changes: the other fields are read again under the store's lock.
    UpdateSystemRecord(db_, [&](store::SystemRecord& stored) { stored.SecurityKey = r.body; });
    return r.body;
}

// After a failed attempt: sleep, spend one try of the budget and double the delay; once the budget
// is spent, every failure also sleeps the last delay again.
void LokmarHandler::BackOff(int& budget, int& delay) {
    // Start-up may wait here for the cloud for long: the service watchdog is fed meanwhile.
    auto sleep = [this](std::chrono::milliseconds d) {
        const auto ping = svc::Service().WatchdogPeriod();
        const auto until = std::chrono::steady_clock::now() + d;
        for (;;) {
            svc::Service().WatchdogKick();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            if (!SleepUnlessStopped(ping.count() > 0 ? std::min(left, ping) : left)) return false;
        }
    };
    if (budget > 0) {
        logx::Info("Sleeping for ", delay, " s");
        if (!sleep(timings_.cloud_backoff_unit * delay)) return;
        --budget;
        delay *= 2;
    }
    if (budget == 0) {
        logx::Info("Sleeping for ", delay, " s");
        sleep(timings_.cloud_backoff_unit * delay);
    }
}

void LokmarHandler::ObtainKey(store::SystemRecord& held, int& delay) {
    int budget = 7;
    while (held.SecurityKey.empty() && !Stopping()) {
        const auto key = GetKey();
        // An empty key is no key: it counts as a failed attempt.
        if (key && !key->empty()) {
            logx::Info("<flh> Hub key obtained");
            held.SecurityKey = *key;
            UpdateSystemRecord(db_, [&](store::SystemRecord& stored) { stored = held; });
            return;
        }
        CloudStatus("waiting for the cloud: the hub key request failed (" + key.error() + "), retrying in " +
                    std::to_string(delay) + " s");
        BackOff(budget, delay);
    }
}

void LokmarHandler::ObtainShardURL(int& delay) {
    int budget = 7;
    while (shardURL_.empty() && !Stopping()) {
        const auto url = GetShardURL(serverURI_ + "/hub/getShardUrl");
        // The hub key goes to the shard in the handshake: behind a TLS service it never goes in clear.
        if (url && !url->empty() && StartsWithNoCase(serverURI_, "https://") && !StartsWithNoCase(*url, "wss://")) {
            logx::Error("<flh> Refused a shard URL without TLS behind an https cloud service");
            BackOff(budget, delay);
            continue;
        }
        if (url && !url->empty()) {
            logx::Info("ShardUrl: ", *url);
            shardURL_ = *url;
            return;
        }
        if (!url) logx::Error(url.error());
        CloudStatus("waiting for the cloud: the shard address request failed (" +
                    (url ? std::string("empty answer") : url.error()) + "), retrying in " + std::to_string(delay) + " s");
        BackOff(budget, delay);
    }
}

void LokmarHandler::ConnectWebsocket() {
    std::lock_guard l(connect_mu_);
    ConnectWebsocketLocked();
}

void LokmarHandler::ConnectWebsocketLocked() {
    if (Stopping()) return;
    const store::SystemRecord rec = ReadSystemRecord(db_);
    if (!rec.SecurityKey.empty()) {
        logx::Info("<flh> Attempting to connect to websocket");
        cloud::SetHeader(socket_.RequestHeader, "auth", rec.SecurityKey);
        cloud::SetHeader(socket_.RequestHeader, "hubid", rec.HubID);
        cloud::SetHeader(socket_.RequestHeader, "siteid", rec.SiteID);
    } else {
        const auto key = GetKey();
        if (!key) {
            logx::Info(key.error());
            CloudStatus("cloud session down (the hub key request failed: " + key.error() + "), reconnecting");
            return;
        }
        cloud::SetHeader(socket_.RequestHeader, "auth", *key);
    }
    Websocket();
}

void LokmarHandler::Websocket() {
    socket_.OnConnectError = [](const std::string& err, cloud::Socket&) {
        logx::Error("<flh> Received connect error - ", err);
        CloudStatus("cloud session down (connect error: " + err + "), reconnecting");
    };
    socket_.OnConnected = [this](cloud::Socket& s) {
        logx::Info("<flh> Connected to server");
        applicationLifecycle_.SetConnectionState("CONNECTED");
        s.IsConnected = true;
        CloudStatus("cloud session open");
    };
    // The text callback only reads the text and posts it to the executor: it can run where the
    // frame was read, without a hand-off to the reader task.
    socket_.MessagesOnNetworkThread = true;
    socket_.OnTextMessage = [this](const std::string& text, cloud::Socket&) {
        // Before any parser or writer: writing such a text back out would recurse once per level.
        if (!json::DepthWithin(text)) {
            logx::Warn("<flh> Dropped a cloud message nesting deeper than ", json::kMaxDepth);
            return;
        }
        // Before the debug copy, which keeps the members in order: its cost grows with their square.
        if (!json::MembersWithin(text)) {
            logx::Warn("<flh> Dropped a cloud message with more than ", json::kMaxObjectMembers,
                       " members in one object or more than ", json::kMaxValues, " values");
            return;
        }
        // The PIN of a user-code command must never reach the log.
        if (logx::Enabled(logx::Level::Debug)) logx::Debug("<flh> Received message - ", cloud::LoggableText(text));
        routeSocketMessage(text);
    };
    socket_.OnPingReceived = [this](const std::string& data, cloud::Socket&) {
        logx::Debug("<flh> Received ping - ", data);
        lastHeartbeat_ = cloud::NowUnix();
    };
    socket_.OnPongReceived = [](const std::string& data, cloud::Socket&) { logx::Debug("<flh> Received pong - ", data); };
    socket_.OnDisconnected = [this](const std::string& err, cloud::Socket&) {
        logx::Info("<flh> Disconnected from server: ");
        applicationLifecycle_.SetConnectionState("DISCONNECTED");
        CloudStatus("cloud session closed by the cloud (" + err + "), reconnecting");
        if (err == "Invalid key") {
            // Stored for the next dial; only a failure needs telling here.
            if (const auto key = GetKey(); !key) logx::Error(key.error());
        }
    };
    // A connection that dies without a close frame is down too; the next tick reopens it.
    // The flag drops last: the tick redials once it sees it down, and the new connection's
    // "CONNECTED" must not be overwritten by this one's end.
    socket_.OnReadError = [this](const std::string& err, cloud::Socket& s) {
        if (!s.IsConnected.load()) return;
        logx::Info("<flh> Connection to shard-server lost: ", err);
        applicationLifecycle_.SetConnectionState("DISCONNECTED");
        CloudStatus("cloud connection lost (" + err + "), reconnecting");
        s.IsConnected = false;
    };
    socket_.WebsocketDialer.WriteTimeout = timings_.ws_write_timeout;
    socket_.Connect();
}

void LokmarHandler::HeartbeatCheck() {
    executor_.Run([this] { CheckHeartbeat(); });
}

void LokmarHandler::CheckHeartbeat() {
    const std::int64_t elapsed_ms = sat::Mul(sat::Sub(cloud::NowUnix(), lastHeartbeat_.load()), 1000);
    const std::int64_t interval = heartbeatInterval_.load();
    if (elapsed_ms > sat::Add(interval, 5000) && socket_.IsConnected && interval != 0) {
        logx::Info("It's been more than ", interval, " ms since a heartbeat was received.");
        CloudStatus("no heartbeat from the cloud for over " + std::to_string(interval / 1000) + " s, reconnecting");
        socket_.IsConnected = false;
        socket_.CloseNetwork();
    }
}

void LokmarHandler::CmdSystemInitInfo(const cloud::Command& cmd) {
    if (cmd.Param("heartbeat")) {
        const std::int64_t announced = cmd.ParamInt("heartbeat");
        // A negative period means nothing, and one beyond an hour would leave a dead session up
        // for longer than anyone waits for a lock.
        if (HeartbeatAccepted(announced)) {
            heartbeatInterval_ = announced;
        } else {
            logx::Warn("<flh> Heartbeat of ", announced, " ms is outside 0 to ", kMaxHeartbeatMs, " ms; keeping ",
                       heartbeatInterval_.load(), " ms");
        }
    }
    // The ticker takes the period before the answer goes out.
    RestartTicker(heartbeatInterval_.load());
    cloud::CloudResponse answer;
    answer.Corid = cmd.resp_to;
    answer.Timeout = cmd.timeout;
    answer.Timestamp = cloud::NowUnix();
    answer.Task = "cmd.system.initinfo";
    answer.Code = 200;
    answer.Reason = "OK";
    // A frame that can't be written is reported by the socket with its "ERROR write:" line; nothing
    // waits on this answer, so its outcome is not asked for.
    if (socket_.IsConnected && !debugmode_) socket_.SendTextAsync(answer.Serialize(), nullptr);
}

void LokmarHandler::MacReported(const std::string& mac) {
    // Without a cloud side there is nothing to reconnect.
    if (debugmode_) return;
    // The connector re-dials with the MAC in the Hubid header; a dial under way is not waited for.
    {
        std::lock_guard l(stop_mu_);
        hubidMac_ = mac;
    }
    RequestConnect();
}

}  // namespace lokmar::bridge
