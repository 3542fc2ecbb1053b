#pragma once
// The seven error counters of a data thread's decoder, defined once in ZFG_ERROR_COUNTERS. The decoder
// counts them in its AcquisitionThread, PublishStatus copies them into the ThreadStatus it publishes, and
// the status screen shows them by name from kErrorCounterTable; all three see the same ErrorCounters.
#include <cstdint>

// X(Name) for each counter, in the order the status screen shows them. The field is m_<Name>, the label
// on the screen <Name>.
#define ZFG_ERROR_COUNTERS(X)    \
    X(BadCCDNumbers)             \
    X(BadFrameNumbers)           \
    X(NonZeroStartLineNumbers)   \
    X(NonConsecutiveLineNumbers) \
    X(BadLineLengths)            \
    X(BadFrameSizes)             \
    X(FrameProcessingErrors)

struct ErrorCounters {
#define ZFG_ERROR_COUNTER_FIELD(Name) std::int32_t m_##Name = 0;
    ZFG_ERROR_COUNTERS(ZFG_ERROR_COUNTER_FIELD)
#undef ZFG_ERROR_COUNTER_FIELD
    bool operator==(const ErrorCounters&) const = default;
};

// One counter's screen label and field.
struct ErrorCounterEntry {
    const char* m_Name;
    std::int32_t ErrorCounters::*m_Field;
};

inline constexpr ErrorCounterEntry kErrorCounterTable[] = {
#define ZFG_ERROR_COUNTER_ENTRY(Name) {#Name, &ErrorCounters::m_##Name},
    ZFG_ERROR_COUNTERS(ZFG_ERROR_COUNTER_ENTRY)
#undef ZFG_ERROR_COUNTER_ENTRY
};

inline constexpr int kErrorCounterCount =
    static_cast<int>(sizeof kErrorCounterTable / sizeof kErrorCounterTable[0]);
