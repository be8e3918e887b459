#pragma once
// Answering pending requests without waiting for the network: a peer that stops reading must not
// freeze the sweep, the commands that record requests, or the shutdown.
//
//   1. `select` looks at the pending requests and returns the answers to send, in order, each naming
//      the entries it completes. Nothing is removed yet.
//   2. The answers are handed to the sender, in order; Answer returns at once.
//   3. As each send completes, the entries of an answer that left are removed; those of an answer
//      that did not leave stay pending for a later report (or the sweep).
//
// While its answer is on its way an entry is hidden from every other `select`, so two reports handled
// close together never answer one request twice. Answer and the completions run on one thread (the
// bridge's executor), one after another.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_message.h"
#include "store/pending_store.h"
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

// The cloud's answer to a pending request: its corid and time-out, stamped now.
cloud::CloudResponse AnswerTo(const store::PendingEntry& e, std::string task, int code = 200, std::string reason = "OK");

// Records a request with `record`, then runs `send` once the list holding it is on disk, sharing the
// write with the other changes of the same round: a command leaves only after its request is
// stored. A failed write is logged and the command still leaves.
void RecordThenSend(store::PendingStore& pending, const std::function<void(store::AllRequests&)>& record,
                    std::function<void()> send);

// Removes the entry `ref` names from `all` (the first with its key); false when none has it.
bool RemoveEntry(store::AllRequests& all, const EntryRef& ref);

class PendingAnswers {
public:
    // Hands one frame to the network; `done(true)` once it left, `done(false)` when it cannot. Each
    // completion is called once, on the thread that runs Answer (from inside `send` too).
    using Done = std::function<void(bool left)>;
    using Send = std::function<void(const std::string& text, Done done)>;
    // Gets the pending requests, without those being answered elsewhere right now, as a copy it may
    // change at will (nothing of it is written back).
    using Select = std::function<std::vector<PendingAnswer>(store::AllRequests& all)>;

    PendingAnswers(store::PendingStore& pending, Send send) : pending_(pending), send_(std::move(send)) {}
    PendingAnswers(const PendingAnswers&) = delete;
    PendingAnswers& operator=(const PendingAnswers&) = delete;

    // Starts sending the answers `select` returns; returns how many.
    std::size_t Answer(const Select& select);

private:
    void Settle(const PendingAnswer& answer, bool left);

    store::PendingStore& pending_;
    const Send send_;
    std::vector<EntryRef> in_flight_;  // entries whose answers are on their way, one per entry
};

}  // namespace lokmar::bridge
