#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/posix/internal.h"
#include "platform/shared/internal.h"

namespace platform {

namespace {

std::atomic<int> g_count{0};
std::atomic<int> g_exit_count{0};    // SIGTERM and SIGHUP among them
std::atomic<int> g_screen_count{0};  // SIGWINCH and SIGCONT
std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

// Signals whose default action ends the process: the terminal is restored before it ends. SIGINT, SIGTERM
// and SIGHUP are stop signals instead; SIGPIPE is ignored.
constexpr int kFatalSignals[] = {SIGQUIT, SIGABRT,   SIGSEGV, SIGBUS,  SIGFPE,   SIGILL,
                                 SIGTRAP, SIGSYS,    SIGXCPU, SIGXFSZ, SIGUSR1,  SIGUSR2,
                                 SIGALRM, SIGVTALRM, SIGPROF, SIGPWR,  SIGSTKFLT};

// Every handler does only async-signal-safe work.

// Count, and wake a poll() through the pipe.
extern "C" void on_stop_signal(int sig) {
    int saved = errno;
    if (sig == SIGTERM || sig == SIGHUP) g_exit_count.fetch_add(1, std::memory_order_relaxed);
    g_count.fetch_add(1, std::memory_order_relaxed);
    int fd = g_pipe_write.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char byte = 1;
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

// The handler was reset to the default on entry (SA_RESETHAND): restore the terminal and end the process
// by the same signal, which is delivered as soon as this handler returns (for a fault: the faulting
// instruction runs again).
extern "C" void on_fatal_signal(int sig) {
    posix::terminal_restore_at_end();
    raise(sig);
}

void install(int sig, void (*handler)(int), int flags);

// Ctrl-Z: the terminal as it was found while the program is stopped, raw mode again when it continues.
extern "C" void on_suspend_signal(int) {
    int saved = errno;
    posix::terminal_restore_for_signal();
    // Stop by the default action, now, in this handler: unblock the signal that is being handled and raise
    // it. Execution continues here after SIGCONT.
    install(SIGTSTP, SIG_DFL, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    install(SIGTSTP, on_suspend_signal, SA_RESTART);
    errno = saved;
}

// Continued after a stop (then raw mode again) or the window size changed: the screen may no longer be
// what the program drew.
extern "C" void on_screen_signal(int sig) {
    int saved = errno;
    if (sig == SIGCONT) posix::terminal_reenter_raw_for_signal();
    g_screen_count.fetch_add(1, std::memory_order_relaxed);
    errno = saved;
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// True when sig still has its default action (not ignored by whoever started the program, not taken by a
// sanitizer's or debugger's handler).
bool has_default_action(int sig) {
    struct sigaction old {};
    return sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
           old.sa_handler == SIG_DFL;
}

bool is_ignored(int sig) {
    struct sigaction old {};
    return sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
           old.sa_handler == SIG_IGN;
}

}  // namespace

void install_stop_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_pipe_read.store(fds[0]);
            g_pipe_write.store(fds[1]);
        }
        // No SA_RESTART: a blocking wait for a key returns with EINTR.
        install(SIGINT, on_stop_signal, 0);
        install(SIGTERM, on_stop_signal, 0);
        // Started with SIGHUP ignored (nohup) or Ctrl-Z ignored: they stay ignored.
        if (!is_ignored(SIGHUP)) install(SIGHUP, on_stop_signal, 0);
        // A reader that went away (a closed pipe, `| head`) must not end the run: writes then fail with EPIPE
        // and console output ignores its failures.
        install(SIGPIPE, SIG_IGN, 0);
        if (!is_ignored(SIGTSTP)) install(SIGTSTP, on_suspend_signal, SA_RESTART);
        install(SIGCONT, on_screen_signal, SA_RESTART);
        install(SIGWINCH, on_screen_signal, SA_RESTART);
        for (int sig : kFatalSignals) {
            if (has_default_action(sig)) install(sig, on_fatal_signal, SA_RESETHAND);
        }
    });
}

int stop_signal_count() { return g_count.load(std::memory_order_relaxed); }

bool exit_signal_received() { return g_exit_count.load(std::memory_order_relaxed) != 0; }

int screen_change_count() {
    return g_screen_count.load(std::memory_order_relaxed) + shared::console_layout_breaks();
}

void end_process_now(int code) {
    shared::write_queue_at_end();
    std::fflush(nullptr);
    posix::terminal_restore_at_end();
    _exit(code);
}

namespace posix {

int stop_signal_fd() { return g_pipe_read.load(std::memory_order_relaxed); }

void drain_stop_signal_fd() {
    int fd = stop_signal_fd();
    if (fd < 0) return;
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace posix

}  // namespace platform
