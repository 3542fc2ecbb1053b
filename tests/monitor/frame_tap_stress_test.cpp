// One worker offering frames while the monitor's side asks for and reads copies. Every frame is
// self-checking (each pixel derives from its frame index), so a copy read while the worker writes it shows
// up as a mismatch, and as a data race under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "acquisition/frame_image.h"
#include "monitor/frame_tap.h"
#include "tests/support/wait.h"

namespace {

constexpr std::int32_t kWidth = 300;  // decimated by 2: every line and pixel of the copy is checked
constexpr std::int32_t kHeight = 40;

std::uint16_t PixelOf(std::int32_t frame, std::int32_t x, std::int32_t y) {
    return static_cast<std::uint16_t>((frame * 31 + x * 3 + y * 5) & 0xFFFF);
}

TEST(FrameTapStress, CopiesAreWholeAndNeverGoBack) {
    zfg_test::Watchdog watchdog(std::chrono::seconds(60));
    FrameTap tap;
    ASSERT_TRUE(tap.Reserve());
    FrameImage image;
    ASSERT_TRUE(image.AllocatePixels(kWidth * kHeight * 2));
    ASSERT_TRUE(image.SetSize(kWidth, kHeight, 2));

    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (std::int32_t frame = 0; !done.load(); ++frame) {
            for (std::int32_t y = 0; y < kHeight; ++y)
                for (std::int32_t x = 0; x < kWidth; ++x)
                    image.GetPixels()[y * kWidth + x] = PixelOf(frame, x, y);
            image.SetFrameIndex(frame);
            tap.Offer(image);
        }
    });

    std::uint64_t now = 0;
    std::uint64_t lastSequence = 0;
    std::int32_t lastFrame = -1;
    int copies = 0;
    const bool enough = zfg_test::WaitUntil(
        [&] {
            now += 1'000'000'000ULL;  // each look is a new request
            tap.Request(now);
            const FramePreview* copy = tap.Latest();
            if (copy == nullptr) return false;
            EXPECT_GE(copy->m_Sequence, lastSequence);
            EXPECT_GE(copy->m_FrameIndex, lastFrame);
            if (copy->m_Sequence != lastSequence) {
                ++copies;
                for (std::int32_t y = 0; y < copy->m_Height; ++y)
                    for (std::int32_t x = 0; x < copy->m_Width; ++x)
                        if (copy->m_Pixels[y * copy->m_Width + x] !=
                            PixelOf(copy->m_FrameIndex, x * copy->m_Step, y * copy->m_Step)) {
                            ADD_FAILURE() << "torn copy of frame " << copy->m_FrameIndex;
                            return true;
                        }
            }
            lastSequence = copy->m_Sequence;
            lastFrame = copy->m_FrameIndex;
            return copies >= 300;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(0));
    done = true;
    worker.join();
    EXPECT_TRUE(enough) << "only " << copies << " copies within the limit";
}

}  // namespace
