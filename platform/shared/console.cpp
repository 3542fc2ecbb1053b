// The system-independent part of the console: the logical cursor and its lock, console_write(),
// console_cursor(), and the checks of console_write_at() before the system writes the row. The cursor
// follows each system's own rules (os::kCursorRules): where a full row wraps, and whether UTF-8
// continuation bytes take a column.
#include "platform/console.h"

#include <algorithm>
#include <mutex>

#include "platform/shared/internal.h"

namespace platform {

namespace {

std::mutex g_mutex;
ConsolePosition g_cursor;  // guarded by g_mutex

}  // namespace

namespace shared {

void advance_cursor(ConsolePosition& cur, const char* text, std::size_t len, int columns,
                    const CursorRules& rules) {
    const auto wrap_if_full = [&] {
        if (columns > 0 && cur.column >= columns) {
            ++cur.row;
            cur.column = 0;
        }
    };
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
        } else if (c < 0x20 || c == 0x7F || (rules.utf8 && (c & 0xC0) == 0x80)) {
            // Other control bytes (and, in UTF-8, continuation bytes) take no column.
        } else if (rules.deferred_wrap) {
            wrap_if_full();
            ++cur.column;
        } else {
            ++cur.column;
            wrap_if_full();
        }
    }
}

}  // namespace shared

void console_write(const char* text, std::size_t len) {
    if (text == nullptr || len == 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    const int columns = console_columns();
    os::write_console(text, len);
    shared::advance_cursor(g_cursor, text, len, columns, os::kCursorRules);
}

ConsolePosition console_cursor() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ConsolePosition pos = g_cursor;
    pos.columns = console_columns();
    return pos;
}

bool console_write_at(ConsolePosition pos, const char* text, std::size_t len) {
    if (text == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    os::ConsoleScreen screen;
    if (!os::console_screen(screen)) return false;
    const int columns = screen.columns;
    if (pos.columns != 0 && pos.columns != columns) return false;  // the rows may have been rewrapped since
    if (pos.column < 0 || pos.column >= columns || pos.row < 0) return false;
    const std::int64_t up = g_cursor.row - pos.row;
    // The row must still be reachable: not below the cursor, not scrolled away, and not above the row
    // where this program began to write.
    if (up < 0 || up > std::min(screen.rows_above, g_cursor.row)) return false;
    // Only one row is rewritten: the text ends at a line break and at the right edge.
    std::size_t n = 0;
    while (n < len && text[n] != '\n' && text[n] != '\r') ++n;
    n = std::min(n, static_cast<std::size_t>(columns - pos.column));
    os::write_console_row(screen, up, pos.column, text, n);
    return true;
}

}  // namespace platform
