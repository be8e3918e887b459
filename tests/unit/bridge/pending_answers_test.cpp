// Answering pending requests: selected, handed to the sender without waiting, removed once sent.
#include "bridge/pending_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "test_support.h"

namespace lokmar::bridge {
namespace {

using test::TempDir;
using test::WaitUntil;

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
        ASSERT_EQ(pending_.Update([&](store::AllRequests& all) {
                      for (const auto& c : corids) store::Append(all.CmdLockSet, LockSet(c));
                      return true;
                  }),
                  "");
    }
    // What the list file holds: the snapshot of the pending requests.
    std::vector<std::string> Stored() {
        store::AllRequests all;
        EXPECT_TRUE(store::ReadRequests(db_, &all).ok());
        std::vector<std::string> out;
        if (all.CmdLockSet)
            for (const auto& e : *all.CmdLockSet) out.push_back(e.corid);
        return out;
    }
    // Answers every stored lock set whose corid is in `corids`, each with its corid as the text.
    static PendingAnswers::Select Each(std::vector<std::string> corids = {}, bool move_last = false) {
        return [corids, move_last](store::AllRequests& all) {
            std::vector<PendingAnswer> out;
            if (!all.CmdLockSet) return out;
            for (const auto& e : *all.CmdLockSet)
                if (corids.empty() || std::find(corids.begin(), corids.end(), e.corid) != corids.end())
                    out.push_back(PendingAnswer{e.corid, {Ref(e, move_last)}});
            return out;
        };
    }

    // A sender that completes at once with what `left` says of each text, counting the answers
    // that left.
    PendingAnswers::Send At(std::function<bool(const std::string&)> left) {
        return [this, left](const std::string& text, PendingAnswers::Done done) {
            sent_.push_back(text);
            const bool ok = left(text);
            left_ += ok;
            done(ok);
        };
    }
    std::size_t Left(PendingAnswers& answers, const PendingAnswers::Select& select) {
        const std::size_t before = left_;
        answers.Answer(select);
        return left_ - before;
    }

    TempDir dir_;
    store::DocumentStore db_{dir_.path()};
    // Deferred writes happen at once here; the bridge runs them on its executor right after.
    store::PendingStore pending_{db_, [](std::function<void()> write) { write(); }};
    std::vector<std::string> sent_;
    std::size_t left_ = 0;
};

TEST_F(PendingAnswersTest, EntriesLeaveOnlyOnceTheirAnswersDidInOrder) {
    Store({"a", "b", "c"});
    std::vector<std::vector<std::string>> stored_while_sending;
    std::vector<std::pair<std::string, PendingAnswers::Done>> held;
    PendingAnswers answers(pending_, [&](const std::string& text, PendingAnswers::Done done) {
        stored_while_sending.push_back(Stored());
        sent_.push_back(text);
        held.emplace_back(text, std::move(done));
    });
    EXPECT_EQ(answers.Answer(Each()), 3u);
    EXPECT_EQ(sent_, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"a", "b", "c"})) << "nothing leaves while answers are on their way";
    for (auto& [text, done] : held) done(text != "b");  // b's answer does not leave
    for (const auto& stored : stored_while_sending) EXPECT_EQ(stored, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"b"}));

    // Nothing sent, nothing written.
    sent_.clear();
    PendingAnswers down(pending_, At([](const std::string&) { return false; }));
    EXPECT_EQ(Left(down, Each()), 0u);
    EXPECT_EQ(sent_, (std::vector<std::string>{"b"}));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(Left(down, Each()), 0u) << "an answer that failed frees its entry for the next try";
    EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(PendingAnswersTest, RemovalRepeatsHowTheSelectionTookEntriesOut) {
    Store({"x", "y", "z", "w"});
    PendingAnswers answers(pending_, At([](const std::string&) { return true; }));
    EXPECT_EQ(Left(answers, Each({"x"}, true)), 1u);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"w", "y", "z"})) << "the last entry moved into the gap";
    EXPECT_EQ(Left(answers, Each({"y"}, false)), 1u);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"w", "z"})) << "the rest closed up";

    // The same request twice: one answer each, one entry each.
    Store({"twin", "twin"});
    EXPECT_EQ(Left(answers, Each({"twin"})), 2u);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"w", "z"}));
}

TEST_F(PendingAnswersTest, AnAnswerStillOnItsWayIsNeverSentTwice) {
    Store({"a", "b"});
    PendingAnswers::Done stalled;
    PendingAnswers answers(pending_, [&](const std::string& text, PendingAnswers::Done done) {
        sent_.push_back(text);
        if (text == "a") {
            stalled = std::move(done);
            return;
        }
        ++left_;
        done(true);
    });
    answers.Answer(Each({"a"}));
    ASSERT_TRUE(stalled);
    // While a's answer is stuck: the store takes changes, and a second report matching every
    // entry answers all but a.
    Store({"c"});
    EXPECT_EQ(Left(answers, Each()), 2u);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(sent_, (std::vector<std::string>{"a", "b", "c"}));
    stalled(true);
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(answers.Answer(Each()), 0u);
    EXPECT_EQ(sent_.size(), 3u) << "a was answered once";
}

TEST_F(PendingAnswersTest, AnEntrySweptWhileItsAnswerWasOnItsWayStaysGone) {
    Store({"a", "b"});
    PendingAnswers answers(pending_, [&](const std::string& text, PendingAnswers::Done done) {
        // The sweep drops a meanwhile.
        EXPECT_EQ(pending_.Update([](store::AllRequests& all) {
                      return store::RemoveIf(all.CmdLockSet, [](const store::CmdLockSetEntry& e) { return e.corid == "a"; }) > 0;
                  }),
                  "");
        sent_.push_back(text);
        done(true);
    });
    EXPECT_EQ(answers.Answer(Each({"a"})), 1u);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"b"})) << "b stays, untouched by a's removal";
}

}  // namespace
}  // namespace lokmar::bridge
