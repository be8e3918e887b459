#pragma once
// Answering pending requests without holding the store's lock across the network: a peer that stops
// reading must not freeze the sweep, the commands that record requests, or the shutdown.
//
//   1. Under the collection's lock, `select` looks at the pending requests and returns the answers
//      to send, in order, each naming the entries it completes. Nothing is removed yet.
//   2. The lock is released and the answers are sent, in order.
//   3. Under the lock again, the entries of every answer that left are removed; those of an answer
//      that did not leave stay pending for a later report (or the sweep).
//
// While its answer is on its way an entry is hidden from every other `select`, so two reports handled
// close together never answer one request twice.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/document_store.h"
#include "store/records.h"

namespace lokmar::bridge {

// The six lists of pending requests that answers complete.
enum class PendingList { GetAllDevices, CmdLockSet, CmdLockGet, CmdUsercodeSet, CmdUsercodeGet, CmdUsercodeClear };

// One pending entry, by its list and its key (store::EntryKey).
struct EntryRef {
    PendingList list;
    std::string key;
    // How it leaves its list: the last entry moves into its place, or the entries after it close up.
    bool move_last_into_gap = false;

    friend bool operator==(const EntryRef&, const EntryRef&) = default;
};

EntryRef Ref(const store::GetAllDevicesEntry& e, bool move_last_into_gap = false);
EntryRef Ref(const store::CmdLockSetEntry& e, bool move_last_into_gap = false);
EntryRef Ref(const store::CmdLockGetEntry& e, bool move_last_into_gap = false);
EntryRef Ref(const store::CmdUsercodeSetEntry& e, bool move_last_into_gap = false);
EntryRef Ref(const store::CmdUsercodeGetEntry& e, bool move_last_into_gap = false);
EntryRef Ref(const store::CmdUsercodeClearEntry& e, bool move_last_into_gap = false);

struct PendingAnswer {
    std::string text;                // the frame for the cloud
    std::vector<EntryRef> completes;  // removed once `text` left, in this order
    bool log_after_send = false;     // `text` goes to the log once it was handed over
};

// Removes the entry `ref` names from `all` (the first with its key); false when none has it.
bool RemoveEntry(store::AllRequests& all, const EntryRef& ref);

class PendingAnswers {
public:
    // Sends one frame; true when it left. Runs without any lock of this class or of the store.
    using Send = std::function<bool(const std::string& text)>;
    // Gets the pending requests, without those being answered elsewhere right now, as a copy it may
    // change at will (nothing of it is written back).
    using Select = std::function<std::vector<PendingAnswer>(store::AllRequests& all)>;

    PendingAnswers(store::DocumentStore& db, Send send) : db_(db), send_(std::move(send)) {}
    PendingAnswers(const PendingAnswers&) = delete;
    PendingAnswers& operator=(const PendingAnswers&) = delete;

    // Returns how many answers left.
    std::size_t Answer(const Select& select);

private:
    store::DocumentStore& db_;
    const Send send_;
    std::mutex mu_;                    // in_flight_; taken inside the store's lock, never around it
    std::vector<EntryRef> in_flight_;  // entries whose answers are on their way, one per entry
};

}  // namespace lokmar::bridge
