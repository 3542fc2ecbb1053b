// Console, keyboard and stop signals, on pseudo-terminals and pipes standing in for standard input/output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "tests/support/wait.h"

using namespace platform;

namespace {

// Puts fd in place of target (0 or 1) for the scope.
class FdSwap {
  public:
    // Flushes stdout before the swap, so text already buffered by stdio goes to the real standard
    // output and not to the swapped-in descriptor.
    FdSwap(int target, int fd) : target_(target) {
        std::fflush(stdout);
        saved_ = dup(target);
        dup2(fd, target);
    }
    // Restores the original descriptor from the saved duplicate and closes the duplicate; copying
    // is deleted, so this happens only once.
    ~FdSwap() {
        dup2(saved_, target_);
        close(saved_);
    }
    FdSwap(const FdSwap&) = delete;
    FdSwap& operator=(const FdSwap&) = delete;

  private:
    int target_;
    int saved_;
};

// Owns both ends of a pseudo-terminal and closes whichever were opened, also when an ASSERT in
// open_pty returns early.
struct Pty {
    int master = -1;
    int slave = -1;
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

// A pseudo-terminal of the given size; raw output so that the test sees exactly the bytes written.
void open_pty(Pty& p, int rows, int columns) {
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(p.master, 0);
    ASSERT_EQ(grantpt(p.master), 0);
    ASSERT_EQ(unlockpt(p.master), 0);
    p.slave = open(ptsname(p.master), O_RDWR | O_NOCTTY);
    ASSERT_GE(p.slave, 0);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(columns);
    // The size set on the master is what console_rows() and console_columns() must report, 5 rows
    // by 10 columns in the console tests.
    ASSERT_EQ(ioctl(p.master, TIOCSWINSZ, &ws), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(p.slave, &t), 0);
    // With output processing off, the terminal no longer turns \n into \r\n, so the master reads
    // exactly the bytes that were written.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(tcsetattr(p.slave, TCSANOW, &t), 0);
}

// Reads n bytes (or what arrives within two seconds, times the scale), then anything that follows within
// wait_extra_ms.
std::string read_bytes(int fd, std::size_t n, int wait_extra_ms = 0) {
    std::string out;
    // The deadline is absolute, in monotonic nanoseconds, and is stretched by the suite's timeout
    // scale for slow runs.
    const std::uint64_t limit =
        monotonic_ns() + 2000000000ULL * static_cast<unsigned>(zfg_test::TimeoutScale());
    while (out.size() < n && monotonic_ns() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    pollfd p{fd, POLLIN, 0};
    // Once n bytes are in, it keeps reading while more arrives within wait_extra_ms. With n = 0,
    // this is how a test checks that nothing more was written.
    while (wait_extra_ms > 0 && poll(&p, 1, wait_extra_ms) > 0) {
        char buf[256];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

void write_text(const std::string& s) { console_write(s.data(), s.size()); }

// Failures are checked after standard output is back, so that their messages reach the test log.
struct Observed {
    std::string what;
    std::int64_t rows = 0;
    int column = 0;
    std::string bytes;
};

TEST(Console, CountsRowsLikeATerminal) {
    struct Case {
        const char* text;
        int rows;
        int column;
    };
    // On a 10-column terminal, exactly 10 characters leave the cursor at column 10 on the same
    // row, and the 11th wraps to row 1, column 1. 25 characters wrap twice and end at column 5,
    // and \r returns to column 0 without a new row.
    const std::vector<Case> cases = {
        {"abc", 0, 3},         {"0123456789", 0, 10},  // a full row wraps only with the next character
        {"0123456789A", 1, 1}, {"0123456789\n", 1, 0}, {"0123456789012345678901234", 2, 5},
        {"abc\rde", 0, 2},     {"a\n\nb", 2, 1},       {"", 0, 0},
    };
    Pty pty;
    open_pty(pty, 5, 10);
    bool terminal = false;
    int rows = 0, columns = 0;
    std::vector<Observed> seen;
    {
        FdSwap swap(STDOUT_FILENO, pty.slave);
        terminal = console_is_terminal();
        rows = console_rows();
        columns = console_columns();
        for (const Case& c : cases) {
            // Each case starts on a fresh line, so its column and row count start from a known
            // place.
            write_text("\n");
            const ConsolePosition before = console_cursor();
            write_text(c.text);
            const ConsolePosition after = console_cursor();
            // The master must receive the leading "\n" plus the text, strlen+1 bytes in all, with
            // nothing added.
            seen.push_back({c.text, after.row - before.row, after.column,
                            read_bytes(pty.master, std::strlen(c.text) + 1)});
        }
    }
    EXPECT_TRUE(terminal);
    EXPECT_EQ(rows, 5);
    EXPECT_EQ(columns, 10);
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].rows, cases[i].rows) << cases[i].text;
        EXPECT_EQ(seen[i].column, cases[i].column) << cases[i].text;
        EXPECT_EQ(seen[i].bytes, std::string("\n") + cases[i].text);
    }
}

TEST(Console, WritesAtVisiblePositionsOnly) {
    struct Case {
        int up;  // rows above the cursor
        int column;
        const char* text;
        bool written;
        const char* bytes;
    };
    // The expected bytes move up by `up` rows and right by `column` columns and leave the cursor
    // where it was, as checked below. Text is cut at the right edge (8 + 2 = 10 columns) and at
    // its first newline. A row scrolled off the 5-row screen, a row below the cursor, or a column
    // that is negative or at or past the width is refused, with nothing sent.
    const std::vector<Case> cases = {
        {2, 3, "xyz", true,
         "\x1b"
         "7\x1b[2A\r\x1b[3Cxyz\x1b"
         "8"},
        {0, 0, "now", true,
         "\x1b"
         "7\rnow\x1b"
         "8"},
        {4, 8, "abcdef", true,
         "\x1b"
         "7\x1b[4A\r\x1b[8Cab\x1b"
         "8"},  // cut at the right edge
        {1, 0, "two\nlines", true,
         "\x1b"
         "7\x1b[1A\rtwo\x1b"
         "8"},
        {5, 0, "scrolled", false, ""},
        {-1, 0, "below", false, ""},
        {1, 10, "edge", false, ""},
        {1, -1, "left", false, ""},
    };
    Pty pty;
    open_pty(pty, 5, 10);
    std::vector<Observed> seen;
    ConsolePosition cur;
    {
        FdSwap swap(STDOUT_FILENO, pty.slave);
        // Enough rows that the whole screen holds this program's output.
        write_text("\n\n\n\n\n\n");
        read_bytes(pty.master, 6);
        write_text("abc");
        read_bytes(pty.master, 3);
        cur = console_cursor();
        for (const Case& c : cases) {
            // Rows are absolute counts taken from console_cursor(), so each case names its row by
            // subtracting from the current one.
            const ConsolePosition pos{cur.row - c.up, c.column};
            const bool written = console_write_at(pos, c.text, std::strlen(c.text));
            const std::size_t n = std::strlen(c.bytes);
            const ConsolePosition after = console_cursor();
            // A refused write expects no bytes, so read_bytes waits 20 ms to catch anything sent
            // anyway.
            seen.push_back({written ? "written" : "refused", after.row, after.column,
                            read_bytes(pty.master, n, n == 0 ? 20 : 0)});
        }
    }
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].what, cases[i].written ? "written" : "refused") << cases[i].text;
        EXPECT_EQ(seen[i].bytes, cases[i].bytes) << cases[i].text;
        EXPECT_EQ(seen[i].rows, cur.row) << "the cursor stays";
        EXPECT_EQ(seen[i].column, cur.column) << "the cursor stays";
    }
}

// A position taken before the window's width changed may name a row the terminal has rewrapped since: it
// is refused until the width is the one it was taken at.
TEST(Console, RefusesPositionsTakenAtAnotherWidth) {
    Pty pty;
    open_pty(pty, 5, 10);
    // Changes the width the terminal reports, while pos keeps the width it was taken at in
    // pos.columns.
    auto resize = [&](int columns) {
        winsize ws{};
        ws.ws_row = 5;
        ws.ws_col = static_cast<unsigned short>(columns);
        return ioctl(pty.master, TIOCSWINSZ, &ws) == 0;
    };
    std::vector<bool> written;
    ConsolePosition pos;
    {
        FdSwap swap(STDOUT_FILENO, pty.slave);
        write_text("\n\n\nabc");
        read_bytes(pty.master, 6);
        pos = console_cursor();
        pos.column = 0;
        // The width goes from 10 to 8 and back to 10, and the write is refused only while the
        // width differs from the one recorded in pos.
        for (int columns : {10, 8, 10}) {
            written.push_back(resize(columns) && console_write_at(pos, "x", 1));
            read_bytes(pty.master, 0, 20);
        }
    }
    EXPECT_EQ(pos.columns, 10);
    EXPECT_EQ(written, (std::vector<bool>{true, false, true}));
}

TEST(Console, PipeGetsEveryByteAndNoInPlaceWrites) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string long_line(300, 'x');
    bool terminal = true, written_at = true;
    int rows = -1, columns = -1;
    ConsolePosition before, after;
    std::string got;
    {
        FdSwap swap(STDOUT_FILENO, fds[1]);
        terminal = console_is_terminal();
        rows = console_rows();
        columns = console_columns();
        write_text("\n");
        before = console_cursor();
        write_text("abc\n" + long_line);
        after = console_cursor();
        // On a pipe there is no terminal to position in, so the write in place is refused and
        // sends nothing, which the byte count below confirms.
        written_at = console_write_at(before, "zz", 2);

        // Messages from several threads never mix.
        std::vector<std::thread> writers;
        for (char letter : {'A', 'B', 'C'}) {
            writers.emplace_back([letter] {
                const std::string line = std::string(60, letter) + "\n";
                for (int i = 0; i < 50; ++i) console_write(line.data(), line.size());
            });
        }
        for (auto& w : writers) w.join();
        // The main thread sends 1 + 4 + 300 bytes, then 3 threads send 50 lines of 61 bytes each
        // (60 letters and a newline), 9150 bytes in all.
        got = read_bytes(fds[0], 1 + 4 + 300 + 3 * 50 * 61, 20);
    }
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(terminal);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(columns, 0);
    EXPECT_EQ(after.row - before.row, 1) << "no wraps without a terminal";
    EXPECT_EQ(after.column, 300);
    EXPECT_FALSE(written_at);
    EXPECT_EQ(got.substr(0, 305), "\nabc\n" + long_line);
    got.erase(0, std::min<std::size_t>(got.size(), 305));
    ASSERT_EQ(got.size(), 3u * 50u * 61u);
    // Each 61-byte slice must be one letter repeated 60 times and then a newline, so a line broken
    // by another thread's bytes fails here.
    for (std::size_t i = 0; i < got.size(); i += 61) {
        EXPECT_EQ(got.substr(i, 61), std::string(60, got[i]) + "\n") << "at byte " << i;
    }
}

// Waits until the terminal has data for standard input, so that key_waiting() sees what was typed.
void wait_input() {
    // Gives up after 2 seconds, and the key_waiting() check that follows then reports the failure.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    poll(&p, 1, 2000);
}

TEST(Keyboard, TerminalTellsEscFromSequences) {
    Pty pty;
    open_pty(pty, 24, 80);
    FdSwap swap(STDIN_FILENO, pty.slave);
    // keyboard_open() must switch the terminal to non-canonical input without echo while leaving
    // the signal keys on, as checked right after.
    keyboard_open();
    termios t{};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(t.c_lflag & ISIG, 0u) << "Ctrl-C must still raise SIGINT";

    struct Case {
        const char* typed;
        std::vector<int> keys;
    };
    // Each case ends with '.', typed at once with the rest, so that no read waits in vain.
    const std::vector<Case> cases = {
        {"q.", {'q', '.'}},
        {"\x1b[A.", {'.'}},               // arrow key
        {"\x1b[1;5Cz.", {'z', '.'}},      // Ctrl+arrow, with parameters
        {"\x1bOPy.", {'y', '.'}},         // F1 (SS3)
        {"\x1b[15~.", {'.'}},             // F5
        {"\x1bx.", {'.'}},                // Alt+x
        {"\x1b\x1b[B.", {kKeyEsc, '.'}},  // ESC, then an arrow key
        {"\xff\x01.", {0xff, 0x01, '.'}},
    };
    // Sequences for cursor and function keys, and for Alt plus a key, are read and dropped whole,
    // leaving only the keys typed after them. An ESC followed by another ESC gives a real Esc key,
    // and the bytes 0xff and 0x01 come through unchanged.
    for (const Case& c : cases) {
        ASSERT_EQ(write(pty.master, c.typed, std::strlen(c.typed)),
                  static_cast<ssize_t>(std::strlen(c.typed)));
        wait_input();
        EXPECT_TRUE(key_waiting()) << c.typed;
        std::vector<int> keys;
        while (keys.size() < c.keys.size()) keys.push_back(read_key());
        EXPECT_EQ(keys, c.keys) << c.typed;
        EXPECT_FALSE(key_waiting()) << c.typed;
    }

    // A lone ESC: nothing follows it.
    ASSERT_EQ(write(pty.master, "\x1b", 1), 1);
    wait_input();
    EXPECT_TRUE(key_waiting());
    EXPECT_EQ(read_key(), kKeyEsc);
    // This time there is no wait_input, yet a lone ESC still comes out as Esc and leaves nothing
    // waiting.
    ASSERT_EQ(write(pty.master, "\x1b", 1), 1);
    EXPECT_EQ(read_key(), kKeyEsc);
    EXPECT_FALSE(key_waiting());

    // Nothing typed came back on the master, so echo stayed off throughout.
    EXPECT_EQ(read_bytes(pty.master, 0, 20), "") << "no echo";
    keyboard_close();
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &t), 0);
    // keyboard_close() puts back the canonical and echo flags that a new pseudo-terminal starts
    // with.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "mode restored";
}

TEST(Keyboard, PipeGivesBytesThenEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char input[] = "ab\x1b[A";
    ASSERT_EQ(write(fds[1], input, 5), 5);
    close(fds[1]);
    {
        FdSwap swap(STDIN_FILENO, fds[0]);
        keyboard_open();
        EXPECT_TRUE(key_waiting());
        std::vector<int> keys;
        for (int i = 0; i < 5; ++i) keys.push_back(read_key());
        // Input from a pipe gets no sequence handling, so ESC, '[' and 'A' come out as three
        // separate keys.
        EXPECT_EQ(keys, (std::vector<int>{'a', 'b', kKeyEsc, '[', 'A'}));
        EXPECT_FALSE(key_waiting());
        EXPECT_EQ(read_key(), kKeyEnd);
        EXPECT_FALSE(key_waiting());
        EXPECT_EQ(read_key(), kKeyEnd);
        keyboard_close();
    }
    close(fds[0]);
}

TEST(Keyboard, StopSignalInterruptsTheWait) {
    // The handlers are installed before any signal is sent, so SIGINT, SIGTERM and SIGHUP are
    // counted as stop signals instead of ending the test process.
    install_stop_signals();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        FdSwap swap(STDIN_FILENO, fds[0]);
        keyboard_open();
        // The count is compared with its earlier value rather than with zero, since it is shared
        // by the whole process.
        const int before = stop_signal_count();
        std::atomic<bool> done{false};
        // Signals until the wait has ended, so a signal sent before the wait began cannot leave it hanging.
        std::thread sender([&] {
            for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
                if (done) break;
                kill(getpid(), sig);
                sleep_ms(20);
            }
            while (!done) {
                kill(getpid(), SIGHUP);
                sleep_ms(20);
            }
        });
        // A read_key() blocked on an empty pipe returns kKeyInterrupted when a stop signal
        // arrives.
        EXPECT_EQ(read_key(), kKeyInterrupted);
        done = true;
        sender.join();
        EXPECT_GT(stop_signal_count(), before);

        // After the interruption the keyboard still works: a written byte reads back, and closing
        // the writer gives kKeyEnd.
        ASSERT_EQ(write(fds[1], "k", 1), 1);
        EXPECT_EQ(read_key(), 'k');
        close(fds[1]);
        EXPECT_EQ(read_key(), kKeyEnd);
        keyboard_close();
    }
    close(fds[0]);
}

}  // namespace
