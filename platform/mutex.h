#pragma once
// A mutex, its scoped lock, a condition variable that waits with that lock, and thread roles, all
// annotated for clang's thread-safety check (platform/thread_annotations.h). libstdc++'s std::mutex
// carries no annotations, so state the compiler should check is guarded by a platform::Mutex.
//
// Mutex and MutexLock behave as std::mutex and std::unique_lock<std::mutex> (a MutexLock may be unlocked
// and locked again before it ends); CondVar is std::condition_variable waiting on a MutexLock.
// Threads: a Mutex and a CondVar are shared as their std counterparts; a MutexLock belongs to the thread
// that made it; a ThreadRole holds no state at all.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // Tells the analysis that the calling thread holds the mutex, where it cannot see the lock (a lock
    // taken by the caller through another name). Checks nothing at run time.
    void assert_held() const ASSERT_CAPABILITY(this) {}

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, unless unlock() gives it up in between.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

  private:
    friend class CondVar;
    std::unique_lock<std::mutex> lock_;
};

// std::condition_variable over a MutexLock, which must hold its mutex. A predicate that reads guarded state
// says so: [&]() REQUIRES(mutex) { return ...; } (the analysis checks a lambda's body on its own).
class CondVar {
  public:
    void notify_one() noexcept { cond_.notify_one(); }
    void notify_all() noexcept { cond_.notify_all(); }

    void wait(MutexLock& lock) { cond_.wait(lock.lock_); }
    template <class Predicate>
    void wait(MutexLock& lock, Predicate done) {
        cond_.wait(lock.lock_, std::move(done));
    }
    template <class Rep, class Period>
    std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& time) {
        return cond_.wait_for(lock.lock_, time);
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& time, Predicate done) {
        return cond_.wait_for(lock.lock_, time, std::move(done));
    }
    template <class Clock, class Duration>
    std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& time) {
        return cond_.wait_until(lock.lock_, time);
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& time, Predicate done) {
        return cond_.wait_until(lock.lock_, time, std::move(done));
    }

  private:
    std::condition_variable cond_;
};

// A role a thread plays ("input thread", "worker"): a capability without a lock, so that state and
// functions of one thread say so (GUARDED_BY(role), REQUIRES(role)) and the compiler checks that only
// code of that thread touches them. The role's thread claims it at its entry with assert_held(), and the
// claim holds to the end of that function (its callees say REQUIRES); nothing checks it at run time.
class CAPABILITY("role") ThreadRole {
  public:
    void assert_held() const ASSERT_CAPABILITY(this) {}
};

}  // namespace platform
