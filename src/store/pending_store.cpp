#include "store/pending_store.h"

#include "app/log.h"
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

bool PendingStore::Load() {
    if (all_) return true;
    AllRequests read;
    const ReadStatus st = ReadRequests(db_, &read);
    if (st.ok() || st.kind == ReadStatus::NotFound) {
        all_ = std::move(read);
        return true;
    }
    if (st.kind == ReadStatus::Malformed) {
        // The store's own update moves the damaged file aside, logs it, and starts from nothing.
        AllRequests fresh;
        const std::string err = UpdateRequests(db_, [&](AllRequests& stored) {
            fresh = stored;
            return false;
        });
        if (!err.empty()) logx::Error(err);
        all_ = std::move(fresh);
        return true;
    }
    // A file that is there but cannot be read is never overwritten: each change goes through the
    // file itself until it can be read.
    logx::Error(st.error);
    return false;
}

void PendingStore::Bound() {
    ForEachList(*all_, [](auto& list, const char* name) { BoundList(list, name); });
}

std::string PendingStore::Write() {
    write_due_ = false;
    std::string err;
    try {
        err = db_.WriteText(kRequestsCollection, kListResource, all_->ToText(), Durability::kAtomic);
    } catch (const json::WriteError& e) {
        err = e.what();
    }
    // Whatever waits for this write learns how it went, also when an Update wrote it meanwhile.
    for (auto& w : after_write_)
        if (!w.error) w.error = err;
    return err;
}

std::string PendingStore::Update(const std::function<bool(AllRequests&)>& change) {
    if (!Load()) return UpdateRequests(db_, change);
    if (!change(*all_) && !write_due_) return "";
    Bound();
    return Write();
}

void PendingStore::Update(const std::function<bool(AllRequests&)>& change, Then then) {
    std::optional<std::string> error;
    if (!Load()) {
        error = UpdateRequests(db_, change);
    } else if (change(*all_)) {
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
    if (!Load()) {
        if (const std::string err = UpdateRequests(db_, change); !err.empty()) logx::Error(err);
        return;
    }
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

AllRequests PendingStore::Snapshot() {
    if (Load()) return *all_;
    AllRequests read;
    if (const ReadStatus st = ReadRequests(db_, &read); !st.ok() && st.kind != ReadStatus::NotFound) logx::Error(st.error);
    return read;
}

}  // namespace lokmar::store
