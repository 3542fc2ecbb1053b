// Console output through WriteFile on standard output, and writes at recorded positions through
// WriteConsoleOutputCharacterW: the system's part of the console (see platform/shared/console.cpp). A
// position is the logical (row, column) of console.h; a write maps it to a row of the console's screen
// buffer by its distance from the buffer's cursor, so the positions stay right after the buffer has
// scrolled. Only rows that have left the buffer altogether are out of reach. The screen changes of
// platform/signals.h are counted here too: on Windows they are changes of the buffer's width.
#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/shared/internal.h"
#include "platform/signals.h"

namespace platform {

namespace {

HANDLE output() { return GetStdHandle(STD_OUTPUT_HANDLE); }

DWORD g_input_mode = 0;  // the console's input mode before open_console(); owner thread only
bool g_input_mode_saved = false;
UINT g_output_page = 0;  // the console's output code page before open_console(); 0: none

bool buffer_info(CONSOLE_SCREEN_BUFFER_INFO& info) {
    HANDLE h = output();
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info) != 0;
}

}  // namespace

namespace os {

// The Windows console wraps as soon as the last column is written. Its output code page is the program's
// own (open_console()): in UTF-8 (the program's manifest) continuation bytes take no column, in a single-byte
// code page every byte takes one.
const shared::CursorRules kCursorRules{false, GetACP() == CP_UTF8};

// WriteFile on a console or a pipe cannot be bounded or cancelled everywhere (wine's pipes refuse
// CancelSynchronousIo), so a bounded write hands its bytes to the pump, a thread that does nothing but the
// WriteFile calls, and waits at most wait_ms for it. The bytes the pump holds count as taken: it writes
// them in order, however long the console takes; while it is still busy, the console takes nothing.
namespace {

constexpr int kPumpLeastWaitMs = 20;

struct Pump {
    Mutex mutex;
    CondVar changed;
    std::vector<char> bytes;  // guarded by mutex; the pump's own while busy
    bool busy GUARDED_BY(mutex) = false;
    bool started GUARDED_BY(mutex) = false;
};

Pump& pump() {
    static Pump* const p = new Pump;  // never freed: the pump thread may outlive every other object
    return *p;
}

void write_all(const char* text, std::size_t len) {
    HANDLE h = output();
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    std::size_t done = 0;
    while (done < len) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(len - done, 1 << 20));
        if (WriteFile(h, text + done, chunk, &put, nullptr) == 0 || put == 0) return;
        done += put;
    }
}

void run_pump(Pump& p) {
    MutexLock lock(p.mutex);
    for (;;) {
        p.changed.wait(lock, [&]() REQUIRES(p.mutex) { return p.busy; });
        lock.unlock();
        write_all(p.bytes.data(), p.bytes.size());
        lock.lock();
        p.busy = false;
        p.changed.notify_all();
    }
}

}  // namespace

std::size_t write_console(const char* text, std::size_t len, int wait_ms) {
    Pump& p = pump();
    MutexLock lock(p.mutex);
    if (wait_ms < 0) {
        // Unbounded: after what the pump still holds, directly.
        p.changed.wait(lock, [&]() REQUIRES(p.mutex) { return !p.busy; });
        lock.unlock();
        write_all(text, len);
        return len;
    }
    // A console that takes bytes at all takes a message within microseconds: even a write that must not
    // wait gives the pump that long, so that a queue drains at the console's pace.
    const auto wait = std::chrono::milliseconds(std::max(wait_ms, kPumpLeastWaitMs));
    if (!p.changed.wait_for(lock, wait, [&]() REQUIRES(p.mutex) { return !p.busy; })) return 0;
    if (!p.started) {
        p.started = true;
        std::thread([&p] { run_pump(p); }).detach();
    }
    p.bytes.assign(text, text + len);
    p.busy = true;
    p.changed.notify_all();
    p.changed.wait_for(lock, wait, [&]() REQUIRES(p.mutex) { return !p.busy; });
    return len;
}

bool console_busy() {
    Pump& p = pump();
    MutexLock lock(p.mutex);
    return p.busy;
}

bool wait_console_idle(int wait_ms) {
    Pump& p = pump();
    MutexLock lock(p.mutex);
    return p.changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                              [&]() REQUIRES(p.mutex) { return !p.busy; });
}

// A mouse selection in QuickEdit mode suspends every write to the console until it ends: the mode is off
// while the console is open, and the input mode as it was comes back at the close.
// The console shows bytes in its output code page, by default the system's OEM page: set to the program's
// own code page (UTF-8 with the manifest), paths and names show as typed. Both come back at the close.
void open_console() {
    if (const UINT page = GetConsoleOutputCP(); page != 0) {
        g_output_page = page;
        SetConsoleOutputCP(GetACP());
    }
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || GetConsoleMode(in, &mode) == 0) return;
    g_input_mode = mode;
    g_input_mode_saved = true;
    SetConsoleMode(in, (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE));
}

void close_console() {
    if (g_output_page != 0) SetConsoleOutputCP(g_output_page);
    g_output_page = 0;
    if (!g_input_mode_saved) return;
    g_input_mode_saved = false;
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), g_input_mode | ENABLE_EXTENDED_FLAGS);
}

// Every row of the screen buffer above the cursor is reachable; rows_above is the cursor's buffer row.
bool console_screen(ConsoleScreen& screen) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!buffer_info(info) || info.dwSize.X <= 0) return false;
    screen.columns = info.dwSize.X;
    screen.rows_above = info.dwCursorPosition.Y;
    return true;
}

void write_console_row(const ConsoleScreen& screen, std::int64_t up, int column, const char* text,
                       std::size_t n) {
    // In wide characters: the A call does not take UTF-8 on every console.
    DWORD written = 0;
    const COORD at{static_cast<SHORT>(column), static_cast<SHORT>(screen.rows_above - up)};
    wchar_t wide[512];
    const int count = n == 0
                          ? 0
                          : MultiByteToWideChar(CP_ACP, 0, text,
                                                static_cast<int>(std::min<std::size_t>(n, 512)), wide, 512);
    if (count > 0) WriteConsoleOutputCharacterW(output(), wide, static_cast<DWORD>(count), at, &written);
}

}  // namespace os

bool console_is_terminal() {
    DWORD mode = 0;
    HANDLE h = output();
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool error_output_is_terminal() {
    DWORD mode = 0;
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

int console_rows() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    return buffer_info(info) ? info.srWindow.Bottom - info.srWindow.Top + 1 : 0;
}

int console_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    return buffer_info(info) ? info.dwSize.X : 0;
}

// The console sends the program no signal when its window changes, and a window made wider or narrower
// changes the width of the screen buffer, whose rows the console then rewraps: the width is looked at on
// each call, and each change counts. A change of height alone leaves the rows as they were.
int screen_change_count() {
    static Mutex mutex;
    static int count GUARDED_BY(mutex) = 0;
    static int seen GUARDED_BY(mutex) = -1;  // width at the last call; -1 before the first
    MutexLock lock(mutex);
    const int width = console_columns();
    if (seen >= 0 && width != seen) ++count;
    seen = width;
    return count + shared::console_layout_breaks();
}

}  // namespace platform
