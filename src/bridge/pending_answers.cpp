#include "bridge/pending_answers.h"

#include <algorithm>

#include "app/log.h"

namespace lokmar::bridge {
namespace {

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

bool RemoveEntry(store::AllRequests& all, const EntryRef& ref) {
    return WithList(all, ref.list, [&](auto& list) {
        if (!list) return false;
        auto& v = *list;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (store::EntryKey(v[i]) != ref.key) continue;
            if (ref.move_last_into_gap) {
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
    std::vector<PendingAnswer> answers;
    const std::string read_err = store::UpdateRequests(db_, [&](store::AllRequests& all) {
        std::lock_guard l(mu_);
        // Hidden without closing up differently from the stored list: the rest keep their order.
        for (EntryRef hidden : in_flight_) {
            hidden.move_last_into_gap = false;
            RemoveEntry(all, hidden);
        }
        answers = select(all);
        for (const auto& a : answers) in_flight_.insert(in_flight_.end(), a.completes.begin(), a.completes.end());
        return false;  // nothing leaves before its answer did
    });
    if (!read_err.empty()) logx::Error(read_err);
    if (answers.empty()) return 0;

    std::vector<bool> left(answers.size(), false);
    std::size_t sent = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        try {
            left[i] = send_(answers[i].text);
        } catch (const std::exception& e) {
            logx::Error("Can't send an answer: ", e.what());
        }
        if (!left[i]) continue;
        ++sent;
        if (answers[i].log_after_send) logx::Info(answers[i].text);
    }

    auto settle = [&](store::AllRequests* all) {
        bool changed = false;
        std::lock_guard l(mu_);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            for (const auto& ref : answers[i].completes) {
                if (left[i] && all) changed = RemoveEntry(*all, ref) || changed;
                if (const auto it = std::find(in_flight_.begin(), in_flight_.end(), ref); it != in_flight_.end())
                    in_flight_.erase(it);
            }
        }
        return changed;
    };
    if (sent == 0) {
        settle(nullptr);  // nothing to write: the store stays as it was
        return 0;
    }
    const std::string err = store::UpdateRequests(db_, [&](store::AllRequests& all) { return settle(&all); });
    if (!err.empty()) logx::Error(err);
    return sent;
}

}  // namespace lokmar::bridge
