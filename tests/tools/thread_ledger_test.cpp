// The ledger of one data thread: frames lost before decoding, refused by the saver and saved but missing,
// with the files that should hold them, from the frames of the files in order and the run summary's
// latest frame.
#include "tools/thread_ledger.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/series_name.h"

namespace {

// Frames per file. FeedFiles puts the frame with FRAMINDX f into file f / 4, so 10 letters make
// files 0, 1 and 2, and the last file holds only frames 8 and 9.
constexpr std::int64_t kPerFile = 4;

// One letter per camera frame in FRAMINDX order: s saved, l lost before decoding, r refused by the saver,
// m saved but left out of its file.
struct Frame {
    FrameKeys m_Keys;
    // False for an 'm' letter: the frame was saved and so takes a save index, but FeedFiles never
    // hands it to the ledger.
    bool m_Kept;
};

// Turns a history into its saved frames, in order, with the indices the recorder would stamp.
// FRAMINDX is the letter's position, GRABINDX counts every letter but l, and SAVEINDX counts s and
// m. For "slrs" the last frame gets FRAMINDX 3, GRABINDX 2 and SAVEINDX 1: one frame lost, one
// refused. Letters l and r yield no Frame.
std::vector<Frame> FramesOf(const std::string& history) {
    std::vector<Frame> frames;
    // Both start at -1, so the first counted letter gets index 0.
    std::int64_t grab = -1, save = -1;
    for (std::size_t f = 0; f < history.size(); ++f) {
        const char c = history[f];
        // A lost frame never reached the grabber, so it takes no grab index; a refused one was
        // grabbed but takes no save index.
        if (c != 'l') ++grab;
        if (c == 's' || c == 'm') {
            ++save;
            FrameKeys keys;
            keys.m_FrameIndex = static_cast<std::int64_t>(f);
            keys.m_GrabIndex = grab;
            keys.m_SaveIndex = save;
            // Time, frame number and data clock all rise with FRAMINDX, so only the index gaps and
            // the left-out files give the ledger something to report.
            keys.m_TimeMs = 1000 + 10 * static_cast<std::int64_t>(f);
            keys.m_CcdNumber = 7;
            keys.m_FrameNumber = 100 + static_cast<std::int64_t>(f);
            keys.m_DataClock = 1000 * static_cast<std::int64_t>(f);
            frames.push_back({keys, c == 's'});
        }
    }
    return frames;
}

// The run summary's latest frame for the same history. FRAMINDX is the last letter's position.
// GRABINDX and SAVEINDX are raised once per letter by the same rules FramesOf uses. Frame number
// and data clock are what FramesOf would give that letter.
LatestFrame LatestOf(const std::string& history) {
    LatestFrame latest;
    latest.m_FrameIndex = static_cast<std::int64_t>(history.size()) - 1;
    for (const char c : history) {
        if (c != 'l') ++latest.m_GrabIndex;
        if (c == 's' || c == 'm') ++latest.m_SaveIndex;
    }
    latest.m_CcdNumber = 7;
    latest.m_FrameNumber = 100 + latest.m_FrameIndex;
    latest.m_DataClock = 1000 * latest.m_FrameIndex;
    return latest;
}

struct LedgerCase {
    const char* m_What;
    std::string m_History;
    std::set<std::int64_t> m_Removed;  // file indices not in the folder
    std::set<std::int64_t> m_Damaged;  // file indices in the folder but damaged
    // Whether Finish gets the summary's latest frame; the cases without it expect nothing past the
    // last fed frame to be seen.
    bool m_Summary;
    // Expected:
    std::int64_t m_Frames;
    std::vector<IndexRange> m_Lost;
    std::vector<IndexRange> m_Refused;
    std::int64_t m_MissingFrames;
    std::vector<MissingFiles> m_MissingFiles;  // first, last, CCD, saved frames, gap, certain
    std::int64_t m_FramesInNoFile;
    std::int64_t m_Problems;
};

// Feeds the files of history (4 frames per file) to a ledger as the folder check does.
ThreadLedger FeedFiles(const LedgerCase& c) {
    ThreadLedger ledger(kPerFile);
    const std::vector<Frame> frames = FramesOf(c.m_History);
    // Files rounded up: 11 letters give (11 + 3) / 4 = 3 files, so a short last file is still fed
    // or skipped.
    const std::int64_t files = (static_cast<std::int64_t>(c.m_History.size()) + kPerFile - 1) / kPerFile;
    for (std::int64_t file = 0; file < files; ++file) {
        // Damaged is checked first, so a file listed both damaged and removed reaches the ledger
        // as damaged. A damaged file passes only its index, none of its frames.
        if (c.m_Damaged.count(file) != 0) {
            ledger.AddDamagedFile(file);
            continue;
        }
        if (c.m_Removed.count(file) != 0) continue;
        // Kept frames go in FRAMINDX order under CCD 7. A file whose letters are all r passes no
        // frame, yet the whole-file refusal case expects no missing file.
        for (const Frame& frame : frames)
            if (frame.m_Kept && frame.m_Keys.m_FrameIndex / kPerFile == file)
                ledger.AddFrame(frame.m_Keys, 7);
    }
    const LatestFrame latest = LatestOf(c.m_History);
    // Finish comes after every file; it gets null when the case has no summary.
    ledger.Finish(c.m_Summary ? &latest : nullptr);
    return ledger;
}

// Take "a gap with lost frames and a removed file": "ssssllssssss" with file 1 removed leaves
// frames 0-3 and 8-11, so 8 frames. FRAMINDX 8 carries GRABINDX 6, so 2 frames were lost, placed
// only somewhere in 4..7. Frame 3 has SAVEINDX 3 and frame 8 SAVEINDX 6, so 2 saved frames are
// missing, in file 1, gap 4..7. The file is not certain, since the gap also held the lost frames.
const LedgerCase kCases[] = {
    {"a sound run", "ssssssssss", {}, {}, true, 10, {}, {}, 0, {}, 0, 0},
    {"an overrun: six camera frames never decoded",
     "sssssllllllsssss",
     {},
     {},
     true,
     10,
     {{5, 10, 6}},
     {},
     0,
     {},
     0,
     0},
    {"the saver refused a whole file's frames: no file, nothing missing",
     "ssssrrrrssss",
     {},
     {},
     true,
     8,
     {},
     {{4, 7, 4}},
     0,
     {},
     0,
     0},
    {"the saver refused a file's first frames, saved its last",
     "ssssrrssssss",
     {},
     {},
     true,
     10,
     {},
     {{4, 5, 2}},
     0,
     {},
     0,
     0},
    {"refusals after the last file show only with the summary",
     "ssssssssrrr",
     {},
     {},
     true,
     8,
     {},
     {{8, 10, 3}},
     0,
     {},
     0,
     0},
    {"without the summary the end is not seen", "ssssssssrrr", {}, {}, false, 8, {}, {}, 0, {}, 0, 0},
    {"a file removed in the middle",
     "ssssssssssss",
     {1},
     {},
     true,
     8,
     {},
     {},
     4,
     {{1, 1, 7, 4, 4, 7, true}},
     0,
     0},
    {"two files removed in a row",
     "ssssssssssssssss",
     {1, 2},
     {},
     true,
     8,
     {},
     {},
     8,
     {{1, 2, 7, 8, 4, 11, true}},
     0,
     0},
    {"the first file removed: named after the next file's CCD",
     "ssssssss",
     {0},
     {},
     true,
     4,
     {},
     {},
     4,
     {{0, 0, 7, 4, 0, 3, true}},
     0,
     0},
    {"the last file removed, seen with the summary",
     "ssssssssss",
     {2},
     {},
     true,
     8,
     {},
     {},
     2,
     {{2, 2, 7, 2, 8, 9, true}},
     0,
     0},
    {"the last file removed, unseen without the summary",
     "ssssssssss",
     {2},
     {},
     false,
     8,
     {},
     {},
     0,
     {},
     0,
     0},
    {"a damaged file accounts for its frames: not missing",
     "ssssssssssss",
     {},
     {1},
     true,
     8,
     {},
     {},
     4,
     {},
     0,
     0},
    {"a removed file beside a damaged one",
     "ssssssssssssssss",
     {2},
     {1},
     true,
     8,
     {},
     {},
     8,
     {{2, 2, 7, 8, 4, 11, true}},
     0,
     0},
    {"a gap with lost frames and a removed file: the file may not have existed",
     "ssssllssssss",
     {1},
     {},
     true,
     8,
     {{4, 7, 2}},
     {},
     2,
     {{1, 1, 7, 2, 4, 7, false}},
     0,
     0},
    {"a saved frame left out of a file that is there", "sssmssss", {}, {}, true, 7, {}, {}, 1, {}, 1, 1},
    {"no file at all, the summary says 8 saved",
     "ssssssss",
     {0, 1},
     {},
     true,
     0,
     {},
     {},
     8,
     {{0, 1, 7, 8, 0, 7, true}},
     0,
     0},
};

TEST(ThreadLedger, CountsEveryKindOfLossAndNamesTheFiles) {
    for (const LedgerCase& c : kCases) {
        SCOPED_TRACE(c.m_What);
        const ThreadLedger ledger = FeedFiles(c);
        EXPECT_EQ(ledger.GetFrames(), c.m_Frames);
        // Compares ranges in order, then checks the list's frame total against the sum of the
        // expected ranges' counts.
        const auto expectRanges = [](const RangeList& got, const std::vector<IndexRange>& want) {
            ASSERT_EQ(got.GetRanges().size(), want.size());
            std::int64_t frames = 0;
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got.GetRanges()[i].m_First, want[i].m_First);
                EXPECT_EQ(got.GetRanges()[i].m_Last, want[i].m_Last);
                EXPECT_EQ(got.GetRanges()[i].m_Frames, want[i].m_Frames);
                frames += want[i].m_Frames;
            }
            EXPECT_EQ(got.GetFrames(), frames);
        };
        expectRanges(ledger.GetLost(), c.m_Lost);
        expectRanges(ledger.GetRefused(), c.m_Refused);
        EXPECT_EQ(ledger.GetMissingFrames(), c.m_MissingFrames);
        ASSERT_EQ(ledger.GetMissingFiles().size(), c.m_MissingFiles.size());
        for (std::size_t i = 0; i < c.m_MissingFiles.size(); ++i) {
            const MissingFiles& got = ledger.GetMissingFiles()[i];
            const MissingFiles& want = c.m_MissingFiles[i];
            EXPECT_EQ(got.m_First, want.m_First);
            EXPECT_EQ(got.m_Last, want.m_Last);
            EXPECT_EQ(got.m_Ccd, want.m_Ccd);
            EXPECT_EQ(got.m_SavedFrames, want.m_SavedFrames);
            EXPECT_EQ(got.m_GapFirst, want.m_GapFirst);
            EXPECT_EQ(got.m_GapLast, want.m_GapLast);
            EXPECT_EQ(got.m_Certain, want.m_Certain);
        }
        EXPECT_EQ(ledger.GetFramesInNoFile().GetFrames(), c.m_FramesInNoFile);
        EXPECT_EQ(ledger.GetProblemCount(), c.m_Problems);
        // Every camera frame up to the summary's latest is accounted for exactly once.
        if (c.m_Summary) {
            // For "a damaged file", 8 frames read plus 4 missing make the 12 letters: a damaged
            // file's frames count as missing frames, though no missing file is named.
            EXPECT_EQ(ledger.GetFrames() + ledger.GetLost().GetFrames() + ledger.GetRefused().GetFrames() +
                          ledger.GetMissingFrames(),
                      static_cast<std::int64_t>(c.m_History.size()));
        }
    }
}

// Frames whose indices cannot follow each other, and a summary that disagrees with the files.
TEST(ThreadLedger, ReportsIndicesThatDoNotFollow) {
    // Raw FRAMINDX, GRABINDX and SAVEINDX of one frame; every other key keeps its default.
    struct Step {
        std::int64_t f, g, s;
    };
    struct Case {
        const char* m_What;
        std::vector<Step> m_Frames;
        std::optional<LatestFrame> m_Latest;
        const char* m_Text;
    };
    LatestFrame before;  // the summary's latest frame before the last one in the files
    before.m_FrameIndex = before.m_GrabIndex = before.m_SaveIndex = 1;
    LatestFrame otherCcd;  // the last frame of the files, but another CCD number
    otherCcd.m_FrameIndex = otherCcd.m_GrabIndex = otherCcd.m_SaveIndex = 2;
    otherCcd.m_CcdNumber = 3;
    // Each case breaks one rule. FRAMINDX must rise. GRABINDX may not rise faster than FRAMINDX:
    // {1, 3, 1} claims 3 grabs after 1 frame. SAVEINDX may not rise faster than GRABINDX: {3, 1,
    // 2}.
    const Case cases[] = {
        {"FRAMINDX goes back", {{0, 0, 0}, {5, 1, 1}, {4, 2, 2}}, std::nullopt, "indices do not follow"},
        {"more grabbed than the camera sent", {{0, 0, 0}, {1, 3, 1}}, std::nullopt, "indices do not follow"},
        {"more saved than grabbed", {{0, 0, 0}, {3, 1, 2}}, std::nullopt, "indices do not follow"},
        {"the summary ends before the files",
         {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}},
         before,
         "file index 0 HDU 0 (FRAMINDX 2) (FRAMINDX 2 GRABINDX 2 SAVEINDX 2) comes after the run summary's"},
        {"the summary's latest frame has another CCD",
         {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}},
         otherCcd,
         "differs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_What);
        ThreadLedger ledger(kPerFile);
        // FRAMENUM rises by one per frame, so only the indices or the summary can raise the
        // problem.
        std::int64_t number = 0;
        for (const Step& step : c.m_Frames) {
            FrameKeys keys;
            keys.m_FrameIndex = step.f;
            keys.m_GrabIndex = step.g;
            keys.m_SaveIndex = step.s;
            keys.m_FrameNumber = number++;
            ledger.AddFrame(keys, 0);
        }
        // The last two cases need the summary for their problem; every case must end with exactly
        // one problem.
        ledger.Finish(c.m_Latest ? &*c.m_Latest : nullptr);
        ASSERT_EQ(ledger.GetProblemCount(), 1);
        EXPECT_NE(ledger.GetProblems()[0].find(c.m_Text), std::string::npos) << ledger.GetProblems()[0];
    }
}

// The frames of a thread tell one story: each breach of it is one problem naming the file and the frame.
TEST(ThreadLedger, FramesThatBreakTheStoryAreNamed) {
    // Frame times are kStart + 10 f, from kStart to kStart + 90, inside the window set below.
    constexpr std::int64_t kStart = 1'800'000'000'000;
    struct Case {
        const char* m_What;
        std::int64_t m_Frame;  // the FRAMINDX changed (frames 0 to 9, four per file)
        void (*m_Change)(FrameKeys&);
        const char* m_Text;  // in the one problem; nullptr: no problem
    };
    const Case cases[] = {
        {"a sound thread", 5, [](FrameKeys&) {}, nullptr},
        {"a camera frame saved twice", 6, [](FrameKeys& k) { k.m_FrameNumber -= 1; },
         "Image_0_1_07_000000001.fits HDU 3 (FRAMINDX 6): FRAMENUM 105 does not follow 105 of "
         "Image_0_1_07_000000001.fits HDU 2 (FRAMINDX 5) (a camera frame saved twice)"},
        {"FRAMTIME a minute back", 6, [](FrameKeys& k) { k.m_TimeMs -= 60'000; },
         "(FRAMINDX 6): FRAMTIME 1799999940060 is 59990 ms before that of"},
        {"DATCLOCK set back to 0", 9, [](FrameKeys& k) { k.m_DataClock = 0; },
         "(FRAMINDX 9): DATCLOCK 0 goes back"},
        {"another CCD number", 4, [](FrameKeys& k) { k.m_CcdNumber = 3; },
         "(FRAMINDX 4): CCDNUM 3 NAXIS1 256"},
        {"a line shorter", 9, [](FrameKeys& k) { k.m_Width = 255; },
         "NAXIS1 255 NAXIS2 64, the series' first"},
        {"stamped in 2100", 9, [](FrameKeys& k) { k.m_TimeMs = 4'102'444'800'000; },
         "after the run summary's stop"},
        {"stamped before the start", 0, [](FrameKeys& k) { k.m_TimeMs = kStart - 126'000; },
         "(FRAMINDX 0): FRAMTIME 1799999874000 is 6000 ms before the run summary's start_time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_What);
        ThreadLedger ledger(kPerFile);
        // The window starts 120 s before kStart and stops 1 s after it. Frame 0 moved to kStart -
        // 126000 is therefore 6000 ms before the start.
        ledger.SetTimeWindow(kStart - 120'000, kStart + 1000);
        // Lets problems carry file names. Frame 6 lies in file 6 / 4 = 1 as HDU 6 % 4 + 1 = 3,
        // giving "Image_0_1_07_000000001.fits HDU 3".
        ledger.SetFileNamer([](std::int64_t fileIndex, std::int64_t ccd) {
            return FormatSeriesName("Image", 0, 1, static_cast<std::int32_t>(ccd),
                                    static_cast<std::int32_t>(fileIndex), "fits");
        });
        for (std::int64_t f = 0; f < 10; ++f) {
            FrameKeys keys;
            keys.m_FrameIndex = keys.m_GrabIndex = keys.m_SaveIndex = f;
            keys.m_Hdu = static_cast<std::int32_t>(f % kPerFile + 1);
            keys.m_FrameNumber = 100 + f;
            keys.m_TimeMs = kStart + 10 * f;
            keys.m_DataClock = 5000 * f;
            keys.m_CcdNumber = 7;
            keys.m_Width = 256;
            keys.m_Height = 64;
            // Only one frame is altered, and the assert below wants exactly one problem, so the
            // sound frames after it must not be reported too. Frame 6 moved a minute back is
            // kStart + 60 - 60000 = 1799999940060, which is 59990 ms before frame 5's kStart + 50.
            if (f == c.m_Frame) c.m_Change(keys);
            ledger.AddFrame(keys, 7);
        }
        if (c.m_Text == nullptr) {
            EXPECT_EQ(ledger.GetProblemCount(), 0);
            continue;
        }
        ASSERT_EQ(ledger.GetProblemCount(), 1);
        EXPECT_NE(ledger.GetProblems()[0].find(c.m_Text), std::string::npos) << ledger.GetProblems()[0];
    }
}

TEST(ThreadLedger, TimeFiguresComeFromFrameTimes) {
    ThreadLedger ledger(kPerFile);
    // The longest pause is 1500 - 1020 = 480 ms, after index 2. The CCD set holds 5 although
    // AddFrame's second argument is always 4, so it comes from the keys.
    const std::int64_t times[] = {1000, 1010, 1020, 1500, 1510};
    for (std::int64_t i = 0; i < 5; ++i) {
        FrameKeys keys;
        keys.m_FrameIndex = keys.m_GrabIndex = keys.m_SaveIndex = i;
        keys.m_TimeMs = times[i];
        keys.m_CcdNumber = i < 3 ? 4 : 5;
        ledger.AddFrame(keys, 4);
    }
    EXPECT_EQ(ledger.GetLongestPauseMs(), 480);
    EXPECT_EQ(ledger.GetPauseAfter(), 2);
    EXPECT_EQ(ledger.GetCcdNumbers(), (std::set<std::int64_t>{4, 5}));
}

// Memory stays bounded on runs of any length: ranges past the limit fold into the last one, time bins
// double in width, and the counts stay exact.
TEST(ThreadLedger, BoundedListsKeepExactCounts) {
    RangeList ranges;
    const std::int64_t extra = 5;
    // Ranges 10 i to 10 i + 1 never touch, so each would stand alone; the 5 past kMaxRanges must
    // fold.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(RangeList::kMaxRanges) + extra; ++i)
        ranges.Add(10 * i, 10 * i + 1, 2);
    EXPECT_EQ(ranges.GetRanges().size(), RangeList::kMaxRanges);
    EXPECT_TRUE(ranges.IsFolded());
    EXPECT_EQ(ranges.GetFrames(), 2 * (static_cast<std::int64_t>(RangeList::kMaxRanges) + extra));
    // Folding stretches the last range to the last one added, 10 (kMaxRanges + 4) + 1, while the
    // total still counts 2 per Add.
    EXPECT_EQ(ranges.GetRanges().back().m_Last,
              10 * (static_cast<std::int64_t>(RangeList::kMaxRanges) + extra - 1) + 1);

    RateHistogram histogram;
    std::int64_t frames = 0;
    // One frame every 7 ms from 50000 to 150000: 100000 / 7 rounded down, plus one, is 14286
    // frames.
    for (std::int64_t t = 0; t <= 100000; t += 7) {
        histogram.Add(50000 + t, {1, 0, 0, 0});
        ++frames;
    }
    histogram.Add(40000, {1, 0, 0, 0});  // stamped before the first frame: counts in the first bin
    ++frames;
    EXPECT_LE(histogram.GetBins().size(), RateHistogram::kMaxBins);
    EXPECT_EQ(histogram.GetStartMs(), 50000);
    // Widths only double, so the width stays a power of two, for which w & (w - 1) is zero.
    EXPECT_EQ(histogram.GetBinMs() & (histogram.GetBinMs() - 1), 0) << "bin width " << histogram.GetBinMs();
    // The bins together must reach past the 100000 ms the frames span.
    EXPECT_GT(histogram.GetBinMs() * static_cast<std::int64_t>(histogram.GetBins().size()), 100000);
    std::int64_t counted = 0;
    // Every Add, the early one included, is counted once across the bins.
    for (const RateHistogram::Bin& bin : histogram.GetBins()) counted += bin.m_Frames;
    EXPECT_EQ(counted, frames);
}

}  // namespace
