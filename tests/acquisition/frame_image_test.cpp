/*
 * Checks the per-thread frame record and the status path around it. FrameImage accepts a size only
 * when it fits its pixel buffer, and keeps its old values on any refusal. ThreadStatus derives its
 * dropped and lost counts from its frame, grab and save indices. StatusExchange hands slots from
 * one writer to several readers so that a held slot is never overwritten. The last test joins
 * them: AcquisitionThread copies its image and counters into a ThreadStatus through PublishStatus,
 * and a record obtained from GetLatestStatus stays unchanged while newer ones are published.
 */
#include "acquisition/frame_image.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "acquisition/acquisition_thread.h"
#include "acquisition/status_exchange.h"
#include "platform/clock.h"

namespace {

// accepted is the expected result of SetSize on a 200-byte buffer already sized 3 x 4 x 2.
struct SizeCase {
    const char* name;
    std::int32_t width, height, bytesPerPixel;
    bool accepted;
};

// A 200-byte buffer: 10 x 10 at 2 bytes fills it exactly.
const SizeCase kSizeCases[] = {
    {"exact fit", 10, 10, 2, true},
    {"one more line", 10, 11, 2, false},
    {"one byte per pixel", 20, 10, 1, true},
    {"four bytes per pixel", 5, 10, 4, true},
    {"three bytes per pixel", 2, 2, 3, false},
    {"zero width", 0, 10, 2, false},
    {"negative height", 10, -1, 2, false},
    {"product wraps 32 bits", 65536, 65536, 2, false},
};

// Each case starts from an accepted 24-byte size, so a refusal shows as the old 3, 4 and 2
// staying. For example, one more line needs 10 x 11 x 2 = 220 bytes of 200 and is refused; three
// bytes per pixel is refused although 12 bytes would fit.
TEST(FrameImage, SetSizeAcceptsWhatFitsAndKeepsValuesOnRefusal) {
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(c.name);
        FrameImage image;
        ASSERT_TRUE(image.AllocatePixels(200));
        ASSERT_TRUE(image.SetSize(3, 4, 2));
        // 65536 x 65536 x 2 is 2^33, which cut to 32 bits is 0 and would pass a plain size check;
        // the case expects a refusal.
        EXPECT_EQ(image.SetSize(c.width, c.height, c.bytesPerPixel), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(image.GetWidth(), c.width);
            EXPECT_EQ(image.GetHeight(), c.height);
            EXPECT_EQ(image.GetBytesPerPixel(), c.bytesPerPixel);
        } else {
            EXPECT_EQ(image.GetWidth(), 3);
            EXPECT_EQ(image.GetHeight(), 4);
            EXPECT_EQ(image.GetBytesPerPixel(), 2);
        }
    }
}

// Each setter returns false on a negative value and leaves the stored one. SetFrameNumber takes
// 2^40, a value wider than 32 bits. Only ClearFrameIndex brings the index back to -1.
TEST(FrameImage, IndexSettersRefuseNegativeValuesAndKeepThePreviousOne) {
    FrameImage image;
    EXPECT_TRUE(image.SetFrameIndex(7));
    EXPECT_FALSE(image.SetFrameIndex(-5));
    EXPECT_EQ(image.GetFrameIndex(), 7);
    EXPECT_TRUE(image.SetCcdNumber(3));
    EXPECT_FALSE(image.SetCcdNumber(-1));
    EXPECT_EQ(image.GetCcdNumber(), 3);
    EXPECT_TRUE(image.SetFrameNumber(1LL << 40));
    EXPECT_FALSE(image.SetFrameNumber(-1));
    EXPECT_EQ(image.GetFrameNumber(), 1LL << 40);
    EXPECT_TRUE(image.SetGrabIndex(0));
    EXPECT_FALSE(image.SetGrabIndex(-2));
    EXPECT_EQ(image.GetGrabIndex(), 0);
    EXPECT_TRUE(image.SetSaveIndex(4));
    EXPECT_FALSE(image.SetSaveIndex(-1));
    EXPECT_EQ(image.GetSaveIndex(), 4);
    image.ClearFrameIndex();
    EXPECT_EQ(image.GetFrameIndex(), -1);
}

TEST(FrameImage, BufferLifecycle) {
    FrameImage image;
    EXPECT_EQ(image.GetPixels(), nullptr);
    EXPECT_FALSE(image.AllocatePixels(0));
    EXPECT_FALSE(image.AllocatePixels(-8));
    EXPECT_EQ(image.GetPixels(), nullptr);

    ASSERT_TRUE(image.AllocatePixels(7));
    // 7 bytes give a capacity of 3, the byte count divided by 2 and rounded down.
    EXPECT_EQ(image.GetPixelCapacity(), 3);
    image.SetCardIndex(2);
    image.SetThreadIndex(1);
    image.SetPixelClockHz(5000);
    ASSERT_TRUE(image.SetSize(1, 3, 2));
    ASSERT_TRUE(image.SetFrameIndex(9));
    image.SetSequenceName("x");
    image.SetFramesPerFile(10);

    // Reset clears the frame values but keeps the buffer and the card, thread and clock rate.
    image.Reset();
    EXPECT_NE(image.GetPixels(), nullptr);
    EXPECT_EQ(image.GetBufferBytes(), 7);
    EXPECT_EQ(image.GetWidth(), 0);
    // After Reset the bytes per pixel return to 1, not 0.
    EXPECT_EQ(image.GetBytesPerPixel(), 1);
    EXPECT_EQ(image.GetFrameIndex(), -1);
    EXPECT_EQ(image.GetDataMax(), -1);
    EXPECT_EQ(image.GetSequenceName(), nullptr);
    EXPECT_EQ(image.GetFramesPerFile(), 0);
    EXPECT_EQ(image.GetCardIndex(), 2);
    EXPECT_EQ(image.GetThreadIndex(), 1);
    EXPECT_EQ(image.GetPixelClockHz(), 5000);

    image.FreePixels();
    EXPECT_EQ(image.GetPixels(), nullptr);
    EXPECT_EQ(image.GetBufferBytes(), 0);
    // Without a buffer, every size, even 1 x 1 x 1, is refused.
    EXPECT_FALSE(image.SetSize(1, 1, 1));
}

TEST(FrameImage, StampTimeIsTheCurrentUtcFileTime) {
    FrameImage image;
    const std::uint64_t before = platform::file_time_now();
    image.StampTime();
    const std::uint64_t after = platform::file_time_now();
    EXPECT_GE(image.GetTime(), before);
    // GetTime counts 100-nanosecond intervals, so the lower bound below is the seconds in its
    // comment times 10^7.
    EXPECT_LE(image.GetTime(), after);
    // Sanity: after 2020-01-01 (13222656000 s since 1601).
    EXPECT_GT(image.GetTime(), 132226560000000000ULL);
}

TEST(ThreadStatus, DroppedAndLostFrames) {
    ThreadStatus status;
    EXPECT_GT(status.m_Time, 0u);
    EXPECT_EQ(status.m_FrameIndex, 0);
    status.m_FrameIndex = 10;
    status.m_GrabIndex = 7;
    status.m_SaveIndex = 5;
    // Dropped by the grabber is frame minus grab index (10 - 7 = 3), and dropped by the saver is
    // grab minus save index (7 - 5 = 2). The lost frames are frame minus save index (5), the sum
    // of the two.
    EXPECT_EQ(status.GetDroppedByGrabber(), 3);
    EXPECT_EQ(status.GetDroppedBySaver(), 2);
    EXPECT_EQ(status.GetLostFrames(), 5);
}

// One publish: BeginWrite, then Publish; returns the 0-based slot written, -1 when none.
std::int32_t WriteOnce(StatusExchange& exchange) {
    // The slot is read while the lock is alive; the publish happens when the lock leaves scope,
    // after the return value has been taken.
    StatusWriteLock lock(exchange);
    return exchange.GetWriteSlot();
}

TEST(StatusExchange, SlotSequenceWithOneReader) {
    StatusExchange exchange;
    exchange.Initialise(1);
    // Before any publish there is nothing to acquire. Reader indices outside the one initialised
    // reader also give -1.
    EXPECT_EQ(exchange.Acquire(0), -1);
    EXPECT_EQ(exchange.Acquire(1), -1);
    EXPECT_EQ(exchange.Acquire(-1), -1);

    // With one reader the writer has three slots, 0 to 2: one held, one last published, one free
    // to write.
    EXPECT_EQ(WriteOnce(exchange), 0);
    EXPECT_EQ(exchange.Acquire(0), 0);
    // The reader keeps slot 0: the writer alternates between the other two and never touches slot 0.
    const std::int32_t expected[] = {1, 2, 1, 2, 1};
    for (std::int32_t slot : expected) EXPECT_EQ(WriteOnce(exchange), slot);
    // The reader's next Acquire takes the slot published last.
    EXPECT_EQ(exchange.Acquire(0), 1);
    // Now slots 1 (held and published) is off limits; the writer uses 0 and 2.
    EXPECT_NE(WriteOnce(exchange), 1);
}

TEST(StatusExchange, ReaderThatLetGoReceivesTheNewSlotOnPublish) {
    StatusExchange exchange;
    exchange.Initialise(1);
    // Before any Acquire the reader holds nothing; a publish hands it the new slot directly.
    EXPECT_EQ(WriteOnce(exchange), 0);
    EXPECT_EQ(WriteOnce(exchange), 1);  // slot 0 was handed to the reader by the first publish
    EXPECT_EQ(exchange.Acquire(0), 1);
}

TEST(StatusExchange, WriterNeverTakesAHeldOrLastPublishedSlot) {
    StatusExchange exchange;
    exchange.Initialise(100);  // clamped to 30
    // With every reader holding a slot and one slot last published, a free slot is still needed;
    // hence the bound of kMaxReaders + 2 slots checked below.
    ASSERT_EQ(exchange.GetReaderCount(), StatusExchange::kMaxReaders);
    std::int32_t held[StatusExchange::kMaxReaders];
    for (auto& h : held) h = -1;
    std::int32_t published = -1;
    for (int round = 0; round < 60; ++round) {
        exchange.BeginWrite();
        ASSERT_TRUE(exchange.HasWriteSlot());
        const std::int32_t written = exchange.GetWriteSlot();
        EXPECT_NE(written, published);
        EXPECT_LT(written, StatusExchange::kMaxReaders + 2);
        for (std::int32_t h : held) EXPECT_NE(written, h);
        exchange.Publish();
        published = written;
        // A publish hands the new slot to every reader that holds none.
        for (auto& h : held)
            if (h < 0) h = written;
        // A changing subset of readers moves on to the newest slot; the others keep theirs.
        for (int r = round % 4; r < StatusExchange::kMaxReaders; r += 4 + round % 3) {
            // Acquire returns the slot published last, which is the one written in this round. The
            // start index and stride change with the round, so each round moves a different subset
            // of readers.
            held[r] = exchange.Acquire(r);
            EXPECT_EQ(held[r], written);
        }
    }
}

TEST(AcquisitionThread, ConstructedStateAndStatusRoundTrip) {
    AcquisitionThread thread;
    EXPECT_EQ(thread.m_State, 0);
    EXPECT_EQ(thread.m_LineLength, -1);
    EXPECT_EQ(thread.m_LineCount, -1);
    EXPECT_EQ(thread.m_LastFrameNumber, 0);
    EXPECT_EQ(thread.m_Image.GetPixels(), nullptr);
    // No status exists before the first PublishStatus.
    EXPECT_EQ(thread.GetLatestStatus(), nullptr);

    ASSERT_TRUE(thread.m_Image.AllocatePixels(64));
    ASSERT_TRUE(thread.m_Image.SetSize(4, 2, 2));
    thread.m_Image.SetFrameIndex(10);
    thread.m_Image.SetGrabIndex(7);
    thread.m_Image.SetSaveIndex(5);
    thread.m_Image.SetCcdNumber(3);
    thread.m_Image.SetFrameNumber(1234567890123LL);
    thread.m_Image.SetDataClockCount(99);
    thread.m_BadLineLengths = 4;
    thread.m_FrameProcessingErrors = 6;
    thread.PublishStatus();

    const ThreadStatus* status = thread.GetLatestStatus();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->m_Width, 4);
    EXPECT_EQ(status->m_Height, 2);
    EXPECT_EQ(status->m_CcdNumber, 3);
    EXPECT_EQ(status->m_FrameNumber, 1234567890123LL);
    EXPECT_EQ(status->m_DataClockCount, 99);
    EXPECT_EQ(status->m_BadLineLengths, 4);
    EXPECT_EQ(status->m_FrameProcessingErrors, 6);
    // 10 - 5: the frame index minus the save index.
    EXPECT_EQ(status->GetLostFrames(), 5);

    // The held record stays as it was while the writer publishes newer ones.
    for (int i = 0; i < 5; ++i) {
        thread.m_Image.SetFrameIndex(20 + i);
        thread.PublishStatus();
        // The writer never takes the slot held through this pointer, so the record keeps frame
        // index 10 across all five publishes.
        EXPECT_EQ(status->m_FrameIndex, 10);
    }
    // A fresh GetLatestStatus moves to the last publish, frame index 20 + 4.
    EXPECT_EQ(thread.GetLatestStatus()->m_FrameIndex, 24);
}

}  // namespace
