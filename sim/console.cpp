/*
 * Turns lines of text into actions on the simulated cloud, the virtual hub and the daemon process,
 * and checks what follows. RunScenario takes the lines from a script, Interactive from standard
 * input, and both hand them to Run. A cloud command passes through SendCloud with an Expectation
 * whose data check runs later, on the answer; Settle then waits for the outcome, stores the id for
 * later, or returns at once. sent_, background_ and mark_ carry what later steps need to know of
 * earlier ones. A run's verdict is the growth of out::Failures() since it began.
 */
#include "console.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace sim {
namespace {

// Any run of white space separates words, and a blank line gives none, which Run takes as nothing
// to do.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> words;
    std::stringstream ss(line);
    for (std::string w; ss >> w;) words.push_back(w);
    return words;
}

// Takes digits alone: no sign, no space, no empty string. It stands before the std::stoi and
// std::stoll calls, which throw on a plain word and would read "12a" as 12.
bool IsInt(const std::string& s) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The start and length of each word of `line`.
std::vector<std::pair<std::size_t, std::size_t>> WordSpans(const std::string& line) {
    // Positions rather than copies, so that Shown can overwrite one word and leave the rest of the
    // line, spacing included, as it was.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t at = 0; (at = line.find_first_not_of(" \t\r", at)) != std::string::npos;) {
        // Behind the last word the search finds nothing, and std::min turns npos into the end of
        // the line. "lock 7_0" gives (0, 4) and (5, 3).
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        spans.emplace_back(at, end - at);
        at = end;
    }
    return spans;
}

// Digits, an underscore, digits. The split is at the first underscore, so "7_0_1" fails on its
// second half "0_1", and "7" or "_0" fail as well.
bool ValidAddress(const std::string& a) {
    const auto us = a.find('_');
    return us != std::string::npos && IsInt(a.substr(0, us)) && IsInt(a.substr(us + 1));
}

// The fields a schedule entry gets for a time, in the hub's (local) time zone.
std::map<std::string, std::int64_t> ScheduleFields(std::int64_t from, std::int64_t to) {
    std::map<std::string, std::int64_t> f;
    // Seconds are dropped, so times within the same minute give equal fields. The zone is that of
    // this process.
    auto put = [&](std::int64_t t, const std::string& suffix) {
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&tt, &tm);
        // tm_year counts from 1900 and the field from 2000: for 2031, tm_year is 131 and the field
        // 31. tm_mon counts from 0, so March is 2 there and 3 in the field.
        f["year" + suffix] = tm.tm_year + 1900 - 2000;
        f["month" + suffix] = tm.tm_mon + 1;
        f["day" + suffix] = tm.tm_mday;
        f["hour" + suffix] = tm.tm_hour;
        f["minute" + suffix] = tm.tm_min;
    };
    put(from, "_start");
    put(to, "_end");
    return f;
}

// RunScenario reads the "# section" lines as the names that can be skipped, and fills in {pin0}
// and {pin1}. The order of steps matters most under "restart": the jammed lock sends no report,
// "&" lets the script go on, "seen" makes sure the hub has the command before the daemon stops,
// and "turn" supplies the report afterwards. "await" then collects the answer, which must be 200
// although the lock was jammed.
const char* const kE2e = R"(
# section start
session
discover
# section devices
devices
state 7_0
state 99_0
# section locks
lock 7_0
state 7_0
unlock 7_0
state 7_0
lock 12_0
# section codes
code set 7_0 3 {pin0}
code get 7_0 3
code set 12_0 5 {pin1}
code clear 7_0 3
code get 7_0 3
# section schedule
schedule 7_0 4 +1h +1d
# section log
log 5
# section timeouts
lock 9_0 timeout=1500
lock 15_0 timeout=1500
sweep
turn 9_0 locked
turn 15_0 locked
wait 1500
# section restart
jam 7_0
lock 7_0 timeout=30000 expect=200 &
seen cmd.lock.set 7_0
restart
turn 7_0 locked
await
unjam 7_0
# section session
kick
drop
sysreport
rekey
# section reconnected
state 12_0
unlock 12_0
)";

// Section "codes" stands here twice; skipping it by name skips both parts.
const char* const kDemo = R"(
# section start
session
# section devices
devices
# section locks
lock 7_0
state 7_0
unlock 7_0
# section codes
code set 7_0 3 {pin0}
# section schedule
schedule 7_0 3 now +2d
# section codes
code get 7_0 3
code clear 7_0 3
# section log
log 5
# section timeouts
lock 9_0 timeout=3000
)";

}  // namespace

// Turns a time into Unix seconds, relative to the moment of the call. On failure `out` is left
// untouched, so the caller must look at the result.
bool ParseWhen(const std::string& text, std::int64_t& out) {
    const std::int64_t now = UnixNow();
    if (text == "now") {
        out = now;
        return true;
    }
    if (IsInt(text)) {
        out = std::stoll(text);
        return true;
    }
    // Without its first and last character "+30m" leaves "30"; three characters are the least that
    // leave a number. 30 times 60 puts the time 1800 seconds ahead.
    if (text.size() >= 3 && text[0] == '+' && IsInt(text.substr(1, text.size() - 2))) {
        const std::int64_t n = std::stoll(text.substr(1, text.size() - 2));
        const char unit = text.back();
        const std::int64_t mult = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
        // An unknown unit gave the multiplier 0, which would otherwise pass for "now".
        if (!mult) return false;
        // Cannot overflow: a number of ten digits times 86400 stays below 10^15.
        out = now + n * mult;
        return true;
    }
    return false;
}

// `daemon` may be null, when the simulator did not start the daemon itself; Run then refuses
// "restart".
Console::Console(Cloud& cloud, Hub& hub, DaemonProcess* daemon, ConsoleOptions options, std::atomic<bool>& stop)
    : cloud_(cloud), hub_(hub), daemon_(daemon), options_(std::move(options)), stop_(stop) {}

void Console::Help() const {
    static const char* lines[] = {
        "cloud commands (answers are checked against the virtual locks):",
        "  devices                          list the hub's locks",
        "  lock ADDR | unlock ADDR          e.g. lock 7_0",
        "  state ADDR                       read a lock's state from the hub",
        "  code set ADDR SLOT PIN           give a guest a PIN code (never printed)",
        "  code get ADDR SLOT | code clear ADDR SLOT",
        "  schedule ADDR SLOT FROM TO       FROM/TO: now, +30m, +2h, +1d or Unix seconds",
        "  log [N]                          the daemon's last N log lines of the past hour",
        "  any of these may end in timeout=MS, expect=CODE|none, or & (do not wait, in scripts)",
        "the locks:",
        "  hub                              show the virtual devices",
        "  turn ADDR locked|unlocked        someone at the door",
        "  jam ADDR | unjam ADDR | opposite ADDR   how the lock answers from now on",
        "  delay ADDR MS | battery ADDR PCT",
        "the session and the hub:",
        "  kick | drop                      close the session (close frame | without one)",
        "  rekey                            issue new hub keys; the session ends with 4001 \"Invalid key\"",
        "  sysreport | discover             a system report (the daemon reconnects) | a discovery request",
        "  restart                          restart the daemon (when the simulator started it)",
        "  session | wait MS | sweep | await | seen TYPE ADDR (the hub got it after the last cloud command)",
        "  help | quit (or the end of the input: Ctrl-D)",
    };
    for (const char* l : lines) out::Plain(l);
}

// Makes a line fit to be echoed: "code set 7_0 3 1234" becomes "code set 7_0 3 ****". The second
// pass replaces the known PINs elsewhere in the line, and skips an empty one because find would
// match it without end.
std::string Console::Shown(const std::string& line) const {
    std::string shown = line;
    const std::string mask = "****";
    // "code set ADDR SLOT PIN": the fifth word, whatever it is; a comment after it is left as it is.
    const auto spans = WordSpans(line.substr(0, line.find('#')));
    // The spans were taken from the part before the comment, which is the beginning of `shown`
    // too, so the offsets fit both. Five words are needed before there is a PIN to hide.
    if (spans.size() >= 5 && line.compare(spans[0].first, spans[0].second, "code") == 0 &&
        line.compare(spans[1].first, spans[1].second, "set") == 0)
        shown.replace(spans[4].first, spans[4].second, mask);
    // The codes the scenarios hand out, wherever they stand.
    for (const auto& pin : options_.pins)
        for (std::size_t at; !pin.empty() && (at = shown.find(pin)) != std::string::npos;) shown.replace(at, pin.size(), mask);
    return shown;
}

// The one way from Run to Cloud::Send. Returns the correlation id, or an empty string without a
// session, in which case the failure has been printed already and Settle has nothing to do. An
// empty `use_corid` lets the cloud choose a fresh id.
std::string Console::SendCloud(const std::string& task, Json params, int timeout_ms, Expectation e, const std::string& label,
                               const std::string& use_corid) {
    // A step of a script may come before the daemon has its session, as the first step of a
    // scenario or a pipe does: it waits for one. Typed, it is refused at once.
    if (scripted_ && !cloud_.Connected()) {
        out::Line(Side::Sim, "waiting up to " + std::to_string(options_.session_wait_ms) + " ms for the daemon's session");
        // The result needs no check: if no session came, Send returns an empty id and the failure
        // is reported below.
        cloud_.WaitSessions(1, std::chrono::milliseconds(options_.session_wait_ms));
    }
    // Taken before the command leaves, so that a later "seen" also finds a message that reached
    // the hub before "seen" itself ran.
    mark_ = hub_.SeenTotal();
    const std::string corid = cloud_.Send(task, std::move(params), timeout_ms, std::move(e), label, use_corid);
    if (corid.empty()) {
        out::Line(Side::Fail, "no session with the daemon: " + task + " not sent");
        return corid;
    }
    // Long settled ones go: the cloud settles each command once its time-out has run out.
    const auto now = Clock::now();
    // An entry stays for one second beyond its time-out: a command sent with 5000 ms is removed by
    // the first send more than 6 seconds later. This keeps the list short in a long session.
    sent_.erase(std::remove_if(sent_.begin(), sent_.end(), [&](const auto& s) { return s.second + 1s < now; }), sent_.end());
    sent_.emplace_back(corid, now + std::chrono::milliseconds(timeout_ms));
    return corid;
}

// Used at the end of the input, when typed commands may still be open. If the latest deadline has
// passed, nothing is waited for.
void Console::WaitForSent() {
    const auto now = Clock::now();
    auto last = now;
    // The time-outs run side by side, so the longest one left bounds the whole wait, although the
    // commands are waited for one after another.
    for (const auto& s : sent_) last = std::max(last, s.second);
    if (last > now) {
        out::Line(Side::Sim, "end of input: waiting up to " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(last - now).count()) +
                                 " ms for the answers to what was sent");
        // Each wait ends when its command is answered or its time-out has run out.
        for (const auto& s : sent_) cloud_.Wait(s.first);
    }
    sent_.clear();
    background_.clear();
}

// Counts what failed since the caller noted `failures_before`, so that problems from before this
// run do not weigh on it.
bool Console::Verdict(int failures_before) {
    const int failed = out::Failures() - failures_before;
    out::Line(failed ? Side::Fail : Side::Ok,
              std::string("console: ") + (failed ? std::to_string(failed) + " problem(s)" : "everything as expected"));
    return failed == 0;
}

// Decides whether a sent command holds up the next line. A background one is kept for "await", a
// scripted one is waited for here, and a typed one returns at once. The outcome is not looked at,
// since judging is the cloud's part.
void Console::Settle(const std::string& corid, bool scripted, bool background) {
    if (corid.empty()) return;
    if (background) {
        background_.push_back(corid);
        return;
    }
    if (scripted) cloud_.Wait(corid);
}

// Two periods, because a command may run out just after one sweep and must wait for the next, plus
// a margin for the rounding. A heartbeat of 10000 ms gives 21500 ms.
int Console::SweepWaitMs() const {
    // The daemon sweeps once per heartbeat period; a time-out ends on a whole second.
    return 2 * cloud_.options().heartbeat_ms + 1500;
}

// `before` must be read before the step that ends the old session. Read afterwards, it might
// already count the new session, and the wait for one more would run out.
bool Console::WaitNewSession(int before, const std::string& what) {
    if (!cloud_.WaitSessions(before + 1, std::chrono::milliseconds(options_.session_wait_ms))) {
        out::Line(Side::Fail, "no new session within " + std::to_string(options_.session_wait_ms) + " ms " + what);
        return false;
    }
    out::Line(Side::Ok, "the daemon opened a new session " + what);
    // The session is in use once the daemon has taken the heartbeat.
    const auto init = cloud_.Wait(cloud_.LastInitInfo());
    // Also false when the session came but its initial information was not answered as expected.
    return init.state == Outcome::State::Answered && init.ok;
}

// Checks from the cloud's and the hub's records how the daemon came to its session: the key
// request, the shard address request, the handshake headers, the site and the initial information.
// Without a session it stops at the first step, as the rest would have nothing to judge.
void Console::CheckSession() {
    if (!cloud_.WaitSessions(1, std::chrono::milliseconds(options_.session_wait_ms))) {
        out::Line(Side::Fail, "the daemon opened no session within " + std::to_string(options_.session_wait_ms) + " ms");
        return;
    }
    const auto& o = hub_.options();
    bool key_asked = false, shard_asked = false, shard_auth = false;
    for (const auto& h : cloud_.HttpRequests()) {
        if (h.path == "/hub/getKey") {
            // A copy, because operator[] needs a map it can change: a missing parameter is added
            // as an empty string and then fails the comparison.
            auto q = h.query;
            if (q["hubid"] == o.hub_id && q["siteid"] == o.site_id) key_asked = true;
            else out::Line(Side::Fail, "key request for hub \"" + q["hubid"] + "\" site \"" + q["siteid"] + "\", not the hub's ids");
        }
        if (h.path == "/hub/getShardUrl") {
            shard_asked = true;
            // One request with the header is enough, so a first try without it does not count
            // against the daemon.
            shard_auth = shard_auth || h.has_auth;
        }
    }
    // No key request is a note and not a failure, since a daemon that has its key stored need not
    // ask.
    if (key_asked) out::Line(Side::Ok, "key requested with the hub id and site id from the cloud bridge");
    else out::Line(Side::Note, "no key request seen (the daemon had one stored)");
    if (!shard_asked) out::Line(Side::Fail, "no shard address request seen");
    else if (!shard_auth) out::Line(Side::Fail, "no shard address request carried the Auth header");
    const auto hs = cloud_.Handshakes();
    // Newest first, passing over refused handshakes, and it ends at the first admitted one: older
    // sessions may have used a key that has since been replaced.
    for (auto it = hs.rbegin(); it != hs.rend(); ++it) {
        if (!it->admitted) continue;
        if (it->hubid == o.hub_id && it->siteid == o.site_id && it->auth == cloud_.IssuedKey(o.hub_id, o.site_id))
            out::Line(Side::Ok, "handshake carries Auth (the issued key), Hubid and Siteid");
        else
            out::Line(Side::Fail, "handshake headers: Hubid \"" + it->hubid + "\", Siteid \"" + it->siteid +
                                      "\", Auth " + (it->auth == cloud_.IssuedKey(o.hub_id, o.site_id) ? "the issued key" : "another key"));
        break;
    }
    if (hub_.CountSeen("cmd.pd7.request") == 0) out::Line(Side::Fail, "the daemon never asked the hub core for its site");
    else out::Line(Side::Ok, "the daemon loaded the site from the hub core");
    const auto init = cloud_.Wait(cloud_.LastInitInfo());
    if (init.state != Outcome::State::Answered || !init.ok) out::Line(Side::Fail, "the initial information was not answered as expected");
}

// Carries out one line. It cuts the comment, takes the options off the end, and then goes by the
// first word. `scripted` decides three things: whether steps wait for their effect, whether a send
// waits for a session, and whether a refused command counts as a failure or is just a hint.
void Console::Run(const std::string& raw_line, bool scripted) {
    scripted_ = scripted;
    std::string line = raw_line.substr(0, raw_line.find('#'));
    auto words = Split(line);
    if (words.empty()) return;
    // Options at the end of a cloud command.
    int timeout = options_.timeout_ms;
    // Set by "expect=", this replaces the command's own expectation as a whole, so the check of
    // the answer's data goes with it.
    std::optional<Expectation> forced;
    bool background = false;
    // Read from the back until a word is no option: "lock 7_0 timeout=1500 &" loses "&", then the
    // time-out, and stops at "7_0". If an option is given twice, the left one wins, as it is read
    // last. A malformed one such as "timeout=x" stays behind as an argument.
    while (!words.empty()) {
        const std::string& w = words.back();
        if (w == "&") background = true;
        else if (w.rfind("timeout=", 0) == 0 && IsInt(w.substr(8))) timeout = std::stoi(w.substr(8));
        else if (w == "expect=none") forced = Expectation{false, 0, "", nullptr};
        else if (w.rfind("expect=", 0) == 0 && IsInt(w.substr(7))) forced = Expectation{true, std::stoi(w.substr(7)), "OK", nullptr};
        else break;
        // `w` refers to this word, so the word may go only after the tests above.
        words.pop_back();
    }
    const std::string cmd = words[0];
    const std::size_t n = words.size();
    // A command that cannot be carried out: a hint when typed, a failed step in a scenario, which
    // must not report success for what it never did.
    auto refuse = [scripted](const std::string& why) { out::Line(scripted ? Side::Fail : Side::Sim, why); };
    // A missing argument reads as an empty string, which the checks below turn down like a wrong
    // one.
    auto arg = [&](std::size_t i) { return i < n ? words[i] : std::string(); };
    auto need_address = [&](std::size_t i) {
        if (ValidAddress(arg(i))) return true;
        refuse("\"" + arg(i) + "\" is not a lock address such as 7_0");
        return false;
    };
    // A device that exists but is no lock counts as missing, so a command to it is expected to go
    // unanswered.
    auto lock_device = [&](const std::string& a) -> std::optional<VirtualDevice> {
        auto d = hub_.Device(a);
        if (d && d->IsLock()) return d;
        return std::nullopt;
    };
    auto pick = [&](Expectation natural) { return forced ? *forced : natural; };

    if (cmd == "help" || cmd == "?") return Help();
    if (cmd == "hub") return hub_.PrintDevices();

    if (cmd == "devices") {
        Expectation e;
        // The check runs when the answer is judged, so it compares with the hub's locks at that
        // moment and not at the time of sending. It holds `this`, so the console must outlive the
        // command.
        e.data = [this](const Json& data) { return CompareJson(hub_.ExpectedLockList(), data); };
        return Settle(SendCloud("cmd.hub.get_all_devices", Json{{"device_type", "lock"}}, timeout, pick(e), ""), scripted, background);
    }
    if (cmd == "lock" || cmd == "unlock") {
        if (!need_address(1)) return;
        const bool want = cmd == "lock";
        // The expectation follows the lock's mode at this moment. A "jam" or "unjam" after a
        // command sent with "&" does not change what that command is expected to do.
        auto d = lock_device(arg(1));
        Expectation e;
        std::string label = arg(1);
        // With "expect=" given, the label gets no reason for silence, since the forced expectation
        // may well be an answer.
        if (forced) {
        } else if (!d) {
            e.answer = false;
            label += " (no such lock: it cannot report)";
        } else if (d->mode == LockMode::Jammed) {
            e.answer = false;
            label += " (jammed: no report)";
        } else if (d->mode == LockMode::Opposite) {
            // A report of the wrong state does not confirm the command, so it must run out just as
            // if no report had come.
            e.answer = false;
            label += " (reports the opposite state)";
        }
        Json params;
        params["address"] = arg(1);
        params["lockState"] = want;
        return Settle(SendCloud("cmd.lock.set", params, timeout, pick(e), label), scripted, background);
    }
    if (cmd == "state") {
        // Any word is let through here, not just a well-formed address, so a scenario can send the
        // daemon a malformed one.
        if (arg(1).empty()) return refuse("usage: state ADDR");
        const std::string a = arg(1);
        Expectation e;
        // A well-formed address without a lock must be answered with 404 and null data, unlike
        // "lock", which goes unanswered for such an address.
        if (ValidAddress(a) && hub_.ExpectedLockInfo(a).is_null()) {
            e.code = 404;
            e.reason = "Device not found";
            e.data = [](const Json& data) { return CompareJson(Json(), data); };
        } else {
            e.data = [this, a](const Json& data) { return CompareJson(hub_.ExpectedLockInfo(a), data); };
        }
        return Settle(SendCloud("cmd.lock.get", Json{{"address", a}}, timeout, pick(e), a), scripted, background);
    }
    if (cmd == "code") {
        const std::string sub = arg(1);
        if (!need_address(2)) return;
        const std::string a = arg(2);
        if (!IsInt(arg(3))) return refuse("usage: code set|get|clear ADDR SLOT [PIN]");
        const int slot = std::stoi(arg(3));
        Expectation e;
        // Holds for all three subcommands: without a lock there is nobody to report, so the
        // time-out must run out.
        if (!lock_device(a)) e.answer = false;
        Json params;
        params["address"] = a;
        params["slot"] = slot;
        // The label is meant for display and so leaves the PIN out.
        const std::string label = a + " slot " + std::to_string(slot);
        if (sub == "set") {
            const std::string pin = arg(4);
            // The message does not repeat what was typed, as it may be a real PIN with one digit
            // too many.
            if (pin.size() < 4 || pin.size() > 10 || !IsInt(pin)) return refuse("a PIN is 4 to 10 digits");
            params["pin"] = pin;
            return Settle(SendCloud("cmd.usercode.set", params, timeout, pick(e), label), scripted, background);
        }
        if (sub == "get") {
            // The lock's report names the slot's user, not the request: the cloud asks under the
            // user's id (the correlation id it gave the code), and a slot without a user cannot
            // be answered at all.
            std::string user;
            // Stays empty if the lock, the slot or the slot's user is missing. An empty id passed
            // on to SendCloud means a fresh one.
            if (auto d = lock_device(a))
                if (auto it = d->slots.find(slot); it != d->slots.end()) user = it->second.user_id;
            std::string shown = label;
            // The test of e.answer keeps this remark off a missing lock, which is expected to be
            // silent for another reason.
            if (user.empty() && e.answer) {
                e.answer = false;
                shown += " (no user in this slot: no report can name the request)";
            }
            e.data = [this, a, slot](const Json& data) {
                Json want;
                auto d = hub_.Device(a);
                // If the slot is gone by the time of judging, the default values of an empty slot
                // are what the answer must show.
                UserSlot s;
                if (d)
                    if (auto it = d->slots.find(slot); it != d->slots.end()) s = it->second;
                want["alias"] = s.alias;
                // The answer names the slot as text, so slot 3 must come back as "3", although the
                // command sent it as a number.
                want["slot"] = std::to_string(slot);
                want["user_id"] = s.user_id;
                want["user_status"] = s.status;
                return CompareJson(want, data);
            };
            return Settle(SendCloud("cmd.usercode.get", params, timeout, pick(e), shown, user), scripted, background);
        }
        if (sub == "clear") return Settle(SendCloud("cmd.usercode.clear", params, timeout, pick(e), label), scripted, background);
        return refuse("usage: code set|get|clear ADDR SLOT [PIN]");
    }
    if (cmd == "schedule") {
        if (!need_address(1)) return;
        // Each time is worked out from the clock when it is parsed; the check below uses these
        // same two values, so a late answer does not shift them.
        std::int64_t from = 0, to = 0;
        if (!IsInt(arg(2)) || !ParseWhen(arg(3), from) || !ParseWhen(arg(4), to))
            return refuse("usage: schedule ADDR SLOT FROM TO (now, +30m, +2h, +1d or Unix seconds)");
        const std::string a = arg(1);
        const int slot = std::stoi(arg(2));
        Expectation e;
        e.reason = "ok";
        if (!lock_device(a)) e.answer = false;
        // The answer carries no data; what the lock was given is checked instead.
        const std::size_t reports_asked = hub_.CountSeen("cmd.schedule_entry.get_report", a);
        e.data = [this, a, slot, from, to, reports_asked](const Json&) {
            Problems p;
            auto seen = hub_.LastSeen("cmd.schedule_entry.set", a);
            if (!seen) return Problems{"the lock never got a schedule entry"};
            Json want = Json::object();
            // The number given as SLOT names the user, while the entry itself goes into slot 1:
            // "schedule 7_0 4 +1h +1d" must reach the lock with slot 1 and user_id 4.
            want["slot"] = 1;
            want["user_id"] = slot;
            for (const auto& [k, v] : ScheduleFields(from, to)) want[k] = v;
            auto sub = CompareJson(want, seen->val, "schedule entry");
            p.insert(p.end(), sub.begin(), sub.end());
            // The answer leaves right after the request for the report, which comes over the other
            // connection and may arrive a moment later.
            if (!hub_.WaitSeen("cmd.schedule_entry.get_report", a, reports_asked + 1, std::chrono::seconds(2)))
                p.push_back("the lock was never asked to report the entry");
            return p;
        };
        Json params;
        params["address"] = a;
        params["slot"] = slot;
        params["from"] = from;
        params["to"] = to;
        out::Line(Side::Sim, "schedule for " + a + " slot " + std::to_string(slot) + ": " + LocalTime(from) + " -> " + LocalTime(to));
        return Settle(SendCloud("cmd.schedule_entry.set", params, timeout, pick(e), a + " slot " + std::to_string(slot)), scripted,
                      background);
    }
    if (cmd == "log") {
        int lines = 10;
        if (n > 1) {
            if (!IsInt(arg(1))) return refuse("usage: log [N]");
            lines = std::stoi(arg(1));
        }
        Expectation e;
        // Decodes the excerpt and checks its form, not its wording. Data that is no string fails
        // in the same way as an excerpt that does not decode.
        e.data = [lines](const Json& data) {
            Problems p;
            std::string err;
            auto text = data.is_string() ? DecodeLogExcerpt(data.get<std::string>(), &err) : std::nullopt;
            if (!text) return Problems{"the excerpt does not decode: " + err};
            if (text->empty()) p.push_back("the excerpt is empty, although the daemon has been logging for the past hour");
            else if (text->front() != '\n') p.push_back("a non-empty excerpt starts with a line feed");
            // Each line begins with its line feed, so counting feeds counts lines: "\na\nb" has
            // two.
            std::size_t count = 0;
            for (char c : *text) count += c == '\n';
            // "log 0" skips this check, so it sets no limit on what may come back.
            if (lines > 0 && count > static_cast<std::size_t>(lines))
                p.push_back(std::to_string(count) + " lines, more than the " + std::to_string(lines) + " asked for");
            return p;
        };
        Json params;
        params["from"] = UnixNow() - 3600;
        params["to"] = UnixNow();
        params["lines"] = lines;
        return Settle(SendCloud("cmd.system.dump_log", params, timeout, pick(e), ""), scripted, background);
    }

    // The locks.
    if (cmd == "turn") {
        // Both mistakes end in the usage line; a bad address has then had its own message as well.
        if (!need_address(1) || (arg(2) != "locked" && arg(2) != "unlocked")) return refuse("usage: turn ADDR locked|unlocked");
        if (!hub_.Turn(arg(1), arg(2) == "locked")) refuse("no lock " + arg(1));
        return;
    }
    if (cmd == "jam" || cmd == "unjam" || cmd == "opposite") {
        if (!need_address(1)) return;
        // "unjam" sets the normal mode and so undoes "opposite" too.
        const LockMode m = cmd == "jam" ? LockMode::Jammed : cmd == "opposite" ? LockMode::Opposite : LockMode::Normal;
        if (!hub_.SetMode(arg(1), m)) refuse("no lock " + arg(1));
        return;
    }
    if (cmd == "delay" || cmd == "battery") {
        if (!need_address(1) || !IsInt(arg(2))) return refuse("usage: " + cmd + " ADDR NUMBER");
        const bool ok = cmd == "delay" ? hub_.SetDelay(arg(1), std::stoi(arg(2))) : hub_.SetBattery(arg(1), std::stoi(arg(2)));
        if (!ok) return refuse("no device " + arg(1));
        out::Line(Side::Sim, cmd + " of " + arg(1) + " set to " + arg(2));
        return;
    }

    // The session, the hub and the daemon.
    if (cmd == "kick" || cmd == "drop" || cmd == "rekey" || cmd == "sysreport") {
        // Read before the step, since the daemon may be back before the next line runs;
        // WaitNewSession needs the count of the old sessions.
        const int before = cloud_.SessionsOpened();
        if (cmd == "kick") cloud_.Kick();
        else if (cmd == "drop") cloud_.Drop();
        else if (cmd == "rekey") cloud_.Rekey();
        else hub_.PublishSystemReport();
        // Typed, the command is done once the session is hit; in a script the next step needs the
        // new session to be up.
        if (!scripted) return;
        if (!WaitNewSession(before, "after " + cmd)) return;
        if (cmd == "rekey") {
            const auto hs = cloud_.Handshakes();
            const auto& o = hub_.options();
            // The newest handshake is compared with the key issued by Rekey, so a daemon still
            // using its old key does not get this line.
            if (!hs.empty() && hs.back().admitted && hs.back().auth == cloud_.IssuedKey(o.hub_id, o.site_id))
                out::Line(Side::Ok, "the daemon fetched the new key after \"Invalid key\"");
        }
        return;
    }
    if (cmd == "discover") {
        // Reports from earlier requests stay in the hub's list, so the wait is for one more than
        // there are now.
        const std::size_t before = hub_.DiscoveryReports().size();
        hub_.PublishDiscoveryRequest();
        if (!scripted) return;
        if (!hub_.WaitSeen("evt.discovery.report", "", before + 1, 5s)) return out::Line(Side::Fail, "no discovery report within 5 s");
        const Json r = hub_.DiscoveryReports().back();
        // A report without "val" becomes null here, fails is_object() and is printed as
        // unexpected.
        const Json v = r.contains("val") ? r["val"] : Json();
        if (r.value("type", "") == "evt.discovery.report" && v.is_object() && v.value("resource_name", "") == "qorva-lokmar" &&
            v.value("resource_type", "") == "app")
            out::Line(Side::Ok, "the daemon answered discovery");
        else
            out::Line(Side::Fail, "unexpected discovery report: " + r.dump());
        return;
    }
    if (cmd == "restart") {
        if (!daemon_) return refuse("the simulator did not start the daemon, so it cannot restart it");
        // Taken before the daemon stops, for the same reason as with "kick".
        const int before = cloud_.SessionsOpened();
        // A bad exit status is a failure but does not end the step: the daemon is started again,
        // so that the rest of the scenario has one to talk to.
        const int status = daemon_->Stop(15s);
        if (status != 0) out::Line(Side::Fail, "the daemon ended with status " + std::to_string(status) + " on SIGTERM, not 0");
        if (auto err = daemon_->Start(); !err.empty()) return out::Line(Side::Fail, "cannot start the daemon: " + err);
        if (scripted) WaitNewSession(before, "after the restart");
        return;
    }
    if (cmd == "session") return CheckSession();
    if (cmd == "wait" || cmd == "sweep") {
        // -1 marks an argument that is no number; "wait 0" is valid and returns at once.
        int ms = cmd == "sweep" ? SweepWaitMs() : (IsInt(arg(1)) ? std::stoi(arg(1)) : -1);
        if (ms < 0) return refuse("usage: wait MS");
        if (cmd == "sweep") out::Line(Side::Sim, "waiting " + std::to_string(ms) + " ms for the daemon's time-out sweep");
        // Sleeps in slices of 50 ms so that a stop ends even a long wait quickly.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && Clock::now() < end) std::this_thread::sleep_for(50ms);
        return;
    }
    if (cmd == "await") {
        // Commands already settled cost no time here, so the order of the ids does not matter.
        for (const auto& c : background_) cloud_.Wait(c);
        background_.clear();
        return;
    }
    if (cmd == "seen") {
        if (n < 3) return refuse("usage: seen TYPE ADDR");
        // Looks at what the hub got after mark_, the point where the last cloud command was sent,
        // and gives a message still on its way up to 10 seconds.
        if (!hub_.WaitSeenAfter(arg(1), arg(2), mark_, 10s)) out::Line(Side::Fail, "the hub never got " + arg(1) + " for " + arg(2));
        return;
    }
    refuse("unknown command \"" + cmd + "\"; type help");
}

// Runs a built-in script or a file of commands, step by step, and returns whether nothing failed.
// A built-in name wins over a file of the same name. A stop ends the loop after the current step,
// and the verdict then covers the steps that ran.
bool Console::RunScenario(const std::string& name, const std::vector<std::string>& skip) {
    std::string text;
    if (name == "e2e") text = kE2e;
    else if (name == "demo") text = kDemo;
    else {
        std::ifstream f(name);
        if (!f) {
            out::Line(Side::Fail, "no scenario \"" + name + "\" (demo, e2e, or a file of commands)");
            return false;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        text = ss.str();
    }
    // Puts the PINs into the text before it is split into lines, so each use of {pin0} gets the
    // same code. A placeholder without a PIN in the options stays as it stands and fails later as
    // no valid PIN.
    for (std::size_t i = 0; i < options_.pins.size(); ++i)
        for (std::size_t at; (at = text.find("{pin" + std::to_string(i) + "}")) != std::string::npos;)
            text.replace(at, 6, options_.pins[i]);
    const int failures_before = out::Failures();
    out::Line(Side::Sim, out::Bold("scenario " + name));
    std::stringstream lines(text);
    std::string section = "main";
    bool skipping = false;
    for (std::string line; !stop_ && std::getline(lines, line);) {
        // Must stand at the very start of the line; its ten characters are cut off to leave the
        // name. Steps before the first such line belong to "main".
        if (line.rfind("# section ", 0) == 0) {
            section = line.substr(10);
            // Worked out anew at each section line, so a skipped section ends where the next one
            // begins.
            skipping = std::find(skip.begin(), skip.end(), section) != skip.end();
            out::Line(Side::Sim, out::Bold("-- " + section + (skipping ? " (skipped)" : "")));
            continue;
        }
        if (skipping || Split(line.substr(0, line.find('#'))).empty()) continue;
        // A PIN never reaches the screen, not even as a step.
        out::Line(Side::Sim, out::Dim("> " + Shown(line)));
        Run(line, true);
    }
    // Commands sent with "&" and not awaited by the script are settled here, before the failures
    // are counted.
    Run("await", true);
    const int failed = out::Failures() - failures_before;
    out::Line(failed ? Side::Fail : Side::Ok,
              "scenario " + name + ": " + (failed ? std::to_string(failed) + " problem(s)" : std::string("everything as expected")));
    return failed == 0;
}

// Reads commands from standard input until quit, the end of the input or a stop. The result is the
// verdict on this run, or true when stopped from outside.
bool Console::Interactive() {
    out::Plain("Type a command (help lists them); quit, Ctrl-D or Ctrl-C stops the simulator and the daemon.");
    // From a pipe or a here-document nobody sees the lines go by or waits to type the next: each
    // is shown, and run as a scenario's step is, waiting for its outcome.
    const bool typed = ::isatty(0);
    const int failures_before = out::Failures();
    bool quit = false;
    std::string buf;
    auto run = [&](const std::string& line) {
        // Handled here and not in Run, so "quit" in a scenario file is an unknown command and
        // fails there.
        if (const auto w = Split(line); w.size() == 1 && (w[0] == "quit" || w[0] == "exit")) {
            stop_ = true;
            quit = true;
            return;
        }
        if (!typed && !Split(line.substr(0, line.find('#'))).empty()) out::Line(Side::Sim, out::Dim("> " + Shown(line)));
        Run(line, !typed);
    };
    // Reads the descriptor itself: std::cin would hold lines in its own buffer, where poll cannot
    // see them. The 200 ms limit lets a stop be noticed while nobody types.
    while (!stop_) {
        pollfd p{0, POLLIN, 0};
        const int r = ::poll(&p, 1, 200);
        // Nothing to read within the limit, or a signal broke in; the loop condition then looks at
        // stop_ again.
        if (r <= 0) continue;
        char chunk[512];
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            // The end of the input (Ctrl-D, the end of a here-document or a pipe) is the last word:
            // nothing more can be typed, so the simulator ends as on quit, once what was sent has
            // been answered or has run out of time.
            if (!buf.empty() && !stop_) run(buf);
            // The last line, which had no line feed, may have been "quit", or a stop came
            // meanwhile; the return at the end tells the two apart.
            if (stop_) break;
            if (got == 0) {
                WaitForSent();
                // A stop during the wait leaves without a verdict, since the remaining commands
                // were not waited out.
                if (stop_) break;
                out::Line(Side::Sim, "end of input: stopping");
            } else {
                out::Line(Side::Sim, std::string("input unreadable (") + std::strerror(errno) + "): stopping");
            }
            stop_ = true;
            return Verdict(failures_before);
        }
        buf.append(chunk, static_cast<std::size_t>(got));
        // A chunk may hold several lines or part of one: whole lines are run in order and the rest
        // stays in `buf` for the next read. After "quit" the lines behind it are not run.
        for (std::size_t nl; !stop_ && (nl = buf.find('\n')) != std::string::npos;) {
            const std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            run(line);
        }
    }
    // Stopped by a signal: no verdict, as before. By quit: a verdict on what was judged.
    return quit ? Verdict(failures_before) : true;
}

}  // namespace sim
