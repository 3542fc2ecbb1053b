// Console output through WriteFile on standard output, and writes at recorded positions through
// WriteConsoleOutputCharacterA. A position is the logical (row, column) of console.h; a write maps it to a
// row of the console's screen buffer by its distance from the buffer's cursor, so the positions stay right
// after the buffer has scrolled. Only rows that have left the buffer altogether are out of reach.
#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

namespace platform {

namespace {

std::mutex g_mutex;
ConsolePosition g_cursor;  // guarded by g_mutex

HANDLE output() { return GetStdHandle(STD_OUTPUT_HANDLE); }

bool buffer_info(CONSOLE_SCREEN_BUFFER_INFO& info) {
    HANDLE h = output();
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info) != 0;
}

void write_all(const char* text, std::size_t len) {
    HANDLE h = output();
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (len > 0) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(len, 1 << 20));
        if (WriteFile(h, text, chunk, &put, nullptr) == 0 || put == 0) return;
        text += put;
        len -= put;
    }
}

// Moves the logical cursor over text as a console `columns` wide prints it (no wraps when columns is 0).
// The Windows console wraps as soon as the last column is written.
void advance(ConsolePosition& cur, const char* text, std::size_t len, int columns) {
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++cur.row;
            cur.column = 0;
        } else if (c == '\r') {
            cur.column = 0;
        } else if (c == '\b') {
            if (cur.column > 0) --cur.column;
        } else if (c == '\t') {
            const int next = (cur.column / 8 + 1) * 8;
            cur.column = columns > 0 ? std::min(next, columns - 1) : next;
        } else if (c < 0x20 || c == 0x7F) {
            // Other control bytes take no column.
        } else {
            ++cur.column;
            if (columns > 0 && cur.column >= columns) {
                ++cur.row;
                cur.column = 0;
            }
        }
    }
}

}  // namespace

void console_write(const char* text, std::size_t len) {
    if (text == nullptr || len == 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const int columns = buffer_info(info) ? info.dwSize.X : 0;
    write_all(text, len);
    advance(g_cursor, text, len, columns);
}

ConsolePosition console_cursor() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ConsolePosition pos = g_cursor;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    pos.columns = buffer_info(info) ? info.dwSize.X : 0;
    return pos;
}

bool console_is_terminal() {
    DWORD mode = 0;
    HANDLE h = output();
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

bool console_write_at(ConsolePosition pos, const char* text, std::size_t len) {
    if (text == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!buffer_info(info) || info.dwSize.X <= 0) return false;
    const int columns = info.dwSize.X;
    if (pos.columns != 0 && pos.columns != columns) return false;  // the buffer was rewrapped since
    if (pos.column < 0 || pos.column >= columns || pos.row < 0) return false;
    const std::int64_t up = g_cursor.row - pos.row;
    const std::int64_t row = info.dwCursorPosition.Y - up;
    if (up < 0 || row < 0) return false;  // below the cursor, or scrolled out of the buffer
    // Only one row is rewritten: the text ends at a line break and at the right edge.
    std::size_t n = 0;
    while (n < len && text[n] != '\n' && text[n] != '\r') ++n;
    n = std::min(n, static_cast<std::size_t>(columns - pos.column));
    DWORD written = 0;
    const COORD at{static_cast<SHORT>(pos.column), static_cast<SHORT>(row)};
    WriteConsoleOutputCharacterA(output(), text, static_cast<DWORD>(n), at, &written);
    return true;
}

}  // namespace platform
