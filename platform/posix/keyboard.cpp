// Keys from standard input: the system's part of the keyboard (see platform/shared/keyboard.cpp). Bytes
// are fetched one at a time through poll() so that a stop signal (whose handler writes to a pipe that is
// polled too) ends a blocking wait. The state here is guarded by the keyboard lock, except the raw-mode
// flag and the saved terminal settings, which the signal handlers read.
#include "platform/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/posix/internal.h"
#include "platform/shared/internal.h"
#include "platform/signals.h"

namespace platform {

namespace {

// How long the bytes of one escape sequence may trail its ESC.
constexpr int kEscapeGapMs = 30;

int g_unread = -1;  // a raw byte read ahead while telling ESC from a sequence

termios g_saved{};    // the terminal as the program found it
termios g_rawmode{};  // the terminal as the program runs it
std::atomic<bool> g_raw{false};
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers read the raw-mode flag");

// Async-signal-safe: only tcsetattr() on the saved settings.
void restore_terminal() {
    if (g_raw.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

extern "C" void restore_at_exit() { restore_terminal(); }

using shared::Fetch;

// Reads one raw byte within timeout_ms (-1: no limit). Returns the byte, -1 when none came in time,
// -2 at end of input or on an error.
int read_byte(int timeout_ms) {
    if (g_unread >= 0) {
        int b = g_unread;
        g_unread = -1;
        return b;
    }
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        if (r == 0) return -1;
        unsigned char b = 0;
        ssize_t n = read(STDIN_FILENO, &b, 1);
        if (n == 1) return b;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return -2;
    }
}

// Drops the rest of an escape sequence whose ESC has been read.
void drop_escape_sequence(int first, bool& end) {
    if (first == '[') {
        // CSI: parameter and intermediate bytes, then one final byte 0x40-0x7E.
        for (;;) {
            int b = read_byte(kEscapeGapMs);
            if (b < 0) {
                if (b == -2) end = true;
                return;
            }
            if (b >= 0x40 && b <= 0x7E) return;
        }
    }
    if (first == 'O') {
        int b = read_byte(kEscapeGapMs);
        if (b == -2) end = true;
    }
    // Otherwise "ESC x" (Alt+x): both bytes are dropped already.
}

}  // namespace

namespace os {

Fetch fetch_key(shared::KeyState& keys, bool block, int signals_before) {
    for (;;) {
        if (keys.key >= 0) return Fetch::Key;
        if (g_unread < 0) {
            if (keys.end) return Fetch::End;
            pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {posix::stop_signal_fd(), POLLIN, 0}};
            int r = poll(p, block ? 2 : 1, block ? -1 : 0);
            if (r < 0) {
                if (errno != EINTR) {
                    keys.end = true;
                    return Fetch::End;
                }
                if (block && stop_signal_count() != signals_before) return Fetch::Interrupted;
                continue;
            }
            if (r == 0) return Fetch::None;
            if (block && (p[1].revents & POLLIN) != 0) {
                posix::drain_stop_signal_fd();
                if (stop_signal_count() != signals_before) return Fetch::Interrupted;
            }
            if (p[0].revents == 0) continue;
        }
        int b = read_byte(0);
        if (b == -1) continue;  // woken without data after all
        if (b == -2) {
            keys.end = true;
            return Fetch::End;
        }
        if (b == kKeyEsc && isatty(STDIN_FILENO) == 1) {
            int next = read_byte(kEscapeGapMs);
            if (next == -2) keys.end = true;
            if (next < 0) {
                keys.key = kKeyEsc;
                return Fetch::Key;
            }
            if (next == kKeyEsc) {
                // ESC ESC: the first is a key, the second may start a sequence.
                g_unread = next;
                keys.key = kKeyEsc;
                return Fetch::Key;
            }
            drop_escape_sequence(next, keys.end);
            continue;
        }
        keys.key = b;
        return Fetch::Key;
    }
}

void open_keyboard() {
    g_unread = -1;
    if (g_raw.load() || isatty(STDIN_FILENO) != 1) return;
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) != 0) return;
    g_saved = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C still raises SIGINT
    // No XON/XOFF flow control: Ctrl-S would otherwise freeze every write to the terminal (and with it the
    // main loop) until Ctrl-Q, so that neither ESC nor Ctrl-C could stop the run.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    g_rawmode = t;
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(restore_at_exit);
    }
    g_raw.store(true);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) g_raw.store(false);
}

void close_keyboard() { restore_terminal(); }

bool discard_input(shared::KeyState& keys) {
    if (isatty(STDIN_FILENO) != 1) return false;
    keys.key = -1;
    g_unread = -1;
    return tcflush(STDIN_FILENO, TCIFLUSH) == 0;
}

}  // namespace os

namespace posix {

void terminal_restore_for_signal() {
    if (g_raw.load()) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

void terminal_restore_at_end() { restore_terminal(); }

void terminal_reenter_raw_for_signal() {
    // Only in the foreground: a background process that sets the terminal is stopped (SIGTTOU). The
    // continue signal that brings it to the foreground later re-enters raw mode then.
    if (g_raw.load() && tcgetpgrp(STDIN_FILENO) == getpgrp()) tcsetattr(STDIN_FILENO, TCSANOW, &g_rawmode);
}

}  // namespace posix

}  // namespace platform
