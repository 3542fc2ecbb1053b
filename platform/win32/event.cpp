// Events as native Win32 event objects: CreateEventA gives exactly the auto- and manual-reset semantics,
// and WaitForMultipleObjects gives wait-any (lowest signalled index, only that one consumed) and wait-all.
#include "platform/event.h"

#include <windows.h>

#include <cstdlib>

namespace platform {

struct Event::State {
    HANDLE handle = nullptr;
    ResetMode mode = ResetMode::Auto;
};

namespace {

DWORD to_wait_ms(int timeout_ms) { return timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms); }

// NtQueryEvent reads an event's state without consuming it; WaitForSingleObject with 0 would consume an
// auto-reset event. It is part of every Windows NT ntdll (and of wine's), looked up once.
struct EventBasicInformation {
    int event_type;
    LONG event_state;
};
using NtQueryEventFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

NtQueryEventFn nt_query_event() {
    static const NtQueryEventFn fn = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        FARPROC p = ntdll != nullptr ? GetProcAddress(ntdll, "NtQueryEvent") : nullptr;
        return reinterpret_cast<NtQueryEventFn>(reinterpret_cast<void*>(p));
    }();
    return fn;
}

// Collects the handles of a wait list (handle_of reads an entry's handle); false for an empty or too long
// list or a null entry. WaitForMultipleObjects refuses a handle listed twice, so an event listed twice is
// waited on once.
template <typename HandleOf>
bool collect(Event* const* events, std::size_t count, HANDLE* handles, DWORD& n, HandleOf handle_of) {
    n = 0;
    if (events == nullptr || count == 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (events[i] == nullptr) return false;
        HANDLE h = handle_of(events[i]);
        bool seen = false;
        for (DWORD j = 0; j < n; ++j) seen = seen || handles[j] == h;
        if (seen) continue;
        if (n == MAXIMUM_WAIT_OBJECTS) return false;
        handles[n++] = h;
    }
    return true;
}

}  // namespace

Event::Event(ResetMode mode, bool initially_set) : state_(std::make_unique<State>()) {
    state_->mode = mode;
    state_->handle = CreateEventA(nullptr, mode == ResetMode::Manual ? TRUE : FALSE,
                                  initially_set ? TRUE : FALSE, nullptr);
    if (state_->handle == nullptr) std::abort();  // out of kernel objects: nothing sensible is left to do
}

Event::~Event() { CloseHandle(state_->handle); }

void Event::set() { SetEvent(state_->handle); }

void Event::reset() { ResetEvent(state_->handle); }

bool Event::is_set() const {
    if (NtQueryEventFn query = nt_query_event()) {
        EventBasicInformation info{};
        if (query(state_->handle, 0, &info, sizeof info, nullptr) == 0) return info.event_state != 0;
    }
    // Without NtQueryEvent: test by waiting, and give a consumed auto-reset event its state back.
    if (WaitForSingleObject(state_->handle, 0) != WAIT_OBJECT_0) return false;
    if (state_->mode == ResetMode::Auto) SetEvent(state_->handle);
    return true;
}

bool Event::wait(int timeout_ms) {
    return WaitForSingleObject(state_->handle, to_wait_ms(timeout_ms)) == WAIT_OBJECT_0;
}

ResetMode Event::mode() const { return state_->mode; }

int wait_any(Event* const* events, std::size_t count, int timeout_ms) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    if (!collect(events, count, handles, n, [](Event* e) { return e->state_->handle; })) return kWaitFailed;
    const DWORD r = WaitForMultipleObjects(n, handles, FALSE, to_wait_ms(timeout_ms));
    if (r < WAIT_OBJECT_0 + n) {
        // The lowest signalled index of the distinct handles; map it back to the first entry holding it.
        for (std::size_t i = 0; i < count; ++i) {
            if (events[i]->state_->handle == handles[r - WAIT_OBJECT_0]) return static_cast<int>(i);
        }
    }
    return r == WAIT_TIMEOUT ? kWaitTimeout : kWaitFailed;
}

bool wait_all(Event* const* events, std::size_t count, int timeout_ms) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    if (!collect(events, count, handles, n, [](Event* e) { return e->state_->handle; })) return false;
    const DWORD r = WaitForMultipleObjects(n, handles, TRUE, to_wait_ms(timeout_ms));
    return r < WAIT_OBJECT_0 + n;
}

}  // namespace platform
