// Answering pending requests: selected under the store's lock, sent without it, removed once sent.
#include "bridge/pending_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace lokmar::bridge {
namespace {

using test::TempDir;
using test::WaitUntil;

// Entries differ in corid alone, so two made with the same corid are equal in every field. The
// duplicate test depends on that.
store::CmdLockSetEntry LockSet(const std::string& corid) {
    store::CmdLockSetEntry e;
    e.corid = corid;
    e.timeout = 60000;
    e.timestamp = 1700000000;
    e.address = "7_0";
    e.lockState = true;
    return e;
}

class PendingAnswersTest : public ::testing::Test {
protected:
    void Store(const std::vector<std::string>& corids) {
        ASSERT_EQ(store::UpdateRequests(db_, [&](store::AllRequests& all) {
                      for (const auto& c : corids) store::Append(all.CmdLockSet, LockSet(c));
                      return true;
                  }),
                  "");
    }
    // Reads through the store again on each call, so it shows what has been saved at that moment,
    // even from inside a send callback. An absent list gives an empty vector.
    std::vector<std::string> Stored() {
        store::AllRequests all;
        store::ReadRequests(db_, &all);
        std::vector<std::string> out;
        if (all.CmdLockSet)
            for (const auto& e : *all.CmdLockSet) out.push_back(e.corid);
        return out;
    }
    // Answers every stored lock set whose corid is in `corids`, each with its corid as the text.
    static PendingAnswers::Select Each(std::vector<std::string> corids = {}, bool move_last = false) {
        // Captures by value because the selector outlives this call's parameters. An empty corids
        // matches every stored entry. move_last goes into each Ref and tells the later removal how
        // to close the gap.
        return [corids, move_last](store::AllRequests& all) {
            std::vector<PendingAnswer> out;
            if (!all.CmdLockSet) return out;
            for (const auto& e : *all.CmdLockSet)
                if (corids.empty() || std::find(corids.begin(), corids.end(), e.corid) != corids.end())
                    out.push_back(PendingAnswer{e.corid, {Ref(e, move_last)}});
            return out;
        };
    }

    TempDir dir_;
    // Built from dir_.path(), so dir_ has to be declared before it.
    store::DocumentStore db_{dir_.path()};
    std::mutex mu_;
    std::vector<std::string> sent_;
};

TEST_F(PendingAnswersTest, EntriesLeaveOnlyOnceTheirAnswersDidInOrder) {
    Store({"a", "b", "c"});
    std::vector<std::vector<std::string>> stored_while_sending;
    PendingAnswers answers(db_, [&](const std::string& text) {
        // Reading the store from inside the send shows that an entry is still present while its
        // answer is under way.
        stored_while_sending.push_back(Stored());
        sent_.push_back(text);
        return text != "b";  // b's answer does not leave
    });
    // The count is of answers that left: a and c. The failure of b neither stops c nor removes b.
    EXPECT_EQ(answers.Answer(Each()), 2u);
    EXPECT_EQ(sent_, (std::vector<std::string>{"a", "b", "c"}));
    for (const auto& stored : stored_while_sending)
        EXPECT_EQ(stored, (std::vector<std::string>{"a", "b", "c"})) << "nothing leaves while answers are on their way";
    EXPECT_EQ(Stored(), (std::vector<std::string>{"b"}));

    // Nothing sent, nothing written: a store that cannot be written is not even tried.
    sent_.clear();
    PendingAnswers down(db_, [&](const std::string& text) {
        sent_.push_back(text);
        return false;
    });
    EXPECT_EQ(down.Answer(Each()), 0u);
    EXPECT_EQ(sent_, (std::vector<std::string>{"b"}));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"b"}));
    // The entry is held back while its answer is being sent, and a failed send has to lift that
    // hold, or b could not be selected again.
    EXPECT_EQ(down.Answer(Each()), 0u) << "an answer that failed frees its entry for the next try";
    EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(PendingAnswersTest, RemovalRepeatsHowTheSelectionTookEntriesOut) {
    Store({"x", "y", "z", "w"});
    PendingAnswers answers(db_, [](const std::string&) { return true; });
    EXPECT_EQ(answers.Answer(Each({"x"}, true)), 1u);
    // Taking x from x, y, z, w puts w in the first place, giving w, y, z.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"w", "y", "z"})) << "the last entry moved into the gap";
    EXPECT_EQ(answers.Answer(Each({"y"}, false)), 1u);
    // Here the later entries shift down instead: w, y, z without y is w, z.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"w", "z"})) << "the rest closed up";

    // The same request twice: one answer each, one entry each.
    Store({"twin", "twin"});
    // Equal entries cannot be told apart by content, so each answer must take out exactly one of
    // them; removing too few would leave a twin behind.
    EXPECT_EQ(answers.Answer(Each({"twin"})), 2u);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"w", "z"}));
}

TEST_F(PendingAnswersTest, AStalledAnswerHoldsNoLockAndIsNeverSentTwice) {
    Store({"a", "b"});
    std::condition_variable cv;
    bool release = false, stalled = false;
    PendingAnswers answers(db_, [&](const std::string& text) {
        std::unique_lock l(mu_);
        sent_.push_back(text);
        if (text == "a") {
            stalled = true;
            cv.notify_all();
            // Waiting gives up mu_, so the sends of b and c on the main thread can take it while
            // this one is stuck.
            cv.wait(l, [&] { return release; });
        }
        return true;
    });
    std::thread first([&] { answers.Answer(Each({"a"})); });
    {
        std::unique_lock l(mu_);
        // The main thread goes on only after a's send has begun; otherwise the second Answer might
        // select a first.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return stalled; }));
    }
    // While a's answer is stuck: the store takes changes, and a second report matching every
    // entry answers all but a.
    Store({"c"});
    // The selector matches a, b and c, but a is already being answered by the other thread, which
    // leaves two.
    EXPECT_EQ(answers.Answer(Each()), 2u);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"a"}));
    {
        std::lock_guard l(mu_);
        EXPECT_EQ(sent_, (std::vector<std::string>{"a", "b", "c"}));
        // Set under mu_, the mutex the waiting send checks it with, so the wake-up cannot be
        // missed.
        release = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(answers.Answer(Each()), 0u);
    EXPECT_EQ(sent_.size(), 3u) << "a was answered once";
}

TEST_F(PendingAnswersTest, AnEntrySweptWhileItsAnswerWasOnItsWayStaysGone) {
    Store({"a", "b"});
    PendingAnswers answers(db_, [&](const std::string& text) {
        // The sweep drops a meanwhile.
        store::UpdateRequests(db_, [](store::AllRequests& all) {
            // Runs inside the send, after the selection and before the removal, so the list is
            // already b alone when Answer comes to take a out.
            store::RemoveIf(all.CmdLockSet, [](const store::CmdLockSetEntry& e) { return e.corid == "a"; });
            return true;
        });
        sent_.push_back(text);
        return true;
    });
    // The answer still counts as sent although its entry is gone. A removal by position alone
    // would take b, now first in the list.
    EXPECT_EQ(answers.Answer(Each({"a"})), 1u);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"b"})) << "b stays, untouched by a's removal";
}

}  // namespace
}  // namespace lokmar::bridge
