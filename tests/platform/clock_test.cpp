// The clock functions every platform layer shares: file time against the C library's clock, and the
// monotonic clock across a sleep. (The zone's bias is tested per system.)
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace {

using namespace platform;

TEST(Clock, FileTimeMatchesTheSystemClock) {
    const std::uint64_t before =
        kFileTimeUnixEpoch + static_cast<std::uint64_t>(std::time(nullptr)) * 10000000ULL;
    const std::uint64_t now = file_time_now();
    const std::uint64_t after =
        kFileTimeUnixEpoch + (static_cast<std::uint64_t>(std::time(nullptr)) + 1) * 10000000ULL;
    EXPECT_GE(now, before);
    EXPECT_LT(now, after);
    const std::uint64_t a = monotonic_ns();
    sleep_ms(5);
    EXPECT_GE(monotonic_ns() - a, 5000000ULL);
}

}  // namespace
