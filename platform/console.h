#pragma once
// Console output: unbuffered messages and in-place writes at recorded positions.
//
// console_write() is the only way the program writes to standard output. It writes each message with
// one locked sequence of write() calls before returning, and keeps a logical cursor: the number of rows
// written so far (line feeds and terminal line wraps) and the column in the current row. A position is
// such a (row, column) pair. write_at() rewrites text at an earlier position without moving the cursor
// (ANSI save cursor, move, write, restore), but only when that row is still on the visible screen:
// a Linux terminal cannot reach rows that scrolled away. On Windows write_at() uses
// WriteConsoleOutputCharacterA and reaches every row still in the console's screen buffer. "Terminal"
// below means a console there. All functions are thread-safe.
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

// Writes len bytes to standard output; errors are ignored.
void console_write(const char* text, std::size_t len);
// The logical cursor: where the next console_write() begins, with the present width of the terminal.
ConsolePosition console_cursor();
// True when standard output is a terminal.
bool console_is_terminal();
// Visible rows and columns of the terminal; 0 when standard output is no terminal.
int console_rows();
int console_columns();
// Writes text at pos without moving the cursor. Returns false (writing nothing) when standard output is no
// terminal, the row is no longer visible or the width changed since the position was taken; the text is
// cut at the right edge of the screen.
bool console_write_at(ConsolePosition pos, const char* text, std::size_t len);

}  // namespace platform
