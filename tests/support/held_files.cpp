// Replaces openat for the test program: creates of held names wait (see held_files.h).
#include "tests/support/held_files.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>

#include "tests/support/wait.h"

namespace held_files {

namespace {

// One mutex guards the map, and changed is notified both when a create arrives and when a name is
// released. WaitIfHeld and WaitUntilWaiting both wait on it.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, bool> held;  // name -> a create of it has arrived
};

State& state() {
    static State* const s = new State;  // never destroyed: writer threads may still call in at exit
    return *s;
}

void WaitIfHeld(const char* path) {
    // Only the last element of the path is compared, so a held name matches in any folder. A path
    // with no slash is used whole.
    const char* slash = std::strrchr(path, '/');
    const std::string name = slash == nullptr ? path : slash + 1;
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto it = s.held.find(name);
    if (it == s.held.end()) return;
    // The arrival is marked before waiting so that IsWaiting and WaitUntilWaiting see it. The flag
    // stays true after the wait ends.
    it->second = true;
    s.changed.notify_all();
    // Returns once Release has erased the name. After kMaxHoldMs it returns anyway and the create
    // goes on.
    s.changed.wait_for(lock, std::chrono::milliseconds(kMaxHoldMs), [&] { return s.held.count(name) == 0; });
}

}  // namespace

void Hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Holding a name that is already held clears its arrival flag again.
    state().held[name] = false;
}

void Release(const std::string& name) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Erasing the name wakes every waiting create. Later creates of that name find no entry and do
    // not wait.
    state().held.erase(name);
    state().changed.notify_all();
}

bool IsWaiting(const std::string& name) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().held.find(name);
    return it != state().held.end() && it->second;
}

bool WaitUntilWaiting(const std::string& name, int timeoutMs) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // The predicate is checked first, so a create that arrived before this call still returns true
    // at once.
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs) * zfg_test::TimeoutScale(), [&] {
        auto it = s.held.find(name);
        return it != s.held.end() && it->second;
    });
}

}  // namespace held_files

extern "C" int openat(int at, const char* path, int flags, ...) {
    mode_t mode = 0;
    // The mode argument is present only with O_CREAT or O_TMPFILE, so va_arg is read only then.
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    using Openat = int (*)(int, const char*, int, ...);
    // RTLD_NEXT finds the next openat after this one, and the static means it is looked up once.
    static const Openat next = reinterpret_cast<Openat>(dlsym(RTLD_NEXT, "openat"));
    // Only creates wait, and the wait happens before the real call.
    if ((flags & O_CREAT) != 0) held_files::WaitIfHeld(path);
    return next(at, path, flags, mode);
}
