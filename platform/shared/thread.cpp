// The system-independent part of Thread: the life of the control block, the accessors, abandoning and
// releasing. Creating, holding, resuming and waiting for the thread itself is the system's part
// (os:: in platform/shared/internal.h). An abandoned block is kept for the process (keep_for_process).
#include "platform/thread.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/shared/internal.h"

namespace platform {

namespace {

Mutex& kept_mutex() {
    static Mutex* const m = new Mutex;
    return *m;
}

// Reachable for ever, so leak checkers do not report what abandoned threads may still touch.
std::vector<std::shared_ptr<const void>>& kept_list() {
    static auto* const list = new std::vector<std::shared_ptr<const void>>;
    return *list;
}

}  // namespace

void keep_for_process(std::shared_ptr<const void> block) {
    MutexLock lock(kept_mutex());
    kept_list().push_back(std::move(block));
}

void keep_for_process(const void* block) {
    keep_for_process(std::shared_ptr<const void>(block, [](const void*) {}));
}

void Thread::Control::run(bool start) {
    if (start) exit_code.store(fn(), std::memory_order_release);
    has_ended.store(true, std::memory_order_release);
    ended.set();
}

Thread::Thread() : control_(os::new_thread_control()) {}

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
    control_->name = name != nullptr ? name : "";
    if (!os::start_held_thread(control_, priority)) {
        control_->fn = nullptr;
        return false;
    }
    control_->created = true;
    return true;
}

void Thread::resume() {
    if (!control_->created || control_->resumed) return;
    control_->resumed = true;
    os::resume_thread(*control_);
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
    os::detach_thread(*control_);
    keep_for_process(std::shared_ptr<const void>(control_));
    control_ = os::new_thread_control();
}

bool Thread::release() {
    Control& c = *control_;
    if (!c.created) return true;
    if (!c.resumed) {
        os::cancel_thread(c);
    } else if (!c.has_ended.load(std::memory_order_acquire)) {
        return false;
    }
    os::reap_thread(c);
    // The thread has finished: the block is cleared in place, so references to ended_event() stay valid.
    c.fn = nullptr;
    c.name.clear();
    c.ended.reset();
    c.exit_code.store(-1, std::memory_order_relaxed);
    c.has_ended.store(false, std::memory_order_relaxed);
    c.created = false;
    c.resumed = false;
    return true;
}

}  // namespace platform
