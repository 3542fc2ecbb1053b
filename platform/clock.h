#pragma once
// Time: file time (UTC in 100-ns units since 1601-01-01), the local time bias, a monotonic clock and
// sleeping.
#include <cstdint>

namespace platform {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// The current UTC time as a file time.
std::uint64_t file_time_now();
// UTC minus local time in minutes for the current moment, from the C library's zone data
// (GetTimeZoneInformation on Windows, also for a zone without daylight saving); 0 when unknown.
std::int32_t time_bias_minutes();
// Monotonic nanoseconds, for measuring intervals.
std::uint64_t monotonic_ns();
// Sleeps at least ms milliseconds (continues across EINTR).
void sleep_ms(int ms);

}  // namespace platform
