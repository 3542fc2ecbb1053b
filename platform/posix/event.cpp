// Events on one process-wide mutex and condition variable.
//
// Every event's state is guarded by the same mutex, so a wait over several events sees a consistent
// snapshot and consumes atomically; every change that can satisfy a wait broadcasts the one condition
// variable. Waiters re-check their own condition after each wake-up, so no wake-up is lost and a set of
// an auto-reset event is consumed by exactly one waiter. Events change a few hundred times per second at
// most, so the broadcast to every waiting thread costs nothing that matters.
#include "platform/event.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

namespace platform {

struct Event::State {
    ResetMode mode;
    bool signalled;
    // Number of sets that signalled the event. A manual-reset event releases every thread that was
    // waiting when it was set, even when it is reset again before a waiter wakes up: a waiter that sees
    // this count change since its wait began counts the event as signalled.
    std::uint64_t sets;
};

namespace {

[[noreturn]] void fail(const char* what, int err) {
    std::fprintf(stderr, "platform: %s failed (error %d)\n", what, err);
    std::abort();
}

struct WaitHub {
    pthread_mutex_t mutex;
    pthread_cond_t cond;

    WaitHub() {
        int err = pthread_mutex_init(&mutex, nullptr);
        if (err != 0) fail("pthread_mutex_init", err);
        pthread_condattr_t attr;
        err = pthread_condattr_init(&attr);
        if (err != 0) fail("pthread_condattr_init", err);
        err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (err != 0) fail("pthread_condattr_setclock", err);
        err = pthread_cond_init(&cond, &attr);
        if (err != 0) fail("pthread_cond_init", err);
        pthread_condattr_destroy(&attr);
    }
};

// Never destroyed: an abandoned thread may still wait on an event while the program exits.
WaitHub& hub() {
    static WaitHub* const instance = new WaitHub;
    return *instance;
}

class HubLock {
  public:
    HubLock() : hub_(hub()) {
        int err = pthread_mutex_lock(&hub_.mutex);
        if (err != 0) fail("pthread_mutex_lock", err);
    }
    ~HubLock() {
        int err = pthread_mutex_unlock(&hub_.mutex);
        if (err != 0) fail("pthread_mutex_unlock", err);
    }
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;

    void broadcast() {
        int err = pthread_cond_broadcast(&hub_.cond);
        if (err != 0) fail("pthread_cond_broadcast", err);
    }

    // Waits for a broadcast or the deadline (nullptr: none). False once the deadline has passed.
    bool wait(const timespec* deadline) {
        int err = deadline != nullptr ? pthread_cond_timedwait(&hub_.cond, &hub_.mutex, deadline)
                                      : pthread_cond_wait(&hub_.cond, &hub_.mutex);
        if (err == ETIMEDOUT) return false;
        if (err != 0 && err != EINTR) fail("pthread_cond_wait", err);
        return true;
    }

  private:
    WaitHub& hub_;
};

timespec deadline_after(int timeout_ms) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) fail("clock_gettime", errno);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Runs ready() under the hub lock until it returns true or the time-out passes; ready() consumes what it
// takes. A negative timeout other than kInfinite counts as "just test".
template <typename Ready>
bool wait_until_ready(int timeout_ms, Ready ready) {
    HubLock lock;
    if (ready()) return true;
    if (timeout_ms == 0 || (timeout_ms < 0 && timeout_ms != kInfinite)) return false;
    timespec deadline{};
    const timespec* limit = nullptr;
    if (timeout_ms != kInfinite) {
        deadline = deadline_after(timeout_ms);
        limit = &deadline;
    }
    for (;;) {
        bool in_time = lock.wait(limit);
        if (ready()) return true;
        if (!in_time) return false;
    }
}

}  // namespace

Event::Event(ResetMode mode, bool initially_set) : state_(new State{mode, initially_set, 0}) {}

Event::~Event() = default;

void Event::set() {
    HubLock lock;
    if (!state_->signalled) {
        state_->signalled = true;
        ++state_->sets;
        lock.broadcast();
    }
}

void Event::reset() {
    HubLock lock;
    state_->signalled = false;
}

bool Event::is_set() const {
    HubLock lock;
    return state_->signalled;
}

ResetMode Event::mode() const { return state_->mode; }

bool Event::wait(int timeout_ms) {
    State* s = state_.get();
    bool first = true;
    std::uint64_t sets_at_start = 0;
    return wait_until_ready(timeout_ms, [s, &first, &sets_at_start] {
        if (first) {
            sets_at_start = s->sets;
            first = false;
        }
        if (s->mode == ResetMode::Manual) return s->signalled || s->sets != sets_at_start;
        if (!s->signalled) return false;
        s->signalled = false;
        return true;
    });
}

int wait_any(Event* const* events, std::size_t count, int timeout_ms) {
    if (events == nullptr || count == 0) return kWaitFailed;
    for (std::size_t i = 0; i < count; ++i) {
        if (events[i] == nullptr) return kWaitFailed;
    }
    // Set counts of the manual-reset entries when the wait began (see Event::State); lists longer than
    // kTracked keep plain "is set" semantics for their later entries.
    constexpr std::size_t kTracked = 64;
    std::uint64_t sets_at_start[kTracked];
    bool first = true;
    int found = kWaitTimeout;
    bool ok = wait_until_ready(timeout_ms, [&] {
        if (first) {
            for (std::size_t i = 0; i < count && i < kTracked; ++i) sets_at_start[i] = events[i]->state_->sets;
            first = false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            Event::State* s = events[i]->state_.get();
            const bool pulsed = s->mode == ResetMode::Manual && i < kTracked && s->sets != sets_at_start[i];
            if (s->signalled || pulsed) {
                if (s->mode == ResetMode::Auto) s->signalled = false;
                found = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    return ok ? found : kWaitTimeout;
}

bool wait_all(Event* const* events, std::size_t count, int timeout_ms) {
    if (events == nullptr || count == 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (events[i] == nullptr) return false;
    }
    return wait_until_ready(timeout_ms, [&] {
        for (std::size_t i = 0; i < count; ++i) {
            if (!events[i]->state_->signalled) return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            Event::State* s = events[i]->state_.get();
            if (s->mode == ResetMode::Auto) s->signalled = false;
        }
        return true;
    });
}

}  // namespace platform
