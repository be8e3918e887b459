#pragma once
// The pending requests in memory, with the list file as their snapshot. The file is read once, at the
// first use; after that it is only written, whole (temporary file and rename, no flush to the device:
// its entries expire within seconds, so a power cut outlasts them anyway). One owner uses it, on one
// thread.
//
// The requests live in memory whatever happens to the file: a write that fails is reported to the
// change that asked for it and tried again, whole, with the next change. A file that is there but
// could not be read is never written over: each change reads it again first, and once it can be
// read its requests join those in memory (a damaged one is moved aside first).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/document_store.h"
#include "store/records.h"
#include "util/result.h"

namespace lokmar::store {

class PendingStore {
public:
    // At most this many entries wait in one list; the oldest leaves to make room.
    static constexpr std::size_t kMaxEntriesPerList = 1000;

    // `defer` runs work later on the owner's thread: deferred changes are written by it, several at
    // once.
    PendingStore(DocumentStore& db, std::function<void(std::function<void()>)> defer);
    PendingStore(const PendingStore&) = delete;
    PendingStore& operator=(const PendingStore&) = delete;

    // Applies `change` (which returns whether it changed anything) and writes the lists before
    // returning, so that a request is on disk before its command goes out. Returns the write error,
    // empty when written or when nothing changed.
    [[nodiscard]] Error Update(const std::function<bool(AllRequests&)>& change);
    // Applies `change` now and calls `then` with the write's error (empty when written or when
    // nothing changed) once the lists holding the change are on disk. Changes made before the owner
    // gets to the write share it; their `then`s run after it in the order of the changes, each
    // after every earlier one.
    using Then = std::function<void(const std::string& error)>;
    void Update(const std::function<bool(AllRequests&)>& change, Then then);
    // Applies `change` now and writes it with whatever else changed meanwhile, once the owner gets
    // to the deferred write. For removals, which lose nothing when a crash comes first.
    void Defer(const std::function<bool(AllRequests&)>& change);
    // A copy of the pending requests.
    [[nodiscard]] AllRequests Snapshot();
    // Writes what memory holds and the file does not yet, now: for the owner's stop, after which
    // the deferred write never runs. Nobody waiting for that write is called.
    void WriteDue();

private:
    // Reads the file at the first use; memory holds the requests from then on, whatever the file.
    void Load();
    // Takes the file's requests in, ahead of those in memory. An error while the file is there but
    // cannot be used: it must not be written over then.
    [[nodiscard]] Error TakeInFile();
    // Drops the oldest entries of lists beyond their bound, each with a warning.
    void Bound();
    [[nodiscard]] Error Write();
    // Asks the owner for one write, shared by everything changed until it runs.
    void ScheduleFlush();
    void Flush();

    DocumentStore& db_;
    const std::function<void(std::function<void()>)> defer_;
    std::optional<AllRequests> all_;  // empty until the first use
    bool file_unread_ = false;        // the file is there but was never read: it is not written
    bool write_due_ = false;          // memory holds changes the file does not
    bool flush_scheduled_ = false;    // a shared write is on its way
    struct AfterWrite {
        Then then;
        std::optional<std::string> error;  // set once a write (or the file's own update) served it
    };
    std::vector<AfterWrite> after_write_;  // in the order of their changes
};

}  // namespace lokmar::store
