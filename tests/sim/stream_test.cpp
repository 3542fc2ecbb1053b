// The camera stream generator, checked by the independent parser of stream_parser.h.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "sim/camera_stream.h"
#include "tests/sim/stream_parser.h"

namespace {

using sim::camera_stream;
using sim::fault_kind;
using sim::pattern_kind;
using sim::stream_settings;
using sim_test::parse_stream;

// Sets only the geometry; every other field keeps its stream_settings default. headers must be at
// least 3 and gap at least 1, as BadSettingsAreRefused shows.
stream_settings small(int width, int height, int headers = 3, int gap = 4) {
    stream_settings s;
    s.width = width;
    s.height = height;
    s.headers = headers;
    s.gap = gap;
    return s;
}

// Each call continues from where the stream stands, so successive calls read consecutive words.
std::vector<std::uint16_t> continuous(camera_stream& stream, std::size_t count) {
    std::vector<std::uint16_t> words(count);
    stream.fill(words.data(), count);
    return words;
}

TEST(CameraStream, FramesFollowTheGrammarForEveryGeometry) {
    const struct {
        int width, height, headers, gap;
        pattern_kind pattern;
        std::uint16_t ccd, first;
    } cases[] = {
        {512, 4, 3, 64, pattern_kind::sky, 0, 0},      {7, 5, 3, 1, pattern_kind::ramp, 3, 100},
        {1, 1, 3, 1, pattern_kind::sky, 16383, 16383}, {33, 9, 6, 10, pattern_kind::sky, 7, 16380},
        {3, 200, 4, 2, pattern_kind::ramp, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " headers " << c.headers << " gap " << c.gap);
        stream_settings s = small(c.width, c.height, c.headers, c.gap);
        s.pattern = c.pattern;
        s.ccd = c.ccd;
        s.first_frame = c.first;
        camera_stream stream(s);
        // One unit is gap sync words, then height lines of headers plus width words, then a
        // trailer of headers words. For 7x5 with 3 headers and gap 1: 1 + 5*(3+7) + 3 = 54.
        const std::size_t unit =
            static_cast<std::size_t>(c.gap) + c.height * (c.headers + c.width) + c.headers;
        EXPECT_EQ(stream.frame_words(), unit);
        // Six frame units plus the sync word that ends the sixth frame.
        const auto words = continuous(stream, 6 * unit + 1);
        // The stream opens with its gap, all sync words with top bits 11.
        for (int i = 0; i < c.gap; ++i) EXPECT_EQ(words[i] >> 14, 3) << "gap word " << i;
        const auto frames = parse_stream(words);
        ASSERT_EQ(frames.size(), 6u);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto& f = frames[i];
            EXPECT_EQ(f.fault, fault_kind::none) << sim::fault_name(f.fault);
            EXPECT_EQ(f.ccd, c.ccd);
            // Frame numbers wrap: a first frame of 16380 plus 5 frames gives frame 1.
            EXPECT_EQ(f.frame, (c.first + i) % 16384) << "frame numbers count and wrap at 16384";
            EXPECT_EQ(f.width, c.width);
            EXPECT_EQ(f.height, c.height);
            // With 6 headers, three zero extras come before ccd, frame and line number.
            EXPECT_EQ(f.extra_headers, std::vector<int>(c.headers - 3, 0));
            // With unit 54 and gap 1, frame 2 starts at word 109.
            EXPECT_EQ(f.first_word, i * unit + c.gap);
            for (auto p : f.pixels) ASSERT_LT(p, 16384);
        }
    }
}

TEST(CameraStream, RampPixelIsXPlusYPlusFrameModulo16384) {
    stream_settings s = small(300, 40);
    s.pattern = pattern_kind::ramp;
    // For example, x 299, y 39 and frame 16370 give 16708, which wraps to 324.
    s.first_frame = 16370;  // x + y + frame crosses 16384 inside frames and the frame number wraps
    camera_stream stream(s);
    const auto frames = parse_stream(continuous(stream, 20 * stream.frame_words() + 1));
    ASSERT_EQ(frames.size(), 20u);
    for (const auto& f : frames) {
        ASSERT_EQ(f.fault, fault_kind::none);
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x)
                ASSERT_EQ(f.pixels[y * f.width + x], (x + y + f.frame) % 16384)
                    << x << "," << y << " frame " << f.frame;
    }
}

TEST(CameraStream, SkyHasMovingStarsOverAFixedBackground) {
    stream_settings s = small(64, 64);
    camera_stream stream(s);
    const auto frames = parse_stream(continuous(stream, 3 * stream.frame_words() + 1));
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& f : frames) {
        ASSERT_EQ(f.fault, fault_kind::none);
        int bright = 0;
        // Pixels above 4000 count as stars; fewer than a tenth of the 4096 pixels may be that
        // bright.
        for (auto p : f.pixels) bright += p > 4000;
        EXPECT_GT(bright, 0) << "stars";
        EXPECT_LT(bright, 64 * 64 / 10) << "mostly background";
    }
    EXPECT_NE(frames[0].pixels, frames[1].pixels) << "stars move";
    // Only star pixels change from frame to frame.
    int changed = 0;
    for (std::size_t i = 0; i < frames[0].pixels.size(); ++i)
        changed += frames[0].pixels[i] != frames[1].pixels[i];
    EXPECT_LT(changed, 5 * 2 * 49 + 1);

    stream_settings other = s;
    other.seed = 2;
    camera_stream different(other);
    const auto f2 = parse_stream(continuous(different, different.frame_words() + 1));
    ASSERT_EQ(f2.size(), 1u);
    EXPECT_NE(f2[0].pixels, frames[0].pixels) << "the seed sets the noise";
}

// Each fault kind spoils exactly its frame, in the way a decoder sees it, and leaves the frames around it
// intact.
TEST(CameraStream, EachFaultKindShowsAsThatFault) {
    // A line of -1 lets the generator choose the line, which must then be at least 1. A line of 0
    // checks that nonzero_start and invalid_word work on the first line.
    const struct {
        fault_kind kind;
        int line;
    } cases[] = {
        {fault_kind::wrong_ccd, 1},    {fault_kind::wrong_ccd, 5},    {fault_kind::wrong_frame, 3},
        {fault_kind::line_order, 1},   {fault_kind::line_order, 5},   {fault_kind::nonzero_start, 0},
        {fault_kind::short_line, 2},   {fault_kind::short_line, 5},   {fault_kind::invalid_word, 0},
        {fault_kind::invalid_word, 5}, {fault_kind::wrong_frame, -1}, {fault_kind::short_line, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << sim::fault_name(c.kind) << " line " << c.line);
        // 9 pixels, 6 lines, 4 header words per line, gap 2.
        camera_stream stream(small(9, 6, 4, 2));
        std::vector<std::uint16_t> words;
        for (std::uint16_t n : {10, 11, 12}) {
            // Only frame 11 carries the fault. Its neighbours 10 and 12 must parse clean, so the
            // fault must not leak across frame boundaries.
            const auto frame = stream.build_frame(n, n == 11 ? c.kind : fault_kind::none, c.line);
            if (n == 11) {
                EXPECT_EQ(stream.last_fault(), c.kind);
                if (c.line >= 0)
                    EXPECT_EQ(stream.last_fault_line(), c.line);
                else
                    EXPECT_GE(stream.last_fault_line(), 1);
            }
            words.insert(words.end(), frame.begin(), frame.end());
        }
        // 0xFFFF is a sync word. Without it the parser would drop the third frame, since a frame
        // ends only at a sync word.
        words.push_back(0xFFFF);
        const auto frames = parse_stream(words);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].fault, fault_kind::none);
        EXPECT_EQ(frames[1].fault, c.kind) << "found " << sim::fault_name(frames[1].fault);
        EXPECT_EQ(frames[2].fault, fault_kind::none);
        EXPECT_EQ(frames[2].frame, 12);
    }
}

TEST(CameraStream, FaultsNeedingASecondLineAreDroppedForOneLineFrames) {
    camera_stream stream(small(5, 1));
    // wrong_ccd needs a second line to differ from the first, so a one-line frame records no
    // fault. invalid_word can spoil the single line and is kept.
    stream.build_frame(1, fault_kind::wrong_ccd);
    EXPECT_EQ(stream.last_fault(), fault_kind::none);
    stream.build_frame(1, fault_kind::invalid_word);
    EXPECT_EQ(stream.last_fault(), fault_kind::invalid_word);
}

// With errors set, the continuous stream spoils frames at random; the record says which, the parser
// agrees, every kind occurs, and frame numbers keep counting through spoiled frames.
TEST(CameraStream, RandomFaultsMatchTheRecordAndKeepFrameNumbersCounting) {
    // With 12x8, 3 headers and gap 4, a clean frame is 4 + 8*15 + 3 = 127 words. About 22800 words
    // give roughly 180 frames, so frame numbers from 16300 wrap past 16384 partway through.
    stream_settings s = small(12, 8);
    s.errors = 0.5;
    s.seed = 77;
    s.first_frame = 16300;
    camera_stream stream(s);
    std::vector<sim::frame_record> log;
    stream.set_log(&log);
    std::vector<std::uint16_t> words;
    for (int i = 0; i < 400; ++i) {
        // 57-word chunks cut frames at arbitrary points, so frames straddle fill calls and the
        // generator must carry its place across calls.
        const auto chunk = continuous(stream, 57);
        words.insert(words.end(), chunk.begin(), chunk.end());
    }
    const auto frames = parse_stream(words);
    // The log can hold records the parser never closes, such as the frame still open at the end.
    // Each record's first_word points at the frame's gap, hence the added s.gap below.
    ASSERT_GE(log.size(), frames.size());
    std::map<fault_kind, int> seen;
    std::size_t spoiled = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(frames[i].first_word, log[i].first_word + s.gap);
        EXPECT_EQ(frames[i].fault, log[i].fault);
        EXPECT_EQ(log[i].frame_number, (16300 + i) % 16384);
        if (frames[i].fault == fault_kind::none)
            EXPECT_EQ(frames[i].frame, log[i].frame_number);
        else
            ++spoiled;
        ++seen[frames[i].fault];
    }
    // Seven means good frames plus each of the six fault kinds used in
    // EachFaultKindShowsAsThatFault.
    EXPECT_EQ(seen.size(), 7u) << "every fault kind and good frames";
    EXPECT_GT(spoiled, frames.size() / 4);
    EXPECT_LT(spoiled, frames.size() * 3 / 4);
}

// Chunked and strided output, and skipping, are the same stream as one plain fill.
TEST(CameraStream, ChunksStridesAndSkipsAreOneStream) {
    stream_settings s = small(10, 6, 3, 3);
    s.errors = 0.4;  // short lines change frame lengths
    const std::size_t total = 5000;
    camera_stream plain(s);
    const auto expected = continuous(plain, total);

    const std::size_t chunks[] = {1, 7, 61, 1000};
    for (std::size_t chunk : chunks) {
        SCOPED_TRACE(chunk);
        camera_stream stream(s);
        // 0xABCD marks every slot, so the stride-2 fills must overwrite exactly the odd slots and
        // no others.
        std::vector<std::uint16_t> interleaved(2 * total, 0xABCD);
        for (std::size_t at = 0; at < total; at += chunk)
            stream.fill(interleaved.data() + 2 * at + 1, std::min(chunk, total - at), 2);
        EXPECT_EQ(sim_test::thread_words(interleaved, 2, 1), expected);
        EXPECT_EQ(sim_test::thread_words(interleaved, 2, 0), std::vector<std::uint16_t>(total, 0xABCD))
            << "the other half stays untouched";

        camera_stream skipping(s);
        std::vector<std::uint16_t> out(total);
        for (std::size_t at = 0; at < total; at += chunk) {
            const std::size_t n = std::min(chunk, total - at);
            // Chunks 1, 4, 7 and so on are skipped, not filled. The filled words after them must
            // still match the plain stream, so skip must advance exactly as fill would, even
            // across short-line frames.
            if ((at / chunk) % 3 == 1)
                skipping.skip(n);
            else
                skipping.fill(out.data() + at, n);
            EXPECT_EQ(skipping.position(), at + n);
            // The condition leaves out skipped chunks, whose words in out stay zero.
            for (std::size_t i = at; i < at + n && (at / chunk) % 3 != 1; ++i)
                ASSERT_EQ(out[i], expected[i]) << "word " << i;
        }
    }
}

// build_frame, even with a fault, must not move the continuous stream: b, after one built frame,
// still matches a word for word.
TEST(CameraStream, BuildFrameLeavesTheContinuousStreamAlone) {
    stream_settings s = small(10, 6);
    s.pattern = pattern_kind::sky;
    camera_stream a(s), b(s);
    const auto first = continuous(a, 100);
    EXPECT_EQ(continuous(b, 100), first);
    b.build_frame(3, fault_kind::invalid_word, 2);
    EXPECT_EQ(continuous(b, 300), continuous(a, 300));
}

// Each case must give a non-empty message from check_settings and make the constructor throw. The
// huge frame is refused even though its width and height each fall below the refused 65537 and
// 16385.
TEST(CameraStream, BadSettingsAreRefused) {
    const struct {
        const char* what;
        stream_settings s;
    } cases[] = {
        {"width 0", small(0, 4)},
        {"width 65537", small(65537, 1)},
        {"height 0", small(4, 0)},
        {"height 16385", small(4, 16385)},
        {"headers 2", small(4, 4, 2)},
        {"gap 0", small(4, 4, 3, 0)},
        {"huge frame", small(65536, 16384)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(sim::check_settings(c.s).empty());
        EXPECT_THROW(camera_stream{c.s}, std::invalid_argument);
    }
    // The ccd and errors cases check only check_settings: 16384 does not fit in 14 bits, and 1.5
    // is above 1.
    stream_settings bad_ccd = small(4, 4);
    bad_ccd.ccd = 16384;
    EXPECT_FALSE(sim::check_settings(bad_ccd).empty());
    stream_settings bad_errors = small(4, 4);
    bad_errors.errors = 1.5;
    EXPECT_FALSE(sim::check_settings(bad_errors).empty());
}

}  // namespace
