// One writer publishing while one reader acquires in a loop. Every record is self-checking: all its
// fields derive from one sequence number, so a record read while the writer fills it shows up as a mismatch
// (and as a data race under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "acquisition/acquisition_thread.h"

namespace {

constexpr std::int32_t kRecords = 20000;

void Fill(FrameImage& image, std::int32_t sequence) {
    image.SetFrameIndex(sequence);
    image.SetGrabIndex(sequence / 2);
    image.SetSaveIndex(sequence / 3);
    image.SetCcdNumber(sequence % 97);
    image.SetFrameNumber(std::int64_t{sequence} * 16384 + 5);
    image.SetDataClockCount(~std::int64_t{sequence});
    image.SetPixelClockCount(std::int64_t{sequence} << 20);
    image.SetDataMin(-sequence);
    image.SetDataMax(sequence ^ 0x5A5A);
}

// Empty string when the record is consistent.
std::string Check(const ThreadStatus& s, std::int32_t badLineLengths) {
    const std::int32_t q = s.m_FrameIndex;
    if (s.m_GrabIndex != q / 2 || s.m_SaveIndex != q / 3 || s.m_CcdNumber != q % 97 ||
        s.m_FrameNumber != std::int64_t{q} * 16384 + 5 || s.m_DataClockCount != ~std::int64_t{q} ||
        s.m_PixelClockCount != (std::int64_t{q} << 20) || s.m_DataMin != -q || s.m_DataMax != (q ^ 0x5A5A) ||
        badLineLengths != q * 3)
        return "torn record at sequence " + std::to_string(q);
    return {};
}

TEST(StatusExchangeStress, ReaderNeverSeesATornRecordAndSequenceNeverGoesBack) {
    AcquisitionThread thread;
    ASSERT_TRUE(thread.m_Image.AllocatePixels(16));
    std::atomic<bool> done{false};

    std::thread writer([&] {
        for (std::int32_t q = 0; q < kRecords; ++q) {
            Fill(thread.m_Image, q);
            thread.m_BadLineLengths = q * 3;
            thread.PublishStatus();
        }
        done.store(true);
    });

    std::string failure;
    std::int32_t last = -1;
    std::int64_t reads = 0;
    for (;;) {
        const bool finished = done.load();
        const ThreadStatus* status = thread.GetLatestStatus();
        if (status != nullptr) {
            // Read the record twice: the writer must not change a slot the reader holds.
            const ThreadStatus first = *status;
            std::this_thread::yield();
            const ThreadStatus second = *status;
            if (failure.empty()) failure = Check(first, first.m_BadLineLengths);
            if (failure.empty() && second.m_FrameIndex != first.m_FrameIndex)
                failure = "held slot was rewritten";
            if (failure.empty() && first.m_FrameIndex < last) failure = "sequence went back";
            last = first.m_FrameIndex;
            ++reads;
        }
        if (finished) break;
    }
    writer.join();
    EXPECT_EQ(failure, "");
    EXPECT_GT(reads, 0);
    // After the writer's end the reader gets the last record.
    EXPECT_EQ(last, kRecords - 1);
}

}  // namespace
