// Keys: the system's part of the keyboard (see platform/shared/keyboard.cpp). On a console: its input
// records (ReadConsoleInputW), of which only a key press with a character (or ESC) is a key; the rest (key
// releases, arrow and function keys, focus, mouse, window size and menu events) is read and dropped, so the
// console's input handle is signalled only while a key may be there. A blocking read waits on that handle
// and on the stop event, so Ctrl-C or closing the console ends it, and it wakes only for input. When
// standard input is no console (a pipe or a file), keys are its bytes, each one a key (no escape sequences
// are told apart); at its end no key is ever waiting.
#include "platform/keyboard.h"

#include <windows.h>

#include <deque>

#include "platform/mutex.h"
#include "platform/shared/internal.h"
#include "platform/signals.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

HANDLE input() { return GetStdHandle(STD_INPUT_HANDLE); }

bool input_is_console() {
    DWORD mode = 0;
    HANDLE h = input();
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

using shared::Fetch;

// The character of a console input record, in the console's input code page, or -1 when the record is no
// key. A key counts when it goes down; a character composed with Alt and the number pad arrives as Alt goes
// up. A held key that repeats counts once per record.
int key_of(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT) return -1;
    const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
    const wchar_t c = k.uChar.UnicodeChar;
    // Some consoles (wine's in a terminal) send ESC with no character: the key is known by its code.
    if (c == 0 && k.bKeyDown != 0 && k.wVirtualKeyCode == VK_ESCAPE) return 27;
    if (c == 0 || (k.bKeyDown == 0 && k.wVirtualKeyCode != VK_MENU)) return -1;
    if (c < 0x80) return c;
    char bytes[8];
    const int n = WideCharToMultiByte(GetConsoleCP(), 0, &c, 1, bytes, sizeof bytes, nullptr, nullptr);
    return n > 0 ? static_cast<unsigned char>(bytes[0]) : -1;
}

// One key from the console without waiting: the records before it, and all records when none is a key,
// are read and dropped.
Fetch console_key(int& key) {
    HANDLE h = input();
    for (;;) {
        DWORD waiting = 0;
        INPUT_RECORD record{};
        DWORD read = 0;
        if (GetNumberOfConsoleInputEvents(h, &waiting) == 0 || waiting == 0) return Fetch::None;
        if (ReadConsoleInputW(h, &record, 1, &read) == 0 || read == 0) return Fetch::None;
        const int c = key_of(record);
        if (c >= 0) {
            key = c;
            return Fetch::Key;
        }
    }
}

// Standard input that is no console is read by a thread of its own, byte by byte, into a queue: a pipe
// cannot be waited on, and PeekNamedPipe does not work on every pipe (wine's pipes refuse it). The reader
// blocks in ReadFile for the rest of the process, so its state is never freed.
struct StreamReader {
    Mutex mutex;
    std::deque<unsigned char> bytes GUARDED_BY(mutex);
    bool ended GUARDED_BY(mutex) = false;
    HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // set after each byte and at the end
};

DWORD WINAPI read_stream(void* arg) {
    auto* r = static_cast<StreamReader*>(arg);
    HANDLE h = input();
    for (;;) {
        unsigned char b = 0;
        DWORD got = 0;
        const bool ok =
            h != nullptr && h != INVALID_HANDLE_VALUE && ReadFile(h, &b, 1, &got, nullptr) != 0 && got == 1;
        {
            MutexLock lock(r->mutex);
            if (ok) {
                r->bytes.push_back(b);
            } else {
                r->ended = true;
            }
        }
        SetEvent(r->ready);
        if (!ok) return 0;
    }
}

StreamReader& stream_reader() {
    static StreamReader* const reader = [] {
        auto* r = new StreamReader;
        HANDLE t = CreateThread(nullptr, 0, read_stream, r, 0, nullptr);
        if (t == nullptr) {
            MutexLock lock(r->mutex);
            r->ended = true;
        } else {
            CloseHandle(t);
        }
        return r;
    }();
    return *reader;
}

// One byte from a pipe or file without waiting.
Fetch stream_key(int& key) {
    StreamReader& r = stream_reader();
    MutexLock lock(r.mutex);
    if (!r.bytes.empty()) {
        key = r.bytes.front();
        r.bytes.pop_front();
        return Fetch::Key;
    }
    return r.ended ? Fetch::End : Fetch::None;
}

}  // namespace

namespace os {

Fetch fetch_key(shared::KeyState& keys, bool block, int signals_before) {
    const bool console = input_is_console();
    for (;;) {
        if (keys.key >= 0) return Fetch::Key;
        if (keys.end) return Fetch::End;
        const Fetch f = console ? console_key(keys.key) : stream_key(keys.key);
        if (f == Fetch::End) keys.end = true;
        if (f != Fetch::None || !block) return f;
        if (stop_signal_count() != signals_before) return Fetch::Interrupted;
        // Wait for input or a stop request; the stop event exists only after install_stop_signals(), hence
        // the time-out.
        HANDLE handles[2] = {console ? input() : stream_reader().ready, win32::stop_signal_event()};
        WaitForMultipleObjects(handles[1] != nullptr ? 2 : 1, handles, FALSE, 100);
        if (stop_signal_count() != signals_before) return Fetch::Interrupted;
    }
}

// A console needs no mode of its own: its input records are read without echo.
void open_keyboard() {}

void close_keyboard() {}

bool discard_input(shared::KeyState& keys) {
    if (!input_is_console()) return false;
    keys.key = -1;
    return FlushConsoleInputBuffer(input()) != 0;
}

}  // namespace os

}  // namespace platform
