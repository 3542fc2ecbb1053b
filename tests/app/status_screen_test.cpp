// The status block of one data thread: fourteen lines, each value under its own label, the counters in
// their fixed order. Labels and padding are what the end-to-end scripts parse.
#include "app/status_screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acquisition/status_exchange.h"

namespace {

// One case of the status block: the name is for the trace, a null Status stands for nothing
// published yet, and Expected holds one full line per status line, trailing padding included.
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
    // Wider than ten digits, so the expected line shows this value whole with no padding after it:
    // the value field pads short values to ten characters but never cuts longer ones.
    frame.m_DataClockCount = 123456789012;
    // A different value for each counter, so that a swapped pair shows.
    frame.m_BadCCDNumbers = 1;
    frame.m_BadFrameNumbers = 2;
    frame.m_NonZeroStartLineNumbers = 3;
    frame.m_NonConsecutiveLineNumbers = 4;
    frame.m_BadLineLengths = 5;
    frame.m_BadFrameSizes = 6;
    // For this frame the expected CameraFrames 41 and GrabberFrames 39 are one more than the frame
    // and grab indices 40 and 38, and DroppedFrames 5 and DroppedFiles 3 are those indices minus
    // the save index 35.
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
    // Guards the premise: if -1 indices counted as a frame, the zeros expected below would test
    // something else.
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
    // Each case formats into a fresh buffer, so a line left over from an earlier case cannot pass
    // for this one.
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.Name);
        char lines[kStatusLineCount][kStatusTextSize];
        // A null status is accepted and gives the all-zero block, the same as the no-frame case
        // apart from the counters.
        FormatStatusLines(c.Status, lines);
        for (int i = 0; i < kStatusLineCount; ++i)
            EXPECT_EQ(std::string(lines[i]), c.Expected[i]) << "line " << i;
    }
}

}  // namespace

namespace {

TEST(CompactStatus, OneRowPerDataThreadUnderTheHeader) {
    // In the status lines' order. The row shows CCD, the two frame counts, the two dropped counts
    // and the seven counters' sum, 1+2+...+7 = 28; FrameNumber 16383 and DataClockCount 99 do not
    // appear in it.
    std::int64_t values[kStatusLineCount] = {3, 16383, 1041, 1040, 2, 1, 99, 1, 2, 3, 4, 5, 6, 7};
    char header[kStatusTextSize];
    char row[kStatusTextSize];
    // Header and row are padded out to kCompactRowWidth, so trailing spaces are stripped before
    // the text is compared.
    const auto trimmed = [](const char* text) {
        std::string t = text;
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
    };
    FormatCompactHeader(header);
    EXPECT_EQ(trimmed(header),
              "Card Thr   CCD CameraFrames GrabberFrames DroppedFrames DroppedFiles  Errors");
    // Every value right-aligned under the end of its label; Errors the sum of the seven counters, marked.
    FormatCompactRow(1, 0, values, true, row);
    EXPECT_EQ(trimmed(row), "   1   0     3         1041          1040             2            1      28 *");
    // Without the mark the row loses only its trailing " *"; the strlen check below shows that
    // both forms keep the full width.
    FormatCompactRow(1, 0, values, false, row);
    EXPECT_EQ(trimmed(row), "   1   0     3         1041          1040             2            1      28");
    EXPECT_EQ(std::strlen(header), static_cast<std::size_t>(kCompactRowWidth));
    EXPECT_EQ(std::strlen(row), static_cast<std::size_t>(kCompactRowWidth));
}

TEST(CompactStatus, DiskLineSplitsBetweenFieldsOnly) {
    char line[kStatusTextSize];
    // 76794880819 bytes / 2^30 is 71.52 GiB, 157591142 bytes per second / 2^20 is 150.29 MiB/s,
    // and 487 seconds is 0:08:07.
    FormatDiskLine(std::int64_t{76794880819}, 157591142.0, 487, 12, line);
    const std::string whole =
        "FreeDiskSpace  = 71.52 GiB   WriteRate = 150.29 MiB/s   TimeLeft = 0:08:07   "
        "FilesNotWritten = 12";
    struct Case {
        int Columns;
        std::vector<std::string> Rows;
    };
    // The whole line is 97 characters, so it fits on one row at 0 (no limit) and at 120. At 80 the
    // first three fields (74 characters) fit but the fourth does not; at 40 each field gets a row
    // of its own. At 20 a field longer than a row is cut to 20 characters, and the three-space
    // gaps between fields are dropped wherever the line breaks.
    const Case cases[] = {
        {0, {whole}},
        {120, {whole}},
        {80,
         {"FreeDiskSpace  = 71.52 GiB   WriteRate = 150.29 MiB/s   TimeLeft = 0:08:07",
          "FilesNotWritten = 12"}},
        {40,
         {"FreeDiskSpace  = 71.52 GiB", "WriteRate = 150.29 MiB/s", "TimeLeft = 0:08:07",
          "FilesNotWritten = 12"}},
        {20, {"FreeDiskSpace  = 71.", "WriteRate = 150.29 M", "TimeLeft = 0:08:07", "FilesNotWritten = 12"}},
    };
    for (const Case& c : cases) {
        char rows[kDiskLineRows][kStatusTextSize];
        // Returns the number of rows it filled, at most kDiskLineRows; the four-row cases fill
        // them all.
        const int count = SplitDiskLine(line, c.Columns, rows);
        ASSERT_EQ(count, static_cast<int>(c.Rows.size())) << c.Columns;
        for (int i = 0; i < count; ++i) {
            std::string row = rows[i];
            // With a column limit every row is padded to exactly that width; with 0 no width is
            // imposed.
            if (c.Columns > 0) {
                EXPECT_EQ(row.size(), static_cast<std::size_t>(c.Columns)) << c.Columns;
            }
            while (!row.empty() && row.back() == ' ') row.pop_back();
            EXPECT_EQ(row, c.Rows[static_cast<std::size_t>(i)]) << c.Columns;
        }
    }
    // Two cards' blocks need 70 rows at 80 columns: more than a window of 24 rows holds.
    EXPECT_EQ(FullLayoutRows(4, 80), 4 * 17 + 2 + 1);
}

}  // namespace
