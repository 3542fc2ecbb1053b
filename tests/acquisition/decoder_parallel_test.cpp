// Two cards with two data threads each, decoded on four threads at once: each thread reads its half of its
// card's samples; all four share one first-frame-number cell. Whichever frame completes first fixes frame
// index 0 for everybody; a frame older than that one carries index -1.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "sim/camera_stream.h"
#include "tests/acquisition/decoder_harness.h"

namespace {

using zfg_test::DecoderHarness;

constexpr int kCards = 2;
constexpr int kThreadsPerCard = 2;
constexpr int kWidth = 16;
constexpr int kHeight = 8;
constexpr std::size_t kSamples = 200000;
constexpr std::size_t kBufferSamples = 997;

struct Stream {
    std::vector<std::uint16_t> m_Words;
    std::vector<sim::frame_record> m_Log;  // complete frames only
};

Stream MakeStream(std::uint16_t firstFrame, std::uint16_t ccd, int gap, std::uint64_t seed) {
    sim::camera_stream camera({.width = kWidth,
                               .height = kHeight,
                               .gap = gap,
                               .ccd = ccd,
                               .first_frame = firstFrame,
                               .pattern = sim::pattern_kind::ramp,
                               .seed = seed});
    Stream out;
    camera.set_log(&out.m_Log);
    out.m_Words.resize(kSamples);
    camera.fill(out.m_Words.data(), kSamples);
    // A frame is complete when the first sync word of the next one has been decoded.
    while (!out.m_Log.empty() && out.m_Log.back().first_word + out.m_Log.back().word_count >= kSamples)
        out.m_Log.pop_back();
    return out;
}

TEST(DecoderParallel, FirstCompletedFrameOfAnyThreadIsIndexZero) {
    // First frame numbers close together, in an order that makes some threads start behind the winner.
    const std::uint16_t firstFrames[kCards][kThreadsPerCard] = {{100, 101}, {102, 99}};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::atomic<std::int64_t> first{-1};
        Stream streams[kCards][kThreadsPerCard];
        std::vector<std::uint16_t> cards[kCards];
        std::unique_ptr<DecoderHarness> harness[kCards][kThreadsPerCard];
        for (int c = 0; c < kCards; ++c) {
            cards[c].resize(kSamples * kThreadsPerCard);
            for (int t = 0; t < kThreadsPerCard; ++t) {
                streams[c][t] = MakeStream(firstFrames[c][t], static_cast<std::uint16_t>(2 * c + t),
                                           3 + round + t, round * 10 + c * 2 + t + 1);
                for (std::size_t i = 0; i < kSamples; ++i)
                    cards[c][i * kThreadsPerCard + t] = streams[c][t].m_Words[i];
                harness[c][t] = std::make_unique<DecoderHarness>(kWidth * kHeight * 2, &first, c, t);
            }
        }

        std::vector<std::thread> workers;
        std::latch go(kCards * kThreadsPerCard);  // all four begin together
        for (int c = 0; c < kCards; ++c)
            for (int t = 0; t < kThreadsPerCard; ++t)
                workers.emplace_back([&, c, t] {
                    go.arrive_and_wait();
                    for (std::size_t at = 0; at < kSamples; at += kBufferSamples) {
                        const std::size_t n = std::min(kBufferSamples, kSamples - at);
                        harness[c][t]->Decode(cards[c].data() + at * kThreadsPerCard + t, kThreadsPerCard,
                                              static_cast<std::int64_t>(n));
                    }
                });
        for (std::thread& w : workers) w.join();

        const std::int64_t fixed = first.load();
        bool fixedBySomeFirstFrame = false;
        for (int c = 0; c < kCards; ++c)
            for (int t = 0; t < kThreadsPerCard; ++t) fixedBySomeFirstFrame |= fixed == firstFrames[c][t];
        EXPECT_TRUE(fixedBySomeFirstFrame) << "first frame number " << fixed;

        for (int c = 0; c < kCards; ++c) {
            for (int t = 0; t < kThreadsPerCard; ++t) {
                SCOPED_TRACE(testing::Message() << "card " << c << " thread " << t);
                const DecoderHarness& h = *harness[c][t];
                const Stream& s = streams[c][t];
                EXPECT_FALSE(h.m_WrongThread);
                EXPECT_EQ(h.GetCounters(), zfg_test::Counters{});
                ASSERT_EQ(h.m_Frames.size(), s.m_Log.size());
                std::int32_t grabbed = 0;  // frames before the first frame number take no grab index
                for (std::size_t i = 0; i < h.m_Frames.size(); ++i) {
                    const std::int64_t extended = firstFrames[c][t] + static_cast<std::int64_t>(i);
                    EXPECT_EQ(h.m_Frames[i].m_FrameNumber, extended);
                    EXPECT_EQ(h.m_Frames[i].m_CcdNumber, 2 * c + t);
                    EXPECT_EQ(h.m_Frames[i].m_GrabIndex, extended >= fixed ? grabbed++ : -1);
                    EXPECT_EQ(h.m_Frames[i].m_FrameIndex, extended >= fixed ? extended - fixed : -1);
                }
            }
        }
    }
}

}  // namespace
