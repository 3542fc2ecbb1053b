// Console output on standard output: the system's part of the console (see platform/shared/console.cpp).
// Sizes come from TIOCGWINSZ; a write at a position moves there with ANSI sequences between saving and
// restoring the cursor.
#include "platform/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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

// Each write waits until the console can take bytes (poll) and writes at most PIPE_BUF bytes, which a pipe
// that polled writable takes without blocking; a terminal takes a row's worth as well.
std::size_t write_console(const char* text, std::size_t len, int wait_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
    std::size_t done = 0;
    while (done < len) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        int timeout = -1;
        if (wait_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = poll(&p, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return len;
        }
        if (ready == 0) return done;
        if ((p.revents & POLLOUT) == 0) return len;  // closed or in error: nothing will take the rest
        const ssize_t r = ::write(STDOUT_FILENO, text + done, std::min<std::size_t>(len - done, PIPE_BUF));
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return len;
        }
        done += static_cast<std::size_t>(r);
    }
    return done;
}

void open_console() {}
void close_console() {}
bool console_busy() { return false; }
bool wait_console_idle(int) { return true; }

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
    shared::write_in_place(out.data(), out.size());
}

}  // namespace os

bool console_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool error_output_is_terminal() { return isatty(STDERR_FILENO) == 1; }

int console_rows() {
    int rows = 0, columns = 0;
    return window_size(rows, columns) ? rows : 0;
}

int console_columns() {
    int rows = 0, columns = 0;
    return window_size(rows, columns) ? columns : 0;
}

}  // namespace platform
