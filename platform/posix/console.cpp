#include "platform/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

namespace platform {

namespace {

std::mutex g_mutex;
ConsolePosition g_cursor;  // guarded by g_mutex

void write_all(const char* text, std::size_t len) {
    while (len > 0) {
        ssize_t r = ::write(STDOUT_FILENO, text, len);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += r;
        len -= static_cast<std::size_t>(r);
    }
}

bool window_size(int& rows, int& columns) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return false;
    rows = ws.ws_row;
    columns = ws.ws_col;
    return true;
}

// Moves the logical cursor over text as a terminal of `columns` columns prints it (no wraps when
// columns is 0): a printable byte in a full row first wraps to the next row, as terminals defer the wrap.
void advance(ConsolePosition& cur, const char* text, std::size_t len, int columns) {
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++cur.row;
            cur.column = 0;
        } else if (c == '\r') {
            cur.column = 0;
        } else if (c == '\b') {
            if (cur.column > 0) --cur.column;
        } else if (c == '\t') {
            int next = (cur.column / 8 + 1) * 8;
            cur.column = columns > 0 ? std::min(next, columns - 1) : next;
        } else if (c < 0x20 || c == 0x7F || (c & 0xC0) == 0x80) {
            // Other control bytes and UTF-8 continuation bytes take no column.
        } else {
            if (columns > 0 && cur.column >= columns) {
                ++cur.row;
                cur.column = 0;
            }
            ++cur.column;
        }
    }
}

}  // namespace

void console_write(const char* text, std::size_t len) {
    if (text == nullptr || len == 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    int rows = 0, columns = 0;
    if (!window_size(rows, columns)) columns = 0;
    write_all(text, len);
    advance(g_cursor, text, len, columns);
}

ConsolePosition console_cursor() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ConsolePosition pos = g_cursor;
    int rows = 0;
    if (!window_size(rows, pos.columns)) pos.columns = 0;
    return pos;
}

bool console_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

int console_rows() {
    int rows = 0, columns = 0;
    return window_size(rows, columns) ? rows : 0;
}

int console_columns() {
    int rows = 0, columns = 0;
    return window_size(rows, columns) ? columns : 0;
}

bool console_write_at(ConsolePosition pos, const char* text, std::size_t len) {
    if (text == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    int rows = 0, columns = 0;
    if (!console_is_terminal() || !window_size(rows, columns) || rows <= 0 || columns <= 0) return false;
    if (pos.column < 0 || pos.column >= columns || pos.row < 0) return false;
    if (pos.columns != 0 && pos.columns != columns) return false;
    std::int64_t up = g_cursor.row - pos.row;
    // The row must still be on screen: not below the cursor, not scrolled away, and not above the row
    // where this program began to write.
    if (up < 0 || up > std::min<std::int64_t>(rows - 1, g_cursor.row)) return false;
    // Only one row is rewritten: the text ends at a line break and at the right edge.
    std::size_t n = 0;
    while (n < len && text[n] != '\n' && text[n] != '\r') ++n;
    n = std::min(n, static_cast<std::size_t>(columns - pos.column));

    std::string out =
        "\x1b"
        "7";
    if (up > 0) out += "\x1b[" + std::to_string(up) + "A";
    out += "\r";
    if (pos.column > 0) out += "\x1b[" + std::to_string(pos.column) + "C";
    out.append(text, n);
    out +=
        "\x1b"
        "8";
    write_all(out.data(), out.size());
    return true;
}

}  // namespace platform
