// The decoder against the simulated camera's own record of what it sent: random streams of frames with
// random faults, cut into buffers of random sizes. Every good frame must come out once, with its values and
// pixels, and every fault must be counted by the right counter and nowhere else.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sim/camera_stream.h"
#include "tests/acquisition/decoder_harness.h"

namespace {

using zfg_test::Counters;
using zfg_test::DecoderHarness;

struct RandomCase {
    const char* m_Name;
    sim::stream_settings m_Settings;
    int m_Stride;         // 1 or 2 data threads per sample
    int m_MaxBuffer;      // largest buffer, in samples
    std::size_t m_Words;  // stream length
};

void PrintTo(const RandomCase& c, std::ostream* out) { *out << c.m_Name; }

sim::stream_settings Settings(int width, int height, int headers, int gap, std::uint16_t ccd,
                              std::uint16_t first, double errors, std::uint64_t seed) {
    return {.width = width,
            .height = height,
            .headers = headers,
            .gap = gap,
            .ccd = ccd,
            .first_frame = first,
            .pattern = sim::pattern_kind::ramp,
            .errors = errors,
            .seed = seed};
}

class RandomStreams : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomStreams, GoodFramesOnceAndEveryFaultCounted) {
    const RandomCase& c = GetParam();
    sim::camera_stream camera(c.m_Settings);
    std::vector<sim::frame_record> log;
    camera.set_log(&log);
    std::vector<std::uint16_t> stream(c.m_Words);
    camera.fill(stream.data(), stream.size());
    ASSERT_GE(log.size(), 3u);

    // Decode up to and including the first sync word of the last frame begun, so that every earlier frame is
    // complete and nothing of the last one has been seen.
    const sim::frame_record& last = log.back();
    const std::size_t cut = static_cast<std::size_t>(last.first_word) + 1;
    log.pop_back();

    // Lay the stream out as data thread stride - 1; the other half carries noise of every word kind.
    std::mt19937_64 random(c.m_Settings.seed * 7919 + 1);
    std::vector<std::uint16_t> buffer(cut * c.m_Stride);
    for (std::size_t i = 0; i < cut; ++i) {
        if (c.m_Stride == 2) buffer[2 * i] = static_cast<std::uint16_t>(random());
        buffer[i * c.m_Stride + c.m_Stride - 1] = stream[i];
    }
    DecoderHarness h(c.m_Settings.width * c.m_Settings.height * 2, nullptr, 0, c.m_Stride - 1);
    std::size_t at = 0;
    while (at < cut) {
        const std::size_t n = std::min<std::size_t>(cut - at, 1 + random() % c.m_MaxBuffer);
        EXPECT_EQ(h.Decode(buffer.data() + at * c.m_Stride + c.m_Stride - 1, c.m_Stride,
                           static_cast<std::int64_t>(n)),
                  1);
        at += n;
    }

    Counters expected;
    std::vector<const sim::frame_record*> good;
    for (const sim::frame_record& r : log) {
        switch (r.fault) {
            case sim::fault_kind::none:
                good.push_back(&r);
                break;
            case sim::fault_kind::wrong_ccd:
                ++expected.m_BadCCDNumbers;
                break;
            case sim::fault_kind::wrong_frame:
                ++expected.m_BadFrameNumbers;
                break;
            case sim::fault_kind::line_order:
                ++expected.m_NonConsecutiveLineNumbers;
                break;
            case sim::fault_kind::nonzero_start:
                ++expected.m_NonZeroStartLineNumbers;
                break;
            case sim::fault_kind::short_line:
                ++expected.m_BadLineLengths;
                break;
            case sim::fault_kind::invalid_word:
                break;  // dropped without a count
        }
    }
    EXPECT_EQ(h.GetCounters(), expected);
    EXPECT_FALSE(h.m_WrongThread);
    ASSERT_EQ(h.m_Frames.size(), good.size());
    ASSERT_FALSE(good.empty());

    const std::int64_t first = static_cast<std::int64_t>(c.m_Settings.first_frame + good.front()->sequence);
    const int w = c.m_Settings.width;
    const int height = c.m_Settings.height;
    for (std::size_t i = 0; i < good.size(); ++i) {
        const sim::frame_record& r = *good[i];
        const zfg_test::FrameCopy& f = h.m_Frames[i];
        SCOPED_TRACE(testing::Message() << "frame sequence " << r.sequence);
        const std::int64_t extended = c.m_Settings.first_frame + static_cast<std::int64_t>(r.sequence);
        EXPECT_EQ(f.m_FrameNumber, extended);
        EXPECT_EQ(f.m_FrameNumber & 0x3FFF, r.frame_number);
        EXPECT_EQ(f.m_FrameIndex, extended - first);
        EXPECT_EQ(f.m_GrabIndex, static_cast<std::int32_t>(i));
        EXPECT_EQ(f.m_CcdNumber, r.ccd);
        EXPECT_EQ(f.m_DataClock, static_cast<std::int64_t>(r.first_word) + c.m_Settings.gap);
        EXPECT_EQ(f.m_Width, w);
        EXPECT_EQ(f.m_Height, height);
        ASSERT_EQ(f.m_Pixels.size(), static_cast<std::size_t>(w * height));
        int wrong = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < w; ++x) wrong += f.m_Pixels[y * w + x] != ((x + y + r.frame_number) & 0x3FFF);
        EXPECT_EQ(wrong, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RandomStreams,
    ::testing::Values(
        RandomCase{"small_frames_many_faults", Settings(7, 5, 3, 3, 9, 16300, 0.4, 1), 1, 64, 60000},
        RandomCase{"one_line_frames", Settings(5, 1, 3, 1, 2, 0, 0.3, 2), 1, 17, 20000},
        RandomCase{"two_pixel_lines", Settings(2, 6, 4, 2, 1, 7, 0.3, 3), 1, 9, 20000},
        RandomCase{"extra_header_words_two_threads", Settings(12, 9, 6, 5, 16383, 16380, 0.3, 4), 2, 300,
                   80000},
        RandomCase{"wider_frames_whole_lines_per_buffer", Settings(64, 16, 3, 64, 3, 100, 0.2, 5), 2, 5000,
                   200000},
        RandomCase{"many_frames_across_the_wrap", Settings(3, 2, 3, 1, 4, 16000, 0.25, 6), 1, 1000, 120000}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return info.param.m_Name; });

}  // namespace
