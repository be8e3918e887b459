/*
 * Plays the cloud side for a hub: hands out keys over HTTP, admits WebSocket sessions that present
 * them, sends commands and judges the answers. Send enters a command in pending_, then either
 * OnText settles it with an answer or the ticker thread settles it when its time-out passes, and
 * Wait hands the outcome to the caller. The server's callbacks, the ticker and the callers share
 * the keys, the current session and the pending commands under mu_. Calls into the server are made
 * with mu_ released, and cv_ announces changes of session or outcome.
 */
#include "cloud.h"

#include <sstream>

namespace sim {
namespace {

// An absent header and an empty one both give an empty string; `present` tells them apart.
std::string Header(const HttpRequest& req, const char* name, bool* present = nullptr) {
    auto it = req.headers.find(name);
    if (present) *present = it != req.headers.end();
    return it == req.headers.end() ? "" : it->second;
}

// Splits at & and = before decoding, so an escaped separator stays inside its value:
// "/p?a=1&b=x%26y&a=2" gives path "/p", b "x&y" and a "2", the last of two equal names winning. A
// name without = gets an empty value.
std::map<std::string, std::string> ParseQuery(const std::string& target, std::string* path) {
    std::map<std::string, std::string> q;
    const auto at = target.find('?');
    *path = target.substr(0, at);
    if (at == std::string::npos) return q;
    std::stringstream ss(target.substr(at + 1));
    std::string pair;
    while (std::getline(ss, pair, '&')) {
        const auto eq = pair.find('=');
        q[UrlDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : UrlDecode(pair.substr(eq + 1));
    }
    return q;
}

std::string Params(const Json& params) {
    std::string s;
    // A PIN sent as a string shows one star per character, any other kind of value four stars.
    for (const auto& [k, v] : params.items()) {
        // A PIN code never reaches the screen.
        const std::string text = k == "pin" ? std::string(v.is_string() ? v.get<std::string>().size() : 4, '*')
                                 : v.is_string() ? v.get<std::string>()
                                                 : v.dump();
        s += " " + k + "=" + text;
    }
    return s;
}

}  // namespace

Cloud::Cloud(CloudOptions options) : options_(std::move(options)) {
    ServerCallbacks cb;
    cb.on_http = [this](const HttpRequest& r) { return OnHttp(r); };
    cb.on_upgrade = [this](int id, const HttpRequest& r) { return OnUpgrade(id, r); };
    cb.on_open = [this](int id) { OnOpen(id); };
    cb.on_text = [this](int id, const std::string& t) { OnText(id, t); };
    cb.on_closed = [this](int id, const std::string& how) { OnClosed(id, how); };
    server_ = std::make_unique<CloudServer>(options_.port, std::move(cb));
    // A request may come at once, and its answer names the server's own port.
    server_->Start();
    // The ticker pings through server_, so its thread starts only once the server exists.
    ticker_ = std::thread([this] { Ticker(); });
}

// The ticker is joined before the server goes, because it may be about to ping through it. The
// server is then released here, while the members its callbacks use still exist.
Cloud::~Cloud() {
    {
        std::lock_guard l(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    ticker_.join();
    server_.reset();
}

int Cloud::port() const { return server_->port(); }
std::string Cloud::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string Cloud::ShardUrl() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }

bool Cloud::Connected() const {
    std::lock_guard l(mu_);
    // Session 0 stands for none open.
    return current_ != 0;
}

int Cloud::SessionsOpened() const {
    std::lock_guard l(mu_);
    return opened_;
}

// n counts all sessions opened since the start, not further ones, and one must also be open at the
// moment of the check. To wait for a reconnect after one session, ask for 2. The wait runs in
// slices of 100 ms so that the deadline and *stop_flag_ are looked at even when nothing notifies
// cv_.
bool Cloud::WaitSessions(int n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    const auto end = Clock::now() + timeout;
    while (!(opened_ >= n && current_ != 0)) {
        if (Clock::now() >= end || (stop_flag_ && *stop_flag_)) return false;
        cv_.wait_for(l, 100ms);
    }
    return true;
}

std::vector<HandshakeSeen> Cloud::Handshakes() const {
    std::lock_guard l(mu_);
    return handshakes_;
}

std::vector<HttpSeen> Cloud::HttpRequests() const {
    std::lock_guard l(mu_);
    return http_;
}

// Gives an empty string when that pair never asked for a key, and the replacement key after Rekey.
std::string Cloud::IssuedKey(const std::string& hubid, const std::string& siteid) const {
    std::lock_guard l(mu_);
    auto it = keys_.find({hubid, siteid});
    return it == keys_.end() ? "" : it->second;
}

std::string Cloud::LastInitInfo() const {
    std::lock_guard l(mu_);
    return last_initinfo_;
}

// Answers one GET and records it in http_ with its final status, refused requests included, so
// that HttpRequests shows everything the hub tried.
HttpAnswer Cloud::OnHttp(const HttpRequest& req) {
    std::string path;
    HttpSeen seen;
    seen.query = ParseQuery(req.target, &path);
    seen.path = path;
    seen.auth = Header(req, "auth", &seen.has_auth);
    HttpAnswer answer;
    if (req.method != "GET") {
        answer = {405, "GET only"};
    } else if (path == "/hub/getKey") {
        // Looking up with [] adds a name that was not sent, so the recorded query then holds both
        // names, possibly with empty values.
        const std::string hub = seen.query["hubid"], site = seen.query["siteid"];
        out::Line(Side::Cloud, "<= GET /hub/getKey hubid=" + Printable(hub) + " siteid=" + Printable(site));
        if (hub.empty() || site.empty()) out::Line(Side::Note, "   the key request names no hub or no site");
        std::string key;
        {
            std::lock_guard l(mu_);
            // The first request for a pair creates an empty entry and fills it; later requests for
            // the same pair get the same key until Rekey replaces it.
            auto& k = keys_[{hub, site}];
            if (k.empty()) k = RandomHex(24);
            key = k;
        }
        answer = {200, key};
        out::Line(Side::Cloud, "=> 200, hub key issued (" + std::to_string(key.size()) + " characters, not shown)");
    } else if (path == "/hub/getShardUrl") {
        out::Line(Side::Cloud, "<= GET /hub/getShardUrl" + std::string(seen.has_auth ? " with Auth" : " without Auth header"));
        // With no security key configured, the header is recorded but not compared, and the shard
        // address goes to whoever asks.
        if (!options_.security_key.empty() && seen.auth != options_.security_key) {
            answer = {401, "unknown security key"};
            out::Line(Side::Cloud, "=> 401, the security key is not the one configured for the simulator");
        } else {
            answer = {200, ShardUrl()};
            out::Line(Side::Cloud, "=> 200 " + ShardUrl());
        }
    } else {
        answer = {404, "no such endpoint"};
        out::Line(Side::Cloud, "<= " + Printable(req.method + " " + path) + " => 404");
    }
    seen.status = answer.status;
    std::lock_guard l(mu_);
    http_.push_back(seen);
    return answer;
}

// Decides whether a WebSocket may open. A handshake that names a hub or a site must carry the key
// issued to exactly that pair; one that names neither may carry any issued key. Each attempt is
// recorded with its verdict, admitted or not.
Admission Cloud::OnUpgrade(int id, const HttpRequest& req) {
    HandshakeSeen h;
    h.session = id;
    h.target = req.target;
    bool has_auth = false, has_hub = false, has_site = false;
    h.auth = Header(req, "auth", &has_auth);
    h.hubid = Header(req, "hubid", &has_hub);
    h.siteid = Header(req, "siteid", &has_site);
    Admission a;
    std::string why;
    {
        std::lock_guard l(mu_);
        if (!has_auth || h.auth.empty()) {
            why = "no Auth header";
        } else if (has_hub || has_site) {
            auto it = keys_.find({h.hubid, h.siteid});
            if (it == keys_.end()) why = "no key was issued to hub \"" + h.hubid + "\" site \"" + h.siteid + "\"";
            else if (it->second != h.auth) why = "not the key issued to this hub and site";
        } else {
            // A hub that has just fetched its key names only the key.
            bool known = false;
            for (const auto& [pair, key] : keys_) known = known || key == h.auth;
            if (!known) why = "a key that was never issued";
        }
        h.admitted = why.empty();
        handshakes_.push_back(h);
    }
    // A refusal travels as a WebSocket close code in the Admission, not as an HTTP status; an
    // Admission left as constructed lets the session in.
    if (!why.empty()) {
        a.close_code = 4001;
        a.close_reason = "Invalid key";
        out::Line(Side::Cloud, "<= WebSocket #" + std::to_string(id) + " from hub " + Printable(h.hubid) + " site " +
                                   Printable(h.siteid) + ": " + Printable(why) + " => close 4001 \"Invalid key\"");
    } else {
        out::Line(Side::Cloud, "<= WebSocket #" + std::to_string(id) + " from hub " + out::Bold(Printable(h.hubid)) + " site " +
                                   out::Bold(Printable(h.siteid)) + ", key accepted");
    }
    return a;
}

void Cloud::OnOpen(int id) {
    {
        std::lock_guard l(mu_);
        // Set before the Send below, which gives up when there is no current session. A newer
        // session takes over from an older one still open.
        current_ = id;
    }
    out::Line(Side::Cloud, "session #" + std::to_string(id) + " open");
    Json params;
    params["heartbeat"] = options_.heartbeat_ms;
    // Send locks mu_ itself, so it has to run between the two locked blocks.
    const std::string corid = Send("cmd.system.initinfo", params, options_.initinfo_timeout_ms, Expectation{}, "");
    {
        // Counted only now, so that whoever waits for the session finds its initial information.
        std::lock_guard l(mu_);
        last_initinfo_ = corid;
        ++opened_;
    }
    cv_.notify_all();
}

void Cloud::OnClosed(int id, const std::string& how) {
    {
        std::lock_guard l(mu_);
        // A hub may reconnect before its old session is seen to end: when #1 closes after #2 has
        // opened, current_ is 2 and stays so. Commands still pending are left for the ticker to
        // time out.
        if (current_ == id) current_ = 0;
    }
    cv_.notify_all();
    out::Line(Side::Cloud, "session #" + std::to_string(id) + " ended: " + how);
}

// Sends one command over the current session and returns the corid to pass to Wait, or an empty
// string, with nothing sent, when no session is open. An empty corid argument gets a fresh one; a
// corid used before replaces the earlier entry in pending_.
std::string Cloud::Send(const std::string& task, Json params, int timeout_ms, Expectation expect, const std::string& label,
                        const std::string& corid) {
    Pending p;
    p.sent.task = task;
    p.sent.corid = corid.empty() ? NewUuid() : corid;
    p.sent.timeout_ms = timeout_ms;
    p.sent.sent_unix = UnixNow();
    p.label = label;
    p.expect = std::move(expect);
    Json cmd;
    cmd["resp_to"] = p.sent.corid;
    cmd["timeout"] = timeout_ms;
    cmd["timestamp"] = p.sent.sent_unix;
    cmd["message"] = Json{{"task", task}, {"parameters", params}};
    int session = 0;
    {
        std::lock_guard l(mu_);
        session = current_;
        if (session == 0) return "";
        p.sent_at = Clock::now();
        // Entered before the text goes out, because the answer may arrive on another thread before
        // SendText returns and OnText must find its command.
        pending_[p.sent.corid] = p;
    }
    out::Line(Side::Cloud, "=> " + out::Bold(task) + Params(params) + out::Dim("  corid " + ShortId(p.sent.corid) +
                                                                         ", time-out " + std::to_string(timeout_ms) + " ms"));
    server_->SendText(session, cmd.dump());
    return p.sent.corid;
}

// Blocks until OnText or the ticker settles the command. An unknown corid, including the empty one
// from a failed Send, returns a default Outcome at once. Entries are never erased from pending_,
// so a settled command can be asked for again.
Outcome Cloud::Wait(const std::string& corid) {
    std::unique_lock l(mu_);
    auto it = pending_.find(corid);
    if (it == pending_.end()) return {};
    while (!stop_ && it->second.outcome.state == Outcome::State::Waiting && !(stop_flag_ && *stop_flag_)) cv_.wait_for(l, 100ms);
    // The state is still Waiting here if the run was stopped before the command was settled.
    return it->second.outcome;
}

// Matches an incoming text to its command by corid. Only a command still waiting is judged; second
// and late answers are reported and leave the stored outcome as it was.
void Cloud::OnText(int id, const std::string& text) {
    const Json answer = Json::parse(text, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("corid") || !answer["corid"].is_string()) {
        out::Line(Side::Fail, "<= on session #" + std::to_string(id) + " a text that is not an answer: " + Printable(text.substr(0, 200)));
        return;
    }
    const std::string corid = answer["corid"].get<std::string>();
    std::unique_lock l(mu_);
    auto it = pending_.find(corid);
    if (it == pending_.end()) {
        l.unlock();
        out::Line(Side::Fail, "<= an answer to a command never sent (corid " + ShortId(corid) + ")");
        return;
    }
    Pending& p = it->second;
    const long ms = MsSince(p.sent_at);
    switch (p.outcome.state) {
        case Outcome::State::Answered:
            l.unlock();
            out::Line(Side::Fail, "<= a second answer to " + p.sent.task + " (corid " + ShortId(corid) + ")");
            return;
        case Outcome::State::Unanswered:
            l.unlock();
            // The ticker has already given up on this command. Lateness alone is only noted, but
            // an answer to a command that should have had none is a failure however late it comes.
            out::Line(p.expect.answer ? Side::Note : Side::Fail,
                      "<= a late answer to " + p.sent.task + " after " + std::to_string(ms) + " ms, past its time-out of " +
                          std::to_string(p.sent.timeout_ms) + " ms" +
                          (p.expect.answer ? "" : ": the request should have been dropped unanswered"));
            return;
        case Outcome::State::Waiting: break;
    }
    p.outcome.ms = ms;
    p.outcome.answer = answer;
    // Judge prints and may unpack a whole log excerpt, so it works on a copy with mu_ released.
    // Only the outcome is copied back, and waiters are woken after that, when the verdict is
    // already on the screen.
    Pending copy = p;
    l.unlock();
    Judge(copy, text, answer);
    l.lock();
    it->second.outcome = copy.outcome;
    l.unlock();
    cv_.notify_all();
}

// Settles one answer: its form first, then code and reason against the expectation, then the data.
// It fills in the state and verdict of the p it is given, and storing them in pending_ is left to
// OnText.
void Cloud::Judge(Pending& p, const std::string& raw, const Json& answer) {
    Problems problems = CheckAnswerForm(p.sent, raw, answer);
    const Json m = answer.contains("message") && answer["message"].is_object() ? answer["message"] : Json::object();
    const Json code = m.contains("code") ? m["code"] : Json();
    const std::string reason = m.contains("reason") && m["reason"].is_string() ? m["reason"].get<std::string>() : "";
    // Code is compared as text, so 200 and "200" both match an expected 200; which of the two
    // kinds the task calls for is checked by CheckAnswerForm. An absent code reads "null".
    const std::string code_text = code.is_string() ? code.get<std::string>() : code.dump();
    if (!p.expect.answer) {
        problems.push_back("answered, although the lock gave no reason to: the command should have gone unanswered");
    } else {
        if (code_text != std::to_string(p.expect.code)) problems.push_back("code " + code_text + ", expected " + std::to_string(p.expect.code));
        if (reason != p.expect.reason) problems.push_back("reason \"" + reason + "\", expected \"" + p.expect.reason + "\"");
        // The data check runs only when nothing was wrong so far, so it can count on the form
        // having been verified.
        if (p.expect.data && problems.empty()) {
            auto more = p.expect.data(m.contains("data") ? m["data"] : Json());
            problems.insert(problems.end(), more.begin(), more.end());
        }
    }
    p.outcome.state = Outcome::State::Answered;
    p.outcome.ok = problems.empty();
    const std::string head = "<= " + out::Bold(Printable(code_text + " " + reason)) + "  " + p.sent.task + (p.label.empty() ? "" : " " + p.label) +
                             out::Dim("  in " + std::to_string(p.outcome.ms) + " ms");
    out::Line(problems.empty() ? Side::Ok : Side::Fail, head);
    for (const auto& pr : problems) out::Line(Side::Fail, "   " + pr);
    if (m.contains("data")) Render(p, m["data"]);
}

// Prints the data in readable lines and leaves the verdict alone. Answers that failed come here
// too, so each branch tests the kind of value first and shows "?" for a field that is absent.
void Cloud::Render(const Pending& p, const Json& data) {
    auto lock_line = [](const Json& i) {
        if (!i.is_object()) return std::string("(not a lock)");
        auto s = [&](const char* k) { return i.contains(k) ? (i[k].is_string() ? i[k].get<std::string>() : i[k].dump()) : "?"; };
        return Printable(s("name")) + " (node " + s("address") + ", room " + s("room") + "): " +
               (i.contains("lockState") && i["lockState"] == true ? "locked" : "unlocked") + ", battery " +
               s("batteryPercentage") + "%, last report " + s("timestamp");
    };
    if (p.sent.task == "cmd.lock.get" && !data.is_null()) {
        out::Line(Side::Note, "   " + lock_line(data));
    } else if (p.sent.task == "cmd.hub.get_all_devices" && data.is_array()) {
        for (const auto& i : data) out::Line(Side::Note, "   " + lock_line(i));
    } else if (p.sent.task == "cmd.usercode.get" && data.is_object()) {
        auto s = [&](const char* k) { return data.contains(k) && data[k].is_string() ? data[k].get<std::string>() : "?"; };
        out::Line(Side::Note, "   slot " + s("slot") + ": alias \"" + s("alias") + "\", user " + ShortId(s("user_id")) + ", " +
                                  s("user_status"));
    } else if (p.sent.task == "cmd.system.dump_log" && data.is_string()) {
        std::string err;
        auto text = DecodeLogExcerpt(data.get<std::string>(), &err);
        if (!text) {
            out::Line(Side::Fail, "   the log excerpt does not decode: " + err);
            return;
        }
        std::vector<std::string> lines;
        std::stringstream ss(*text);
        for (std::string line; std::getline(ss, line);)
            if (!line.empty()) lines.push_back(line);
        out::Line(Side::Note, "   log excerpt: " + std::to_string(lines.size()) + " line(s), " + std::to_string(text->size()) +
                                  " bytes (" + std::to_string(data.get<std::string>().size()) + " as sent)");
        // Cut after Printable, so the limit of 160 applies to the text as shown.
        for (const auto& line : lines) out::Line(Side::Note, "   | " + Printable(line).substr(0, 160));
    }
}

// Runs on its own thread until stop_ is set, waking every 50 ms or on a notification. It times out
// unanswered commands and pings the current session, holding mu_ except while it notifies, pings
// or waits.
void Cloud::Ticker() {
    auto next_ping = Clock::now() + std::chrono::milliseconds(options_.heartbeat_ms);
    std::unique_lock l(mu_);
    while (!stop_) {
        cv_.wait_for(l, 50ms);
        const auto now = Clock::now();
        bool settled = false;
        std::vector<std::pair<Side, std::string>> lines;
        for (auto& [corid, p] : pending_) {
            if (p.outcome.state != Outcome::State::Waiting) continue;
            // A command with a time-out of 5000 is settled by the first pass at or after 5000 ms
            // from sending, so the recorded time can run slightly over.
            if (now < p.sent_at + std::chrono::milliseconds(p.sent.timeout_ms)) continue;
            p.outcome.state = Outcome::State::Unanswered;
            p.outcome.ms = MsSince(p.sent_at);
            // Silence is the right result when no answer was expected.
            p.outcome.ok = !p.expect.answer;
            settled = true;
            const std::string what = p.sent.task + (p.label.empty() ? "" : " " + p.label);
            if (p.expect.answer)
                lines.emplace_back(Side::Fail, "no answer to " + what + " within its time-out of " + std::to_string(p.sent.timeout_ms) + " ms");
            else
                lines.emplace_back(Side::Ok, "no answer to " + what + " within " + std::to_string(p.sent.timeout_ms) +
                                                 " ms, as expected: the cloud gives up");
        }
        int ping_session = 0;
        if (options_.heartbeat_ms > 0 && now >= next_ping) {
            // Counted from now rather than from the last due time, so a delayed pass is not
            // followed by a burst of pings. With no session open, ping_session stays 0 and this
            // turn is skipped.
            next_ping = now + std::chrono::milliseconds(options_.heartbeat_ms);
            ping_session = current_;
        }
        // Printed before anyone waiting hears of the outcome, so that lines keep their order.
        for (const auto& [side, text] : lines) out::Line(side, text);
        l.unlock();
        if (settled) cv_.notify_all();
        if (ping_session) server_->Ping(ping_session, std::to_string(UnixNow()));
        l.lock();
    }
}

// Ends the session with a proper close frame. current_ is not cleared here but in OnClosed, so
// Connected may still be true right after this returns.
void Cloud::Kick() {
    int id;
    {
        std::lock_guard l(mu_);
        id = current_;
    }
    if (!id) return out::Line(Side::Cloud, "no session to close");
    out::Line(Side::Cloud, "=> close session #" + std::to_string(id) + " (1001, going away)");
    server_->Close(id, 1001, "going away");
}

void Cloud::Drop() {
    int id;
    {
        std::lock_guard l(mu_);
        id = current_;
    }
    if (!id) return out::Line(Side::Cloud, "no session to drop");
    out::Line(Side::Cloud, "=> drop session #" + std::to_string(id) + " (no close frame)");
    // Unlike Kick, this gives the hub no close code to react to.
    server_->Drop(id);
}

void Cloud::Rekey() {
    int id;
    {
        std::lock_guard l(mu_);
        // The pairs stay and only their keys change, so a hub that asks again gets the new key.
        // This comes before the close below, so a hub that reconnects at once with its old key is
        // already refused.
        for (auto& [pair, key] : keys_) key = RandomHex(24);
        id = current_;
    }
    out::Line(Side::Cloud, "new hub keys issued; the old ones are no longer valid");
    if (id) {
        out::Line(Side::Cloud, "=> close session #" + std::to_string(id) + " (4001, \"Invalid key\")");
        server_->Close(id, 4001, "Invalid key");
    }
}

}  // namespace sim
