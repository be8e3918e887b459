#include "bridge/cloud_session.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/log.h"
#include "base/service_notify.h"
#include "bridge/identity.h"
#include "cloud/http_client.h"
#include "util/header_value.h"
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

CloudSession::CloudSession(Executor& loop, store::DocumentStore& db, std::string serverURI, std::string securityKey,
                           bool debugmode, Lifecycle& lifecycle, const Timings& timings, Hooks hooks)
    : loop_(loop),
      db_(db),
      serverURI_(std::move(serverURI)),
      securityKey_(std::move(securityKey)),
      debugmode_(debugmode),
      lifecycle_(lifecycle),
      timings_(timings),
      hooks_(std::move(hooks)),
      socket_(loop.Context()) {
    socket_.ConnectionOptions.UseSSL = true;
    socket_.WebsocketDialer.DialTimeout = timings_.dial_timeout;
}

std::shared_ptr<boost::asio::ssl::context> CloudSession::TlsFor(const std::string& url) {
    return StartsWithNoCase(url, "https://") ? socket_.TlsContext() : nullptr;
}

void CloudSession::NoteFailure(const Result<cloud::HttpAnswer>& r) {
    if (!r)
        cloudFailure_ = r.error();
    else if (!r->body)
        cloudFailure_ = r->body.error();
    else
        cloudFailure_ = r->status == 200 ? "" : "status " + std::to_string(r->status);
}

void CloudSession::GetShardURL(const std::string& url, std::function<void(Result<std::string>)> done) {
    logx::Info("<flh> Requesting shard URI");
    cloud::HttpGet(loop_.Context(), TlsFor(url), url, {{"auth", securityKey_}},
                   cloud::HttpTimeouts{timings_.http_connect_timeout, timings_.http_total_timeout},
                   [this, done = std::move(done)](Result<cloud::HttpAnswer> r) {
                       NoteFailure(r);
                       if (!r) {
                           logx::Info("Can't obtain shard url . Err: ", r.error());
                           return done(Result<std::string>::Fail("can't obtain shard url"));
                       }
                       if (r->status != 200) return done(Result<std::string>::Fail("GetShardUrl: Status code does not equal 200"));
                       if (!r->body) {
                           logx::Info(r->body.error());
                           return done(Result<std::string>::Fail("error reading from response body"));
                       }
                       logx::Info("<flh> Shard URI was obtained successfully. URI : ", *r->body);
                       done(std::move(*r->body));
                   });
}

void CloudSession::GetKey(std::function<void(Result<std::string>)> done) {
    logx::Debug("<flh> Loading hub security key");
    const store::SystemRecord rec = ReadSystemRecord(db_);
    // The ids come from the hub's cloud bridge: they must not change the request's shape.
    const std::string url = serverURI_ + "/hub/getKey?hubid=" + cloud::QueryEscape(rec.HubID) +
                            "&siteid=" + cloud::QueryEscape(rec.SiteID);
    logx::Debug("Fulle URL :", url);
    cloud::HttpGet(loop_.Context(), TlsFor(url), url, {},
                   cloud::HttpTimeouts{timings_.http_connect_timeout, timings_.http_total_timeout},
                   [this, done = std::move(done)](Result<cloud::HttpAnswer> r) {
                       NoteFailure(r);
                       if (!r) {
                           logx::Info("<flh> Can't obtain security key . Error:", r.error());
                           return done(Result<std::string>::Fail("Error"));
                       }
                       if (!r->body) {
                           logx::Info(r->body.error());
                           return done(Result<std::string>::Fail("error reading from response body"));
                       }
                       logx::Info("<flh> RegApi Code: ", r->status);
                       if (r->status != 200) return done(Result<std::string>::Fail("GetKey: Status code does not equal 200"));
                       const std::string& key = *r->body;
                       // A key that could never be sent in the handshake would be stored and fail every
                       // dial after, at every start: it is a failed attempt like any other.
                       if (const Error bad = CheckHeaderValue(key); !bad.empty()) {
                           logx::Error("<flh> Refused a hub key that cannot be sent in a header: ", bad);
                           cloudFailure_ = "a hub key that cannot be sent in a header";
                           return done(Result<std::string>::Fail("Error"));
                       }
                       // Only the key changes: the other fields are read again under the store's lock.
                       UpdateSystemRecord(db_, [&](store::SystemRecord& stored) { stored.SecurityKey = key; });
                       done(key);
                   });
}

// After a failed attempt: wait, spend one try of the budget and double the delay; once the budget
// is spent, every failure also waits the last delay again. The waits are timers on the loop, which
// a stop drops.
void CloudSession::BackOff(std::function<void()> then) {
    std::vector<int> waits;
    if (backoffBudget_ > 0) {
        waits.push_back(backoffDelay_);
        --backoffBudget_;
        backoffDelay_ *= 2;
    }
    if (backoffBudget_ == 0) waits.push_back(backoffDelay_);
    WaitInTurn(std::move(waits), std::move(then));
}

void CloudSession::WaitInTurn(std::vector<int> seconds, std::function<void()> then) {
    if (Stopping()) return;
    if (seconds.empty()) return then();
    const int first = seconds.front();
    seconds.erase(seconds.begin());
    logx::Info("Sleeping for ", first, " s");
    backoff_.After(timings_.cloud_backoff_unit * first,
                   [this, seconds = std::move(seconds), then = std::move(then)]() mutable { WaitInTurn(std::move(seconds), std::move(then)); });
}

void CloudSession::Begin(store::SystemRecord held, std::function<void()> started) {
    held_ = std::move(held);
    started_ = std::move(started);
    shardURL_.clear();
    backoffDelay_ = 1;
    backoffBudget_ = 7;
    ObtainKey();
}

void CloudSession::ObtainKey() {
    if (Stopping()) return;
    // A stored key that could never be sent (written by hand, or before keys were checked) is no key.
    if (!held_.SecurityKey.empty()) {
        if (const Error bad = CheckHeaderValue(held_.SecurityKey); !bad.empty()) {
            logx::Warn("<flh> The stored hub key cannot be sent in a header (", bad, "); asking for a new one");
            held_.SecurityKey.clear();
        }
    }
    if (!held_.SecurityKey.empty()) {
        backoffBudget_ = 7;
        return ObtainShardURL();
    }
    GetKey([this](Result<std::string> key) {
        // An empty key is no key: it counts as a failed attempt.
        if (key && !key->empty()) {
            logx::Info("<flh> Hub key obtained");
            held_.SecurityKey = *key;
            UpdateSystemRecord(db_, [&](store::SystemRecord& stored) { stored = held_; });
            backoffBudget_ = 7;
            return ObtainShardURL();
        }
        CloudStatus("waiting for the cloud: the hub key request failed (" + FailureText(key) + "), retrying in " +
                    std::to_string(backoffDelay_) + " s");
        BackOff([this] { ObtainKey(); });
    });
}

void CloudSession::ObtainShardURL() {
    if (Stopping()) return;
    GetShardURL(serverURI_ + "/hub/getShardUrl", [this](Result<std::string> url) {
        // The hub key goes to the shard in the handshake: behind a TLS service it never goes in clear.
        if (url && !url->empty() && StartsWithNoCase(serverURI_, "https://") && !StartsWithNoCase(*url, "wss://")) {
            logx::Error("<flh> Refused a shard URL without TLS behind an https cloud service");
            return BackOff([this] { ObtainShardURL(); });
        }
        if (url && !url->empty()) {
            logx::Info("ShardUrl: ", *url);
            shardURL_ = *url;
            socket_.Url = shardURL_;
            firstDial_ = true;
            return Dial();
        }
        if (!url) logx::Error(url.error());
        CloudStatus("waiting for the cloud: the shard address request failed (" +
                    (url ? std::string("empty answer") : FailureText(url)) + "), retrying in " +
                    std::to_string(backoffDelay_) + " s");
        BackOff([this] { ObtainShardURL(); });
    });
}

std::string CloudSession::FailureText(const Result<std::string>& r) const {
    // The status names what went wrong underneath, not only the request's outcome (the key
    // request's own error is only "Error").
    if (cloudFailure_.empty()) return r.error();
    return r.error() == "Error" ? cloudFailure_ : r.error() + ": " + cloudFailure_;
}

void CloudSession::Started() {
    if (!firstDial_) return;
    firstDial_ = false;
    cloudReady_ = true;
    // The hub's MAC came during the start: the next dial carries it.
    if (auto mac = std::exchange(pendingMac_, std::nullopt)) MacReported(*mac);
    if (auto started = std::exchange(started_, nullptr)) started();
}

void CloudSession::Dial() {
    if (Stopping()) return;
    // A dial waiting for its key is the dial asked for: it takes the header as it is once the key
    // comes. The socket itself joins or replaces a dial under way.
    if (keyForDial_) return;
    const store::SystemRecord rec = ReadSystemRecord(db_);
    if (!rec.SecurityKey.empty()) {
        logx::Info("<flh> Attempting to connect to websocket");
        cloud::SetHeader(socket_.RequestHeader, "auth", rec.SecurityKey);
        cloud::SetHeader(socket_.RequestHeader, "hubid", rec.HubID);
        cloud::SetHeader(socket_.RequestHeader, "siteid", rec.SiteID);
        return Websocket();
    }
    keyForDial_ = true;
    GetKey([this](Result<std::string> key) {
        keyForDial_ = false;
        if (Stopping()) return;
        if (!key) {
            logx::Info(key.error());
            CloudStatus("cloud session down (the hub key request failed: " + FailureText(key) + "), reconnecting");
            return Started();
        }
        cloud::SetHeader(socket_.RequestHeader, "auth", *key);
        Websocket();
    });
}

void CloudSession::Websocket() {
    socket_.OnConnectError = [this](const std::string& err, cloud::Socket&) {
        logx::Error("<flh> Received connect error - ", err);
        CloudStatus("cloud session down (connect error: " + err + "), reconnecting");
        Started();
    };
    socket_.OnConnected = [this](cloud::Socket& s) {
        logx::Info("<flh> Connected to server");
        lifecycle_.SetConnectionState("CONNECTED");
        s.IsConnected = true;
        CloudStatus("cloud session open");
        Started();
    };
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
        hooks_.onText(text);
    };
    socket_.OnPingReceived = [this](const std::string& data, cloud::Socket&) {
        logx::Debug("<flh> Received ping - ", data);
        lastHeartbeat_ = cloud::NowUnix();
    };
    socket_.OnPongReceived = [](const std::string& data, cloud::Socket&) { logx::Debug("<flh> Received pong - ", data); };
    socket_.OnDisconnected = [this](const std::string& err, cloud::Socket&) {
        logx::Info("<flh> Disconnected from server: ");
        lifecycle_.SetConnectionState("DISCONNECTED");
        CloudStatus("cloud session closed by the cloud (" + err + "), reconnecting");
        if (err == "Invalid key") {
            // Stored for the next dial; only a failure needs telling here.
            GetKey([](Result<std::string> key) {
                if (!key) logx::Error(key.error());
            });
        }
    };
    // A connection that dies without a close frame is down too; the next tick reopens it.
    // The flag drops last: the tick redials once it sees it down, and the new connection's
    // "CONNECTED" must not be overwritten by this one's end.
    socket_.OnReadError = [this](const std::string& err, cloud::Socket& s) {
        if (!s.IsConnected.load()) return;
        logx::Info("<flh> Connection to shard-server lost: ", err);
        lifecycle_.SetConnectionState("DISCONNECTED");
        CloudStatus("cloud connection lost (" + err + "), reconnecting");
        s.IsConnected = false;
    };
    socket_.WebsocketDialer.WriteTimeout = timings_.ws_write_timeout;
    socket_.Connect();
}

void CloudSession::CheckHeartbeat() {
    const std::int64_t elapsed_ms = sat::Mul(sat::Sub(cloud::NowUnix(), lastHeartbeat_.load()), 1000);
    const std::int64_t interval = heartbeatInterval_.load();
    if (elapsed_ms > sat::Add(interval, 5000) && socket_.IsConnected && interval != 0) {
        logx::Info("It's been more than ", interval, " ms since a heartbeat was received.");
        CloudStatus("no heartbeat from the cloud for over " + std::to_string(interval / 1000) + " s, reconnecting");
        socket_.IsConnected = false;
        socket_.CloseNetwork();
    }
}

void CloudSession::CmdSystemInitInfo(const cloud::Command& cmd) {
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
    if (socket_.IsConnected && !debugmode_) SendText(answer.Serialize());
}

void CloudSession::MacReported(const std::string& mac) {
    // Without a cloud side there is nothing to reconnect.
    if (debugmode_) return;
    if (!cloudReady_) {
        pendingMac_ = mac;
        return;
    }
    // A new dial with the MAC as the first Hubid value, where the shard server reads it. However
    // many reports come, the socket keeps at most one connection: a dial under way with the same
    // header is joined, any other replaced.
    auto hubid = socket_.RequestHeader.find("Hubid");
    if (hubid != socket_.RequestHeader.end() && !hubid->second.empty()) hubid->second[0] = mac;
    Dial();
}

void CloudSession::SendAnswer(const std::string& text, PendingAnswers::Done done) {
    if (!socket_.IsConnected) {
        if (done) loop_.Post([done = std::move(done)] { done(false); });
        return;
    }
    logx::Info("Sending response to shard-server");
    socket_.SendTextAsync(text, [this, done = std::move(done)](bool left) {
        if (done) loop_.Post([done, left] { done(left); });
    });
}

void CloudSession::Close() {
    backoff_.Cancel();
    if (socket_.Open() && socket_.IsConnected) socket_.Close();
    socket_.CloseNetwork();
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

void CloudSession::StartTicker(std::chrono::milliseconds period) {
    // A heartbeat the cloud announced before the start (its initinfo comes as soon as the session
    // opens) has set the ticker's period already, and keeps it.
    if (tickerPeriod_ <= std::chrono::milliseconds(0)) tickerPeriod_ = period;
    tickerNext_ = sat::Later(std::chrono::steady_clock::now(), tickerPeriod_);
    ArmTicker();
}

void CloudSession::ArmTicker() {
    using Clock = std::chrono::steady_clock;
    // No period yet (a heartbeat of 0 announced before the start): the start arms it.
    if (tickerPeriod_ <= std::chrono::milliseconds(0)) return;
    // At most an hour at a time: a later deadline is reached by re-arming.
    ticker_.After(TickerWait(tickerNext_, Clock::now()), [this] {
        const auto now = Clock::now();
        if (now >= tickerNext_) {
            tickerNext_ = NextTick(tickerNext_, tickerPeriod_, now);
            Tick();
        }
        ArmTicker();
    });
}

void CloudSession::RestartTicker(std::int64_t interval) {
    logx::Info("<flh> Restarting ticker and updating the interval to ", interval, " milliseconds");
    if (interval > 0) {
        // The heartbeat check keeps the interval as announced; the ticker itself (sweep, check,
        // reconnection) runs at most once per poll unit, however short the announced period.
        tickerPeriod_ = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(interval), timings_.poll_unit);
    } else {
        logx::Warn("<flh> Ticker interval of ", interval, " ms is not positive; keeping ", tickerPeriod_.count(), " ms");
    }
    tickerNext_ = sat::Later(std::chrono::steady_clock::now(), tickerPeriod_);
    ArmTicker();
}

void CloudSession::Tick() {
    ++ticks_;
    hooks_.onTick();
    if (debugmode_) return;
    CheckHeartbeat();
    // Until the start sequence is over, it dials itself.
    if (!socket_.IsConnected && cloudReady_) {
        logx::Info("<flh> Not connected to shard-server. Attempting to reconnect...");
        // One dial at a time: a tick during a slow one leaves it be.
        if (!socket_.Dialling() && !keyForDial_) Dial();
    }
}

}  // namespace lokmar::bridge
