// Cases for tests/thread_safety/check.py: compiled one at a time (-DZFG_CASE=name) by clang++ with
// -Wthread-safety -Werror. `ok` is the annotated code used rightly and must compile; every other case is one
// rule broken and must fail with a thread-safety diagnostic, so that a pass that checks nothing (macros gone
// empty, a flag lost) is seen.
#include "platform/mutex.h"

struct Guarded {
    platform::Mutex mutex;
    platform::CondVar changed;
    int value GUARDED_BY(mutex) = 0;
    int* shared PT_GUARDED_BY(mutex) = nullptr;

    void Bump() REQUIRES(mutex) { ++value; }
    void Lock() EXCLUDES(mutex) { platform::MutexLock lock(mutex); }
};

struct Card {
    platform::ThreadRole input;
    int polls GUARDED_BY(input) = 0;

    void Poll() REQUIRES(input) { ++polls; }
    int InputMain() {
        input.assert_held();
        Poll();
        return polls;
    }
};

int RunCase(Guarded& g, Card& c) {
#if ZFG_CASE_ok
    int seen = 0;
    {
        platform::MutexLock lock(g.mutex);
        g.Bump();
        g.changed.wait_for(lock, std::chrono::milliseconds(1),
                           [&]() REQUIRES(g.mutex) { return g.value > 0; });
        lock.unlock();
        g.Lock();
        lock.lock();
        seen = g.value;
    }
    if (g.mutex.try_lock()) {
        seen += g.value;
        g.mutex.unlock();
    }
    return seen + c.InputMain();
#elif ZFG_CASE_read_unlocked
    (void)c;
    return g.value;
#elif ZFG_CASE_write_after_unlock
    (void)c;
    platform::MutexLock lock(g.mutex);
    lock.unlock();
    g.value = 1;
    return 0;
#elif ZFG_CASE_pointee_unlocked
    (void)c;
    return *g.shared;
#elif ZFG_CASE_requires_unlocked
    (void)c;
    g.Bump();
    return 0;
#elif ZFG_CASE_excludes_locked
    (void)c;
    platform::MutexLock lock(g.mutex);
    g.Lock();
    return 0;
#elif ZFG_CASE_predicate_unannotated
    (void)c;
    platform::MutexLock lock(g.mutex);
    g.changed.wait(lock, [&] { return g.value > 0; });
    return 0;
#elif ZFG_CASE_role_unclaimed
    (void)g;
    c.Poll();
    return 0;
#elif ZFG_CASE_role_state
    (void)g;
    return c.polls;
#else
#error "unknown ZFG_CASE"
#endif
}
