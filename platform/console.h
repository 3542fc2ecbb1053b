#pragma once
// Console output: messages, in-place writes at recorded positions, and the hand-over of other threads'
// messages to the thread that owns the console.
//
// console_write() is the only way the program writes to standard output. It keeps a logical cursor: the
// number of rows written so far (line feeds and terminal line wraps) and the column in the current row. A
// position is such a (row, column) pair. write_at() rewrites text at an earlier position without moving
// the cursor (ANSI save cursor, move, write, restore), but only when that row is still on the visible
// screen: a Linux terminal cannot reach rows that scrolled away. On Windows write_at() uses
// WriteConsoleOutputCharacter and reaches every row still in the console's screen buffer. "Terminal"
// below means a console there. All functions are thread-safe.
//
// The owner. A console nobody reads (a pipe whose reader stopped, a paused pager, a terminal stopped with
// Ctrl-S, a Windows console with a mouse selection or paused) blocks every write to it. So that such a
// console can never hold up the recording, console_open() makes the calling thread (the main thread) the
// console's owner for the run:
// - Any other thread's console_write() only copies the message into a queue reserved by console_open() and
//   returns; it never waits for the console. The other threads fill the queue up to three quarters, the
//   rest is kept for the owner's own lines. A full queue drops the message and counts it
//   (console_dropped_count()); the owner prints the count as soon as the console takes output again.
// - The owner alone writes to standard output. Each of its console_write(), console_write_at() and
//   console_flush() calls first writes the queued messages in their order, then its own text. The owner
//   waits at most kConsoleStallMs for a console that takes no bytes; after that the console counts as
//   stalled: the owner's own text joins the queue behind the others and later calls try without waiting
//   until the console takes output again. So the owner never hangs on a console nobody reads either, and a
//   stop request is always seen. Rows whose positions console_cursor() gave while the owner's text was
//   queued may not be where the text lands: once the queue has drained, screen_change_count() of
//   platform/signals.h counts a change, so that whoever draws in place draws again.
// - console_close() writes what is queued (waiting at most the given time), prints the dropped count and
//   ends the hand-over; from then on every thread writes directly again, waiting as long as the console
//   needs. Without console_open() (tools, tests) every write is direct, one locked write per message.
// On Windows console_open() also turns the console's QuickEdit mode off (a mouse selection suspends all
// output), sets the console's output code page to the program's own (UTF-8 with the program's manifest),
// and console_close() restores both. WriteFile there cannot be bounded or cancelled on every system, so the
// owner's bounded writes hand their bytes to one thread that only calls WriteFile, and wait for it at most
// the bound: a console that is paused or a pipe nobody reads holds that thread, never the owner.
#include <cstddef>
#include <cstdint>

namespace platform {

struct ConsolePosition {
    std::int64_t row = 0;  // rows written before this one
    int column = 0;
    // The terminal's width when console_cursor() took the position (0: not known). A position taken at
    // another width than the present one is refused: the terminal may have rewrapped its rows since.
    int columns = 0;
};

// Bytes of the queue console_open() reserves: some 2,500 messages of 100 characters.
constexpr std::size_t kConsoleQueueBytes = 256 * 1024;
// How long the owner waits for a console that takes no bytes before it counts the console as stalled.
constexpr int kConsoleStallMs = 2000;

// Writes len bytes to standard output (or, from a thread that is not the owner while the console is open,
// queues them); errors are ignored. One message is never split by another.
void console_write(const char* text, std::size_t len);
// The logical cursor: where the next console_write() begins, with the present width of the terminal.
ConsolePosition console_cursor();
// True when standard output is a terminal.
bool console_is_terminal();
// True when standard error is a terminal (a tool's progress line there is for a person watching).
bool error_output_is_terminal();
// Visible rows and columns of the terminal; 0 when standard output is no terminal.
int console_rows();
int console_columns();
// Writes text at pos without moving the cursor. Returns false (writing nothing) when standard output is no
// terminal, the row is no longer visible, the width changed since the position was taken or, while the
// console is open, when queued output is still waiting for the console; the text is cut at the right edge
// of the screen.
bool console_write_at(ConsolePosition pos, const char* text, std::size_t len);

// Makes the calling thread the console's owner and reserves a queue of queue_bytes for the other threads'
// messages. Call once, before other threads print; a second call does nothing.
void console_open(std::size_t queue_bytes = kConsoleQueueBytes);
// Owner only: writes the queued messages, waiting at most wait_ms for a console that takes no bytes (0:
// only what the console takes at once). True when nothing is left queued.
bool console_flush(int wait_ms = 0);
// Owner only: writes what is queued, waiting at most wait_ms in all, prints the count of dropped messages,
// restores the console's modes and ends the hand-over. Nothing while the console is not open.
void console_close(int wait_ms = kConsoleStallMs);
// Messages dropped since the start because the queue was full.
std::uint64_t console_dropped_count();

}  // namespace platform
