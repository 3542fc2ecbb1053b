// Threads on std::thread. The thread's body keeps its own reference to the control block, so the block
// (function object, ended event, exit code) lives as long as the thread runs even if the Thread object goes
// away; an abandoned block is also kept in a never-freed list.
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

struct Thread::Control {
    std::function<int()> fn;
    Priority priority = Priority::Normal;
    std::string name;
    Event ended{ResetMode::Manual, false};
    std::atomic<int> exit_code{-1};
    std::atomic<bool> has_ended{false};

    std::mutex start_mutex;
    std::condition_variable start_cond;
    enum class Start { Waiting, Run, Cancel } start = Start::Waiting;

    std::thread thread;
    bool created = false;
    bool resumed = false;
};

namespace {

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
    }
    if (g_start_nice > 0) return g_start_nice;
    return std::clamp(g_start_nice + offset, -20, 19);
}

void body(std::shared_ptr<Thread::Control> c) {
    Thread::Control::Start start;
    {
        std::unique_lock<std::mutex> lock(c->start_mutex);
        c->start_cond.wait(lock, [&] { return c->start != Thread::Control::Start::Waiting; });
        start = c->start;
    }
    if (start == Thread::Control::Start::Run) {
        if (!c->name.empty()) {
            std::string n = c->name.substr(0, 15);
            pthread_setname_np(pthread_self(), n.c_str());
        }
        // A new thread inherits its creator's nice value, so even a normal one is set to its own. Best
        // effort: without the privilege to raise priority the thread keeps the value it inherited.
        const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
        const int nice = nice_for(c->priority);
        errno = 0;
        const int current = getpriority(PRIO_PROCESS, tid);
        if (current != nice || errno != 0) (void)setpriority(PRIO_PROCESS, tid, nice);
        c->exit_code.store(c->fn(), std::memory_order_release);
    }
    c->has_ended.store(true, std::memory_order_release);
    c->ended.set();
}

std::mutex& abandoned_mutex() {
    static std::mutex* const m = new std::mutex;
    return *m;
}

// Reachable for ever, so leak checkers do not report the blocks of abandoned threads.
std::vector<std::shared_ptr<Thread::Control>>& abandoned_list() {
    static auto* const list = new std::vector<std::shared_ptr<Thread::Control>>;
    return *list;
}

}  // namespace

Thread::Thread() : control_(std::make_shared<Control>()) {}

Thread::~Thread() {
    if (!control_->created) return;
    if (!release()) {
        control_->ended.wait(kInfinite);
        release();
    }
}

bool Thread::create(std::function<int()> fn, Priority priority, const char* name) {
    if (control_->created || !fn) return false;
    control_->fn = std::move(fn);
    control_->priority = priority;
    control_->name = name != nullptr ? name : "";
    try {
        control_->thread = std::thread(body, control_);
    } catch (const std::system_error&) {
        control_->fn = nullptr;
        return false;
    }
    control_->created = true;
    return true;
}

void Thread::resume() {
    if (!control_->created || control_->resumed) return;
    control_->resumed = true;
    {
        std::lock_guard<std::mutex> lock(control_->start_mutex);
        control_->start = Control::Start::Run;
    }
    control_->start_cond.notify_one();
}

bool Thread::exists() const { return control_->created; }

bool Thread::has_ended() const { return control_->has_ended.load(std::memory_order_acquire); }

Event& Thread::ended_event() { return control_->ended; }

bool Thread::join(int timeout_ms) {
    if (!control_->created) return false;
    return control_->ended.wait(timeout_ms);
}

int Thread::exit_code() const {
    if (!control_->has_ended.load(std::memory_order_acquire)) return -1;
    return control_->exit_code.load(std::memory_order_acquire);
}

void Thread::abandon(const char* what) {
    if (!control_->created) return;
    if (release()) return;
    std::fprintf(stderr, "Thread %s did not end in time; it is left running and its resources are kept\n",
                 what != nullptr ? what : "(unnamed)");
    control_->thread.detach();
    {
        std::lock_guard<std::mutex> lock(abandoned_mutex());
        abandoned_list().push_back(control_);
    }
    control_ = std::make_shared<Control>();
}

bool Thread::release() {
    Control& c = *control_;
    if (!c.created) return true;
    if (!c.resumed) {
        {
            std::lock_guard<std::mutex> lock(c.start_mutex);
            c.start = Control::Start::Cancel;
        }
        c.start_cond.notify_one();
    } else if (!c.has_ended.load(std::memory_order_acquire)) {
        return false;
    }
    c.thread.join();
    // The thread has finished: the block is cleared in place, so references to ended_event() stay valid.
    c.fn = nullptr;
    c.name.clear();
    c.ended.reset();
    c.exit_code.store(-1, std::memory_order_relaxed);
    c.has_ended.store(false, std::memory_order_relaxed);
    c.start = Control::Start::Waiting;
    c.created = false;
    c.resumed = false;
    return true;
}

std::uint64_t Thread::current_id() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

}  // namespace platform
