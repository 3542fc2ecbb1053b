// The card's sample clock (AcquisitionCard::GetSampleTime) against the card simulator: a card that samples
// at its own rate gives every sample a UTC time from the run's start and its measured (or stated) period,
// and a card that keeps up with its consumer counts no buffer as waiting, so it is never taken for a
// source that waits for the program; a source that does wait (rate=0) gives no time at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "cards/acquisition_card.h"
#include "platform/clock.h"
#include "sim/sim_control.h"
#include "tests/support/wait.h"

namespace {

std::atomic<int> g_Scans{0};
std::atomic<bool> g_Slow{false};  // each scan takes 20 ms: a consumer slower than a rate=0 source

int CountScans(void*, int phase, AcquisitionCard*, int, int) {
    if (phase == AcquisitionCard::Scan) {
        if (g_Slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g_Scans.fetch_add(1);
    }
    return 1;
}

struct ClockCase {
    const char* name;
    const char* settings;
    std::int32_t statedHz;
    double samplesPerSecond;  // 0: no time expected
    bool slowConsumer;
};

TEST(SampleClock, RealTimeCardsTimeTheirSamplesAndWaitingSourcesDoNot) {
    zfg_test::Watchdog watchdog(std::chrono::seconds(60));
    const ClockCase cases[] = {
        {"2 MS/s measured", "cards=1 rate=2000000", 0, 2e6, false},
        {"2 MS/s stated", "cards=1 rate=2000000", 2000000, 2e6, false},
        {"a stated clock slower than the reports show is not taken", "cards=1 rate=2000000", 1000000, 2e6,
         false},
        // The program slower than the source, as a recording from a replay is: the card waits for it. (A
        // source slower than its consumer cannot be told from a card with a clock.)
        {"rate=0: the card waits for the program", "cards=1 rate=0", 0, 0.0, true},
    };
    constexpr int kBuffers = 32, kSamples = 16384;  // 262 ms of samples at 2 MS/s
    // A simulated card on a crowded machine (a sanitizer build among many tests) may fall behind its own
    // rate or overrun, and then rightly gives no time, or its reports may all come late, which leaves the
    // measured period long: a real-time case is run up to kTries times until its card kept its clock within
    // the bound below, and fails when it never did.
    constexpr int kTries = 3;
    // How much longer than the true time two rings of samples may seem: the card's start latency and a
    // poll (a sanitizer's thread start adds up to a tenth of a second).
    const double kLateReports = 0.2 * zfg_test::TimeoutScale();
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t before = 0, first = 0, later = 0, after = 0;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            g_Scans = 0;
            g_Slow = c.slowConsumer;
            ASSERT_TRUE(sim::configure(c.settings));
            AcquisitionCard card;
            ASSERT_TRUE(card.Register(0) && card.Configure(32) && card.AllocateBuffers(kBuffers, kSamples) &&
                        card.SetCallback(&CountScans, nullptr, 2) && card.CreateThreads() &&
                        card.RunThreads());
            before = platform::file_time_now();
            ASSERT_TRUE(card.StartAcquisition(5000));
            // Two rings' worth of buffers handed on: many polls with the consumer caught up between buffers.
            ASSERT_TRUE(zfg_test::WaitUntil([] { return g_Scans.load() >= 2 * 2 * kBuffers; },
                                            std::chrono::seconds(30)));
            first = card.GetSampleTime(0, c.statedHz);
            later = card.GetSampleTime(2 * kBuffers * kSamples, c.statedHz);
            after = platform::file_time_now();
            EXPECT_TRUE(card.StopAcquisition(5000));
            if (c.samplesPerSecond == 0.0) break;
            const double span = static_cast<double>(later - first) * 1e-7;
            if (first != 0 && span <= 2.0 * kBuffers * kSamples / c.samplesPerSecond + kLateReports) break;
        }
        if (c.samplesPerSecond == 0.0) {
            EXPECT_EQ(first, 0u);
            EXPECT_EQ(later, 0u);
            continue;
        }
        ASSERT_NE(first, 0u);
        // Sample 0: when the start returned, between the readings around it.
        EXPECT_GE(first, before);
        EXPECT_LE(first, after);
        // The measured period never errs short; the reports bound it from above within kLateReports (2
        // rings of samples take 524 ms).
        const double seconds = static_cast<double>(later - first) * 1e-7;
        const double expected = 2.0 * kBuffers * kSamples / c.samplesPerSecond;
        EXPECT_GE(seconds, expected * (1 - 1e-4));
        EXPECT_LE(seconds, expected + kLateReports);
        if (c.statedHz == static_cast<std::int32_t>(c.samplesPerSecond)) {
            EXPECT_NEAR(seconds, expected, 1e-6);
        }
    }
}

}  // namespace
