// Long runs of the whole acquisition that only show their faults after a while:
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
#include "tests/faults/program_run.h"
#include "tests/support/held_files.h"

namespace {

using namespace zfg_faults;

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
    // A bound on a hang only: the phases below wait up to 30 s for their events, and the stop then writes
    // the backlog of thousands of frames, which a crowded machine takes minutes for.
    WithinSeconds(300, "overrun run", [&] {
        ProgramRun run("cards=1 rate=20000000 pattern=ramp width=" + std::to_string(kWidth) +
                           " height=" + std::to_string(kHeight),
                       root, SlowHandler);
        ASSERT_TRUE(run.m_Ok);
        g_Slow = true;
        ASSERT_TRUE(run.m_Data.Start());
        // Slow until the card has overrun (its ring of buffers is full), then at full speed until every
        // data thread has decoded past the lost samples.
        const std::uint64_t end =
            platform::monotonic_ns() + 30'000'000'000ULL * static_cast<unsigned>(zfg_test::TimeoutScale());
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
        const std::uint64_t end =
            platform::monotonic_ns() + 40'000'000'000ULL * static_cast<unsigned>(zfg_test::TimeoutScale());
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
