/*
 * Reads the wall and monotonic clocks, the local time bias, and sleeps against a monotonic
 * deadline.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace platform {

std::uint64_t file_time_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Counts 100 ns ticks, offset by kFileTimeUnixEpoch: 3 s and 250 ns add 30000002.
    return kFileTimeUnixEpoch + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100ULL;
}

std::int32_t time_bias_minutes() {
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) return 0;
    // tm_gmtoff is seconds east of UTC, so UTC+2 (7200 s) gives a bias of -120.
    return static_cast<std::int32_t>(-local.tm_gmtoff / 60);
}

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 1500 ms adds 1 s and 500000000 ns; a sum of a second or more carries below.
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    // An absolute deadline makes a restart after EINTR sleep only the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace platform
