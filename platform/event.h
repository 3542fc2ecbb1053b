#pragma once
// Events with the semantics of Windows event objects, as the card layer and the file writers rely on:
//
//  - An auto-reset event stays set until one wait consumes it; a set releases exactly one waiter.
//    A set made before anyone waits is remembered. Setting an already set event changes nothing.
//  - A manual-reset event stays set until reset(); every wait on it succeeds while it is set.
//  - wait_any() returns the FIRST signalled entry in list order and consumes only that entry
//    (an auto-reset entry is reset, the others are left as they are).
//  - wait_all() returns only when every entry is signalled at the same moment, then consumes all
//    auto-reset entries at once.
//  - A set releases at once every wait that it satisfies; a manual-reset event that is set and reset
//    straight away has still released them all (wait, wait_any and wait_all alike). A set wakes only the
//    threads it releases.
//  - A thread's ended event (platform/thread.h) is a manual-reset event set when the thread ends,
//    so it can stand in any wait list.
//
// All waits use the monotonic clock and carry on across EINTR. Every operation is thread-safe.
// An Event must outlive every wait on it.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

namespace platform {

// Time-out meaning "wait for ever".
constexpr int kInfinite = -1;
// Results of wait_any() besides an index.
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;

enum class ResetMode { Auto, Manual };

class Event {
  public:
    Event(ResetMode mode, bool initially_set);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // True when set; never waits and never consumes (also not for an auto-reset event).
    bool is_set() const;
    // Waits up to timeout_ms (kInfinite: no limit; 0: just test). True when the event was signalled;
    // an auto-reset event is consumed by a successful wait.
    bool wait(int timeout_ms);

    ResetMode mode() const;

    struct State;  // shared with the waiting machinery in platform/posix/event.cpp

  private:
    friend int wait_any(Event* const* events, std::size_t count, int timeout_ms);
    friend bool wait_all(Event* const* events, std::size_t count, int timeout_ms);
    std::unique_ptr<State> state_;
};

// Waits until one of the events is signalled. Returns the index of the first signalled entry in list order
// (consuming only that entry), kWaitTimeout after timeout_ms, or kWaitFailed for an empty list or a null
// entry.
int wait_any(Event* const* events, std::size_t count, int timeout_ms);
inline int wait_any(std::initializer_list<Event*> events, int timeout_ms) {
    return wait_any(events.begin(), events.size(), timeout_ms);
}

// Waits until all events are signalled together. True on success (auto-reset entries consumed), false on
// time-out, an empty list or a null entry.
bool wait_all(Event* const* events, std::size_t count, int timeout_ms);
inline bool wait_all(std::initializer_list<Event*> events, int timeout_ms) {
    return wait_all(events.begin(), events.size(), timeout_ms);
}

}  // namespace platform
