// The system-independent part of the keyboard: the lock, the fetched key, and key_waiting() and read_key()
// over the system's fetch (os::fetch_key()). A blocking read_key() holds the lock, so other callers wait
// for that key.
#include "platform/keyboard.h"

#include "platform/mutex.h"
#include "platform/shared/internal.h"
#include "platform/signals.h"

namespace platform {

namespace {

Mutex g_mutex;
shared::KeyState g_keys GUARDED_BY(g_mutex);

}  // namespace

void keyboard_open() {
    MutexLock lock(g_mutex);
    g_keys = shared::KeyState{};
    os::open_keyboard();
}

void keyboard_close() {
    MutexLock lock(g_mutex);
    os::close_keyboard();
}

bool key_waiting() {
    MutexLock lock(g_mutex);
    return os::fetch_key(g_keys, false, stop_signal_count()) == shared::Fetch::Key;
}

void discard_typed_ahead() {
    MutexLock lock(g_mutex);
    os::discard_input(g_keys);
}

int read_key() {
    MutexLock lock(g_mutex);
    switch (os::fetch_key(g_keys, true, stop_signal_count())) {
        case shared::Fetch::Key: {
            const int k = g_keys.key;
            g_keys.key = -1;
            return k;
        }
        case shared::Fetch::Interrupted:
            return kKeyInterrupted;
        case shared::Fetch::None:
        case shared::Fetch::End:
            break;
    }
    return kKeyEnd;
}

}  // namespace platform
