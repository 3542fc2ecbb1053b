// The whole acquisition (grabber, savers, writers) under faults of the stream, the consumer and the disk:
// - corrupt streams at several fault rates: every fault the simulated camera made shows in its counter,
//   and every frame of the camera is either grabbed or counted as spoiled;
// - overrun (a consumer slower than the card): frames are dropped and counted, the FITS indices show the
//   gaps, every written file is valid;
// - a slow disk (a writer stuck in its open): the double buffer refuses frames instead of blocking the
//   acquisition, DroppedFiles counts them, and everything ends cleanly once the disk answers.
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
#include "tests/faults/fault_fixture.h"
#include "tests/support/held_files.h"

namespace {

using namespace zfg_faults;

// Frame geometry of these runs: small frames, many per buffer.
constexpr int kWidth = 64;
constexpr int kHeight = 32;
constexpr std::int32_t kFrameBufferBytes = kWidth * kHeight * 2;
constexpr std::int32_t kFramesPerFile = 20;
constexpr std::int32_t kFileBufferBytes = kFramesPerFile * (2880 + 5760);

// The main program's sequence over simulated cards: configure the simulator, then construct (which counts
// the cards), open, register the handler and configure the savers; Close at the end.
struct ProgramRun {
    ProgramRun(const std::string& settings, const std::string& root,
               FrameCallback callback = FrameEventHandler)
        : m_Configured(sim::configure(settings.c_str())), m_Root(root) {
        EXPECT_TRUE(m_Configured);
        m_Cards = CountCards();
        m_Ok = m_Data.Open(m_Cards, kThreadsPerCard, kFrameBufferBytes) &&
               m_Data.SetFrameCallback(callback, &m_Data) &&
               ConfigureSavers(m_Data, m_Cards, kFileBufferBytes, kFramesPerFile, root);
    }
    ~ProgramRun() {
        m_Data.Close();
        for (int c = 0; c < m_Cards; ++c) EXPECT_FALSE(sim::is_registered(c));
    }
    bool m_Configured;  // before m_Data: its construction counts the configured cards
    std::string m_Root;
    int m_Cards = 0;
    bool m_Ok = false;
    SavingFrameGrabber m_Data;
};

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
        // At rate 0 the card waits for the program, so the saver waits for the disk and refuses nothing.
        EXPECT_EQ(s.m_FrameProcessingErrors, 0);
        EXPECT_EQ(s.GetDroppedBySaver(), 0);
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

// --- Overrun ---

// The program's handler behind a consumer that is deliberately slow while g_Slow is set: 2 ms per frame,
// far below the card's rate. The test clears it before the stop, so the backlog drains quickly.
std::atomic<bool> g_Slow{false};

std::int32_t SlowHandler(void* context, std::int32_t event, std::int32_t c, std::int32_t t,
                         FrameImage* frame) {
    if (event == FrameEventFrame && g_Slow.load()) platform::sleep_ms(2);
    return FrameEventHandler(context, event, c, t, frame);
}

TEST(Overrun, FramesAreDroppedCountedAndTheFilesStayValid) {
#if defined(__SANITIZE_THREAD__)
    // Filling a card's 128 MiB ring behind a slow consumer takes minutes under ThreadSanitizer; the
    // normal and AddressSanitizer builds run it.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    const std::string root = FreshFolder("overrun");
    std::vector<ThreadStatus> statuses;
    long overruns = 0;
    WithinSeconds(60, "overrun run", [&] {
        ProgramRun run("cards=1 rate=20000000 pattern=ramp width=" + std::to_string(kWidth) +
                           " height=" + std::to_string(kHeight),
                       root, SlowHandler);
        ASSERT_TRUE(run.m_Ok);
        g_Slow = true;
        ASSERT_TRUE(run.m_Data.Start());
        // Slow until the card has overrun (its ring of buffers is full), then at full speed until every
        // data thread has decoded past the lost samples.
        const std::uint64_t end = platform::monotonic_ns() + 30'000'000'000ULL;
        while (sim::overrun_count(0) < 1 && platform::monotonic_ns() < end) platform::sleep_ms(10);
        g_Slow = false;
        bool past = false;
        while (!past && platform::monotonic_ns() < end) {
            platform::sleep_ms(10);
            past = true;
            for (const ThreadStatus& s : Statuses(run.m_Data, 1)) past = past && s.GetDroppedByGrabber() > 0;
        }
        // Then until each saver has taken frames from after the loss (the saver refuses many while the
        // backlog drains faster than the disk writes).
        const std::vector<ThreadStatus> pastOverrun = Statuses(run.m_Data, 1);
        bool saved = false;
        while (!saved && platform::monotonic_ns() < end) {
            platform::sleep_ms(10);
            const std::vector<ThreadStatus> now = Statuses(run.m_Data, 1);
            saved = true;
            for (std::size_t t = 0; t < now.size(); ++t)
                saved = saved && now[t].m_SaveIndex >= pastOverrun[t].m_SaveIndex + 50;
        }
        EXPECT_TRUE(saved);
        EXPECT_TRUE(run.m_Data.Stop());
        overruns = sim::overrun_count(0);
        statuses = Statuses(run.m_Data, 1);
        EXPECT_EQ(sim::protocol_violations(0), 0);
    });
    EXPECT_GE(overruns, 1);
    const std::vector<Hdu> hdus = CheckSeries(root);
    for (int t = 0; t < kThreadsPerCard; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const ThreadStatus& s = statuses[t];
        EXPECT_GT(s.GetLostFrames(), 0) << "an overrun lost no frame";
        EXPECT_GT(s.GetDroppedByGrabber(), 0);
        // The files hold exactly the saved frames, in order, with the gaps in their frame indices.
        std::vector<const Hdu*> mine;
        const std::string prefix = "Image_0_" + std::to_string(t) + "_";
        for (const Hdu& h : hdus)
            if (h.file.rfind(prefix, 0) == 0) mine.push_back(&h);
        ASSERT_EQ(static_cast<std::int64_t>(mine.size()), s.m_SaveIndex + 1);
        std::int64_t gaps = 0;
        for (std::size_t i = 0; i < mine.size(); ++i) {
            EXPECT_EQ(mine[i]->saveIndex, static_cast<std::int64_t>(i));
            if (i > 0) {
                EXPECT_GT(mine[i]->frameIndex, mine[i - 1]->frameIndex);
                gaps += mine[i]->frameIndex - mine[i - 1]->frameIndex - 1;
            }
        }
        // The gaps of the overruns are in the files: frame indices skip, and the headers count the frames
        // the grabber dropped before each saved one.
        EXPECT_GT(gaps, 0);
        EXPECT_LE(mine.back()->frameIndex, s.m_FrameIndex);
        EXPECT_GT(mine.back()->frameIndex - mine.back()->grabIndex, 0);
    }
}

// --- Slow disk ---

// A real-time source (rate > 0): while the writers are stuck the savers wait as long as the card's ring has
// room, then refuse frames rather than let the card overrun.
TEST(SlowDisk, TheDoubleBufferRefusesFramesInsteadOfBlocking) {
    const std::string root = FreshFolder("slow-disk");
    // The first two files of each data thread (one per file buffer) stall in the create of their temporary
    // files until the test releases them, like a disk that does not answer.
    std::vector<std::string> held;
    for (int t = 0; t < kThreadsPerCard; ++t) {
        for (int f = 0; f < 2; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, ".Image_0_%d_%02d_%09d.fits.part", t, t, f);
            held.push_back(name);
            held_files::Hold(name);
        }
    }
    std::vector<ThreadStatus> whileStuck, after;
    WithinSeconds(120, "slow disk run", [&] {
        // 4,000,000 samples/s: the ring's 63 free buffers last about 8 s, and two buffers (the margin the
        // rule keeps) about 260 ms, which a sanitizer build's slower polls and decoding still keep up with.
        ProgramRun run("cards=1 rate=4000000 pattern=ramp width=" + std::to_string(kWidth) +
                           " height=" + std::to_string(kHeight),
                       root);
        ASSERT_TRUE(run.m_Ok);
        ASSERT_TRUE(run.m_Data.Start());
        // Acquisition goes on while the writers are stuck: once the ring is nearly full, frames are grabbed
        // and refused by the saver.
        bool refused = false;
        const std::uint64_t end = platform::monotonic_ns() + 40'000'000'000ULL;
        while (!refused && platform::monotonic_ns() < end) {
            platform::sleep_ms(10);
            whileStuck = Statuses(run.m_Data, 1);
            refused = true;
            for (const ThreadStatus& s : whileStuck) refused = refused && s.GetDroppedBySaver() > 100;
        }
        EXPECT_TRUE(refused) << "frames were not refused while the writer was stuck";
        // The disk answers: the stuck files are written after all.
        for (const std::string& name : held) held_files::Release(name);
        EXPECT_TRUE(WaitForFrames(run.m_Data, 1, whileStuck[0].m_GrabIndex + 50, 20000));
        EXPECT_TRUE(run.m_Data.Stop());
        after = Statuses(run.m_Data, 1);
    });
    for (int t = 0; t < kThreadsPerCard; ++t) {
        EXPECT_GT(after[t].GetDroppedBySaver(), 100);
        EXPECT_EQ(after[t].m_FrameProcessingErrors, after[t].GetDroppedBySaver())
            << "each refusal is counted";
        EXPECT_EQ(after[t].GetDroppedByGrabber(), 0);
    }
    // No temporary name is left, every file is valid, and the stalled first files are among them.
    int parts = -1;
    const std::vector<Hdu> hdus = CheckSeries(root, &parts);
    EXPECT_EQ(parts, 0);
    EXPECT_FALSE(hdus.empty());
    for (const std::string& name : held) {
        const std::string file = root + "/" + name.substr(1, name.size() - 1 - 5);
        EXPECT_EQ(::access(file.c_str(), F_OK), 0) << file;
    }
}

}  // namespace
