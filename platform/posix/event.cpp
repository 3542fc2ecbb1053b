// Events with a wait list each, on one process-wide mutex.
//
// Every event's state is guarded by the same mutex, so a wait over several events sees a consistent
// snapshot and consumes atomically. A thread that has to block enters a Link into the wait list of every
// event it waits on and sleeps on a condition variable of its own. A set() looks only at the threads in
// that event's list, oldest first: it decides for each whether its whole wait is now satisfied, does the
// consuming on its behalf, takes it out of every list and wakes that one thread. So a set wakes only the
// threads it releases, an auto-reset set is consumed by exactly one wait, and a manual-reset event that is
// set and reset at once has still released every wait (wait, wait_any and wait_all alike) that its set
// satisfied at that moment.
#include "platform/event.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/thread_annotations.h"

namespace platform {

namespace {
struct Waiter;

// The hub mutex as the thread-safety analysis sees it: a HubLock holds it, and the state it guards says
// GUARDED_BY(g_hub). The lock itself is hub_mutex(), which pthread_cond_wait needs as it stands.
struct CAPABILITY("mutex") HubCapability {};
[[maybe_unused]] HubCapability g_hub;

// One entry of a waiting thread in one event's wait list.
struct Link {
    Waiter* waiter = nullptr;
    Event::State* event = nullptr;
    Link* prev = nullptr;
    Link* next = nullptr;
};
}  // namespace

struct Event::State {
    ResetMode mode;
    bool signalled GUARDED_BY(g_hub);
    // Threads blocked in a wait that holds this event, oldest first.
    Link* head GUARDED_BY(g_hub) = nullptr;
    Link* tail GUARDED_BY(g_hub) = nullptr;
};

namespace {

[[noreturn]] void fail(const char* what, int err) {
    std::fprintf(stderr, "platform: %s failed (error %d)\n", what, err);
    std::abort();
}

// Never destroyed: an abandoned thread may still wait on an event while the program exits.
pthread_mutex_t& hub_mutex() {
    static pthread_mutex_t* const instance = [] {
        auto* m = new pthread_mutex_t;
        int err = pthread_mutex_init(m, nullptr);
        if (err != 0) fail("pthread_mutex_init", err);
        return m;
    }();
    return *instance;
}

class SCOPED_CAPABILITY HubLock {
  public:
    HubLock() ACQUIRE(g_hub) {
        int err = pthread_mutex_lock(&hub_mutex());
        if (err != 0) fail("pthread_mutex_lock", err);
    }
    ~HubLock() RELEASE() {
        int err = pthread_mutex_unlock(&hub_mutex());
        if (err != 0) fail("pthread_mutex_unlock", err);
    }
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;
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

// One wait over a list of events: wait() is a list of one, wait_any() needs any entry, wait_all() every one.
struct Waiter {
    Waiter(Event::State* const* list, std::size_t n, bool every) : events(list), count(n), all(every) {}

    Event::State* const* events;
    std::size_t count;
    bool all;
    // Filled in when the wait is satisfied: the entry taken (wait_any) and that it is done.
    int found = kWaitTimeout;
    bool done GUARDED_BY(g_hub) = false;
    pthread_cond_t cond{};
    Link* links = nullptr;

    // Consumes and marks the wait done when it is satisfied now. Called with the hub lock held.
    bool try_satisfy() REQUIRES(g_hub) {
        if (all) {
            for (std::size_t i = 0; i < count; ++i) {
                if (!events[i]->signalled) return false;
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (events[i]->mode == ResetMode::Auto) events[i]->signalled = false;
            }
            found = 0;
        } else {
            std::size_t i = 0;
            while (i < count && !events[i]->signalled) ++i;
            if (i == count) return false;
            if (events[i]->mode == ResetMode::Auto) events[i]->signalled = false;
            found = static_cast<int>(i);
        }
        done = true;
        return true;
    }

    void enlist() REQUIRES(g_hub) {
        for (std::size_t i = 0; i < count; ++i) {
            Link& l = links[i];
            l.waiter = this;
            l.event = events[i];
            l.prev = l.event->tail;
            l.next = nullptr;
            (l.prev != nullptr ? l.prev->next : l.event->head) = &l;
            l.event->tail = &l;
        }
    }

    void delist() REQUIRES(g_hub) {
        for (std::size_t i = 0; i < count; ++i) {
            Link& l = links[i];
            (l.prev != nullptr ? l.prev->next : l.event->head) = l.next;
            (l.next != nullptr ? l.next->prev : l.event->tail) = l.prev;
            l.prev = l.next = nullptr;
        }
    }
};

// Runs a wait to its end; true when satisfied (waiter.found tells which entry). A negative timeout other
// than kInfinite counts as "just test".
bool run_wait(Waiter& w, int timeout_ms) {
    HubLock lock;
    if (w.try_satisfy()) return true;
    if (timeout_ms == 0 || (timeout_ms < 0 && timeout_ms != kInfinite)) return false;

    // Lists of this program hold a few entries; longer ones take their links from the heap.
    constexpr std::size_t kInline = 8;
    Link inline_links[kInline];
    std::vector<Link> more;
    if (w.count > kInline) more.resize(w.count);
    w.links = w.count > kInline ? more.data() : inline_links;

    pthread_condattr_t attr;
    int err = pthread_condattr_init(&attr);
    if (err != 0) fail("pthread_condattr_init", err);
    err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (err != 0) fail("pthread_condattr_setclock", err);
    err = pthread_cond_init(&w.cond, &attr);
    if (err != 0) fail("pthread_cond_init", err);
    pthread_condattr_destroy(&attr);

    timespec deadline{};
    if (timeout_ms != kInfinite) deadline = deadline_after(timeout_ms);
    w.enlist();
    while (!w.done) {
        err = timeout_ms != kInfinite ? pthread_cond_timedwait(&w.cond, &hub_mutex(), &deadline)
                                      : pthread_cond_wait(&w.cond, &hub_mutex());
        if (err == ETIMEDOUT) break;
        if (err != 0 && err != EINTR) fail("pthread_cond_wait", err);
    }
    // A set that satisfied the wait has already taken it out of every list.
    if (!w.done) w.delist();
    pthread_cond_destroy(&w.cond);
    return w.done;
}

// Releases the waits in the event's list that are satisfied now, oldest first, until an auto-reset event
// is consumed. Called with the hub lock held, right after the event was set.
void release_waiters(Event::State* s) REQUIRES(g_hub) {
    Link* l = s->head;
    while (l != nullptr && s->signalled) {
        Waiter* w = l->waiter;
        if (!w->try_satisfy()) {
            l = l->next;
            continue;
        }
        w->delist();
        int err = pthread_cond_signal(&w->cond);
        if (err != 0) fail("pthread_cond_signal", err);
        // The released wait's links (it may hold this event twice) are gone: go on from the list's start;
        // the waits left there were not satisfied and are only checked again.
        l = s->head;
    }
}

}  // namespace

Event::Event(ResetMode mode, bool initially_set) : state_(new State{mode, initially_set}) {}

Event::~Event() = default;

void Event::set() {
    HubLock lock;
    if (state_->signalled) return;
    state_->signalled = true;
    release_waiters(state_.get());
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
    Waiter w(&s, 1, false);
    return run_wait(w, timeout_ms);
}

namespace {

// The states of a wait list. Lists of this program hold a few entries and are kept on the stack (waits run
// per buffer, where nothing is allocated); longer ones go to the heap.
class StateList {
  public:
    // Empty (ok() false) for an empty list or a null entry.
    StateList(Event* const* events, std::size_t count, Event::State* (*state_of)(Event*)) {
        if (events == nullptr || count == 0) return;
        if (count > kInline) more_.resize(count);
        Event::State** out = count > kInline ? more_.data() : inline_;
        for (std::size_t i = 0; i < count; ++i) {
            if (events[i] == nullptr) return;
            out[i] = state_of(events[i]);
        }
        data_ = out;
        count_ = count;
    }
    bool ok() const { return data_ != nullptr; }
    Waiter waiter(bool all) const { return Waiter(data_, count_, all); }

  private:
    static constexpr std::size_t kInline = 8;
    Event::State* inline_[kInline] = {};
    std::vector<Event::State*> more_;
    Event::State* const* data_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace

int wait_any(Event* const* events, std::size_t count, int timeout_ms) {
    StateList list(events, count, [](Event* e) { return e->state_.get(); });
    if (!list.ok()) return kWaitFailed;
    Waiter w = list.waiter(false);
    return run_wait(w, timeout_ms) ? w.found : kWaitTimeout;
}

bool wait_all(Event* const* events, std::size_t count, int timeout_ms) {
    StateList list(events, count, [](Event* e) { return e->state_.get(); });
    if (!list.ok()) return false;
    Waiter w = list.waiter(true);
    return run_wait(w, timeout_ms);
}

}  // namespace platform
