// Waiting in tests: poll a condition up to a limit, and abort a test that hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zfg_test {

// Long enough for a loaded machine and a sanitizer build; a test that waits this long has failed.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// The multiplier of every time limit in the tests: ZFG_TIMEOUT_SCALE from the environment (CTest sets it
// from the CMake option of the same name), 1 when unset or not a whole number from 1 up.
inline int TimeoutScale() {
    const char* text = std::getenv("ZFG_TIMEOUT_SCALE");
    const int scale = text != nullptr ? std::atoi(text) : 1;
    return scale >= 1 ? scale : 1;
}

// Polls condition every poll until it holds or limit (times TimeoutScale) passes; returns whether it held.
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds limit = kWaitLimit,
               std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit * TimeoutScale();
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// Aborts the executable when a test runs past its limit (times TimeoutScale), so that a hang fails at once
// and visibly.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit) {
        limit *= TimeoutScale();
        m_Thread = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (!m_Done.wait_for(lock, limit, [this] { return m_Finished; })) {
                std::fprintf(stderr, "test did not finish within %d s\n", static_cast<int>(limit.count()));
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Finished = true;
        }
        m_Done.notify_one();
        m_Thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    bool m_Finished = false;
    std::thread m_Thread;
};

}  // namespace zfg_test
