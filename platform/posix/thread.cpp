// Threads on std::thread: the system's part of Thread (see platform/shared/thread.cpp). A created thread
// waits on a condition variable until it is resumed or cancelled, then sets its name and its nice value.
#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/mutex.h"
#include "platform/shared/internal.h"

namespace platform {

namespace {

struct PosixControl : Thread::Control {
    Priority priority = Priority::Normal;

    Mutex start_mutex;
    CondVar start_cond;
    enum class Start { Waiting, Run, Cancel } start GUARDED_BY(start_mutex) = Start::Waiting;

    std::thread thread;
};

// Every block comes from os::new_thread_control().
PosixControl& posix_control(Thread::Control& c) { return static_cast<PosixControl&>(c); }

// The process's nice value when the program started (read before main()); the hints are relative to it.
const int g_start_nice = [] {
    errno = 0;
    const int n = getpriority(PRIO_PROCESS, 0);
    return n == -1 && errno != 0 ? 0 : n;
}();

// The nice value of a thread with priority p: the start value, lowered by 10 (time-critical) or 5
// (highest), within -20 to 19. When the user started the program at a lower priority (a positive nice
// value), the hints never raise a thread above it: the operator's choice holds on a shared machine.
int nice_for(Priority p) {
    int offset = 0;
    switch (p) {
        case Priority::Highest:
            offset = -5;
            break;
        case Priority::TimeCritical:
            offset = -10;
            break;
        case Priority::Normal:
            break;
        case Priority::Low:
            return std::clamp(g_start_nice + 5, -20, 19);
    }
    if (g_start_nice > 0) return g_start_nice;
    return std::clamp(g_start_nice + offset, -20, 19);
}

void body(std::shared_ptr<PosixControl> c) {
    PosixControl::Start start;
    {
        MutexLock lock(c->start_mutex);
        c->start_cond.wait(
            lock, [&]() REQUIRES(c->start_mutex) { return c->start != PosixControl::Start::Waiting; });
        start = c->start;
    }
    const bool run = start == PosixControl::Start::Run;
    if (run) {
        if (!c->name.empty()) set_current_thread_name(c->name.c_str());
        // A new thread inherits its creator's nice value, so even a normal one is set to its own. Best
        // effort: without the privilege to raise priority the thread keeps the value it inherited.
        const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
        const int nice = nice_for(c->priority);
        errno = 0;
        const int current = getpriority(PRIO_PROCESS, tid);
        if (current != nice || errno != 0) (void)setpriority(PRIO_PROCESS, tid, nice);
    }
    c->run(run);
}

void set_start(PosixControl& c, PosixControl::Start start) {
    {
        MutexLock lock(c.start_mutex);
        c.start = start;
    }
    c.start_cond.notify_one();
}

}  // namespace

namespace os {

std::shared_ptr<Thread::Control> new_thread_control() { return std::make_shared<PosixControl>(); }

bool start_held_thread(const std::shared_ptr<Thread::Control>& c, Priority priority) {
    PosixControl& p = posix_control(*c);
    p.priority = priority;
    try {
        p.thread = std::thread(body, std::static_pointer_cast<PosixControl>(c));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void resume_thread(Thread::Control& c) { set_start(posix_control(c), PosixControl::Start::Run); }

void cancel_thread(Thread::Control& c) { set_start(posix_control(c), PosixControl::Start::Cancel); }

void reap_thread(Thread::Control& c) {
    PosixControl& p = posix_control(c);
    p.thread.join();
    MutexLock lock(p.start_mutex);
    p.start = PosixControl::Start::Waiting;
}

void detach_thread(Thread::Control& c) { posix_control(c).thread.detach(); }

}  // namespace os

std::uint64_t Thread::current_id() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

}  // namespace platform
