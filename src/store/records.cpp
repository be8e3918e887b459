/*
 * Turns the hub's identity record and its pending request lists into JSON and back, and runs reads
 * and updates of both through a DocumentStore. A parsed document reaches FromJson, which decodes
 * into a copy and takes it over only when no error was noted; an update does this under the
 * collection's lock before the caller's change sees the record. Request lists leave through one
 * set of Encode templates, fed to a sink that builds either a value or text. Keys are spelled out
 * in both Decode and Encode, so a rename has to be made in both, or written data is no longer read
 * back.
 */
#include "store/records.h"

#include "util/json_read.h"
#include "util/json_write.h"
#include "util/saturating.h"

namespace lokmar::store {
namespace {

// The members of one object; the first error of the whole document is kept.
using Fields = json::Members<Json>;

void Decode(const Fields& f, PendingEntry& e) {
    f.Text("corid", e.corid);
    f.Integer("timeout", e.timeout);
    f.Integer("timestamp", e.timestamp);
}

void Decode(const Fields& f, GetAllDevicesEntry& e) {
    // The cast picks the overload for the shared members; passing `e` as it is would select this
    // same function again and recurse without end. The Encode templates cast for the same reason.
    Decode(f, static_cast<PendingEntry&>(e));
    // The nested reader gets the same error pointer and its own path, so a fault inside
    // "parameters" fails the whole document and names its place.
    if (const Json* p = f.Get("parameters")) Fields(*p, f.Where("parameters"), f.error()).Text("device_type", e.parameters.device_type);
}

void Decode(const Fields& f, CmdLockSetEntry& e) {
    Decode(f, static_cast<PendingEntry&>(e));
    f.Text("address", e.address);
    f.Bool("lockState", e.lockState);
}

void Decode(const Fields& f, CmdLockGetEntry& e) {
    Decode(f, static_cast<PendingEntry&>(e));
    f.Text("address", e.address);
}

void Decode(const Fields& f, CmdUsercodeSetEntry& e) {
    Decode(f, static_cast<PendingEntry&>(e));
    f.Text("address", e.address);
    f.Integer("slot", e.slot);
    std::string ignored;  // a PIN has no business in memory after it was sent
    f.Text("pin", ignored);
    f.Text("userstatus", e.userstatus);
}

void Decode(const Fields& f, CmdUsercodeGetEntry& e) {
    Decode(f, static_cast<PendingEntry&>(e));
    f.Text("address", e.address);
    f.Integer("slot", e.slot);
}

void Decode(const Fields& f, CmdUsercodeClearEntry& e) {
    Decode(f, static_cast<PendingEntry&>(e));
    f.Text("address", e.address);
    f.Integer("slot", e.slot);
}

template <typename T>
void DecodeList(const Fields& f, const char* key, RequestList<T>& list) {
    // A missing key leaves the list as it was, null clears it, and an array replaces it whole,
    // even an empty one.
    const Json* v = f.Find(key);
    if (!v) return;
    if (v->is_null()) {
        list.reset();
        return;
    }
    // Expect only notes the error and does not leave the function, so the check is repeated before
    // the value is walked as an array.
    f.Expect(v->is_array(), f.Where(key), "an array", *v);
    if (!v->is_array()) return;
    std::vector<T> out;
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        T entry{};
        const Json& el = (*v)[i];
        // A null element stays in the list as a default entry, so [null, {...}] yields two
        // entries. The index goes into the path: a fault in the third element is reported under
        // the key followed by "[2]".
        if (!el.is_null()) Decode(Fields(el, f.Where(key) + "[" + std::to_string(i) + "]", f.error()), entry);
        out.push_back(std::move(entry));
    }
    list = std::move(out);
}

void DecodeCarried(const Fields& f, const char* key, Json& out) {
    const Json* v = f.Find(key);
    if (!v) return;
    f.Expect(v->is_null() || v->is_array(), f.Where(key), "an array", *v);
    // The copy is made even after a failed check; the noted error then makes FromJson drop the
    // whole decoded copy, this value included.
    out = *v;
}

// The entries' members in the file's order, written once for both forms: a value (JsonSink) and
// the file's text itself (TextSink), which saves building a value per write.
template <typename Sink>
void Encode(const PendingEntry& e, Sink& s) {
    // The order of these calls is the order in the file for both sinks: ordered_json keeps
    // insertion order, and text is simply appended.
    s.Text("corid", e.corid);
    s.Number("timeout", e.timeout);
    s.Number("timestamp", e.timestamp);
}

template <typename Sink>
void Encode(const GetAllDevicesEntry& e, Sink& s) {
    Encode(static_cast<const PendingEntry&>(e), s);
    // The lambda must write to `p`, the nested object's sink; writing to `s` would put device_type
    // beside "parameters" instead of inside it.
    s.Object("parameters", [&](Sink& p) { p.Text("device_type", e.parameters.device_type); });
}

template <typename Sink>
void Encode(const CmdLockSetEntry& e, Sink& s) {
    Encode(static_cast<const PendingEntry&>(e), s);
    s.Text("address", e.address);
    s.Bool("lockState", e.lockState);
}

template <typename Sink>
void Encode(const CmdLockGetEntry& e, Sink& s) {
    Encode(static_cast<const PendingEntry&>(e), s);
    s.Text("address", e.address);
}

template <typename Sink>
void Encode(const CmdUsercodeSetEntry& e, Sink& s) {
    Encode(static_cast<const PendingEntry&>(e), s);
    s.Text("address", e.address);
    s.Number("slot", e.slot);
    s.Text("pin", "");  // the PIN goes to the lock only, never to disk
    s.Text("userstatus", e.userstatus);
}

template <typename Sink>
void Encode(const CmdUsercodeGetEntry& e, Sink& s) {
    Encode(static_cast<const PendingEntry&>(e), s);
    s.Text("address", e.address);
    s.Number("slot", e.slot);
}

template <typename Sink>
void Encode(const CmdUsercodeClearEntry& e, Sink& s) {
    Encode(static_cast<const PendingEntry&>(e), s);
    s.Text("address", e.address);
    s.Number("slot", e.slot);
}

template <typename Sink>
void Encode(const AllRequests& all, Sink& s) {
    s.List("GetAllDevices", all.GetAllDevices);
    s.List("CmdLockSet", all.CmdLockSet);
    s.List("CmdLockGet", all.CmdLockGet);
    s.List("CmdUsercodeSet", all.CmdUsercodeSet);
    s.List("CmdUsercodeGet", all.CmdUsercodeGet);
    s.List("CmdUsercodeClear", all.CmdUsercodeClear);
    // The schedule lists are held as plain JSON, not as typed entries, so they go out as values
    // without an Encode of their own.
    s.Value("CmdScheduleEntrySet", all.CmdScheduleEntrySet);
    s.Value("CmdScheduleEntryGet", all.CmdScheduleEntryGet);
    s.Value("CmdScheduleEntryClear", all.CmdScheduleEntryClear);
}

// Builds the members of one object value.
struct JsonSink {
    Json v = Json::object();

    void Text(const char* k, const std::string& x) { v[k] = x; }
    void Number(const char* k, std::int64_t x) { v[k] = x; }
    void Bool(const char* k, bool x) { v[k] = x; }
    void Value(const char* k, const Json& x) { v[k] = x; }
    template <typename F>
    void Object(const char* k, F&& f) {
        JsonSink inner;
        f(inner);
        v[k] = std::move(inner.v);
    }
    template <typename T>
    void List(const char* k, const RequestList<T>& list) {
        // An absent list becomes null and an empty one becomes [], a difference DecodeList
        // restores on reading.
        if (!list) {
            v[k] = nullptr;
            return;
        }
        Json a = Json::array();
        for (const auto& e : *list) {
            JsonSink entry;
            Encode(e, entry);
            a.push_back(std::move(entry.v));
        }
        v[k] = std::move(a);
    }
};

// Writes one object's members straight to the text, tab-indented as json::Indented lays them out.
class TextSink {
public:
    // `depth` is the nesting level of the object itself. Starting from 0 in ToText, a list's array
    // is at 1, each entry at 2 and an entry's "parameters" object at 3.
    TextSink(std::string& out, std::size_t depth) : out_(out), depth_(depth), object_(out, &kTab, depth, '{') {}
    // Closes the object.
    void End() { object_.Close(); }

    void Text(const char* k, const std::string& x) { json::AppendString(x, Key(k)); }
    void Number(const char* k, std::int64_t x) { Key(k) += std::to_string(x); }
    void Bool(const char* k, bool x) { Key(k) += x ? "true" : "false"; }
    void Value(const char* k, const Json& x) { json::AppendIndented(x, kTab, depth_ + 1, Key(k)); }
    template <typename F>
    void Object(const char* k, F&& f) {
        Key(k);
        TextSink inner(out_, depth_ + 1);
        f(inner);
        // The inner object has to be closed before this sink writes its next member, since both
        // append to the same string.
        inner.End();
    }
    template <typename T>
    void List(const char* k, const RequestList<T>& list) {
        Key(k);
        if (!list) {
            out_ += "null";
            return;
        }
        json::Layout array(out_, &kTab, depth_ + 1, '[');
        for (const auto& e : *list) {
            array.Element();
            TextSink entry(out_, depth_ + 2);
            Encode(e, entry);
            entry.End();
        }
        array.Close();
    }

private:
    inline static const std::string kTab = "\t";

    // Writes the member's name and hands back the output, so that the caller appends the value
    // directly behind it. Each call must be followed by exactly one value.
    std::string& Key(const char* k) {
        object_.Member(k);
        return out_;
    }

    std::string& out_;
    const std::size_t depth_;
    json::Layout object_;
};

template <typename Record>
ReadStatus ReadRecord(const DocumentStore& db, const char* resource, Record* out) {
    // `out` must not be null. It keeps its content when the read or the decode fails, and also
    // when the document is a bare null, which still counts as Ok.
    Json v;
    ReadStatus st = db.Read(kRequestsCollection, resource, &v);
    if (!st.ok()) return st;
    if (auto err = out->FromJson(v); !err.empty())
        return {ReadStatus::Malformed, "decode " + db.PathOf(kRequestsCollection, resource) + ": " + err};
    return st;
}

template <typename Record>
std::string UpdateRecord(DocumentStore& db, const char* resource, const std::function<bool(Record&)>& change) {
    // A failed decode leaves `rec` as it was, so `change` then sees an empty record.
    Record rec;
    // DocumentStore::Update runs the decode callback before the change callback, so `rec` is
    // already filled and the Json argument can be ignored. With no file the decode is skipped and
    // `change` starts from an empty record. Durability stays at the default kDurable, unlike
    // PendingStore's own writes, which ask for kAtomic.
    return db.Update(
        kRequestsCollection, resource,
        [&](const Json&) -> std::optional<Json> {
            // Nothing is written in this case, but a malformed file has already been moved aside
            // by then.
            if (!change(rec)) return std::nullopt;
            return rec.ToJson();
        },
        [&](const Json& stored) { return rec.FromJson(stored); });
}

}  // namespace

namespace {

// Each text goes in with its length in front and each number with an end mark, so that no two
// different entries of one kind write the same key.
struct KeyBuilder {
    std::string key;

    explicit KeyBuilder(const PendingEntry& e) {
        key.reserve(64 + e.corid.size());
        Text(e.corid).Number(e.timeout).Number(e.timestamp);
    }
    // The length keeps neighbouring texts apart: "a" then "bc" gives "1:a2:bc", while "ab" then
    // "c" gives "2:ab1:c".
    KeyBuilder& Text(const std::string& s) {
        key += std::to_string(s.size());
        key += ':';
        key += s;
        return *this;
    }
    KeyBuilder& Number(std::int64_t n) {
        key += std::to_string(n);
        key += ';';
        return *this;
    }
};

}  // namespace

// The chained calls return a reference to the temporary builder, so its key is copied into the
// result before the builder goes away.
std::string EntryKey(const GetAllDevicesEntry& e) { return KeyBuilder(e).Text(e.parameters.device_type).key; }
// The wanted state is part of the key, so lock and unlock requests that agree in everything else
// remain two entries.
std::string EntryKey(const CmdLockSetEntry& e) { return KeyBuilder(e).Text(e.address).Number(e.lockState ? 1 : 0).key; }
std::string EntryKey(const CmdLockGetEntry& e) { return KeyBuilder(e).Text(e.address).key; }
// The PIN is never stored, so it is no part of what tells entries apart.
std::string EntryKey(const CmdUsercodeSetEntry& e) {
    return KeyBuilder(e).Text(e.address).Number(e.slot).Text(e.userstatus).key;
}
std::string EntryKey(const CmdUsercodeGetEntry& e) { return KeyBuilder(e).Text(e.address).Number(e.slot).key; }
// This has the same form as the key of a CmdUsercodeGetEntry, so keys may be compared only within
// one list, as PendingStore does when it merges.
std::string EntryKey(const CmdUsercodeClearEntry& e) { return KeyBuilder(e).Text(e.address).Number(e.slot).key; }

bool SweepDue(const PendingEntry& e, std::int64_t now_unix) {
    // Timestamps are in seconds and timeouts in milliseconds. With timestamp 1000 and timeout
    // 5000, the age is 4000 at 1004, short of the timeout, and 5000 at 1005, which meets it.
    // Saturating arithmetic keeps an extreme timestamp read from the file from overflowing.
    const std::int64_t age_ms = sat::Mul(sat::Sub(now_unix, e.timestamp), 1000);
    // The second test caps entries with a very long timeout. The third catches timestamps far in
    // the future, as after the clock was set back, which would otherwise wait until the clock
    // caught up.
    return age_ms >= e.timeout || age_ms >= kMaxPendingAgeMs || age_ms <= -kMaxPendingAgeMs;
}

Json SystemRecord::ToJson() const {
    Json v = Json::object();
    v["address"] = Address;
    v["id"] = ID;
    v["security_key"] = SecurityKey;
    v["mac"] = Mac;
    v["hubid"] = HubID;
    v["siteid"] = SiteID;
    return v;
}

Error SystemRecord::FromJson(const Json& v) {
    if (v.is_null()) return "";
    std::string error;
    const Fields f(v, "", &error);
    // Members are decoded into a copy, so a fault in the last one does not leave the record half
    // updated.
    SystemRecord next = *this;
    f.Text("address", next.Address);
    f.Text("id", next.ID);
    f.Text("security_key", next.SecurityKey);
    f.Text("mac", next.Mac);
    f.Text("hubid", next.HubID);
    f.Text("siteid", next.SiteID);
    if (!error.empty()) return error;
    *this = std::move(next);
    return "";
}

Json AllRequests::ToJson() const {
    JsonSink sink;
    Encode(*this, sink);
    // A member of a local is not moved implicitly on return; without std::move the whole tree
    // would be copied.
    return std::move(sink.v);
}

// Appending may throw json::WriteError, which is not caught here; PendingStore::Write calls this
// inside its try block for that reason.
std::string AllRequests::ToText() const {
    std::string out;
    out.reserve(4096);
    TextSink sink(out, 0);
    Encode(*this, sink);
    sink.End();
    return out;
}

Error AllRequests::FromJson(const Json& v) {
    if (v.is_null()) return "";
    std::string error;
    const Fields f(v, "", &error);
    // Starting from the current lists matters because DecodeList and DecodeCarried leave the
    // target alone when their key is missing.
    AllRequests next = *this;
    DecodeList(f, "GetAllDevices", next.GetAllDevices);
    DecodeList(f, "CmdLockSet", next.CmdLockSet);
    DecodeList(f, "CmdLockGet", next.CmdLockGet);
    DecodeList(f, "CmdUsercodeSet", next.CmdUsercodeSet);
    DecodeList(f, "CmdUsercodeGet", next.CmdUsercodeGet);
    DecodeList(f, "CmdUsercodeClear", next.CmdUsercodeClear);
    DecodeCarried(f, "CmdScheduleEntrySet", next.CmdScheduleEntrySet);
    DecodeCarried(f, "CmdScheduleEntryGet", next.CmdScheduleEntryGet);
    DecodeCarried(f, "CmdScheduleEntryClear", next.CmdScheduleEntryClear);
    if (!error.empty()) return error;
    *this = std::move(next);
    return "";
}

ReadStatus ReadSystem(const DocumentStore& db, SystemRecord* out) { return ReadRecord(db, kSystemResource, out); }

ReadStatus ReadRequests(const DocumentStore& db, AllRequests* out) { return ReadRecord(db, kListResource, out); }

Error UpdateSystem(DocumentStore& db, const std::function<bool(SystemRecord&)>& change) {
    return UpdateRecord(db, kSystemResource, change);
}

// `change` returns whether the record is to be written. PendingStore passes one that returns false
// just to have a damaged list file moved aside.
Error UpdateRequests(DocumentStore& db, const std::function<bool(AllRequests&)>& change) {
    return UpdateRecord(db, kListResource, change);
}

}  // namespace lokmar::store
