// The status block of one data thread: fourteen lines, each value under its own label, the counters in
// their fixed order. Labels and padding are what the end-to-end scripts parse.
#include "app/status_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "acquisition/status_exchange.h"

namespace {

struct StatusCase {
    const char* Name;
    const ThreadStatus* Status;
    const char* Expected[kStatusLineCount];
};

TEST(StatusLines, EveryValueStandsUnderItsOwnLabel) {
    ThreadStatus frame;
    frame.m_CcdNumber = 7;
    frame.m_FrameNumber = 16383;
    frame.m_FrameIndex = 40;
    frame.m_GrabIndex = 38;
    frame.m_SaveIndex = 35;
    frame.m_DataClockCount = 123456789012;
    // A different value for each counter, so that a swapped pair shows.
    frame.m_BadCCDNumbers = 1;
    frame.m_BadFrameNumbers = 2;
    frame.m_NonZeroStartLineNumbers = 3;
    frame.m_NonConsecutiveLineNumbers = 4;
    frame.m_BadLineLengths = 5;
    frame.m_BadFrameSizes = 6;
    frame.m_FrameProcessingErrors = 7;

    // Only bad frames so far: the counters and the image's "none" frame values (-1), shown as 0.
    ThreadStatus countersOnly;
    countersOnly.m_CcdNumber = -1;
    countersOnly.m_FrameNumber = -1;
    countersOnly.m_FrameIndex = -1;
    countersOnly.m_GrabIndex = -1;
    countersOnly.m_SaveIndex = -1;
    countersOnly.m_NonZeroStartLineNumbers = 3;
    countersOnly.m_BadLineLengths = 12;
    ASSERT_FALSE(countersOnly.HasFrame());

    const StatusCase cases[] = {
        {"a frame",
         &frame,
         {
             "CCDNumber      = 7         ",
             "FrameNumber    = 16383     ",
             "CameraFrames   = 41        ",
             "GrabberFrames  = 39        ",
             "DroppedFrames  = 5         ",
             "DroppedFiles   = 3         ",
             "DataClockCount = 123456789012",
             "BadCCDNumbers             = 1         ",
             "BadFrameNumbers           = 2         ",
             "NonZeroStartLineNumbers   = 3         ",
             "NonConsecutiveLineNumbers = 4         ",
             "BadLineLengths            = 5         ",
             "BadFrameSizes             = 6         ",
             "FrameProcessingErrors     = 7         ",
         }},
        {"counters before the first frame",
         &countersOnly,
         {
             "CCDNumber      = 0         ",
             "FrameNumber    = 0         ",
             "CameraFrames   = 0         ",
             "GrabberFrames  = 0         ",
             "DroppedFrames  = 0         ",
             "DroppedFiles   = 0         ",
             "DataClockCount = 0         ",
             "BadCCDNumbers             = 0         ",
             "BadFrameNumbers           = 0         ",
             "NonZeroStartLineNumbers   = 3         ",
             "NonConsecutiveLineNumbers = 0         ",
             "BadLineLengths            = 12        ",
             "BadFrameSizes             = 0         ",
             "FrameProcessingErrors     = 0         ",
         }},
        // Nothing published yet: every value is 0, the frame counts included.
        {"no status",
         nullptr,
         {
             "CCDNumber      = 0         ",
             "FrameNumber    = 0         ",
             "CameraFrames   = 0         ",
             "GrabberFrames  = 0         ",
             "DroppedFrames  = 0         ",
             "DroppedFiles   = 0         ",
             "DataClockCount = 0         ",
             "BadCCDNumbers             = 0         ",
             "BadFrameNumbers           = 0         ",
             "NonZeroStartLineNumbers   = 0         ",
             "NonConsecutiveLineNumbers = 0         ",
             "BadLineLengths            = 0         ",
             "BadFrameSizes             = 0         ",
             "FrameProcessingErrors     = 0         ",
         }},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.Name);
        char lines[kStatusLineCount][kStatusTextSize];
        FormatStatusLines(c.Status, lines);
        for (int i = 0; i < kStatusLineCount; ++i)
            EXPECT_EQ(std::string(lines[i]), c.Expected[i]) << "line " << i;
    }
}

}  // namespace
