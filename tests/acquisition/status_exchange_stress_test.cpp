// One writer publishing while one or two readers acquire in a loop. Every record is self-checking: all its
// fields derive from one sequence number, so a record read while the writer fills it shows up as a mismatch
// (and as a data race under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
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

// One reader's loop until the writer is done: the reader's failure, or "" (and its last sequence number).
std::string ReadUntilDone(AcquisitionThread& thread, std::int32_t reader, const std::atomic<bool>& done,
                          std::int32_t& last) {
    std::string failure;
    std::int64_t reads = 0;
    last = -1;
    for (;;) {
        const bool finished = done.load();
        const ThreadStatus* status = thread.GetLatestStatus(reader);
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
    if (failure.empty() && reads == 0) failure = "nothing read";
    return failure;
}

// The status screen's reader alone, and with the monitor's reader on a thread of its own.
TEST(StatusExchangeStress, ReaderNeverSeesATornRecordAndSequenceNeverGoesBack) {
    for (const int readers : {1, AcquisitionThread::kStatusReaders}) {
        SCOPED_TRACE(std::to_string(readers) + " reader(s)");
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
        std::string monitorFailure;
        std::int32_t monitorLast = -1;
        std::thread monitor;
        if (readers > 1) {
            monitor = std::thread([&] {
                monitorFailure =
                    ReadUntilDone(thread, AcquisitionThread::kStatusReaderMonitor, done, monitorLast);
            });
        }
        std::int32_t last = -1;
        const std::string failure = ReadUntilDone(thread, AcquisitionThread::kStatusReaderScreen, done, last);
        writer.join();
        if (monitor.joinable()) monitor.join();
        EXPECT_EQ(failure, "");
        // After the writer's end each reader gets the last record.
        EXPECT_EQ(last, kRecords - 1);
        if (readers > 1) {
            EXPECT_EQ(monitorFailure, "");
            EXPECT_EQ(monitorLast, kRecords - 1);
        }
    }
}

}  // namespace
