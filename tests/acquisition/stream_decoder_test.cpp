// The stream decoder on hand-built word streams: which frames come out, with which values, and which
// counter each fault raises. Every case runs whole, split into two buffers at every position, and as the
// upper data thread of a two-thread buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/acquisition/decoder_harness.h"
#include "tests/acquisition/word_builder.h"

namespace {

using zfg_test::Counters;
using zfg_test::DecoderHarness;
using zfg_test::FrameCopy;
using zfg_test::WordBuilder;

FrameCopy Expect(const std::vector<std::uint16_t>& pixels, std::int32_t width, std::int32_t height,
                 std::int32_t ccd, std::int64_t frame, std::int32_t index, std::int32_t grab,
                 std::int64_t clock) {
    FrameCopy f;
    f.m_Width = width;
    f.m_Height = height;
    f.m_CcdNumber = ccd;
    f.m_FrameNumber = frame;
    f.m_FrameIndex = index;
    f.m_GrabIndex = grab;
    f.m_DataClock = clock;
    f.m_PixelClock = clock;
    f.m_DataMin = *std::min_element(pixels.begin(), pixels.end());
    f.m_DataMax = *std::max_element(pixels.begin(), pixels.end());
    f.m_PixelClockHz = DecoderHarness::kPixelClockHz;
    f.m_Pixels = pixels;
    return f;
}

struct DecoderCase {
    std::string m_Name;
    std::vector<std::uint16_t> m_Words;
    std::vector<FrameCopy> m_Frames;
    Counters m_Counters;
    int m_Result = 1;                      // 0 when a frame is refused as too large
    std::int32_t m_EventResult = 1;        // what the client's frame event returns
    std::int64_t m_FirstFrameNumber = -1;  // as if another data thread had completed this frame first
    std::int32_t m_FrameIndexBefore = -1;  // the image's frame index left by an earlier frame
    std::int32_t m_PixelBytes = 1 << 16;
    std::int64_t m_RepeatedFrames = 0;  // frames refused as already received
};

void PrintTo(const DecoderCase& c, std::ostream* out) { *out << c.m_Name; }

// A frame of width x height built by WordBuilder::Frame with gap sync words, starting at stream position
// `at`: its first header word is at + gap.
FrameCopy ExpectBuilt(const WordBuilder& b, std::int32_t width, std::int32_t height, std::int32_t ccd,
                      std::int64_t frame, std::int32_t index, std::int32_t grab, std::int64_t at,
                      int gap = 2) {
    return Expect(b.Pixels(), width, height, ccd, frame, index, grab, at + gap);
}

std::vector<DecoderCase> MakeCases() {
    std::vector<DecoderCase> cases;
    auto add = [&](const char* name, const std::function<void(DecoderCase&, WordBuilder&)>& build) {
        DecoderCase c;
        c.m_Name = name;
        WordBuilder b;
        build(c, b);
        c.m_Words = b.Words();
        cases.push_back(c);
    };

    add("frame_4x2_datclock_1", [](DecoderCase& c, WordBuilder& b) {
        // The header word 5 after line 0's pixels both ends line 0 and is line 1's CCD number.
        b.Sync().Header({0, 5, 7, 0}).Pixels({10, 11, 12, 13}).Header({5, 7, 1}).Pixels({20, 21, 22, 23});
        b.Header({9}).Sync();
        c.m_Frames = {Expect({10, 11, 12, 13, 20, 21, 22, 23}, 4, 2, 5, 7, 0, 0, 1)};
    });
    add("first_line_takes_ccd_and_frame_from_earlier_header_words", [](DecoderCase& c, WordBuilder& b) {
        b.Frame(5, 7, 3, 2);
        c.m_Frames.push_back(ExpectBuilt(b, 3, 2, 5, 7, 0, 0, 0));
        // The trailer carries 5, 8; the next frame's first line has only its line number.
        b.Header({5, 8}).Sync(2);
        const std::int64_t start = b.Size();
        b.ClearPixels();
        b.Header({0}).PixelRun(8, 0, 3).Header({5, 8, 1}).PixelRun(8, 3, 3).Header({2}).Sync();
        c.m_Frames.push_back(Expect(b.Pixels(), 3, 2, 5, 8, 1, 1, start));
    });
    add("line_with_one_header_word_takes_the_rest_from_the_ring", [](DecoderCase& c, WordBuilder& b) {
        // CCD 0, frame 0: the ring's last three entries before line 1 are 0, 0, 1.
        b.Sync().Header({0, 0, 0}).PixelRun(1, 0, 4).Header({1}).PixelRun(1, 4, 4).Header({2}).Sync();
        c.m_Frames = {Expect(b.Pixels(), 4, 2, 0, 0, 0, 0, 1)};
    });
    add("nonzero_start_line_drops_until_next_sync", [](DecoderCase& c, WordBuilder& b) {
        b.Sync().Line(5, 7, 1, 4, 7).Line(5, 7, 2, 4, 7).Header({5, 7, 0}).Pixels({1, 2, 3, 4}).Header({3});
        const std::int64_t at = b.Size();
        b.Frame(5, 8, 4, 2).Sync();
        c.m_Frames = {ExpectBuilt(b, 4, 2, 5, 8, 0, 0, at)};
        c.m_Counters.m_NonZeroStartLineNumbers = 1;
    });
    add("bad_ccd_and_bad_frame_number_on_one_line", [](DecoderCase& c, WordBuilder& b) {
        b.Sync().Line(5, 7, 0, 4, 7).Line(6, 8, 1, 4, 7).Header({2}).Sync();
        c.m_Counters.m_BadCCDNumbers = 1;
        c.m_Counters.m_BadFrameNumbers = 1;
    });
    add("one_line_header_raises_three_counters", [](DecoderCase& c, WordBuilder& b) {
        b.Sync().Line(5, 7, 0, 4, 7).Line(6, 8, 5, 4, 7).Header({2}).Sync();
        c.m_Counters.m_BadCCDNumbers = 1;
        c.m_Counters.m_BadFrameNumbers = 1;
        c.m_Counters.m_NonConsecutiveLineNumbers = 1;
    });
    add("line_number_out_of_order", [](DecoderCase& c, WordBuilder& b) {
        b.Sync().Line(5, 7, 0, 4, 7).Line(5, 7, 1, 4, 7).Line(5, 7, 3, 4, 7).Header({3}).Sync();
        c.m_Counters.m_NonConsecutiveLineNumbers = 1;
    });
    add("lines_shorter_and_longer_than_the_first", [](DecoderCase& c, WordBuilder& b) {
        b.Sync().Line(5, 7, 0, 4, 7).Line(5, 7, 1, 3, 7).Header({2}).Sync();
        b.Sync().Line(5, 8, 0, 4, 7).Line(5, 8, 1, 5, 7).Header({2}).Sync();
        // The last line is checked by the trailer header word.
        b.Sync().Line(5, 9, 0, 4, 7).Line(5, 9, 1, 4, 7).Line(5, 9, 2, 3, 7).Header({3}).Sync();
        c.m_Counters.m_BadLineLengths = 3;
    });
    add("pixels_followed_by_sync_drop_the_frame_silently", [](DecoderCase& c, WordBuilder& b) {
        b.Sync().Line(5, 7, 0, 4, 7).Line(5, 7, 1, 4, 7).Sync();
        const std::int64_t at = b.Size();
        b.Frame(5, 8, 4, 2).Sync();
        c.m_Frames = {ExpectBuilt(b, 4, 2, 5, 8, 0, 0, at)};
    });
    add("invalid_word_inside_a_frame_drops_it_silently", [](DecoderCase& c, WordBuilder& b) {
        b.Sync().Line(5, 7, 0, 4, 7).Pixels({1}).Invalid().Pixels({2}).Header({5, 7, 1}).Pixels({1, 2, 3, 4});
        b.Header({2}).Sync();
        b.Sync().Header({5, 8}).Invalid().Header({0}).Pixels({1, 2, 3, 4}).Header({2}).Sync();
        const std::int64_t at = b.Size();
        b.Frame(5, 9, 4, 2).Sync();
        c.m_Frames = {ExpectBuilt(b, 4, 2, 5, 9, 0, 0, at)};
    });
    add("header_words_without_a_line_then_a_good_frame", [](DecoderCase& c, WordBuilder& b) {
        // The refused frame's closing sync word is the only one before the next frame.
        b.Sync(3).Header({1, 2, 3}).Sync();
        const std::int64_t at = b.Size();
        b.Frame(5, 7, 4, 2, 0).Sync();
        c.m_Frames = {ExpectBuilt(b, 4, 2, 5, 7, 0, 0, at, 0)};
        c.m_Counters.m_BadFrameSizes = 1;
        c.m_Result = 0;
    });
    add("frame_larger_than_the_pixel_buffer_then_one_that_fills_it", [](DecoderCase& c, WordBuilder& b) {
        c.m_PixelBytes = 40;  // 20 pixels
        b.Frame(5, 7, 5, 5);
        const std::int64_t at = b.Size();
        b.Frame(5, 8, 4, 5, 1).Sync();  // 20 pixels; its one sync word ends the refused frame
        c.m_Frames = {ExpectBuilt(b, 4, 5, 5, 8, 0, 0, at, 1)};
        c.m_Counters.m_BadFrameSizes = 1;
        c.m_Result = 0;
    });
    // Two 2x2 frames whose 14-bit numbers are `first` then `second`: the second one's full frame number and
    // frame index.
    struct NumberPair {
        const char* m_Name;
        std::uint16_t m_First;
        std::uint16_t m_Second;
        std::int64_t m_Number;
        std::int32_t m_Index;
    };
    for (const NumberPair& pair : {NumberPair{"frame_number_wraps_16383_to_16384", 16383, 0, 16384, 1},
                                   NumberPair{"frame_number_5_then_3_is_16387", 5, 3, 16387, 16382}}) {
        add(pair.m_Name, [pair](DecoderCase& c, WordBuilder& b) {
            b.Frame(5, pair.m_First, 2, 2);
            c.m_Frames.push_back(ExpectBuilt(b, 2, 2, 5, pair.m_First, 0, 0, 0));
            const std::int64_t at = b.Size();
            b.Frame(5, pair.m_Second, 2, 2).Sync();
            c.m_Frames.push_back(ExpectBuilt(b, 2, 2, 5, pair.m_Number, pair.m_Index, 1, at));
        });
    }
    // Frames already received (samples decoded a second time) are refused: no event, no index, and the
    // extension goes on from the last new frame. The numbers are 14-bit: the list wraps as the camera does.
    struct RepeatCase {
        const char* m_Name;
        std::vector<std::uint16_t> m_Numbers;  // received in this order
        std::vector<std::int64_t> m_Saved;     // the extended numbers of the frames delivered
        std::int64_t m_Repeated;
    };
    for (const RepeatCase& rc :
         {RepeatCase{"same_frame_number_twice_is_refused", {16383, 16383}, {16383}, 1},
          RepeatCase{"frames_received_again_are_refused", {7, 8, 9, 8, 9, 10}, {7, 8, 9, 10}, 2},
          RepeatCase{"repeat_across_the_wrap_is_refused",
                     {16382, 16383, 0, 16383, 0, 1},
                     {16382, 16383, 16384, 16385},
                     2},
          RepeatCase{"number_behind_never_received_is_the_counter_going_on", {9, 7}, {9, 16391}, 0},
          RepeatCase{"repeat_after_lost_frames_is_refused", {3, 6, 3, 7}, {3, 6, 7}, 1}}) {
        add(rc.m_Name, [rc](DecoderCase& c, WordBuilder& b) {
            c.m_RepeatedFrames = rc.m_Repeated;
            std::size_t saved = 0;
            for (std::uint16_t number : rc.m_Numbers) {
                const std::int64_t at = b.Size();
                b.Frame(5, number, 2, 2);
                if (saved < rc.m_Saved.size() && (rc.m_Saved[saved] & 16383) == number) {
                    c.m_Frames.push_back(
                        ExpectBuilt(b, 2, 2, 5, rc.m_Saved[saved],
                                    static_cast<std::int32_t>(rc.m_Saved[saved] - rc.m_Saved[0]),
                                    static_cast<std::int32_t>(saved), at));
                    ++saved;
                }
            }
            b.Sync();
        });
    }
    add("failed_frame_events_count_but_decoding_goes_on", [](DecoderCase& c, WordBuilder& b) {
        c.m_EventResult = 0;
        b.Frame(5, 7, 3, 2);
        c.m_Frames.push_back(ExpectBuilt(b, 3, 2, 5, 7, 0, 0, 0));
        const std::int64_t at = b.Size();
        b.Frame(5, 8, 3, 2).Sync();
        c.m_Frames.push_back(ExpectBuilt(b, 3, 2, 5, 8, 1, 1, at));
        c.m_Counters.m_FrameProcessingErrors = 2;
    });
    // Not part of the recording: no frame index and no grab index, so GrabberFrames stays with CameraFrames.
    add("frame_older_than_the_first_frame_number_gets_no_indices", [](DecoderCase& c, WordBuilder& b) {
        c.m_FirstFrameNumber = 101;
        c.m_FrameIndexBefore = 7;
        b.Frame(5, 100, 2, 2);
        c.m_Frames.push_back(ExpectBuilt(b, 2, 2, 5, 100, -1, -1, 0));
        const std::int64_t at = b.Size();
        b.Frame(5, 102, 2, 2).Sync();
        c.m_Frames.push_back(ExpectBuilt(b, 2, 2, 5, 102, 1, 0, at));
    });
    add("stream_joined_inside_a_frame_waits_for_a_sync_word", [](DecoderCase& c, WordBuilder& b) {
        b.Pixels({1, 2}).Header({5, 7, 1}).Pixels({1, 2, 3}).Header({5, 7, 2}).Pixels({4, 5, 6}).Header({3});
        const std::int64_t at = b.Size();
        b.Frame(5, 8, 3, 2).Sync();
        c.m_Frames = {ExpectBuilt(b, 3, 2, 5, 8, 0, 0, at)};
    });
    add("header_ring_wraps_with_many_header_words", [](DecoderCase& c, WordBuilder& b) {
        b.Sync().Header({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 5, 7, 0}).PixelRun(3, 0, 2);
        b.Header({1, 1, 1, 1, 1, 1, 1, 5, 7, 1}).PixelRun(3, 2, 2).Header({1, 1, 1, 1, 1, 1, 1, 1, 1}).Sync();
        c.m_Frames = {Expect(b.Pixels(), 2, 2, 5, 7, 0, 0, 1)};
    });
    return cases;
}

class DecoderTable : public ::testing::TestWithParam<DecoderCase> {
  protected:
    // Decodes the case's words in the given pieces (each a [begin, end) range) and checks everything.
    void Run(const std::vector<std::pair<std::int64_t, std::int64_t>>& pieces, int stride,
             const std::string& how) {
        const DecoderCase& c = GetParam();
        SCOPED_TRACE(how);
        // Two data threads: the case's stream is thread 1; thread 0 carries another stream.
        std::vector<std::uint16_t> buffer(c.m_Words.size() * stride);
        for (std::size_t i = 0; i < c.m_Words.size(); ++i) {
            if (stride == 2) buffer[2 * i] = static_cast<std::uint16_t>(i % 3 == 0 ? 0xFFFF : 0x4000 | i);
            buffer[i * stride + stride - 1] = c.m_Words[i];
        }
        DecoderHarness h(c.m_PixelBytes, nullptr, 1, stride - 1);
        h.m_EventResult = c.m_EventResult;
        h.m_OwnFirst = c.m_FirstFrameNumber;
        if (c.m_FrameIndexBefore >= 0) h.m_Thread.m_Image.SetFrameIndex(c.m_FrameIndexBefore);
        int result = 1;
        for (const auto& [begin, end] : pieces)
            result =
                std::min(result, h.Decode(buffer.data() + begin * stride + stride - 1, stride, end - begin));
        EXPECT_EQ(result, c.m_Result);
        EXPECT_EQ(h.m_Frames, c.m_Frames);
        EXPECT_EQ(h.GetCounters(), c.m_Counters);
        EXPECT_EQ(h.m_Thread.m_RepeatedFrames, c.m_RepeatedFrames);
        EXPECT_FALSE(h.m_WrongThread);
        EXPECT_EQ(h.m_Thread.m_DataClock, static_cast<std::int64_t>(c.m_Words.size()));
        // Frames before the first frame number are delivered but not grabbed.
        EXPECT_EQ(h.m_Thread.m_GrabCount, std::count_if(c.m_Frames.begin(), c.m_Frames.end(),
                                                        [](const auto& f) { return f.m_GrabIndex >= 0; }));
        // The status screen's view after the last buffer: the final counters, also when no frame came.
        const ThreadStatus* s = h.m_Thread.GetLatestStatus();
        if (c.m_Frames.empty() && c.m_Counters == Counters{}) {
            EXPECT_EQ(s, nullptr);
            return;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(static_cast<const Counters&>(*s), c.m_Counters);
        EXPECT_EQ(s->m_RepeatedFrames, c.m_RepeatedFrames);
        EXPECT_EQ(s->HasFrame(), !c.m_Frames.empty());
        if (!c.m_Frames.empty()) {
            EXPECT_EQ(s->m_GrabIndex, c.m_Frames.back().m_GrabIndex);
        }
    }
};

TEST_P(DecoderTable, WholeBuffer) {
    const auto n = static_cast<std::int64_t>(GetParam().m_Words.size());
    Run({{0, n}}, 1, "one buffer");
}

TEST_P(DecoderTable, SplitAtEveryPosition) {
    const auto n = static_cast<std::int64_t>(GetParam().m_Words.size());
    for (std::int64_t s = 0; s <= n; ++s) {
        Run({{0, s}, {s, n}}, 1, "split at " + std::to_string(s));
        if (HasFailure()) return;
    }
}

TEST_P(DecoderTable, UpperHalfOfTwoThreadSamples) {
    const auto n = static_cast<std::int64_t>(GetParam().m_Words.size());
    Run({{0, n / 2}, {n / 2, n}}, 2, "thread 1 of 2");
}

INSTANTIATE_TEST_SUITE_P(Cases, DecoderTable, ::testing::ValuesIn(MakeCases()),
                         [](const ::testing::TestParamInfo<DecoderCase>& info) { return info.param.m_Name; });

TEST(DecoderStart, ResetsRunValuesAndKeepsFrameValues) {
    DecoderHarness h;
    WordBuilder b;
    b.Frame(5, 7, 3, 2).Sync().Line(5, 8, 0, 3, 1);  // ends inside a frame
    h.Decode(b.Words());
    AcquisitionThread& t = h.m_Thread;
    t.m_BadCCDNumbers = t.m_BadFrameNumbers = t.m_NonZeroStartLineNumbers = t.m_NonConsecutiveLineNumbers = 3;
    t.m_BadLineLengths = t.m_BadFrameSizes = t.m_FrameProcessingErrors = 3;
    ResetDecoder(t, 1234);
    EXPECT_EQ(t.m_State, StateSearch);
    EXPECT_EQ(t.m_LastFrameNumber, -1);
    EXPECT_EQ(t.m_DataClock, 0);
    EXPECT_EQ(t.m_GrabCount, 0);
    EXPECT_EQ(t.m_HeaderIndex, 0);
    EXPECT_EQ(t.m_FrameStartClock, 0);
    EXPECT_EQ(t.m_LineStartClock, 0);
    EXPECT_EQ(h.GetCounters(), Counters{});
    EXPECT_EQ(t.m_Image.GetPixelClockHz(), 1234);
    // The last frame's values stay in the image.
    EXPECT_EQ(t.m_Image.GetFrameNumber(), 7);
    EXPECT_EQ(t.m_Image.GetWidth(), 3);

    // The rest of the interrupted frame is not decoded; the next whole frame is frame index 0 again once
    // the first frame number is reset, as Start does.
    h.m_OwnFirst = -1;
    h.m_Frames.clear();
    WordBuilder rest;
    rest.Line(5, 8, 1, 3, 1).Header({2}).Sync().Frame(5, 9, 3, 2).Sync();
    h.Decode(rest.Words());
    ASSERT_EQ(h.m_Frames.size(), 1u);
    EXPECT_EQ(h.m_Frames[0].m_FrameNumber, 9);
    EXPECT_EQ(h.m_Frames[0].m_FrameIndex, 0);
    EXPECT_EQ(h.m_Frames[0].m_GrabIndex, 0);
    EXPECT_EQ(h.m_Frames[0].m_PixelClockHz, DecoderHarness::kPixelClockHz);
}

// A stream of only bad frames publishes its counters at the end of each buffer that changed one, with the
// frame values still "none"; a buffer that changes nothing publishes nothing.
TEST(DecoderStatus, CountersPublishedBeforeAnyFrameOnlyWhenChanged) {
    DecoderHarness h;
    WordBuilder bad;
    bad.Sync().Line(5, 7, 0, 3, 1).Line(6, 7, 1, 3, 1).Header({2});  // a bad CCD number on line 1
    bad.Sync().Line(5, 8, 1, 3, 1).Header({1});                      // a first line numbered 1
    bad.Sync();
    h.Decode(bad.Words());
    const ThreadStatus* first = h.m_Thread.GetLatestStatus();
    ASSERT_NE(first, nullptr);
    Counters expected;
    expected.m_BadCCDNumbers = 1;
    expected.m_NonZeroStartLineNumbers = 1;
    EXPECT_EQ(static_cast<const Counters&>(*first), expected);
    EXPECT_FALSE(first->HasFrame());
    EXPECT_EQ(first->m_GrabIndex, -1);
    EXPECT_EQ(first->m_FrameIndex, -1);
    EXPECT_EQ(first->m_CcdNumber, -1);
    EXPECT_EQ(first->m_FrameNumber, -1);
    EXPECT_EQ(first->m_PixelClockHz, DecoderHarness::kPixelClockHz);

    // Sync words and a bad frame split across two buffers: only the buffer that ends the bad line publishes.
    WordBuilder quiet;
    quiet.Sync(5).Line(5, 9, 0, 3, 1);
    h.Decode(quiet.Words());
    EXPECT_EQ(h.m_Thread.GetLatestStatus(), first) << "a buffer without a new error published";
    WordBuilder rest;
    rest.Line(5, 9, 2, 3, 1).Header({2}).Sync();
    h.Decode(rest.Words());
    const ThreadStatus* second = h.m_Thread.GetLatestStatus();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    expected.m_NonConsecutiveLineNumbers = 1;
    EXPECT_EQ(static_cast<const Counters&>(*second), expected);

    // A new run (the Start phase's reset) shows its zero counters after its first buffer.
    ResetDecoder(h.m_Thread, DecoderHarness::kPixelClockHz);
    h.Decode(quiet.Words());
    const ThreadStatus* reset = h.m_Thread.GetLatestStatus();
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(static_cast<const Counters&>(*reset), Counters{});
    EXPECT_FALSE(reset->HasFrame());
}

TEST(DecoderStatus, PublishedAfterEachFrameWithTheCounters) {
    DecoderHarness h;
    EXPECT_EQ(h.m_Thread.GetLatestStatus(), nullptr);
    WordBuilder b;
    b.Frame(5, 7, 3, 2).Sync().Line(5, 8, 0, 3, 1).Line(6, 8, 1, 3, 1).Header({2});
    b.Frame(6, 9, 3, 2).Sync();
    h.Decode(b.Words());
    const ThreadStatus* s = h.m_Thread.GetLatestStatus();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_CcdNumber, 6);
    EXPECT_EQ(s->m_FrameNumber, 9);
    EXPECT_EQ(s->m_FrameIndex, 2);
    EXPECT_EQ(s->m_GrabIndex, 1);
    EXPECT_EQ(s->m_Width, 3);
    EXPECT_EQ(s->m_Height, 2);
    EXPECT_EQ(s->m_BadCCDNumbers, 1);
    EXPECT_EQ(s->m_PixelClockHz, DecoderHarness::kPixelClockHz);
}

}  // namespace

// Two data threads whose first complete frames lie on both sides of the 14-bit wrap (16383 and 0, one of
// them started mid-frame) must give the same frame the same index, whichever completes its first frame
// first. Each thread receives the camera frames from its first one to 16383 + 5.
struct WrapCase {
    const char* m_Name;
    std::uint16_t m_FirstA, m_FirstB;
    bool m_AFirst;  // thread A completes its first frame before thread B does
};

class FrameNumberWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(FrameNumberWrap, ThreadsAgreeOnFrameIndices) {
    const WrapCase& c = GetParam();
    std::atomic<std::int64_t> first{-1};
    DecoderHarness a(1 << 16, &first, 0, 0);
    DecoderHarness b(1 << 16, &first, 0, 1);
    // Frames from first up to camera frame 16388 (5 after the wrap), as 14-bit numbers.
    const auto stream = [](std::uint16_t from) {
        WordBuilder words;
        for (int n = from == 0 ? 16384 : from; n <= 16388; ++n)
            words.Frame(5, static_cast<std::uint16_t>(n & 0x3FFF), 2, 2);
        words.Sync();
        return words.Words();
    };
    const std::vector<std::uint16_t> wordsA = stream(c.m_FirstA);
    const std::vector<std::uint16_t> wordsB = stream(c.m_FirstB);
    if (c.m_AFirst) {
        a.Decode(wordsA);
        b.Decode(wordsB);
    } else {
        b.Decode(wordsB);
        a.Decode(wordsA);
    }
    // The camera frame that came first of all (16383) is frame index 0 when it completed first; when frame
    // 0 completed first, 16383 came before the first frame and has no index.
    const std::int64_t firstCamera =
        c.m_AFirst ? (c.m_FirstA == 0 ? 16384 : c.m_FirstA) : (c.m_FirstB == 0 ? 16384 : c.m_FirstB);
    for (const DecoderHarness* h : {&a, &b}) {
        SCOPED_TRACE(h == &a ? "thread A" : "thread B");
        ASSERT_FALSE(h->m_Frames.empty());
        const std::int64_t start = (h == &a ? c.m_FirstA : c.m_FirstB) == 0 ? 16384 : 16383;
        ASSERT_EQ(h->m_Frames.size(), static_cast<std::size_t>(16389 - start));
        for (std::size_t i = 0; i < h->m_Frames.size(); ++i) {
            const std::int64_t camera = start + static_cast<std::int64_t>(i);  // 16383, 16384 = 0 after wrap
            const std::int64_t expected = camera < firstCamera ? -1 : camera - firstCamera;
            EXPECT_EQ(h->m_Frames[i].m_FrameIndex, expected) << "camera frame " << camera;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, FrameNumberWrap,
                         ::testing::Values(WrapCase{"A16383_B0_A_first", 16383, 0, true},
                                           WrapCase{"A16383_B0_B_first", 16383, 0, false},
                                           WrapCase{"A0_B16383_A_first", 0, 16383, true},
                                           WrapCase{"A0_B16383_B_first", 0, 16383, false}),
                         [](const ::testing::TestParamInfo<WrapCase>& info) {
                             return std::string(info.param.m_Name);
                         });
