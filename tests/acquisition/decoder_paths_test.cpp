// Every fast decoder path against the per-word loop over the same words: simulated camera streams with
// faults, frames mutated at random, and hand-built runs that end at every position of a vector block. The
// words are cut into buffers at random points, each buffer in an allocation of exactly the words it may
// read (so that a read past the end shows up under AddressSanitizer), for stride 1 and for both data threads
// of stride 2 with noise of every word kind in the other thread's half. After every buffer the result and
// the whole decoder state must match; at the end every delivered frame.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "acquisition/stream_decoder_simd.h"
#include "sim/camera_stream.h"
#include "tests/acquisition/decoder_harness.h"
#include "tests/acquisition/word_builder.h"

namespace {

using zfg_test::DecoderHarness;
using zfg_test::WordBuilder;

// Everything the decoder keeps between calls.
struct Snapshot {
    std::int32_t m_State, m_GrabCount, m_FrameMin, m_FrameMax, m_PixelIndex, m_HeaderIndex, m_CcdNumber,
        m_LineLength, m_LineCount;
    std::int64_t m_DataClock, m_LineStartClock, m_FrameStartClock, m_FrameNumber, m_LastFrameNumber;
    std::array<std::uint16_t, AcquisitionThread::kHeaderRing> m_HeaderWords;
    zfg_test::Counters m_Counters;
    bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
    out << "{state " << s.m_State << " clock " << s.m_DataClock << " grab " << s.m_GrabCount << " min "
        << s.m_FrameMin << " max " << s.m_FrameMax << " p " << s.m_PixelIndex << " k " << s.m_HeaderIndex
        << " ccd " << s.m_CcdNumber << " length " << s.m_LineLength << " lines " << s.m_LineCount
        << " linestart " << s.m_LineStartClock << " framestart " << s.m_FrameStartClock << " frame "
        << s.m_FrameNumber << " last " << s.m_LastFrameNumber << " ring";
    for (std::uint16_t h : s.m_HeaderWords) out << " " << h;
    return out << " counters " << s.m_Counters << "}";
}

Snapshot SnapshotOf(const AcquisitionThread& t) {
    Snapshot s{t.m_State,
               t.m_GrabCount,
               t.m_FrameMin,
               t.m_FrameMax,
               t.m_PixelIndex,
               t.m_HeaderIndex,
               t.m_CcdNumber,
               t.m_LineLength,
               t.m_LineCount,
               t.m_DataClock,
               t.m_LineStartClock,
               t.m_FrameStartClock,
               t.m_FrameNumber,
               t.m_LastFrameNumber,
               {},
               zfg_test::CountersOf(t)};
    std::copy(std::begin(t.m_HeaderWords), std::end(t.m_HeaderWords), s.m_HeaderWords.begin());
    return s;
}

std::vector<std::int32_t> FastPaths() {
    std::vector<std::int32_t> paths;
    for (std::int32_t path : {DecoderPathScalar, DecoderPathSse2, DecoderPathAvx2})
        if (DecoderPathAvailable(path)) paths.push_back(path);
    return paths;
}

// A random word of any kind.
std::uint16_t NoiseWord(std::mt19937_64& random) {
    switch (random() % 4) {
        case 0:
            return 0xFFFF;
        case 1:
            return static_cast<std::uint16_t>(0x8000 | (random() & 0x3FFF));
        case 2:
            return static_cast<std::uint16_t>(0x4000 | (random() & 0x3FFF));
        default:
            return static_cast<std::uint16_t>(random() & 0x3FFF);
    }
}

// Lays stream out as data thread `thread` of `stride` threads per sample; the other half carries noise.
std::vector<std::uint16_t> Interleave(const std::vector<std::uint16_t>& stream, int stride, int thread,
                                      std::mt19937_64& random) {
    if (stride == 1) return stream;
    std::vector<std::uint16_t> buffer(stream.size() * 2);
    for (std::size_t i = 0; i < stream.size(); ++i) {
        buffer[2 * i + static_cast<std::size_t>(thread)] = stream[i];
        buffer[2 * i + static_cast<std::size_t>(1 - thread)] = NoiseWord(random);
    }
    return buffer;
}

// Decodes data thread `thread` of buffer with the per-word loop and with every fast path, in buffers of 1 to
// maxChunk samples, and compares. Returns the frames the per-word loop delivered.
std::size_t CompareAllPaths(const std::vector<std::uint16_t>& stream, int stride, int thread, int maxChunk,
                            std::int32_t pixelBytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::vector<std::uint16_t> buffer = Interleave(stream, stride, thread, random);
    const std::vector<std::int32_t> fast = FastPaths();
    std::vector<std::unique_ptr<DecoderHarness>> h;
    for (std::size_t i = 0; i <= fast.size(); ++i) {
        h.push_back(std::make_unique<DecoderHarness>(pixelBytes, nullptr, 0, thread));
        h.back()->m_Context.m_Path = i == 0 ? DecoderPathPerWord : fast[i - 1];
    }

    const std::size_t samples = stream.size();
    std::size_t at = 0;
    while (at < samples) {
        const std::size_t n = std::min<std::size_t>(samples - at, 1 + random() % maxChunk);
        // Exactly the words the decoder may read: the first and last of them are this thread's.
        const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(at * stride + thread);
        const std::vector<std::uint16_t> chunk(first,
                                               first + static_cast<std::ptrdiff_t>((n - 1) * stride + 1));
        const int expected = h[0]->Decode(chunk.data(), stride, static_cast<std::int64_t>(n));
        const Snapshot reference = SnapshotOf(h[0]->m_Thread);
        for (std::size_t i = 1; i < h.size(); ++i) {
            SCOPED_TRACE(testing::Message() << DecoderPathName(fast[i - 1]) << ", buffer at sample " << at
                                            << " of " << n << " samples");
            EXPECT_EQ(h[i]->Decode(chunk.data(), stride, static_cast<std::int64_t>(n)), expected);
            const Snapshot s = SnapshotOf(h[i]->m_Thread);
            EXPECT_EQ(s, reference);
            if (s != reference) return 0;
        }
        at += n;
    }

    for (std::size_t i = 1; i < h.size(); ++i) {
        SCOPED_TRACE(DecoderPathName(fast[i - 1]));
        EXPECT_FALSE(h[i]->m_WrongThread);
        EXPECT_EQ(h[i]->m_Frames.size(), h[0]->m_Frames.size());
        for (std::size_t f = 0; f < std::min(h[i]->m_Frames.size(), h[0]->m_Frames.size()); ++f) {
            EXPECT_EQ(h[i]->m_Frames[f], h[0]->m_Frames[f]) << "frame " << f;
            if (h[i]->m_Frames[f] != h[0]->m_Frames[f]) break;
        }
    }
    return h[0]->m_Frames.size();
}

class DecoderPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        if (FastPaths().empty()) GTEST_SKIP() << "no fast decoder path on this CPU";
    }
};

// ---- Simulated camera streams with random faults ----

struct CameraCase {
    const char* m_Name;
    int m_Width, m_Height, m_Headers, m_Gap;
    sim::pattern_kind m_Pattern;
    double m_Errors;
    int m_Stride, m_Thread, m_MaxChunk;
    std::size_t m_Words;
    std::int32_t m_PixelBytes;  // 0: exactly one frame
};

void PrintTo(const CameraCase& c, std::ostream* out) { *out << c.m_Name; }

class CameraStreams : public DecoderPaths, public ::testing::WithParamInterface<CameraCase> {};

TEST_P(CameraStreams, SameFramesCountersAndClocks) {
    const CameraCase& c = GetParam();
    const auto seed = static_cast<std::uint64_t>(c.m_Width * 1000 + c.m_Height);
    sim::camera_stream camera({.width = c.m_Width,
                               .height = c.m_Height,
                               .headers = c.m_Headers,
                               .gap = c.m_Gap,
                               .ccd = 5,
                               .first_frame = 16370,
                               .pattern = c.m_Pattern,
                               .errors = c.m_Errors,
                               .seed = seed});
    std::vector<std::uint16_t> stream(c.m_Words);
    camera.fill(stream.data(), stream.size());
    const std::int32_t bytes = c.m_PixelBytes != 0 ? c.m_PixelBytes : c.m_Width * c.m_Height * 2;
    const std::size_t frames =
        CompareAllPaths(stream, c.m_Stride, c.m_Thread, c.m_MaxChunk, bytes, seed + 17);
    if (c.m_PixelBytes == 0) {
        EXPECT_GT(frames, 0u) << "the stream should hold good frames";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CameraStreams,
    ::testing::Values(
        CameraCase{"wide_sky_lines_two_threads_first", 1024, 6, 3, 64, sim::pattern_kind::sky, 0.4, 2, 0,
                   20000, 200000, 0},
        CameraCase{"wide_sky_lines_two_threads_second", 1024, 6, 3, 64, sim::pattern_kind::sky, 0.4, 2, 1,
                   6000, 200000, 0},
        CameraCase{"wide_lines_one_thread", 1000, 5, 3, 64, sim::pattern_kind::sky, 0.4, 1, 0, 9000, 200000,
                   0},
        CameraCase{"odd_width_small_buffers", 37, 5, 3, 5, sim::pattern_kind::ramp, 0.5, 1, 0, 70, 60000, 0},
        CameraCase{"block_width_stride_one", 32, 4, 3, 2, sim::pattern_kind::ramp, 0.5, 1, 0, 200, 60000, 0},
        CameraCase{"block_width_stride_two", 16, 4, 4, 3, sim::pattern_kind::ramp, 0.5, 2, 1, 200, 60000, 0},
        CameraCase{"block_width_plus_one", 33, 3, 3, 1, sim::pattern_kind::sky, 0.5, 2, 0, 300, 60000, 0},
        CameraCase{"block_width_minus_one", 15, 3, 5, 1, sim::pattern_kind::sky, 0.5, 1, 0, 300, 60000, 0},
        CameraCase{"one_pixel_lines", 1, 7, 3, 2, sim::pattern_kind::ramp, 0.3, 2, 1, 40, 30000, 0},
        CameraCase{"one_to_three_sample_buffers", 50, 3, 3, 4, sim::pattern_kind::ramp, 0.5, 2, 0, 3, 30000,
                   0},
        CameraCase{"frames_overflow_the_pixel_buffer", 64, 8, 3, 10, sim::pattern_kind::sky, 0.3, 2, 1, 500,
                   60000, 202},
        CameraCase{"no_pixel_buffer", 40, 4, 3, 10, sim::pattern_kind::ramp, 0.3, 1, 0, 500, 20000, -1}),
    [](const ::testing::TestParamInfo<CameraCase>& info) { return info.param.m_Name; });

// ---- Valid frames of random sizes with words replaced at random ----

struct MutationCase {
    const char* m_Name;
    double m_Rate;  // probability that a word is replaced by a random word of any kind
    int m_MaxWidth;
    int m_Stride, m_Thread, m_MaxChunk;
};

void PrintTo(const MutationCase& c, std::ostream* out) { *out << c.m_Name; }

class MutatedFrames : public DecoderPaths, public ::testing::WithParamInterface<MutationCase> {};

TEST_P(MutatedFrames, SameFramesCountersAndClocks) {
    const MutationCase& c = GetParam();
    std::mt19937_64 random(static_cast<std::uint64_t>(c.m_Rate * 1e6) +
                           static_cast<std::uint64_t>(c.m_MaxWidth));
    WordBuilder b;
    std::uint16_t frame = 16380;
    while (b.Size() < 120000) {
        const int width = 1 + static_cast<int>(random() % c.m_MaxWidth);
        const int height = 1 + static_cast<int>(random() % 5);
        b.Frame(3, frame++, width, height, 1 + static_cast<int>(random() % 40));
        frame &= 0x3FFF;
    }
    b.Sync();
    std::vector<std::uint16_t> stream = b.Words();
    std::bernoulli_distribution replace(c.m_Rate);
    for (std::uint16_t& w : stream)
        if (replace(random)) w = NoiseWord(random);
    CompareAllPaths(stream, c.m_Stride, c.m_Thread, c.m_MaxChunk, 70 * 5 * 2 * 2, random());
}

INSTANTIATE_TEST_SUITE_P(Frames, MutatedFrames,
                         ::testing::Values(MutationCase{"clean_frames", 0.0, 70, 2, 1, 400},
                                           MutationCase{"rare_faults", 0.002, 70, 1, 0, 1000},
                                           MutationCase{"one_percent_faults", 0.01, 70, 2, 0, 250},
                                           MutationCase{"dense_faults", 0.1, 40, 2, 1, 97},
                                           MutationCase{"mostly_noise", 0.6, 40, 1, 0, 50}),
                         [](const ::testing::TestParamInfo<MutationCase>& info) {
                             return info.param.m_Name;
                         });

// ---- A run that ends, or holds an extreme pixel, at every position of a vector block ----

TEST_F(DecoderPaths, RunsEndingAtEveryLanePosition) {
    constexpr int kWidth = 72;  // more than two of the widest blocks
    std::vector<std::uint16_t> stream;
    std::uint16_t frame = 0;
    // A two-line frame; line 1's pixel at pos is replaced by `at` (a pixel or another kind of word).
    auto addFrame = [&](int pos, std::uint16_t at) {
        stream.insert(stream.end(), 3, zfg_test::kSync);
        for (std::uint16_t line : {0, 1}) {
            for (std::uint16_t h : {std::uint16_t{9}, frame, line}) stream.push_back(zfg_test::HeaderWord(h));
            for (int x = 0; x < kWidth; ++x)
                stream.push_back(line == 1 && x == pos ? at
                                                       : static_cast<std::uint16_t>(1000 * (line + 1) + x));
        }
        stream.push_back(zfg_test::HeaderWord(2));
        frame = static_cast<std::uint16_t>(frame + 1);
    };
    for (int pos = 0; pos < kWidth; ++pos) {
        // Good frames with the frame's smallest, then largest, pixel at pos.
        addFrame(pos, 0);
        addFrame(pos, 0x3FFF);
        // Frames whose second line is cut at pos by each kind of non-pixel word.
        for (std::uint16_t ender : {std::uint16_t{0xFFFF}, std::uint16_t{0x8123}, zfg_test::HeaderWord(2)})
            addFrame(pos, ender);
    }
    stream.push_back(zfg_test::kSync);

    for (int stride : {1, 2})
        for (int thread = 0; thread < stride; ++thread) {
            SCOPED_TRACE(testing::Message() << "stride " << stride << " thread " << thread);
            const std::size_t frames = CompareAllPaths(stream, stride, thread, 1 << 20, kWidth * 2 * 2, 5);
            // Good: the frames with extremes, and the first line alone when a sync word directly follows
            // the second line's header words.
            EXPECT_EQ(frames, static_cast<std::size_t>(2 * kWidth + 1));
        }
}

}  // namespace
