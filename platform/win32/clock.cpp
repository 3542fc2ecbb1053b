#include "platform/clock.h"

#include <windows.h>

namespace platform {

std::uint64_t file_time_now() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A zone without daylight saving (TIME_ZONE_ID_UNKNOWN: Tokyo, Beijing, Kolkata) still has its Bias: the
// bias is 0 only when the zone cannot be read at all.
std::int32_t time_bias_minutes() {
    TIME_ZONE_INFORMATION tz{};
    switch (GetTimeZoneInformation(&tz)) {
        case TIME_ZONE_ID_STANDARD:
            return static_cast<std::int32_t>(tz.Bias + tz.StandardBias);
        case TIME_ZONE_ID_DAYLIGHT:
            return static_cast<std::int32_t>(tz.Bias + tz.DaylightBias);
        case TIME_ZONE_ID_UNKNOWN:
            return static_cast<std::int32_t>(tz.Bias);
        default:
            return 0;
    }
}

std::uint64_t monotonic_ns() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const std::uint64_t ticks = static_cast<std::uint64_t>(now.QuadPart);
    return ticks / frequency * 1000000000ULL + ticks % frequency * 1000000000ULL / frequency;
}

void sleep_ms(int ms) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

}  // namespace platform
