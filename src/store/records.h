#pragma once
// The two documents the bridge keeps in its store: the hub's identity and the pending cloud
// requests. Decoding follows one rule throughout: keys present overwrite, absent keys and nulls
// keep what the record holds, unknown keys are ignored, and a value of the wrong JSON type fails the
// whole decode (the record is then left unchanged).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/document_store.h"
#include "util/result.h"

namespace lokmar::store {

inline constexpr char kRequestsCollection[] = "Requests";
inline constexpr char kListResource[] = "list";
inline constexpr char kSystemResource[] = "system";

// {"address","id","security_key","mac","hubid","siteid"}
struct SystemRecord {
    std::string Address, ID, SecurityKey, Mac, HubID, SiteID;

    Json ToJson() const;
    // "" or the decode error.
    [[nodiscard]] Error FromJson(const Json& v);
};

// The fields every pending request carries.
struct PendingEntry {
    std::string corid;
    std::int64_t timeout = 0;    // milliseconds, from the command
    std::int64_t timestamp = 0;  // Unix seconds of the hub's clock at receipt
};

struct GetAllDevicesEntry : PendingEntry {
    struct Parameters {
        std::string device_type;
    } parameters;
};

struct CmdLockSetEntry : PendingEntry {
    std::string address;
    bool lockState = false;
};

struct CmdLockGetEntry : PendingEntry {
    std::string address;
};

struct CmdUsercodeSetEntry : PendingEntry {
    std::string address;
    std::int64_t slot = 0;
    std::string pin;  // never persisted: always written as "" and never read back
    std::string userstatus;
};

struct CmdUsercodeGetEntry : PendingEntry {
    std::string address;
    std::int64_t slot = 0;
};

struct CmdUsercodeClearEntry : PendingEntry {
    std::string address;
    std::int64_t slot = 0;
};

// A list that has never held an entry is nullopt and written as null; one emptied by removals is
// an empty vector and written as []. Both count as empty.
template <typename T>
using RequestList = std::optional<std::vector<T>>;

template <typename T>
void Append(RequestList<T>& list, T entry) {
    if (!list) list.emplace();
    list->push_back(std::move(entry));
}

// Removes the entries matching `pred`; returns how many. A never-filled list stays null.
template <typename T, typename Pred>
std::size_t RemoveIf(RequestList<T>& list, Pred pred) {
    if (!list) return 0;
    return std::erase_if(*list, pred);
}

// What tells one pending entry from another: every field it stores, written out (not in the file's
// form). Entries with the same key are the same request received twice in one second.
std::string EntryKey(const GetAllDevicesEntry& e);
std::string EntryKey(const CmdLockSetEntry& e);
std::string EntryKey(const CmdLockGetEntry& e);
std::string EntryKey(const CmdUsercodeSetEntry& e);
std::string EntryKey(const CmdUsercodeGetEntry& e);
std::string EntryKey(const CmdUsercodeClearEntry& e);

// No pending entry outlives this, whatever time-out it came with.
inline constexpr std::int64_t kMaxPendingAgeMs = 15 * 60 * 1000;

// Whether the sweep at `now_unix` (seconds) drops the entry: its age, counted in whole seconds, has
// reached its own time-out or fifteen minutes. A time stamp more than fifteen minutes ahead of the
// clock is as far out of bounds: no answer is coming for that entry within a life we keep it for.
// Hostile numbers saturate, they never wrap.
bool SweepDue(const PendingEntry& e, std::int64_t now_unix);

// The pending requests ("list"), one list per command kind, entries in arrival order.
struct AllRequests {
    RequestList<GetAllDevicesEntry> GetAllDevices;
    RequestList<CmdLockSetEntry> CmdLockSet;
    RequestList<CmdLockGetEntry> CmdLockGet;
    RequestList<CmdUsercodeSetEntry> CmdUsercodeSet;
    RequestList<CmdUsercodeGetEntry> CmdUsercodeGet;
    RequestList<CmdUsercodeClearEntry> CmdUsercodeClear;
    // Never filled here; kept exactly as read (null or an array) and written back unchanged.
    Json CmdScheduleEntrySet, CmdScheduleEntryGet, CmdScheduleEntryClear;

    Json ToJson() const;
    // The list file's text: json::Indented(ToJson(), "\t"), without building the value. Throws
    // json::WriteError when a carried list cannot be written.
    std::string ToText() const;
    // "" or the decode error.
    [[nodiscard]] Error FromJson(const Json& v);
};

// Calls f(list, name) for each of the lists pending requests wait in, in file order.
template <typename F>
void ForEachList(AllRequests& all, F&& f) {
    f(all.GetAllDevices, "GetAllDevices");
    f(all.CmdLockSet, "CmdLockSet");
    f(all.CmdLockGet, "CmdLockGet");
    f(all.CmdUsercodeSet, "CmdUsercodeSet");
    f(all.CmdUsercodeGet, "CmdUsercodeGet");
    f(all.CmdUsercodeClear, "CmdUsercodeClear");
}

// Reads without the collection's lock, for a read that no write follows. A document that does not
// decode into the record gives Malformed.
[[nodiscard]] ReadStatus ReadSystem(const DocumentStore& db, SystemRecord* out);
[[nodiscard]] ReadStatus ReadRequests(const DocumentStore& db, AllRequests* out);

// Read-change-write under the collection's lock. `change` gets the stored record (empty when there
// is none or it could not be used; see DocumentStore::Update) and returns whether to write it back.
// Returns an error text when a wanted write did not happen, empty otherwise.
[[nodiscard]] Error UpdateSystem(DocumentStore& db, const std::function<bool(SystemRecord&)>& change);
[[nodiscard]] Error UpdateRequests(DocumentStore& db, const std::function<bool(AllRequests&)>& change);

}  // namespace lokmar::store
