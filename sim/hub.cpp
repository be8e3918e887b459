/*
 * Plays the hub and its Z-Wave locks on the message bus, so that a daemon can be driven and
 * observed without hardware. Commands enter through OnMessage on the link's worker thread, are
 * recorded in seen_, and go to a handler chosen by topic; lock answers are mostly sent later
 * through timers_, after the device's delay. mu_ guards the devices, the record and the link, and
 * cv_ wakes the Wait methods whenever something is recorded. Publishing takes mu_ as well, so
 * handlers copy what they need under the lock, release it, and then send. Until Start has set the
 * link, a publish does nothing.
 */
#include "hub.h"

#include <ctime>
#include <sstream>

namespace sim {
namespace {

const char* const kCoreTopic = "pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1";
const char* const kBridgeTopic = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";
const char* const kSystemReportTopic = "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:cb-collector";
const char* const kOtherModel = "zw_0_4_2";

// Local time with a numeric zone, as in "2025-01-31 14:05:09 +0100". Device timestamps use this
// form, which differs from the envelope's ctime in its separators and in having no milliseconds.
std::string CoreTime() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
    return buf;
}

std::string StateWord(bool locked) { return locked ? "locked" : "unlocked"; }

// A member of a string map as text, "" when absent or of another type.
std::string Text(const Json& obj, const char* key) {
    // find is meant for objects here, so other kinds of value are turned away first. Handlers can
    // therefore pass a null or oddly shaped value and simply get an empty text.
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Accepts plain decimal digits, with no sign or spaces. The limit of nine digits keeps the largest
// value, 999999999, inside a 32-bit int, so std::stoi cannot throw for overflow. On failure `out`
// keeps its old value.
bool ParseInt(const std::string& s, int& out) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    out = std::stoi(s);
    return true;
}

// One line for the log. It reads the device without locking, so callers either hold mu_ or pass a
// copy.
std::string Describe(const VirtualDevice& d) {
    std::ostringstream os;
    os << d.Address() << " " << out::Bold(d.name) << ": ";
    if (!d.IsLock()) {
        os << "sensor (model " << d.model << "), battery " << d.battery << "%";
        return os.str();
    }
    os << StateWord(d.locked) << ", battery " << d.battery << "%";
    if (d.mode != LockMode::Normal) os << ", " << ModeName(d.mode);
    if (d.delay_ms) os << ", answers after " << d.delay_ms << " ms";
    int codes = 0;
    // Adds 1 for each enabled slot; a cleared slot stays in the map with status "disabled" and is
    // not counted.
    for (const auto& [n, s] : d.slots) codes += s.status == "enabled";
    if (codes) os << ", " << codes << " code(s)";
    if (!d.schedules.empty()) os << ", " << d.schedules.size() << " schedule(s)";
    return os.str();
}

// Years are stored as an offset from 2000, so year_start 25, month_start 3, day_start 9,
// hour_start 8 and minute_start 5 print as "2025-03-09 08:05". A field that is absent counts as 0.
std::string ScheduleText(const ScheduleEntry& e) {
    auto f = [&](const char* k) {
        auto it = e.fields.find(k);
        return it == e.fields.end() ? std::int64_t{0} : it->second;
    };
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld -> %04lld-%02lld-%02lld %02lld:%02lld",
                  static_cast<long long>(f("year_start") + 2000), static_cast<long long>(f("month_start")),
                  static_cast<long long>(f("day_start")), static_cast<long long>(f("hour_start")),
                  static_cast<long long>(f("minute_start")), static_cast<long long>(f("year_end") + 2000),
                  static_cast<long long>(f("month_end")), static_cast<long long>(f("day_end")),
                  static_cast<long long>(f("hour_end")), static_cast<long long>(f("minute_end")));
    return buf;
}

}  // namespace

const char* ModeName(LockMode m) {
    switch (m) {
        case LockMode::Jammed: return "jammed (never reports)";
        case LockMode::Opposite: return "reports the opposite state";
        case LockMode::Normal: break;
    }
    return "normal";
}

// Reads "node[_channel][:name[:kind[:delay]]]". For example "12_1:Garage:opposite:500" gives node
// 12, channel 1, mode Opposite, a delay of 500 ms and id 112. On failure it fills `error` and
// returns nothing; on success `error` is left untouched.
std::optional<VirtualDevice> ParseDeviceSpec(const std::string& spec, std::string* error) {
    std::vector<std::string> parts;
    std::stringstream ss(spec);
    std::string p;
    while (std::getline(ss, p, ':')) parts.push_back(p);
    VirtualDevice d;
    if (parts.empty()) {
        *error = "empty device";
        return std::nullopt;
    }
    const auto us = parts[0].find('_');
    // Without an underscore `us` is npos, so substr takes the whole text as the node and the
    // channel keeps its default. With one, the part after it must be a number too, so "12_" is
    // refused.
    if (!ParseInt(parts[0].substr(0, us), d.node) || d.node < 1 || d.node > 232 ||
        (us != std::string::npos && !ParseInt(parts[0].substr(us + 1), d.channel))) {
        *error = "\"" + parts[0] + "\" is not a node number (1-232), optionally with _channel";
        return std::nullopt;
    }
    // An empty name, as in "7::jammed", falls back to "Lock 7", which lets a kind be given without
    // a name.
    d.name = parts.size() > 1 && !parts[1].empty() ? parts[1] : "Lock " + std::to_string(d.node);
    if (parts.size() > 2) {
        const std::string& m = parts[2];
        if (m == "jammed") d.mode = LockMode::Jammed;
        else if (m == "opposite") d.mode = LockMode::Opposite;
        else if (m == "sensor") d.model = kOtherModel;
        else if (m != "normal" && !m.empty()) {
            *error = "unknown kind \"" + m + "\" (normal, jammed, opposite, sensor)";
            return std::nullopt;
        }
    }
    // ParseInt yields no negative numbers, so -1 cannot be confused with a given delay, not even
    // with 0. The Hub constructor replaces it.
    d.delay_ms = -1;  // the hub's default unless given
    if (parts.size() > 3 && !ParseInt(parts[3], d.delay_ms)) {
        *error = "\"" + parts[3] + "\" is not a delay in milliseconds";
        return std::nullopt;
    }
    d.id = 100 + d.node;
    return d;
}

std::vector<VirtualDevice> DefaultDevices() {
    std::vector<VirtualDevice> out;
    auto add = [&](const char* spec, int room, int battery, bool locked) {
        std::string err;
        // The specs below are literals that parse, so the result is used without a check. Adding a
        // malformed one would dereference an empty optional.
        auto d = *ParseDeviceSpec(spec, &err);
        d.room = room;
        d.battery = battery;
        d.locked = locked;
        out.push_back(d);
    };
    add("7:Front door", 1, 87, false);
    add("12:Garage door", 2, 64, true);
    add("9:Cellar door:jammed", 3, 45, true);
    add("15:Garden gate:opposite", 4, 91, false);
    add("21:Hall sensor:sensor", 1, 78, false);
    return out;
}

// Completes what the specs left open, before any message can arrive, which is why no lock is taken
// here.
Hub::Hub(HubOptions options, std::vector<VirtualDevice> devices) : options_(std::move(options)), devices_(std::move(devices)) {
    const std::string now = CoreTime();
    int room = 1;
    for (auto& d : devices_) {
        if (d.delay_ms < 0) d.delay_ms = options_.default_delay_ms;
        // The counter advances just for devices without a room. Two such devices get rooms 1 and
        // 2, whatever rooms the others have chosen, so a room can end up shared.
        if (d.room <= 0) d.room = room++;
        d.last_report = now;
    }
}

Hub::~Hub() {
    std::unique_ptr<MqttLink> link;
    {
        std::lock_guard l(mu_);
        // Taken out under the lock but destroyed after it. The link's destructor joins its worker
        // thread, and a handler running there may be waiting for mu_, so destroying it while
        // holding the lock could hang. From here on publishes find no link and do nothing.
        link = std::move(link_);
    }
    link.reset();
}

// Topics are registered before connecting, and the link sends them to the broker when the
// connection is accepted. Returns an error text, empty on success; after a timeout the link stays
// in place.
std::string Hub::Start() {
    auto link = std::make_unique<MqttLink>(options_.broker_host, options_.broker_port, "lokmar-sim-hub-" + RandomHex(3),
                                           [this](const HubMessageIn& in) { OnMessage(in); });
    link->Subscribe("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/#");
    link->Subscribe(kCoreTopic);
    link->Subscribe(kBridgeTopic);
    link->Subscribe("pt:j1/mt:evt/rt:discovery");
    MqttLink* raw = link.get();
    {
        // In place before the first message can arrive, so that every request gets its answer.
        std::lock_guard l(mu_);
        link_ = std::move(link);
    }
    // Called through the raw pointer with mu_ released, since it may block for ten seconds while
    // the handlers need the lock to answer.
    return raw->Connect(10s);
}

// Every publish goes through the lock, so that the link is never used while it is being torn down.
#define HUB_PUBLISH(topic, msg)                     \
    do {                                            \
        std::lock_guard pl(mu_);                    \
        if (link_) link_->Publish((topic), (msg)); \
    } while (0)

// The caller must hold mu_ for as long as it uses the returned pointer. Code that runs later keeps
// the address and looks the device up again instead of keeping the pointer.
VirtualDevice* Hub::Find(const std::string& address) {
    for (auto& d : devices_)
        if (d.Address() == address) return &d;
    return nullptr;
}

const VirtualDevice* Hub::Find(const std::string& address) const {
    for (const auto& d : devices_)
        if (d.Address() == address) return &d;
    return nullptr;
}

// Appends to the record and wakes the Wait methods. Entries are added at the end and stay in
// place, which is what makes the indexes used by SeenTotal and WaitSeenAfter meaningful.
void Hub::Record(const std::string& type, const std::string& address, const Json& val) {
    {
        std::lock_guard l(mu_);
        seen_.push_back({type, address, val, Clock::now()});
    }
    cv_.notify_all();
}

// Runs on the link's worker thread, one message at a time. Device commands are recorded before
// they are checked or answered, so a successful WaitSeen shows that a command arrived, not that
// the lock has acted on it or that a report is out.
void Hub::OnMessage(const HubMessageIn& in) {
    if (!in.msg.is_object()) {
        out::Line(Side::Fail, "hub <= a message that is not a JSON object on " + in.topic);
        return;
    }
    const std::string type = Text(in.msg, "type");
    const Json val = in.msg.contains("val") ? in.msg["val"] : Json();
    if (in.parts.rt == "discovery") {
        if (in.parts.mt == "evt") {
            {
                // Stored before Record wakes any waiter, so that a thread released by WaitSeen
                // already finds this report in DiscoveryReports.
                std::lock_guard l(mu_);
                discovery_reports_.push_back(in.msg);
            }
            Record(type, "", val);
            out::Line(Side::Hub, "<= " + type + " from " + out::Bold(Printable(Text(val, "resource_name"))) + " (version " +
                                     Printable(Text(val, "version")) + ")");
        }
        return;
    }
    if (in.parts.rt == "dev" && in.parts.rn == "zw") {
        // The service address, such as "7_0", is what the waiting methods compare with, not the
        // adapter's own "ad:1".
        Record(type, in.parts.sad, val);
        if (in.parts.sv == "door_lock") return OnDoorLock(type, in.parts.sad, in.msg);
        if (in.parts.sv == "user_code") return OnUserCode(type, in.parts.sad, in.msg);
        if (in.parts.sv == "schedule_entry") return OnSchedule(type, in.parts.sad, in.msg);
        out::Line(Side::Hub, "<= " + Printable(type) + " for service " + Printable(in.parts.sv) + ", which the adapter does not have");
        return;
    }
    // Requests to the hub's applications have no device, so they are recorded with an empty
    // address. A search for them must leave the address empty too, because a given one would not
    // match.
    Record(type, "", val);
    if (in.parts.rn == "vinculum") return OnCore(in.msg);
    if (in.parts.rn == "clbridge") return OnCloudBridge(in.msg);
}

// Handles lock, unlock and status requests. The answer is scheduled and not sent here, so the
// worker thread stays free for further commands while a slow lock is pending.
void Hub::OnDoorLock(const std::string& type, const std::string& address, const Json& msg) {
    std::unique_lock l(mu_);
    VirtualDevice* d = Find(address);
    if (!d || !d->IsLock()) {
        l.unlock();
        out::Line(Side::Hub, "<= " + Printable(type) + " for " + Printable(address) + ": no lock there, nothing answers");
        return;
    }
    // Copied while the lock is held, because `d` must not be used after the unlock below. A change
    // of mode or delay therefore affects commands that arrive later, not those already scheduled.
    const std::string name = d->name;
    const LockMode mode = d->mode;
    const int delay = d->delay_ms;
    l.unlock();
    if (type == "cmd.lock.set") {
        const Json& v = msg["val"];
        if (Text(msg, "val_t") != "bool" || !v.is_boolean()) {
            out::Line(Side::Fail, "hub <= cmd.lock.set for " + address + " without a boolean value: " + msg.dump());
            return;
        }
        const bool want = v.get<bool>();
        out::Line(Side::Hub, "<= cmd.lock.set " + address + " " + (want ? "lock" : "unlock"));
        if (mode == LockMode::Jammed) {
            out::Line(Side::Lock, address + " " + name + " is jammed: the bolt does not move, no report");
            return;
        }
        // Captures the address and searches again when the delay is over. The state changes at
        // that moment, not on arrival, so until then the device still shows its old state.
        timers_.After(std::chrono::milliseconds(delay), [this, address, want, mode] {
            {
                std::lock_guard g(mu_);
                VirtualDevice* dev = Find(address);
                if (!dev) return;
                // In Opposite mode a request to lock (want = true) leaves locked = false, and the
                // report then says is_secured false.
                dev->locked = mode == LockMode::Opposite ? !want : want;
            }
            ReportLock(address);
        });
    } else if (type == "cmd.lock.get_report") {
        out::Line(Side::Hub, "<= cmd.lock.get_report " + address);
        if (mode == LockMode::Jammed) {
            out::Line(Side::Lock, address + " " + name + " is jammed: no report");
            return;
        }
        // Reports the state as it is after the delay, including any change made in the meantime.
        timers_.After(std::chrono::milliseconds(delay), [this, address] { ReportLock(address); });
    } else {
        out::Line(Side::Hub, "<= " + type + " " + address + ": not a door_lock command this lock knows");
    }
}

// Builds the report under the lock and publishes after releasing it, since HUB_PUBLISH takes mu_
// itself; callers must not hold it either. The report time is stored in the device, so later core
// responses carry the same timestamp.
void Hub::ReportLock(const std::string& address) {
    Json val;
    std::string line;
    {
        std::lock_guard l(mu_);
        VirtualDevice* d = Find(address);
        if (!d) return;
        d->last_report = CoreTime();
        val["is_secured"] = d->locked;
        val["door_is_closed"] = true;
        line = Describe(*d);
    }
    out::Line(Side::Lock, line);
    out::Line(Side::Hub, "=> evt.lock.report " + address + " is_secured " + (val["is_secured"].get<bool>() ? "true" : "false"));
    HUB_PUBLISH(ZwTopic("evt", "door_lock", address), Envelope("evt.lock.report", "door_lock", "bool_map", val));
}

// Plays someone turning the lock on the spot, so neither mode nor delay applies: even a jammed
// lock changes state and reports at once. Returns false for an unknown address or a sensor.
bool Hub::Turn(const std::string& address, bool locked) {
    {
        std::lock_guard l(mu_);
        VirtualDevice* d = Find(address);
        if (!d || !d->IsLock()) return false;
        d->locked = locked;
    }
    out::Line(Side::Lock, address + " turned by hand to " + StateWord(locked));
    ReportLock(address);
    return true;
}

// Applies to lock commands received from now on; one already waiting in timers_ keeps the mode it
// arrived with. Returns false for an unknown address or a sensor.
bool Hub::SetMode(const std::string& address, LockMode mode) {
    std::string line;
    {
        std::lock_guard l(mu_);
        VirtualDevice* d = Find(address);
        if (!d || !d->IsLock()) return false;
        d->mode = mode;
        line = Describe(*d);
    }
    out::Line(Side::Lock, line);
    return true;
}

// Answers already scheduled keep their old delay. Unlike SetMode, this accepts a sensor as well.
bool Hub::SetDelay(const std::string& address, int ms) {
    std::lock_guard l(mu_);
    VirtualDevice* d = Find(address);
    if (!d) return false;
    d->delay_ms = ms;
    return true;
}

// Sends no report. The daemon sees the new level when it next asks the core for its devices, while
// ExpectedLockInfo shows it at once.
bool Hub::SetBattery(const std::string& address, int percent) {
    std::lock_guard l(mu_);
    VirtualDevice* d = Find(address);
    if (!d) return false;
    d->battery = percent;
    return true;
}

// Takes a device copied by the caller and must be called without mu_, because it publishes. Slots
// that are not enabled are left out, and with none enabled the list is sent as an empty array.
void Hub::SendUsersReport(const VirtualDevice& d) {
    Json pins = Json::array();
    for (const auto& [slot, s] : d.slots) {
        if (s.status != "enabled") continue;
        Json p;
        p["alias"] = s.alias;
        p["isEnabled"] = true;
        p["slot"] = slot;
        p["userId"] = s.user_id;
        pins.push_back(p);
    }
    Json val;
    // The node number, not the `id` under which the core lists the same device: node 7 is sent as
    // 7, where ParseDeviceSpec gives id 107.
    val["device_id"] = d.node;
    val["pin"] = pins;
    const std::size_t n = pins.size();
    out::Line(Side::Hub, "=> evt.usercode.users_report " + d.Address() + " (" + std::to_string(n) + " user(s))");
    HUB_PUBLISH(ZwTopic("evt", "user_code", d.Address()), Envelope("evt.usercode.users_report", "user_code", "object", val));
}

// Every value of this service travels as text, so the slot arrives as a string and has to parse as
// a number before the device is even looked up. The lock's mode is not consulted: a jammed lock
// still stores, reads and clears codes.
void Hub::OnUserCode(const std::string& type, const std::string& address, const Json& msg) {
    const Json& v = msg["val"];
    int slot = 0;
    if (Text(msg, "val_t") != "str_map" || !v.is_object() || !ParseInt(Text(v, "slot"), slot)) {
        out::Line(Side::Fail, "hub <= " + type + " for " + address + " whose value is not a text map with a slot number");
        return;
    }
    int delay = 0;
    {
        std::lock_guard l(mu_);
        VirtualDevice* d = Find(address);
        if (!d || !d->IsLock()) {
            out::Line(Side::Hub, "<= " + Printable(type) + " for " + Printable(address) + ": no lock there, nothing answers");
            return;
        }
        delay = d->delay_ms;
    }
    // Built from the parsed number, so a slot sent as "07" is answered as "7".
    const std::string slot_text = std::to_string(slot);
    if (type == "cmd.usercode.set") {
        const std::string code = Text(v, "code");
        const std::string user_id = Text(v, "user_id"), alias = Text(v, "alias");
        // The code is logged as one asterisk per character, which shows its length but not its
        // digits.
        out::Line(Side::Hub, "<= cmd.usercode.set " + address + " slot " + slot_text + " user_id " + Printable(ShortId(user_id)) +
                                 " alias \"" + Printable(alias) + "\" status " + Printable(Text(v, "user_status")) + " code " +
                                 std::string(code.size(), '*'));
        // Tests both length and characters: "1234" passes, "123" and "12a4" do not. A bad code is
        // logged as a failure but still stored and reported, so the exchange goes on.
        bool digits = code.size() >= 4 && code.size() <= 10;
        for (char c : code) digits = digits && c >= '0' && c <= '9';
        if (!digits) out::Line(Side::Fail, "hub: the code for slot " + slot_text + " is not 4 to 10 digits");
        // Captures by value, since `msg` and the references into it belong to the message being
        // handled and may be gone when this runs.
        timers_.After(std::chrono::milliseconds(delay), [=, this] {
            VirtualDevice copy;
            {
                std::lock_guard l(mu_);
                VirtualDevice* d = Find(address);
                if (!d) return;
                d->slots[slot] = UserSlot{user_id, alias, code, "enabled"};
                // Both reports below go out without the lock, and the copy keeps the user list as
                // it was right after this change, even if another command alters the device
                // meanwhile.
                copy = *d;
            }
            out::Line(Side::Lock, address + " slot " + slot_text + " now holds a code (user " + ShortId(user_id) + ")");
            Json access;
            access["alias"] = alias;
            access["event"] = "code_added";
            access["id_type"] = "pin";
            access["identification"] = "";
            access["permission"] = "";
            // Sent as text because the event is declared a "str_map", whereas the users report
            // carries the slot as a number.
            access["slot"] = slot_text;
            out::Line(Side::Hub, "=> evt.usercode.access_report " + address + " code_added slot " + slot_text);
            HUB_PUBLISH(ZwTopic("evt", "user_code", address), Envelope("evt.usercode.access_report", "user_code", "str_map", access));
            SendUsersReport(copy);
        });
    } else if (type == "cmd.usercode.get") {
        out::Line(Side::Hub, "<= cmd.usercode.get " + address + " slot " + slot_text);
        timers_.After(std::chrono::milliseconds(delay), [=, this] {
            UserSlot s;
            {
                std::lock_guard l(mu_);
                VirtualDevice* d = Find(address);
                if (!d) return;
                // A slot that was never set leaves `s` at its default values, and the report is
                // sent all the same, so a question about an unused slot also gets an answer.
                if (auto it = d->slots.find(slot); it != d->slots.end()) s = it->second;
            }
            Json report;
            report["alias"] = s.alias;
            report["slot"] = slot_text;
            report["user_id"] = s.user_id;
            report["user_status"] = s.status;
            // The lock reads its code back with the slot; the application must never pass it on.
            if (s.status == "enabled") report["code"] = s.code;
            out::Line(Side::Hub, "=> evt.usercode.config_report " + address + " slot " + slot_text + " " + s.status);
            HUB_PUBLISH(ZwTopic("evt", "user_code", address), Envelope("evt.usercode.config_report", "user_code", "str_map", report));
        });
    } else if (type == "cmd.usercode.clear") {
        out::Line(Side::Hub, "<= cmd.usercode.clear " + address + " slot " + slot_text);
        timers_.After(std::chrono::milliseconds(delay), [=, this] {
            VirtualDevice copy;
            {
                std::lock_guard l(mu_);
                VirtualDevice* d = Find(address);
                if (!d) return;
                // The adapter keeps the slot's user and alias; the code itself is gone.
                if (auto it = d->slots.find(slot); it != d->slots.end()) {
                    it->second.code.clear();
                    it->second.status = "disabled";
                }
                // Schedules are keyed by the user number of the schedule command, and the slot
                // number serves as that key here. Clearing slot 3 therefore drops the schedule
                // that was set with user_id 3.
                d->schedules.erase(slot);
                copy = *d;
            }
            out::Line(Side::Lock, address + " slot " + slot_text + " cleared");
            Json access;
            access["alias"] = "";
            access["event"] = "code_deleted";
            access["id_type"] = "pin";
            access["identification"] = "";
            access["permission"] = "";
            access["slot"] = slot_text;
            // Sent even when the slot held nothing, so clearing twice gives two code_deleted
            // events.
            out::Line(Side::Hub, "=> evt.usercode.access_report " + address + " code_deleted slot " + slot_text);
            HUB_PUBLISH(ZwTopic("evt", "user_code", address), Envelope("evt.usercode.access_report", "user_code", "str_map", access));
            SendUsersReport(copy);
        });
    } else {
        out::Line(Side::Hub, "<= " + type + " " + address + ": not a user_code command this lock knows");
    }
}

// Setting a schedule takes effect at once and sends no event; the daemon learns the result by
// asking with get_report, which is answered after the lock's delay. As with user codes, the lock's
// mode plays no part.
void Hub::OnSchedule(const std::string& type, const std::string& address, const Json& msg) {
    const Json& v = msg["val"];
    int delay = 0;
    {
        std::lock_guard l(mu_);
        VirtualDevice* d = Find(address);
        if (!d || !d->IsLock()) {
            out::Line(Side::Hub, "<= " + Printable(type) + " for " + Printable(address) + ": no lock there, nothing answers");
            return;
        }
        delay = d->delay_ms;
    }
    // Fetches an integer member, returning false when it is absent, not an integer, or when the
    // value is no object at all. `out` is written on success alone, so callers set it beforehand.
    auto number = [&](const char* k, std::int64_t& out) {
        auto it = v.is_object() ? v.find(k) : v.end();
        if (!v.is_object() || it == v.end() || !it->is_number_integer()) return false;
        out = it->get<std::int64_t>();
        return true;
    };
    std::int64_t user = 0, slot = 0;
    if (!number("user_id", user) || !number("slot", slot)) {
        out::Line(Side::Fail, "hub <= " + type + " for " + address + " without numeric slot and user_id: " + v.dump());
        return;
    }
    if (type == "cmd.schedule_entry.set") {
        ScheduleEntry e;
        e.slot = static_cast<int>(slot);
        static const char* keys[] = {"year_start", "month_start", "day_start", "hour_start", "minute_start",
                                     "year_end",   "month_end",   "day_end",   "hour_end",   "minute_end"};
        bool ok = Text(msg, "val_t") == "int_map";
        for (const char* k : keys) {
            std::int64_t n = 0;
            // number stands first so that it runs for every key. With `ok` in front, the first
            // missing field would stop the evaluation and leave all later ones at 0 even if they
            // were sent.
            ok = number(k, n) && ok;
            // A missing field is stored as 0. The incomplete entry is logged as a failure but
            // kept, so a later report shows what was received.
            e.fields[k] = n;
        }
        if (!ok) out::Line(Side::Fail, "hub <= cmd.schedule_entry.set for " + address + " with missing fields: " + v.dump());
        {
            std::lock_guard l(mu_);
            // One entry per user: a second schedule for the same user replaces the first, even
            // when it names another slot.
            if (VirtualDevice* d = Find(address)) d->schedules[static_cast<int>(user)] = e;
        }
        out::Line(Side::Hub, "<= cmd.schedule_entry.set " + address + " user " + std::to_string(user) + " slot " +
                                 std::to_string(slot) + ": " + ScheduleText(e));
    } else if (type == "cmd.schedule_entry.get_report") {
        out::Line(Side::Hub, "<= cmd.schedule_entry.get_report " + address + " user " + std::to_string(user) + " slot " +
                                 std::to_string(slot));
        timers_.After(std::chrono::milliseconds(delay), [=, this] {
            Json report;
            // Slot and user are echoed from the request. Without a stored schedule for the user,
            // the report holds just these two members, which is how an empty schedule looks to the
            // daemon.
            report["slot"] = slot;
            report["user_id"] = user;
            {
                std::lock_guard l(mu_);
                VirtualDevice* d = Find(address);
                if (!d) return;
                if (auto it = d->schedules.find(static_cast<int>(user)); it != d->schedules.end())
                    for (const auto& [k, n] : it->second.fields) report[k] = n;
            }
            out::Line(Side::Hub, "=> evt.schedule_entry.report " + address + " user " + std::to_string(user));
            HUB_PUBLISH(ZwTopic("evt", "schedule_entry", address),
                        Envelope("evt.schedule_entry.report", "schedule_entry", "object", report));
        });
    } else {
        out::Line(Side::Hub, "<= " + type + " " + address + ": not a schedule_entry command this lock knows");
    }
}

// One device as the core lists it. It reads the device without locking, so OnCore holds mu_ around
// the call. Node and channel are texts here, and the lock state is a word that sensors do not
// have.
Json Hub::CoreDevice(const VirtualDevice& d) const {
    Json dev;
    dev["id"] = d.id;
    dev["client"] = Json{{"name", d.name}};
    dev["fimp"] = Json{{"adapter", "zw"}, {"address", std::to_string(d.node)}, {"group", std::to_string(d.channel)}};
    dev["model"] = d.model;
    dev["functionality"] = d.IsLock() ? "security" : "safety";
    Json param;
    param["batteryPercentage"] = d.battery;
    if (d.IsLock()) param["lockState"] = StateWord(d.locked);
    param["timestamp"] = d.last_report;
    dev["param"] = param;
    dev["room"] = d.room;
    dev["type"] = Json{{"type", d.IsLock() ? "door_lock" : "sensor"}};
    return dev;
}

// Answers a request for parts of the home with one array per component asked for. The reply goes
// to the topic named in resp_to and carries the request's uid as its corid, so the asker can match
// the two. Other message types are ignored.
void Hub::OnCore(const Json& msg) {
    const std::string type = Text(msg, "type");
    if (type != "cmd.pd7.request") return;
    const Json& v = msg["val"];
    const std::string resp_to = Text(msg, "resp_to"), uid = Text(msg, "uid");
    std::vector<std::string> components;
    if (v.is_object() && v.contains("param") && v["param"].is_object() && v["param"].contains("components") &&
        v["param"]["components"].is_array())
        for (const auto& c : v["param"]["components"])
            if (c.is_string()) components.push_back(c.get<std::string>());
    std::string list;
    for (const auto& c : components) list += (list.empty() ? "" : ", ") + c;
    out::Line(Side::Hub, "<= cmd.pd7.request from " + Printable(Text(msg, "src")) + " for " + (list.empty() ? "nothing" : list) +
                             " (uid " + Printable(ShortId(uid)) + ")");
    if (resp_to.empty()) {
        out::Line(Side::Fail, "hub: a pd7 request without resp_to cannot be answered");
        return;
    }
    Json param = Json::object();
    std::size_t count = 0;
    {
        // Held over all components, so that devices, rooms and things in one reply describe the
        // same moment.
        std::lock_guard l(mu_);
        for (const auto& c : components) {
            Json arr = Json::array();
            if (c == "device") {
                for (const auto& d : devices_) arr.push_back(CoreDevice(d));
                count = arr.size();
            } else if (c == "room") {
                // The map serves as a sorted set, listing each room once: devices in rooms 1, 2,
                // 3, 4 and 1 give four rooms.
                std::map<int, bool> rooms;
                for (const auto& d : devices_) rooms[d.room] = true;
                for (const auto& [id, _] : rooms) arr.push_back(Json{{"id", id}, {"client", Json{{"name", "Room " + std::to_string(id)}}}, {"area", 1}});
            } else if (c == "area") {
                arr.push_back(Json{{"id", 1}, {"name", "Home"}, {"type", "home"}});
            } else if (c == "thing") {
                for (const auto& d : devices_)
                    arr.push_back(Json{{"id", d.id}, {"address", std::to_string(d.node)}, {"name", d.name}, {"room", d.room}});
            }
            // A component name not handled above still gets its key, with an empty array.
            param[c] = arr;
        }
    }
    Json val;
    val["errors"] = nullptr;
    val["cmd"] = "get";
    val["param"] = param;
    // Echoed as it came, whether number or text, and null when the request had none.
    val["requestId"] = v.is_object() && v.contains("requestId") ? v["requestId"] : Json();
    val["success"] = true;
    Json reply = Envelope("evt.pd7.response", "vinculum", "object", val, uid);
    out::Line(Side::Hub, "=> evt.pd7.response to " + Printable(resp_to) + " (" + std::to_string(count) + " device(s))");
    HUB_PUBLISH(resp_to, reply);
}

// Tells the asker which hub and site it belongs to, taken from the options. As in OnCore, the
// reply needs resp_to and returns the request's uid as its corid.
void Hub::OnCloudBridge(const Json& msg) {
    const std::string type = Text(msg, "type");
    if (type != "cmd.clbridge.get_diagnostics") return;
    const std::string resp_to = Text(msg, "resp_to");
    out::Line(Side::Hub, "<= cmd.clbridge.get_diagnostics from " + Printable(Text(msg, "src")));
    if (resp_to.empty()) {
        out::Line(Side::Fail, "hub: a diagnostics request without resp_to cannot be answered");
        return;
    }
    Json val;
    val["AppState"] = "RUNNING";
    val["ConnectionState"] = "CONNECTED";
    val["Env"] = "sim";
    val["BackendVersion"] = 2;
    val["SiteId"] = options_.site_id;
    val["SiteType"] = "home";
    val["HubId"] = options_.hub_id;
    out::Line(Side::Hub, "=> diagnostics: hub id " + options_.hub_id + ", site id " + options_.site_id);
    HUB_PUBLISH(resp_to, Envelope("evt.clbridge.diagnostics_report", "clbridge", "object", val, Text(msg, "uid")));
}

// Announces the hub's network interfaces unasked, on a fixed topic. The configured MAC is on the
// second entry, eth0, so a reader has to select the interface and not just take the first.
void Hub::PublishSystemReport() {
    Json nics = Json::array();
    nics.push_back(Json{{"name", "lo"}, {"hardwareaddr", ""}});
    nics.push_back(Json{{"name", "eth0"}, {"hardwareaddr", options_.mac}});
    Json val;
    val["osInfo"] = Json{{"hostname", "hub"}, {"netInterfaces", nics}};
    out::Line(Side::Hub, "=> evt.systemos.system_report (MAC " + options_.mac + ")");
    HUB_PUBLISH(kSystemReportTopic, Envelope("evt.systemos.system_report", "systemos", "object", val));
}

// Asks the applications on the bus to introduce themselves. Their answers come in as discovery
// events, which OnMessage collects for DiscoveryReports.
void Hub::PublishDiscoveryRequest() {
    out::Line(Side::Hub, "=> cmd.discovery.request");
    HUB_PUBLISH("pt:j1/mt:cmd/rt:discovery", Envelope("cmd.discovery.request", "system", "null", nullptr));
}

// Returns a copy, so the caller may read it without the lock; it does not follow later changes.
std::optional<VirtualDevice> Hub::Device(const std::string& address) const {
    std::lock_guard l(mu_);
    const VirtualDevice* d = Find(address);
    if (!d) return std::nullopt;
    return *d;
}

std::vector<VirtualDevice> Hub::Devices() const {
    std::lock_guard l(mu_);
    return devices_;
}

namespace {

// A lock in the form that a scenario can compare with the daemon's output. The types differ from
// CoreDevice: room and battery are texts, while node, channel and lock state are a number, a
// number and a boolean.
Json LockInfo(const VirtualDevice& d) {
    Json j;
    j["name"] = d.name;
    j["room"] = std::to_string(d.room);
    j["id"] = d.id;
    j["address"] = d.node;
    j["channel"] = d.channel;
    j["lockState"] = d.locked;
    j["batteryPercentage"] = std::to_string(d.battery);
    j["timestamp"] = d.last_report;
    return j;
}

}  // namespace

// Matches on the node alone: "12_1" and "12" both look for node 12. If several locks share that
// node, the last one in the list is returned, and null when there is none.
Json Hub::ExpectedLockInfo(const std::string& address) const {
    const std::string node = address.substr(0, address.find('_'));
    std::lock_guard l(mu_);
    Json found;
    for (const auto& d : devices_)
        if (d.IsLock() && std::to_string(d.node) == node) found = LockInfo(d);
    return found;
}

// Locks in the order of the device list, with sensors left out. Without any lock the result is an
// empty array, not null.
Json Hub::ExpectedLockList() const {
    std::lock_guard l(mu_);
    Json arr = Json::array();
    for (const auto& d : devices_)
        if (d.IsLock()) arr.push_back(LockInfo(d));
    return arr;
}

// Works on the copy from Devices, so the lock is not held while printing.
void Hub::PrintDevices() const {
    for (const auto& d : Devices()) out::Line(Side::Lock, Describe(d));
}

// Counts from the start of the run. An empty address matches every device, and each comparison
// adds 0 or 1.
std::size_t Hub::CountSeen(const std::string& type, const std::string& address) const {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.type == type && (address.empty() || s.address == address);
    return n;
}

// `count` is a total since the start, not a number of new messages, so commands seen earlier count
// too and may satisfy it at once. To wait for one more, pass the result of CountSeen plus one.
// Returns false when the time runs out.
bool Hub::WaitSeen(const std::string& type, const std::string& address, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
        std::size_t n = 0;
        for (const auto& s : seen_) n += s.type == type && (address.empty() || s.address == address);
        return n >= count;
    });
}

// A marker for WaitSeenAfter: take it before triggering the action, so that a fast reaction is not
// missed.
std::size_t Hub::SeenTotal() const {
    std::lock_guard l(mu_);
    return seen_.size();
}

// Looks at entries from `index` on, including those that arrived before the call. With a marker of
// 5, the first five messages are ignored and the sixth is the first that can match.
bool Hub::WaitSeenAfter(const std::string& type, const std::string& address, std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
        for (std::size_t i = index; i < seen_.size(); ++i)
            if (seen_[i].type == type && (address.empty() || seen_[i].address == address)) return true;
        return false;
    });
}

// Searches from the end, so the newest match is returned, as a copy that stays valid while the
// record grows.
std::optional<SeenCommand> Hub::LastSeen(const std::string& type, const std::string& address) const {
    std::lock_guard l(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
        if (it->type == type && (address.empty() || it->address == address)) return *it;
    return std::nullopt;
}

// Whole messages in order of arrival, envelope included, whereas the record keeps just their
// values.
std::vector<Json> Hub::DiscoveryReports() const {
    std::lock_guard l(mu_);
    return discovery_reports_;
}

}  // namespace sim
