#pragma once
// FirstFrameChoice: the run's first frame, chosen from what the data threads saw rather than by which of
// them completed a frame first.
//
// Each data thread, at its first completed frame of a run, proposes that frame's 14-bit camera number and
// then waits until every data thread of the grabber has proposed one, or kWaitMs have passed. The run then
// starts at the earliest number proposed (across the 14-bit wrap: the earliest within half the number
// range of the first proposal), fixed once by a compare-exchange on the grabber's first frame number. So
// data threads whose first frames lie in the same card buffer (or arrive within kWaitMs) always agree on
// the same first frame, whatever the order of their workers, and the same input gives the same files. A
// data thread whose first frame comes later still and lies before the chosen one has frames before the
// run's first frame: they are in no file and counted here (CountBeforeFirst), so the program can say so.
//
// Threads: Prepare and Reset on the main thread while no data thread decodes; Choose, CountBeforeFirst and
// GetFramesBeforeFirst from any thread. The wait happens once per data thread and run, at its first frame.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "platform/clock.h"

class FirstFrameChoice {
  public:
    static constexpr int kWaitMs = 250;
    static constexpr std::int64_t kModulus = 16384;  // the camera's 14-bit frame counter

    // threads data threads take part in every run; false when out of memory (Choose then decides alone).
    bool Prepare(int threads) {
        m_Threads = 0;
        m_BeforeFirst.reset(new (std::nothrow) std::atomic<std::int64_t>[threads > 0 ? threads : 1]);
        if (m_BeforeFirst == nullptr) return false;
        m_Threads = threads > 0 ? threads : 0;
        Reset();
        return true;
    }
    // A new run: no proposal, no frame before the first.
    void Reset() {
        m_Reference.store(-1, std::memory_order_relaxed);
        m_Earliest.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_relaxed);
        m_Proposals.store(0, std::memory_order_relaxed);
        for (int i = 0; i < m_Threads; ++i) m_BeforeFirst[i].store(0, std::memory_order_relaxed);
    }

    // Proposes received (a 14-bit frame number) and returns the run's first frame number once chosen.
    std::int64_t Choose(std::atomic<std::int64_t>& first, std::int64_t received) {
        std::int64_t chosen = first.load(std::memory_order_acquire);
        if (chosen != -1) return chosen;
        std::int64_t reference = -1;
        if (m_Reference.compare_exchange_strong(reference, received, std::memory_order_acq_rel))
            reference = received;
        const std::int64_t placed = Nearest(reference, received);
        std::int64_t earliest = m_Earliest.load(std::memory_order_acquire);
        while (placed < earliest &&
               !m_Earliest.compare_exchange_weak(earliest, placed, std::memory_order_acq_rel)) {
        }
        m_Proposals.fetch_add(1, std::memory_order_acq_rel);
        const std::uint64_t deadline = platform::monotonic_ns() + kWaitMs * 1'000'000ULL;
        while (first.load(std::memory_order_acquire) == -1 &&
               m_Proposals.load(std::memory_order_acquire) < m_Threads && platform::monotonic_ns() < deadline)
            platform::sleep_ms(1);
        chosen = -1;
        const std::int64_t start =
            ((m_Earliest.load(std::memory_order_acquire) % kModulus) + kModulus) % kModulus;
        if (first.compare_exchange_strong(chosen, start, std::memory_order_acq_rel)) return start;
        return chosen;
    }

    // Data thread slot completed a frame before the run's first frame.
    void CountBeforeFirst(int slot) {
        if (slot >= 0 && slot < m_Threads) m_BeforeFirst[slot].fetch_add(1, std::memory_order_relaxed);
    }
    std::int64_t GetFramesBeforeFirst(int slot) const {
        return slot >= 0 && slot < m_Threads ? m_BeforeFirst[slot].load(std::memory_order_relaxed) : 0;
    }

  private:
    // The number nearest to reference whose low 14 bits are received (may be negative).
    static std::int64_t Nearest(std::int64_t reference, std::int64_t received) {
        std::int64_t f = (reference & ~(kModulus - 1)) | received;
        if (f - reference > kModulus / 2) f -= kModulus;
        if (reference - f >= kModulus / 2) f += kModulus;
        return f;
    }

    int m_Threads = 0;
    std::atomic<std::int64_t> m_Reference{-1};
    std::atomic<std::int64_t> m_Earliest{std::numeric_limits<std::int64_t>::max()};
    std::atomic<int> m_Proposals{0};
    std::unique_ptr<std::atomic<std::int64_t>[]> m_BeforeFirst;
};
