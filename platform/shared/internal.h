#pragma once
// Links between the system-independent parts of the platform layer (platform/shared/) and each system's
// own parts (platform/posix/, platform/win32/); nothing outside platform/ includes this.
//
// platform::shared holds what the shared code defines for both systems; platform::os holds the small
// system-dependent pieces that the shared code calls, defined once in posix/ and once in win32/.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/status.h"
#include "platform/thread.h"

namespace platform {

// --- Threads ---

// The part of a thread's control block that is the same on every system. Each system derives its own
// block from it (its thread handle, its way to hold a thread before resume()), and every block comes from
// os::new_thread_control(), so the system's code may cast a Control back to its own type. The running
// thread keeps its own reference to its block, so the block lives as long as the thread runs.
struct Thread::Control {
    std::function<int()> fn;
    std::string name;
    Event ended{ResetMode::Manual, false};
    std::atomic<int> exit_code{-1};
    std::atomic<bool> has_ended{false};
    bool created = false;  // owner thread only
    bool resumed = false;  // owner thread only

    // Called on the thread itself once it may go on: runs fn and keeps its result when `start` (false:
    // the thread was released before it was resumed), then marks the end.
    void run(bool start);
};

namespace os {

// A new block of this system's type with nothing created.
std::shared_ptr<Thread::Control> new_thread_control();
// Creates the thread of c, held before it runs anything until resume_thread() or cancel_thread(); the
// thread keeps its own reference to c. False when the system refuses a thread.
bool start_held_thread(const std::shared_ptr<Thread::Control>& c, Priority priority);
// Lets the held thread of c go on to run its function.
void resume_thread(Thread::Control& c);
// Lets the held thread of c go on and end without running its function.
void cancel_thread(Thread::Control& c);
// Waits for the thread of c, which has ended or is ending, and frees what the system holds for it; the
// system's part of c is then ready for the next create().
void reap_thread(Thread::Control& c);
// Gives up this process's hold on the still running thread of c; the thread goes on running.
void detach_thread(Thread::Control& c);

// --- Files ---

// What os::open_file() opened: fd is -1 on failure (errno set), and then direct and sync_on_close are
// false.
struct OpenedFile {
    int fd = -1;
    bool direct = false;         // the file bypasses the system's cache
    bool sync_on_close = false;  // written through the cache: close() flushes the data to the disk
    std::size_t unit = 1;  // while direct: what every write must be a whole number of (File::write_unit)
};
// Opens path in mode; unbuffered files bypass the cache only when direct_allowed.
OpenedFile open_file(const char* path, FileMode mode, bool direct_allowed);
// Creates the entry name of the open folder exclusively, without following a link, for writing (unbuffered
// when asked and direct_allowed), as File::create_in describes: a taken name is removed as an entry and the
// create tried once more.
OpenedFile create_file_in(const OpenFolder& folder, const char* name, bool unbuffered, bool direct_allowed);
// Opens the entry name of the open folder for reading when it is a regular file, as
// File::open_regular_in describes; not_regular tells why it failed when it did.
OpenedFile open_regular_in(const OpenFolder& folder, const char* name, bool& not_regular);
// One read of up to n bytes at the current position of the open file fd: the bytes read, 0 at the end of
// the file, -1 on error (errno set).
std::int64_t read_some(int fd, void* data, std::size_t n);
// Up to n bytes at offset (offset >= 0), the position not used; bytes read (0 at end of file), -1 on error.
std::int64_t read_some_at(int fd, void* data, std::size_t n, std::int64_t offset);
// What write_some() returns when the file bypasses the cache and the system refused the write for that
// (the file system or the alignment).
constexpr std::int64_t kDirectRefused = -2;
// One write of up to n bytes at the current position of the open file fd: the bytes written, -1 on error
// (errno set), or kDirectRefused (only when direct, the file bypassing the cache).
std::int64_t write_some(int fd, const void* data, std::size_t n, bool direct);
// Makes the open file fd write through the system's cache from its current position on; fd may change.
// False on error (errno set), and then fd and the file are as they were, except on Windows, where the file,
// written without sharing, is closed to be opened again: when that open fails, fd is -1 (closed).
bool write_buffered(int& fd);

}  // namespace os

namespace shared {

// True when fd is an open file; otherwise false with errno EBADF, for the calls on a closed File.
bool check_open(int fd);
// The refusal of unbuffered files the tests asked for (set_direct_io_refusal); the system's open_file() and
// create_file_in() act on DirectRefusal::AtOpen, File::write() on AtFirstWrite.
DirectRefusal direct_refusal();
// The kind of failure an errno value stands for; each system's status_kind_of() maps its codes to it.
Status::Kind status_kind_of_errno(int value);
// The failure the call this thread made last left (last_file_error()), under the context "call object"
// (just call when object is empty): made right where the call failed, before anything can change the code.
Status failure(std::string_view call, std::string_view object = {});
// A failure the platform code finds itself, given as an errno value: errno is set to it (so that
// last_file_error() agrees) and the Status carries file_error_code() of it.
Status failure_of(int errno_value, std::string_view call, std::string_view object = {});
// failure(), for an entry name of an open folder: the object is the folder's path and the name.
Status failure_in(std::string_view call, const OpenFolder& folder, const char* name);

}  // namespace shared

// --- Keyboard ---

namespace shared {

enum class Fetch { Key, None, End, Interrupted };

// The keys the keyboard has fetched; guarded by the keyboard lock, which every keyboard call holds.
struct KeyState {
    int key = -1;      // a key fetched but not yet returned by read_key()
    bool end = false;  // standard input has ended
};

}  // namespace shared

namespace os {

// Makes a key available in keys.key (or sets keys.end at the end of input); without blocking it only
// takes what is already there. A blocking fetch returns Interrupted once the stop-signal count differs from
// signals_before. Called with the keyboard lock held.
shared::Fetch fetch_key(shared::KeyState& keys, bool block, int signals_before);
// The system's part of keyboard_open(), called with the keyboard lock held after the key state was
// cleared: forgets what was read ahead and, where the system has one, enters the terminal's raw mode.
void open_keyboard();
// The system's part of keyboard_close(), called with the keyboard lock held: leaves raw mode where the
// system has one.
void close_keyboard();
// The system's part of discard_typed_ahead(), called with the keyboard lock held: true when standard input
// is a terminal (or console) whose pending input it dropped, false (nothing dropped) otherwise.
bool discard_input(shared::KeyState& keys);

}  // namespace os

// --- Console ---

namespace shared {

// How a system's terminal moves its cursor over printed bytes.
struct CursorRules {
    // True: a printable byte in a full row first wraps to the next row (terminals defer the wrap). False:
    // the row wraps as soon as its last column is written (the Windows console).
    bool deferred_wrap;
    // True: UTF-8 continuation bytes take no column (a terminal shows one character for a sequence).
    // False: every byte that is no control byte takes a column (a console's code page).
    bool utf8;
};

// Moves the logical cursor over text as a terminal of `columns` columns prints it under rules (no wraps
// when columns is 0). A tab moves to the next multiple of 8, held in the last column; a backspace moves
// back within the row; other control bytes take no column.
void advance_cursor(ConsolePosition& cur, const char* text, std::size_t len, int columns,
                    const CursorRules& rules);
// Writes bytes that leave the cursor where it is (a row rewritten in place) as the console's writer does:
// the owner writes what the console takes at once and the rest before anything else. Called by the
// system's write_console_row() with the console's lock held.
void write_in_place(const char* text, std::size_t n);
// Times a stall of the console made recorded positions doubtful (console.h); part of screen_change_count().
int console_layout_breaks();
// For a process that ends at once (end_process_now): writes what other threads have queued, waiting at most
// kConsoleStallMs for a console that takes nothing, from whichever thread ends the process.
void write_queue_at_end();

}  // namespace shared

namespace os {

// This system's cursor rules.
extern const shared::CursorRules kCursorRules;

// Writes len bytes to standard output, continuing after short writes, and returns how many the console
// took: all of them, unless the console took no byte for wait_ms (negative: waits as long as it takes;
// where the system cannot bound a write, it always waits). An error counts as written: errors are ignored.
std::size_t write_console(const char* text, std::size_t len, int wait_ms);
// The system's part of console_open() and console_close(): on Windows, QuickEdit off and the input mode
// restored; nothing elsewhere.
void open_console();
void close_console();
// Windows writes through a thread of its own (see win32/console.cpp): true while it still writes bytes that
// write_console() counted as taken, and a wait of at most wait_ms until it has written them (true when it
// has). Elsewhere never busy.
bool console_busy();
bool wait_console_idle(int wait_ms);

// The terminal as console_write_at() sees it.
struct ConsoleScreen {
    int columns = 0;              // width
    std::int64_t rows_above = 0;  // rows above the cursor's row that can still be written
};
// False when standard output is no terminal or its size is not known; screen.columns is above 0 when true.
bool console_screen(ConsoleScreen& screen);
// Writes n bytes (one row's worth, no line breaks) `up` rows above the cursor's row at column, without
// moving the cursor.
void write_console_row(const ConsoleScreen& screen, std::int64_t up, int column, const char* text,
                       std::size_t n);

// --- Memory ---

// A large buffer in a mapping of its own with an inaccessible page on either side, zero and present;
// nullptr when the memory cannot be had. unmap_large takes the same n.
void* map_large(std::size_t n);
void unmap_large(void* memory, std::size_t n);

}  // namespace os

}  // namespace platform
