// Console output on standard output: the system's part of the console (see platform/shared/console.cpp).
// Sizes come from TIOCGWINSZ; a write at a position moves there with ANSI sequences between saving and
// restoring the cursor.
#include "platform/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/shared/internal.h"

namespace platform {

namespace {

bool window_size(int& rows, int& columns) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return false;
    rows = ws.ws_row;
    columns = ws.ws_col;
    return true;
}

}  // namespace

namespace os {

// Terminals defer the wrap: a printable byte in a full row first wraps to the next row. Text is UTF-8.
const shared::CursorRules kCursorRules{true, true};

void write_console(const char* text, std::size_t len) {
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

// Only the visible screen is reachable: a Linux terminal cannot move to rows that scrolled away.
bool console_screen(ConsoleScreen& screen) {
    int rows = 0, columns = 0;
    if (!console_is_terminal() || !window_size(rows, columns) || rows <= 0 || columns <= 0) return false;
    screen.columns = columns;
    screen.rows_above = rows - 1;
    return true;
}

void write_console_row(const ConsoleScreen&, std::int64_t up, int column, const char* text, std::size_t n) {
    std::string out =
        "\x1b"
        "7";
    if (up > 0) out += "\x1b[" + std::to_string(up) + "A";
    out += "\r";
    if (column > 0) out += "\x1b[" + std::to_string(column) + "C";
    out.append(text, n);
    out +=
        "\x1b"
        "8";
    write_console(out.data(), out.size());
}

}  // namespace os

bool console_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

int console_rows() {
    int rows = 0, columns = 0;
    return window_size(rows, columns) ? rows : 0;
}

int console_columns() {
    int rows = 0, columns = 0;
    return window_size(rows, columns) ? columns : 0;
}

}  // namespace platform
