// Files in the hands of a disk thread and a stop that gives up on them: each file is settled exactly once,
// by the disk thread or by the stop, however their steps interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "storage/file_syncer.h"
#include "tests/support/wait.h"

namespace {

struct Tally {
    std::atomic<int> ByDisk{0};
    std::atomic<int> ByStop{0};
};

TEST(DiskTickets, EveryFileIsSettledOnceByTheDiskThreadOrByTheStop) {
    constexpr int kThreads = 8;
    constexpr int kFilesPerThread = 200;
    for (int round = 0; round < 5; ++round) {
        DiskTickets::ClearGivenUp();
        auto tally = std::make_shared<Tally>();
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ++started;
                for (int i = 0; i < kFilesPerThread; ++i) {
                    auto ticket = DiskTickets::Open("file", 1, "writing", tally);
                    ASSERT_NE(ticket, nullptr);
                    // A "disk call" of varying length, then the naming step and the settling.
                    if ((i + t) % 7 == 0) std::this_thread::yield();
                    if (ticket->Claim()) {
                        ticket->Stage.store("renaming");
                        if (ticket->Finish()) ++tally->ByDisk;
                    }
                    DiskTickets::Close(ticket);
                }
            });
        }
        ASSERT_TRUE(zfg_test::WaitUntil([&] { return started.load() == kThreads; }));
        const auto given = DiskTickets::GiveUpAll(
            [](DiskTicket& ticket) { static_cast<Tally*>(ticket.Owner.get())->ByStop.fetch_add(1); });
        EXPECT_TRUE(DiskTickets::IsGivenUp());
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(tally->ByDisk + tally->ByStop, kThreads * kFilesPerThread) << "round " << round;
        EXPECT_EQ(static_cast<int>(given.size()), tally->ByStop.load());
        EXPECT_EQ(DiskTickets::OpenCount(), 0u);
    }
    DiskTickets::ClearGivenUp();
}

TEST(DiskTickets, AGivenUpFileIsNeitherClaimedNorFinishedLater) {
    DiskTickets::ClearGivenUp();
    auto pending = DiskTickets::Open("a", 3, "creating", nullptr);
    auto claimed = DiskTickets::Open("b", 4, "syncing", nullptr);
    auto done = DiskTickets::Open("c", 5, "writing", nullptr);
    ASSERT_TRUE(claimed->Claim());
    ASSERT_TRUE(done->Claim() && done->Finish());
    int settled = 0;
    const auto given = DiskTickets::GiveUpAll([&](DiskTicket&) { ++settled; });
    EXPECT_EQ(settled, 2);
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0].Path, "a");
    EXPECT_EQ(given[0].Stage, "creating");
    EXPECT_EQ(given[0].Frames, 3);
    EXPECT_EQ(given[1].Stage, "syncing");
    EXPECT_FALSE(pending->Claim());   // the writer then leaves the file unnamed
    EXPECT_FALSE(claimed->Finish());  // the rename returned late: not settled a second time
    EXPECT_TRUE(pending->IsAbandoned() && claimed->IsAbandoned() && !done->IsAbandoned());
    for (const auto& ticket : {pending, claimed, done}) DiskTickets::Close(ticket);
    DiskTickets::ClearGivenUp();
}

}  // namespace
