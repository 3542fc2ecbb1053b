// The run's first frame from every data thread's first frame: the earliest number, the same for all,
// whatever order the threads come in; a thread that is late finds the choice made.
#include "acquisition/first_frame_choice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(FirstFrameChoice, EveryThreadGetsTheEarliestProposal) {
    struct Case {
        std::vector<std::int64_t> proposals;
        std::int64_t first;
    };
    const Case cases[] = {
        {{100, 111}, 100},         {{111, 100}, 100},
        {{7, 7, 8, 9}, 7},         {{16380, 2}, 16380},  // across the 14-bit wrap 16380 comes before 2
        {{3, 16383, 5, 1}, 16383},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 20; ++round) {
            FirstFrameChoice choice;
            ASSERT_TRUE(choice.Prepare(static_cast<int>(c.proposals.size())));
            std::atomic<std::int64_t> first{-1};
            std::vector<std::int64_t> got(c.proposals.size(), -2);
            // Every thread runs before any proposes, so that all of them propose well within the bound.
            std::atomic<std::size_t> ready{0};
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < c.proposals.size(); ++i)
                threads.emplace_back([&, i] {
                    ++ready;
                    while (ready.load() < c.proposals.size()) std::this_thread::yield();
                    got[i] = choice.Choose(first, c.proposals[i]);
                });
            for (std::thread& thread : threads) thread.join();
            for (std::int64_t g : got) EXPECT_EQ(g, c.first) << c.proposals[0] << " ... round " << round;
            EXPECT_EQ(first.load(), c.first);
        }
    }
}

TEST(FirstFrameChoice, AThreadWithoutAFrameHoldsTheOthersOnlyForTheBoundAndALateOneFindsTheChoice) {
    FirstFrameChoice choice;
    ASSERT_TRUE(choice.Prepare(3));
    std::atomic<std::int64_t> first{-1};
    EXPECT_EQ(choice.Choose(first, 50), 50);  // alone: after the bound
    EXPECT_EQ(choice.Choose(first, 40), 50);  // late: the run has begun at 50
    choice.CountBeforeFirst(1);
    choice.CountBeforeFirst(1);
    EXPECT_EQ(choice.GetFramesBeforeFirst(1), 2);
    EXPECT_EQ(choice.GetFramesBeforeFirst(0), 0);
    EXPECT_EQ(choice.GetFramesBeforeFirst(7), 0);
    choice.Reset();
    first.store(-1);
    EXPECT_EQ(choice.GetFramesBeforeFirst(1), 0);
}

}  // namespace
