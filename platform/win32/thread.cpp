// Threads from CreateThread, created suspended with a real Win32 priority and resumed later. The thread's
// body holds its own reference to the control block, so the block (function object, ended event, exit
// code) lives as long as the thread runs even if the Thread object goes away. A thread that does not end in
// time is never killed (TerminateThread can leave the heap lock held): its handle is closed and its block
// kept in a never-freed list.
#include "platform/thread.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct Thread::Control {
    std::function<int()> fn;
    std::string name;
    Event ended{ResetMode::Manual, false};
    std::atomic<int> exit_code{-1};
    std::atomic<bool> has_ended{false};
    std::atomic<bool> cancelled{false};

    HANDLE handle = nullptr;
    bool created = false;
    bool resumed = false;
};

namespace {

int win32_priority(Priority p) {
    switch (p) {
        case Priority::Highest:
            return THREAD_PRIORITY_HIGHEST;
        case Priority::TimeCritical:
            return THREAD_PRIORITY_TIME_CRITICAL;
        case Priority::Normal:
            break;
    }
    return THREAD_PRIORITY_NORMAL;
}

// SetThreadDescription exists from Windows 10 1607 on; older systems (and some wine versions) lack it.
void set_name(const std::string& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC p = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    if (p == nullptr || name.empty()) return;
    std::wstring wide(name.begin(), name.end());
    reinterpret_cast<SetDescription>(reinterpret_cast<void*>(p))(GetCurrentThread(), wide.c_str());
}

DWORD WINAPI body(void* arg) {
    std::shared_ptr<Thread::Control> c = std::move(*static_cast<std::shared_ptr<Thread::Control>*>(arg));
    delete static_cast<std::shared_ptr<Thread::Control>*>(arg);
    if (!c->cancelled.load(std::memory_order_acquire)) {
        set_name(c->name);
        c->exit_code.store(c->fn(), std::memory_order_release);
    }
    c->has_ended.store(true, std::memory_order_release);
    c->ended.set();
    return 0;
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
    control_->name = name != nullptr ? name : "";
    control_->cancelled.store(false, std::memory_order_relaxed);
    auto* arg = new std::shared_ptr<Control>(control_);
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, body, arg, CREATE_SUSPENDED, &id);
    if (h == nullptr) {
        delete arg;
        control_->fn = nullptr;
        return false;
    }
    // Best effort: a refused priority leaves the thread at normal priority.
    SetThreadPriority(h, win32_priority(priority));
    control_->handle = h;
    control_->created = true;
    return true;
}

void Thread::resume() {
    if (!control_->created || control_->resumed) return;
    control_->resumed = true;
    ResumeThread(control_->handle);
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
    // Closing the handle does not end the thread; it only gives up this object's hold on it.
    CloseHandle(control_->handle);
    control_->handle = nullptr;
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
        // A suspended thread ends without running: it is resumed with the cancel mark set.
        c.cancelled.store(true, std::memory_order_release);
        c.resumed = true;
        ResumeThread(c.handle);
    } else if (!c.has_ended.load(std::memory_order_acquire)) {
        return false;
    }
    WaitForSingleObject(c.handle, INFINITE);
    CloseHandle(c.handle);
    // The thread has finished: the block is cleared in place, so references to ended_event() stay valid.
    c.handle = nullptr;
    c.fn = nullptr;
    c.name.clear();
    c.ended.reset();
    c.exit_code.store(-1, std::memory_order_relaxed);
    c.has_ended.store(false, std::memory_order_relaxed);
    c.cancelled.store(false, std::memory_order_relaxed);
    c.created = false;
    c.resumed = false;
    return true;
}

std::uint64_t Thread::current_id() { return GetCurrentThreadId(); }

}  // namespace platform
