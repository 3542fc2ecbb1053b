#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/posix/internal.h"

namespace platform {

namespace {

std::atomic<int> g_count{0};
std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

// Only async-signal-safe work: count, and wake a poll() through the pipe.
extern "C" void on_stop_signal(int) {
    int saved = errno;
    g_count.fetch_add(1, std::memory_order_relaxed);
    int fd = g_pipe_write.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char byte = 1;
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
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
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        // No SA_RESTART: a blocking wait for a key returns with EINTR.
        sa.sa_flags = 0;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
    });
}

int stop_signal_count() { return g_count.load(std::memory_order_relaxed); }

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
