// Threads from CreateThread: the system's part of Thread (see platform/shared/thread.cpp). A thread is
// created suspended with a real Win32 priority and resumed later. A thread that does not end in time is
// never killed (TerminateThread can leave the heap lock held): its handle is closed and it runs on.
#include "platform/thread.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/shared/internal.h"

namespace platform {

namespace {

struct Win32Control : Thread::Control {
    std::atomic<bool> cancelled{false};
    HANDLE handle = nullptr;
};

// Every block comes from os::new_thread_control().
Win32Control& win32_control(Thread::Control& c) { return static_cast<Win32Control&>(c); }

int win32_priority(Priority p) {
    switch (p) {
        case Priority::Highest:
            return THREAD_PRIORITY_HIGHEST;
        case Priority::TimeCritical:
            return THREAD_PRIORITY_TIME_CRITICAL;
        case Priority::Low:
            return THREAD_PRIORITY_BELOW_NORMAL;
        case Priority::Normal:
            break;
    }
    return THREAD_PRIORITY_NORMAL;
}

DWORD WINAPI body(void* arg) {
    std::shared_ptr<Win32Control> c = std::move(*static_cast<std::shared_ptr<Win32Control>*>(arg));
    delete static_cast<std::shared_ptr<Win32Control>*>(arg);
    const bool run = !c->cancelled.load(std::memory_order_acquire);
    if (run && !c->name.empty()) set_current_thread_name(c->name.c_str());
    c->run(run);
    return 0;
}

}  // namespace

namespace os {

std::shared_ptr<Thread::Control> new_thread_control() { return std::make_shared<Win32Control>(); }

bool start_held_thread(const std::shared_ptr<Thread::Control>& c, Priority priority) {
    Win32Control& w = win32_control(*c);
    w.cancelled.store(false, std::memory_order_relaxed);
    auto* arg = new std::shared_ptr<Win32Control>(std::static_pointer_cast<Win32Control>(c));
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, body, arg, CREATE_SUSPENDED, &id);
    if (h == nullptr) {
        delete arg;
        return false;
    }
    // Best effort: a refused priority leaves the thread at normal priority.
    SetThreadPriority(h, win32_priority(priority));
    w.handle = h;
    return true;
}

void resume_thread(Thread::Control& c) { ResumeThread(win32_control(c).handle); }

void cancel_thread(Thread::Control& c) {
    // A suspended thread ends without running: it is resumed with the cancel mark set.
    Win32Control& w = win32_control(c);
    w.cancelled.store(true, std::memory_order_release);
    ResumeThread(w.handle);
}

void reap_thread(Thread::Control& c) {
    Win32Control& w = win32_control(c);
    WaitForSingleObject(w.handle, INFINITE);
    CloseHandle(w.handle);
    w.handle = nullptr;
    w.cancelled.store(false, std::memory_order_relaxed);
}

void detach_thread(Thread::Control& c) {
    // Closing the handle does not end the thread; it only gives up this object's hold on it.
    Win32Control& w = win32_control(c);
    CloseHandle(w.handle);
    w.handle = nullptr;
}

}  // namespace os

std::uint64_t Thread::current_id() { return GetCurrentThreadId(); }

}  // namespace platform
