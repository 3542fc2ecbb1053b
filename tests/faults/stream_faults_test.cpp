// The whole acquisition (grabber, savers, writers) under corrupt streams at several fault rates: every
// fault the simulated camera made shows in its counter, and every frame of the camera is either grabbed or
// counted as spoiled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "acquisition/stream_decoder.h"
#include "sim/camera_stream.h"
#include "storage/fits_file_buffer.h"
#include "tests/faults/program_run.h"
#include "tests/support/held_files.h"

namespace {

using namespace zfg_faults;

// --- Corrupt streams ---

struct FaultTally {
    std::map<sim::fault_kind, int> m_Kinds;
    int m_Total = 0;
    int m_GoodBeforeFirst = 0;  // good frames numbered below the run's first frame number (no frame index)
};

// The faults the camera of card c, thread t made in its frames 0..lastFrame, rebuilt from the simulator's
// settings (exact as long as no samples were lost, which rate=0 guarantees).
FaultTally CameraFaults(int c, int t, std::int64_t lastFrame, std::int64_t firstFrame) {
    sim::camera_stream stream(sim::card_stream_settings(c, t));
    std::vector<sim::frame_record> log;
    stream.set_log(&log);
    std::vector<std::uint16_t> words(1 << 16);
    // The record of frame n exists once frame n + 1 has begun.
    while (log.empty() || static_cast<std::int64_t>(log.back().sequence) <= lastFrame + 1)
        stream.fill(words.data(), words.size());
    FaultTally tally;
    for (const sim::frame_record& r : log) {
        if (static_cast<std::int64_t>(r.sequence) > lastFrame) continue;
        if (r.fault == sim::fault_kind::none) {
            if (static_cast<std::int64_t>(r.sequence) < firstFrame) ++tally.m_GoodBeforeFirst;
            continue;
        }
        ++tally.m_Kinds[r.fault];
        ++tally.m_Total;
    }
    return tally;
}

// The faults of the frame units the camera of card c, thread t sent before stream position `end` (the
// samples a data thread decoded): those of the units wholly before it, and the fault of the unit that `end`
// cuts, which the decoder may or may not have reached.
struct DecodedFaults {
    std::map<sim::fault_kind, int> m_Whole;
    sim::fault_kind m_Cut = sim::fault_kind::none;
};

DecodedFaults CameraFaultsBefore(int c, int t, std::int64_t end) {
    sim::camera_stream stream(sim::card_stream_settings(c, t));
    std::vector<sim::frame_record> log;
    stream.set_log(&log);
    std::vector<std::uint16_t> words(1 << 16);
    // Until a unit begins at or after end: every unit before it is then in the log.
    while (log.empty() || static_cast<std::int64_t>(log.back().first_word) < end)
        stream.fill(words.data(), words.size());
    DecodedFaults faults;
    for (const sim::frame_record& r : log) {
        const auto first = static_cast<std::int64_t>(r.first_word);
        if (first >= end) break;
        if (first + static_cast<std::int64_t>(r.word_count) <= end)
            ++faults.m_Whole[r.fault];
        else
            faults.m_Cut = r.fault;
    }
    return faults;
}

class CorruptStream : public ::testing::TestWithParam<double> {
  protected:
    void TearDown() override { sim::configure("cards=0"); }
};

TEST_P(CorruptStream, CountersAccountForEveryFaultTheCameraMade) {
    const double errors = GetParam();
    const std::string root = FreshFolder("corrupt-" + std::to_string(static_cast<int>(errors * 1000)));
    const std::string settings = "cards=1 rate=0 pattern=ramp width=" + std::to_string(kWidth) +
                                 " height=" + std::to_string(kHeight) + " errors=" + std::to_string(errors) +
                                 " seed=" + std::to_string(static_cast<int>(errors * 1000) + 7);
    std::vector<ThreadStatus> statuses;
    std::int64_t decoded[kThreadsPerCard] = {};
    std::int64_t first = -1;
    WithinSeconds(60, "corrupt stream run", [&] {
        ProgramRun run(settings, root);
        ASSERT_TRUE(run.m_Ok);
        ASSERT_TRUE(run.m_Data.Start());
        EXPECT_TRUE(WaitForFrames(run.m_Data, 1, 300, 20000));
        EXPECT_TRUE(run.m_Data.Stop());
        statuses = Statuses(run.m_Data, 1);
        for (int t = 0; t < kThreadsPerCard; ++t)
            decoded[t] = run.m_Data.GetAcquisitionThread(0, t)->m_DataClock;
        first = run.m_Data.GetFirstFrameNumber();
    });
    ASSERT_EQ(statuses.size(), 2u);
    for (int t = 0; t < kThreadsPerCard; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const ThreadStatus& s = statuses[t];
        // The frame values are those of the last good frame: every frame up to its number has been decoded.
        const FaultTally faults = CameraFaults(0, t, s.m_FrameNumber, first);
        // The counters are those after the last buffer: every fault in the words decoded, give or take the
        // fault of the frame the stop cut.
        const DecodedFaults seen = CameraFaultsBefore(0, t, decoded[t]);
        const std::pair<sim::fault_kind, std::int32_t> counters[] = {
            {sim::fault_kind::wrong_ccd, s.m_BadCCDNumbers},
            {sim::fault_kind::wrong_frame, s.m_BadFrameNumbers},
            {sim::fault_kind::nonzero_start, s.m_NonZeroStartLineNumbers},
            {sim::fault_kind::line_order, s.m_NonConsecutiveLineNumbers},
            {sim::fault_kind::short_line, s.m_BadLineLengths},
        };
        for (const auto& [kind, counted] : counters) {
            SCOPED_TRACE(sim::fault_name(kind));
            const int whole = seen.m_Whole.count(kind) ? seen.m_Whole.at(kind) : 0;
            EXPECT_GE(counted, whole);
            EXPECT_LE(counted, whole + (seen.m_Cut == kind ? 1 : 0));
        }
        EXPECT_EQ(s.m_BadFrameSizes, 0);
        // At rate 0 the card waits for the program, and once the card layer has seen it wait (a ring full
        // at one poll and still without an overrun at the next) the saver waits for the disk too. Before
        // that, on a crowded machine, it may refuse frames rather than risk an overrun: each one counted
        // as refused, none as a fault of the stream.
        EXPECT_EQ(s.m_FrameProcessingErrors, s.GetDroppedBySaver());
        // Every camera frame up to the last is grabbed, spoiled by exactly one fault (an invalid word drops
        // its frame without a counter of its own: it shows in the grabber's drop count), or a good frame
        // numbered below the run's first frame (another data thread's first good frame came later), which is
        // not part of the recording.
        EXPECT_EQ(s.m_GrabIndex + 1 + faults.m_Total + faults.m_GoodBeforeFirst, s.m_FrameNumber + 1);
        if (errors >= 0.1) {
            EXPECT_GT(faults.m_Total, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FaultRates, CorruptStream, ::testing::Values(0.0, 0.01, 0.1, 0.5),
                         [](const auto& info) {
                             return "per_mille_" + std::to_string(static_cast<int>(info.param * 1000));
                         });

}  // namespace
