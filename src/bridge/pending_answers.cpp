/*
 * Turns pending requests into outgoing answers and takes each request off its list according to
 * how the send ended. Answer filters a snapshot of the store through in_flight_, lets `select`
 * choose, registers the chosen entries in in_flight_ and passes the texts to send_. Settle then
 * runs per answer, either from the completion or from the catch block, and is where in_flight_
 * shrinks again. RecordThenSend covers the opposite direction, storing a request before its
 * command goes out.
 */
#include "bridge/pending_answers.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/log.h"

namespace lokmar::bridge {
namespace {

// The lists hold different entry types, so `f` must be generic and return bool. It receives the
// list itself, which may be absent, so each caller tests it before use. A value outside the
// enumerators yields false without calling `f`.
template <typename F>
bool WithList(store::AllRequests& all, PendingList list, F&& f) {
    switch (list) {
        case PendingList::GetAllDevices: return f(all.GetAllDevices);
        case PendingList::CmdLockSet: return f(all.CmdLockSet);
        case PendingList::CmdLockGet: return f(all.CmdLockGet);
        case PendingList::CmdUsercodeSet: return f(all.CmdUsercodeSet);
        case PendingList::CmdUsercodeGet: return f(all.CmdUsercodeGet);
        case PendingList::CmdUsercodeClear: return f(all.CmdUsercodeClear);
    }
    return false;
}

}  // namespace

EntryRef Ref(const store::GetAllDevicesEntry& e, bool m) { return {PendingList::GetAllDevices, store::EntryKey(e), m}; }
EntryRef Ref(const store::CmdLockSetEntry& e, bool m) { return {PendingList::CmdLockSet, store::EntryKey(e), m}; }
EntryRef Ref(const store::CmdLockGetEntry& e, bool m) { return {PendingList::CmdLockGet, store::EntryKey(e), m}; }
EntryRef Ref(const store::CmdUsercodeSetEntry& e, bool m) { return {PendingList::CmdUsercodeSet, store::EntryKey(e), m}; }
EntryRef Ref(const store::CmdUsercodeGetEntry& e, bool m) { return {PendingList::CmdUsercodeGet, store::EntryKey(e), m}; }
EntryRef Ref(const store::CmdUsercodeClearEntry& e, bool m) {
    return {PendingList::CmdUsercodeClear, store::EntryKey(e), m};
}

cloud::CloudResponse AnswerTo(const store::PendingEntry& e, std::string task, int code, std::string reason) {
    cloud::CloudResponse answer;
    answer.Corid = e.corid;
    answer.Timeout = e.timeout;
    answer.Timestamp = cloud::NowUnix();
    answer.Task = std::move(task);
    answer.Code = code;
    answer.Reason = std::move(reason);
    return answer;
}

void RecordThenSend(store::PendingStore& pending, const std::function<void(store::AllRequests&)>& record,
                    std::function<void()> send) {
    pending.Update(
        [&](store::AllRequests& all) {
            record(all);
            return true;
        },
        [send = std::move(send)](const std::string& err) {
            if (!err.empty()) logx::Error(err);
            send();
        });
}

// With A, B, C, D and a ref to B, moving the last into the gap leaves A, D, C, while closing up
// leaves A, C, D. The loop returns right after the removal, because indexes and size no longer
// match.
bool RemoveEntry(store::AllRequests& all, const EntryRef& ref) {
    return WithList(all, ref.list, [&](auto& list) {
        if (!list) return false;
        auto& v = *list;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (store::EntryKey(v[i]) != ref.key) continue;
            if (ref.move_last_into_gap) {
                // When the match is already last there is no gap to fill, and the entry would be
                // moved onto itself.
                if (i + 1 != v.size()) v[i] = std::move(v.back());
                v.pop_back();
            } else {
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            }
            return true;
        }
        return false;
    });
}

std::size_t PendingAnswers::Answer(const Select& select) {
    store::AllRequests all = pending_.Snapshot();
    // Hidden without closing up differently from the stored list: the rest keep their order. One
    // pass per list, each hidden key taking the first entry that has it, as RemoveEntry would.
    if (!in_flight_.empty()) {
        for (const PendingList list : {PendingList::GetAllDevices, PendingList::CmdLockSet, PendingList::CmdLockGet,
                                       PendingList::CmdUsercodeSet, PendingList::CmdUsercodeGet,
                                       PendingList::CmdUsercodeClear}) {
            // The views point into the keys held by in_flight_, which stays unchanged while this
            // map lives.
            std::unordered_map<std::string_view, std::size_t> hidden;
            for (const EntryRef& ref : in_flight_)
                if (ref.list == list) ++hidden[ref.key];
            if (hidden.empty()) continue;
            WithList(all, list, [&](auto& entries) {
                if (!entries) return false;
                // The counts sit outside the predicate, so copies of it made by the algorithm
                // share them. With K in flight twice and stored three times, the first two are
                // hidden and the third stays visible.
                std::erase_if(*entries, [&](const auto& e) {
                    const auto it = hidden.find(store::EntryKey(e));
                    if (it == hidden.end() || it->second == 0) return false;
                    --it->second;
                    return true;
                });
                return true;
            });
        }
    }
    std::vector<PendingAnswer> answers = select(all);
    // Nothing leaves before its answer did.
    for (const auto& a : answers) in_flight_.insert(in_flight_.end(), a.completes.begin(), a.completes.end());

    // send_ may complete inside its own call, so the refs had to be in in_flight_ already: added
    // afterwards, they would miss their Settle and hide their entries for good.
    for (auto& a : answers) {
        // Shared with the completion, which can run after Answer has returned and `answers` is
        // gone.
        auto answer = std::make_shared<PendingAnswer>(std::move(a));
        try {
            send_(answer->text, [this, answer](bool left) { Settle(*answer, left); });
        } catch (const std::exception& e) {
            logx::Error("Can't send an answer: ", e.what());
            Settle(*answer, false);
        }
    }
    // Counts the answers selected, including those whose send failed.
    return answers.size();
}

void PendingAnswers::Settle(const PendingAnswer& answer, bool left) {
    if (left && answer.log_after_send) logx::Info(answer.text);
    // Removing the entry and lifting its hiding happen in one step, so no `select` runs in between
    // and sees an answered request as open. With null, only the hiding is lifted.
    auto release = [&](store::AllRequests* all) {
        bool changed = false;
        for (const auto& ref : answer.completes) {
            // RemoveEntry stands first: after `changed ||` it would be skipped once one entry had
            // been removed.
            if (all) changed = RemoveEntry(*all, ref) || changed;
            if (const auto it = std::find(in_flight_.begin(), in_flight_.end(), ref); it != in_flight_.end())
                in_flight_.erase(it);
        }
        return changed;
    };
    if (!left) {
        release(nullptr);  // the pending requests stay as they were
        return;
    }
    pending_.Defer([&](store::AllRequests& all) { return release(&all); });
}

}  // namespace lokmar::bridge
