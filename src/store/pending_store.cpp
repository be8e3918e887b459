#include "store/pending_store.h"

#include <unordered_set>

#include "base/log.h"
#include "util/json_write.h"

namespace lokmar::store {

namespace {

template <typename T>
void BoundList(RequestList<T>& list, const char* name) {
    if (!list || list->size() <= PendingStore::kMaxEntriesPerList) return;
    const std::size_t over = list->size() - PendingStore::kMaxEntriesPerList;
    list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(over));
    logx::Warn("Dropped the oldest ", over, " pending ", name, " request(s): at most ", PendingStore::kMaxEntriesPerList,
               " wait in one list");
}

}  // namespace

PendingStore::PendingStore(DocumentStore& db, std::function<void(std::function<void()>)> defer)
    : db_(db), defer_(std::move(defer)) {}

namespace {

// `from`'s entries go ahead of those `into` holds; one `into` already holds is not taken twice.
template <typename T>
void Prepend(RequestList<T>& into, RequestList<T>& from) {
    if (!from) return;
    if (!into) {
        into = std::move(from);
        return;
    }
    std::unordered_set<std::string> held;
    for (const auto& e : *into) held.insert(EntryKey(e));
    std::vector<T> merged;
    merged.reserve(from->size() + into->size());
    for (auto& e : *from)
        if (!held.contains(EntryKey(e))) merged.push_back(std::move(e));
    for (auto& e : *into) merged.push_back(std::move(e));
    *into = std::move(merged);
}

void TakeIn(AllRequests& into, AllRequests& from) {
    Prepend(into.GetAllDevices, from.GetAllDevices);
    Prepend(into.CmdLockSet, from.CmdLockSet);
    Prepend(into.CmdLockGet, from.CmdLockGet);
    Prepend(into.CmdUsercodeSet, from.CmdUsercodeSet);
    Prepend(into.CmdUsercodeGet, from.CmdUsercodeGet);
    Prepend(into.CmdUsercodeClear, from.CmdUsercodeClear);
    // Carried as read: memory never changes them.
    into.CmdScheduleEntrySet = std::move(from.CmdScheduleEntrySet);
    into.CmdScheduleEntryGet = std::move(from.CmdScheduleEntryGet);
    into.CmdScheduleEntryClear = std::move(from.CmdScheduleEntryClear);
}

}  // namespace

void PendingStore::Load() {
    if (all_) return;
    all_.emplace();
    const Error error = TakeInFile();
    file_unread_ = !error.empty();
    if (file_unread_) logx::Error(error, "; the file is left as it is, the requests are kept in memory");
}

Error PendingStore::TakeInFile() {
    AllRequests read;
    ReadStatus st = ReadRequests(db_, &read);
    if (st.kind == ReadStatus::Malformed) {
        // The store's own update moves the damaged file aside and logs it; one that could not be
        // moved is still there, still damaged, and stays unwritten.
        if (const std::string err = UpdateRequests(db_, [](AllRequests&) { return false; }); !err.empty())
            logx::Error(err);
        read = AllRequests();
        st = ReadRequests(db_, &read);
    }
    if (st.kind == ReadStatus::NotFound) return "";
    if (!st.ok()) return st.error.empty() ? std::string("unreadable") : st.error;
    TakeIn(*all_, read);
    return "";
}

void PendingStore::Bound() {
    ForEachList(*all_, [](auto& list, const char* name) { BoundList(list, name); });
}

Error PendingStore::Write() {
    write_due_ = false;
    std::string err = file_unread_ ? TakeInFile() : Error();
    if (!err.empty()) {
        err += "; not written, the requests are kept in memory";
    } else {
        file_unread_ = false;
        Bound();
        try {
            err = db_.WriteText(kRequestsCollection, kListResource, all_->ToText(), Durability::kAtomic);
        } catch (const json::WriteError& e) {
            err = e.what();
        }
    }
    // Whatever waits for this write learns how it went, also when an Update wrote it meanwhile.
    for (auto& w : after_write_)
        if (!w.error) w.error = err;
    return err;
}

Error PendingStore::Update(const std::function<bool(AllRequests&)>& change) {
    Load();
    if (!change(*all_) && !write_due_) return "";
    Bound();
    return Write();
}

void PendingStore::Update(const std::function<bool(AllRequests&)>& change, Then then) {
    Load();
    std::optional<std::string> error;
    if (change(*all_)) {
        Bound();
        write_due_ = true;
    } else if (after_write_.empty()) {
        // Nothing of it to write and nobody to wait behind: in order already.
        then("");
        return;
    } else if (!write_due_) {
        error = "";
    }
    after_write_.push_back({std::move(then), std::move(error)});
    ScheduleFlush();
}

void PendingStore::Defer(const std::function<bool(AllRequests&)>& change) {
    Load();
    if (!change(*all_)) return;
    write_due_ = true;
    ScheduleFlush();
}

void PendingStore::ScheduleFlush() {
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
    defer_([this] { Flush(); });
}

void PendingStore::Flush() {
    flush_scheduled_ = false;
    const std::string err = write_due_ ? Write() : "";
    std::vector<AfterWrite> waiting = std::exchange(after_write_, {});
    // With nobody waiting (removals only) the failure is logged here; otherwise each waiter gets it.
    if (!err.empty() && waiting.empty()) logx::Error(err);
    for (auto& w : waiting) w.then(w.error.value_or(""));
}

void PendingStore::WriteDue() {
    if (!write_due_) return;
    if (const std::string err = Write(); !err.empty()) logx::Error(err);
}

AllRequests PendingStore::Snapshot() {
    Load();
    return *all_;
}

}  // namespace lokmar::store
