// Frames flowing from simulated cards through the grabber to the client callback: every value of every
// frame checked against the simulated camera, runs that count again from 0, a client that throws.
#include <fstream>
#include <vector>

#include "sim/camera_stream.h"
#include "tests/acquisition/grabber_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using zfg_test::Client;
using zfg_test::FrameGrabberSim;
using zfg_test::kThreads;

struct FlowCase {
    const char* m_Name;
    int m_Cards;
    const char* m_Settings;
};

void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.m_Name; }

class FrameFlow : public FrameGrabberSim, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FrameFlow, EveryFrameArrivesCheckedAndRunsCountFromZero) {
    const FlowCase& p = GetParam();
    Configure(std::string("rate=0 pattern=ramp ") + p.m_Settings + " cards=" + std::to_string(p.m_Cards));
    OpenWithClient(p.m_Cards);
    EXPECT_EQ(m_Grabber.GetThreadStatus(0, 0), nullptr);  // nothing published yet

    RunFor(p.m_Cards, 300);
    EXPECT_EQ(sim::call_count("DO_WriteLine"), 2 * p.m_Cards);  // one pulse of line 3 per card
    ExpectCleanRun(p.m_Cards, 1);
    for (int c = 0; c < p.m_Cards; ++c)
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(m_Client.m_Logs[c][t].m_FirstIndex, 0);

    // The second run resumes the camera streams wherever they are; indices and clocks count from 0 again.
    m_Client.m_FirstRun = false;
    RunFor(p.m_Cards, 300);
    ExpectCleanRun(p.m_Cards, 2);
    m_Grabber.Close();
    for (int c = 0; c < p.m_Cards; ++c) EXPECT_FALSE(sim::is_registered(c));
}

INSTANTIATE_TEST_SUITE_P(
    Cards, FrameFlow,
    ::testing::Values(FlowCase{"one_card", 1, "width=16 height=8 gap=5 headers=3 frame=16300 ccd=3"},
                      FlowCase{"two_cards", 2, "width=9 height=4 gap=2 headers=4 frame=100 ccd=7"}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return info.param.m_Name; });

TEST_F(FrameGrabberSim, ThrowingClientCountsEveryFrameAsProcessingError) {
    Configure("cards=1 rate=0 pattern=ramp width=8 height=4 gap=3");
    OpenWithClient(1);
    m_Client.m_Throw = true;
    RunFor(1, 50);
    for (int t = 0; t < kThreads; ++t) {
        const AcquisitionThread* a = m_Grabber.GetAcquisitionThread(0, t);
        EXPECT_GE(a->m_GrabCount, 50);
        EXPECT_EQ(a->m_FrameProcessingErrors, a->m_GrabCount);
        const ThreadStatus* s = m_Grabber.GetThreadStatus(0, t);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->m_FrameProcessingErrors, s->m_GrabIndex + 1);
        EXPECT_EQ(m_Client.m_Logs[0][t].m_Error, "");
    }
}

// A camera that sends only bad frames: no frame ever completes, yet the status of each data thread shows
// its counters. The replay holds, per data thread, frames with chosen faults (thread 1's frames are good
// but larger than the pixel buffer); after it the card delivers sync words only.
TEST_F(FrameGrabberSim, OnlyBadFramesStillPublishTheCounters) {
    using sim::fault_kind;
    struct ThreadStream {
        int m_Width;
        int m_Height;
        std::vector<fault_kind> m_Faults;
        ErrorCounters m_Expected;
    };
    ThreadStream streams[kThreads] = {
        {8,
         4,
         {fault_kind::wrong_ccd, fault_kind::wrong_frame, fault_kind::wrong_frame, fault_kind::line_order,
          fault_kind::nonzero_start, fault_kind::short_line, fault_kind::invalid_word},
         {}},
        {16, 8, {fault_kind::none, fault_kind::none, fault_kind::none}, {}},
    };
    streams[0].m_Expected.m_BadCCDNumbers = 1;
    streams[0].m_Expected.m_BadFrameNumbers = 2;
    streams[0].m_Expected.m_NonConsecutiveLineNumbers = 1;
    streams[0].m_Expected.m_NonZeroStartLineNumbers = 1;
    streams[0].m_Expected.m_BadLineLengths = 1;  // the invalid word drops its frame without a count
    streams[1].m_Expected.m_BadFrameSizes = 3;
    const std::int32_t pixelBytes = 8 * 4 * 2;  // thread 0's frame size; thread 1's 16 x 8 do not fit

    std::vector<std::uint16_t> words[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        sim::stream_settings settings;
        settings.width = streams[t].m_Width;
        settings.height = streams[t].m_Height;
        settings.gap = 4;
        settings.ccd = static_cast<std::uint16_t>(3 + t);
        sim::camera_stream camera(settings);
        std::uint16_t number = 100;
        for (fault_kind fault : streams[t].m_Faults) {
            const auto frame = camera.build_frame(number++, fault, 2);
            ASSERT_EQ(camera.last_fault(), fault);
            words[t].insert(words[t].end(), frame.begin(), frame.end());
        }
    }
    // Little-endian 32-bit samples, thread 0 in the low half; the shorter stream padded with sync words.
    const std::size_t samples = std::max(words[0].size(), words[1].size()) + 1;
    std::string replay;
    for (std::size_t i = 0; i < samples; ++i)
        for (int t = 0; t < kThreads; ++t) {
            const std::uint16_t w = i < words[t].size() ? words[t][i] : 0xFFFF;
            replay.push_back(static_cast<char>(w & 0xFF));
            replay.push_back(static_cast<char>(w >> 8));
        }
    zfg_test::TempFolder folder;
    const std::string path = folder / "bad_frames.raw";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(replay.data(), static_cast<std::streamsize>(replay.size()));
        ASSERT_TRUE(out.good()) << path;
    }

    Configure("cards=1 rate=0 replay=" + path);
    ASSERT_TRUE(m_Grabber.Open(1, kThreads, pixelBytes));
    ASSERT_TRUE(m_Grabber.SetFrameCallback(&Client::OnEvent, &m_Client));
    m_Client.m_Grabber = &m_Grabber;
    EXPECT_EQ(m_Grabber.GetThreadStatus(0, 0), nullptr);
    ASSERT_TRUE(m_Grabber.Start());
    // The status screen's reading, on this (the main) thread while the card runs.
    auto allCounted = [&] {
        for (int t = 0; t < kThreads; ++t) {
            const ThreadStatus* s = m_Grabber.GetThreadStatus(0, t);
            if (s == nullptr || static_cast<const ErrorCounters&>(*s) != streams[t].m_Expected) return false;
        }
        return true;
    };
    const bool counted = zfg_test::WaitUntil(allCounted, zfg_test::kRunLimit, std::chrono::milliseconds(2));
    EXPECT_TRUE(m_Grabber.Stop());
    EXPECT_TRUE(counted) << "the counters of the bad frames were not published in time";
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(testing::Message() << "thread " << t);
        const ThreadStatus* s = m_Grabber.GetThreadStatus(0, t);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(static_cast<const ErrorCounters&>(*s), streams[t].m_Expected);
        EXPECT_EQ(static_cast<const ErrorCounters&>(*m_Grabber.GetAcquisitionThread(0, t)),
                  streams[t].m_Expected);
        EXPECT_FALSE(s->HasFrame());
        EXPECT_EQ(s->m_FrameIndex, -1);
        EXPECT_EQ(s->m_CcdNumber, -1);
        EXPECT_EQ(m_Client.m_Logs[0][t].m_Frames.load(), 0);
    }
    EXPECT_EQ(sim::protocol_violations(0), 0);
}

}  // namespace

// The count at the clear in another unit than samples (bytes, or only the partly filled buffer's) cannot
// place the end of the run: the frames in the samples the card took after the last placed buffer are
// counted in FramesLostAtStop, so that every frame the camera closed is in CameraFrames or counted there.
// The camera's own record is the samples the simulated card wrote: frame k closes with the sync word at
// sample (k + 1) * unit.
TEST_F(FrameGrabberSim, FramesTheCardTookButNeverHandedOnAreCountedAtTheStop) {
    struct Case {
        const char* Settings;
        bool Dropped;  // the end cannot be placed: one console line
    };
    const Case cases[] = {
        {"clear_count=samples", false},
        {"clear_count=bytes", true},
        {"clear_count=partial", true},
    };
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        // A buffer of 524288 samples (about 230 frames) every 131 ms: the stop leaves one partly filled.
        Configure(std::string("cards=1 rate=4000000 pattern=ramp width=64 height=32 ") + c.Settings);
        OpenWithClient(1);
        ++runs;
        testing::internal::CaptureStdout();
        RunFor(1, 600);
        const std::string console = testing::internal::GetCapturedStdout();
        ASSERT_EQ(sim::overrun_count(0), 0) << "the camera's record holds only without an overrun";
        const std::int64_t written = sim::written_samples(0);
        const std::int64_t sent = written > 0 ? (written - 1) / m_Client.m_Unit : 0;
        EXPECT_EQ(console.find("does not match the buffers received") != std::string::npos, c.Dropped)
            << console;
        for (int t = 0; t < kThreads; ++t) {
            SCOPED_TRACE(testing::Message() << "thread " << t);
            const ThreadStatus* s = m_Grabber.GetThreadStatus(0, t);
            ASSERT_NE(s, nullptr);
            const std::int64_t cameraFrames = std::int64_t{s->m_FrameIndex} + 1;
            EXPECT_EQ(cameraFrames + s->m_FramesLostAtStop, sent) << console;
            if (!c.Dropped) {
                EXPECT_EQ(s->m_FramesLostAtStop, 0);
            }
            EXPECT_EQ(s->m_GrabIndex, s->m_FrameIndex) << "no frame lost before decoding";
        }
        // The client's event counts go on over the cases.
        ExpectCleanRun(1, runs);
        m_Grabber.Close();
    }
}
