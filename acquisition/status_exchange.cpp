/*
 * Implements the lock-free slot exchange. BeginWrite marks the slots readers hold and the one last
 * published, then takes the lowest free number. Publish makes the writer's slot the published one
 * and offers it to readers holding none. Acquire lets a reader's slot go and takes the latest
 * published slot. Example with one reader: slots 1 to 3; reader holds 2, 3 published, so the
 * writer takes 1.
 */
#include "acquisition/status_exchange.h"

#include "platform/clock.h"

ThreadStatus::ThreadStatus() : m_Time(platform::file_time_now()) {}

void StatusExchange::Initialise(std::int32_t readerCount) {
    if (readerCount < 1) readerCount = 1;
    if (readerCount > kMaxReaders) readerCount = kMaxReaders;
    m_ReaderCount = readerCount;
    for (auto& slot : m_ReaderSlots) slot.store(0);
    m_WriteSlot = 0;
    m_PublishedSlot.store(0);
}

void StatusExchange::BeginWrite() {
    // A slot already held is kept, so a second BeginWrite before Publish never takes another.
    if (m_WriteSlot != 0) return;
    std::uint32_t taken = 0;
    for (std::int32_t i = 0; i < m_ReaderCount; ++i) {
        const std::int32_t slot = m_ReaderSlots[i].load();
        if (slot != 0) taken |= 1u << (slot - 1);
    }
    const std::int32_t published = m_PublishedSlot.load(std::memory_order_relaxed);  // the writer's own
    if (published != 0) taken |= 1u << (published - 1);
    for (std::int32_t j = 1; j <= m_ReaderCount + 2; ++j) {
        if ((taken & (1u << (j - 1))) == 0) {
            m_WriteSlot = j;
            return;
        }
    }
}

void StatusExchange::Publish() {
    if (m_WriteSlot == 0) return;
    const std::int32_t published = m_WriteSlot;
    m_PublishedSlot.store(published);
    for (std::int32_t i = 0; i < m_ReaderCount; ++i) {
        std::int32_t expected = 0;
        // Only a reader holding 0 (it let go) receives the new slot; a holding reader keeps its
        // own.
        m_ReaderSlots[i].compare_exchange_strong(expected, published);
    }
    m_WriteSlot = 0;
}

std::int32_t StatusExchange::Acquire(std::int32_t readerIndex) {
    if (readerIndex < 0 || readerIndex >= m_ReaderCount) return -1;
    std::atomic<std::int32_t>& slot = m_ReaderSlots[readerIndex];
    slot.store(0);
    std::int32_t expected = 0;
    const std::int32_t published = m_PublishedSlot.load();
    // Before anything is published this stores 0 and returns -1.
    if (slot.compare_exchange_strong(expected, published)) return published - 1;
    return expected - 1;  // the writer handed this reader a newer slot in between
}
