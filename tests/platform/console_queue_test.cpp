// The console's owner and its queue: threads that print while nobody reads standard output never wait,
// their messages come out whole and in order once the console takes output again, and a full queue counts
// what it drops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "tests/support/wait.h"

using namespace platform;

namespace {

// Standard output is the write end of a pipe for the scope.
class PipedStdout {
  public:
    PipedStdout() {
        std::fflush(stdout);
        if (pipe(fds_) != 0) ADD_FAILURE() << "no pipe";
        saved_ = dup(STDOUT_FILENO);
        dup2(fds_[1], STDOUT_FILENO);
    }
    ~PipedStdout() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    PipedStdout(const PipedStdout&) = delete;
    PipedStdout& operator=(const PipedStdout&) = delete;

    // Fills the pipe until it takes no more, as a reader that stopped reading leaves it; returns the bytes.
    std::string Fill() {
        const int flags = fcntl(fds_[1], F_GETFL);
        fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        std::string filler;
        const std::string line(99, '.');
        while (write(fds_[1], (line + "\n").data(), 100) == 100) filler += line + "\n";
        fcntl(fds_[1], F_SETFL, flags);
        return filler;
    }
    // Reads what is there without waiting.
    void Read(std::string& out) {
        char buf[4096];
        for (;;) {
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return;
            const ssize_t r = read(fds_[0], buf, sizeof buf);
            if (r <= 0) return;
            out.append(buf, static_cast<std::size_t>(r));
        }
    }

  private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    if (at < text.size()) lines.push_back(text.substr(at) + "<cut>");
    return lines;
}

TEST(ConsoleQueue, ThreadsNeverWaitForAConsoleNobodyReads) {
    zfg_test::Watchdog watchdog(std::chrono::seconds(60));
    constexpr int kThreads = 4;
    constexpr int kMessages = 3000;  // more than the queue holds
    const std::uint64_t droppedBefore = console_dropped_count();
    std::string out;
    bool drained = false;
    {
        PipedStdout piped;
        console_open(64 * 1024);
        const std::string filler = piped.Fill();
        // Every thread ends although nothing takes its output: the test would hang otherwise.
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                char text[64];
                for (int i = 0; i < kMessages; ++i) {
                    const int n = std::snprintf(text, sizeof text, "thread %d message %d\n", t, i);
                    console_write(text, static_cast<std::size_t>(n));
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        // The owner's own text waits for the console a bounded time, then takes its place in the queue.
        console_write("owner line\n", 11);
        console_write("owner line 2\n", 13);
        // The reader comes back: everything queued goes out through the owner.
        drained = zfg_test::WaitUntil([&] {
            piped.Read(out);
            const bool empty = console_flush(0);
            piped.Read(out);
            return empty;
        });
        console_close(0);
        piped.Read(out);
        ASSERT_EQ(out.compare(0, filler.size(), filler), 0);
        out.erase(0, filler.size());
    }
    ASSERT_TRUE(drained) << "the queue never drained";
    const std::uint64_t dropped = console_dropped_count() - droppedBefore;
    // Each message whole and each thread's messages in their order; the owner's lines after them and the
    // count of what was dropped at the end.
    std::map<int, int> last;
    std::uint64_t delivered = 0;
    const std::vector<std::string> lines = Lines(out);
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t k = 0; k + 3 < lines.size(); ++k) {
        int t = -1, i = -1;
        char rest = 0;
        ASSERT_EQ(std::sscanf(lines[k].c_str(), "thread %d message %d%c", &t, &i, &rest), 2) << lines[k];
        ASSERT_TRUE(last.count(t) == 0 || last[t] < i) << lines[k];
        last[t] = i;
        ++delivered;
    }
    EXPECT_EQ(lines[lines.size() - 3], "owner line");
    EXPECT_EQ(lines[lines.size() - 2], "owner line 2");
    EXPECT_EQ(lines.back(),
              std::to_string(dropped) + " console messages dropped: the console took no output in time");
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(delivered + dropped, std::uint64_t{kThreads} * kMessages);
}

TEST(ConsoleQueue, WithoutAnOwnerEveryThreadWritesDirectly) {
    std::string out;
    {
        PipedStdout piped;
        std::thread([] { console_write("from a thread\n", 14); }).join();
        console_write("from main\n", 10);
        EXPECT_TRUE(console_flush(0));
        piped.Read(out);
    }
    EXPECT_EQ(out, "from a thread\nfrom main\n");
}

}  // namespace
