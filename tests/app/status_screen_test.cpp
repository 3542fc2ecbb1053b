// The status block of one data thread: fourteen lines, each value under its own label, the counters in
// their fixed order. Labels and padding are what the end-to-end scripts parse.
#include "app/status_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "acquisition/status_exchange.h"

namespace {

TEST(StatusLines, EveryValueStandsUnderItsOwnLabel) {
    ThreadStatus status;
    status.m_CcdNumber = 7;
    status.m_FrameNumber = 16383;
    status.m_FrameIndex = 40;
    status.m_GrabIndex = 38;
    status.m_SaveIndex = 35;
    status.m_DataClockCount = 123456789012;
    // A different value for each counter, so that a swapped pair shows.
    status.m_BadCCDNumbers = 1;
    status.m_BadFrameNumbers = 2;
    status.m_NonZeroStartLineNumbers = 3;
    status.m_NonConsecutiveLineNumbers = 4;
    status.m_BadLineLengths = 5;
    status.m_BadFrameSizes = 6;
    status.m_FrameProcessingErrors = 7;

    const char* const expected[kStatusLineCount] = {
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
    };
    char lines[kStatusLineCount][kStatusTextSize];
    FormatStatusLines(&status, lines);
    for (int i = 0; i < kStatusLineCount; ++i) EXPECT_EQ(std::string(lines[i]), expected[i]) << "line " << i;

    // Before the first frame every value is 0, the frame counts included.
    FormatStatusLines(nullptr, lines);
    EXPECT_EQ(std::string(lines[2]), "CameraFrames   = 0         ");
    EXPECT_EQ(std::string(lines[10]), "NonConsecutiveLineNumbers = 0         ");
}

}  // namespace
