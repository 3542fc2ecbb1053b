// The frame grabber over a simulated card whose driver picks a legal report style at random on every call
// (ready=random: all full buffers at once or the oldest only, lagging reports, late hand-backs, the oldest
// buffer not yet landed named again, the buffer before the last one named after its hand-back), while the
// client falls behind once for longer than the ring lasts, and the driver reports nothing for the first
// 2 s while the card fills its ring (mute). Against the camera's own numbering (pattern ramp: every pixel
// is (x + y + frame number) mod 16384): every frame delivered is a frame the camera sent, none twice, each
// under its own number and index, and the camera frames counted are no more than the camera can have
// sent; so every frame sent is delivered once or counted as lost. Against the simulated card's own record
// of its silences: every gap in its reports longer than the quiet bound and a margin for the polls got a
// line naming the quiet card.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/frame_grabber.h"
#include "cards/acquisition_card.h"
#include "sim/sim_control.h"
#include "tests/support/wait.h"

namespace {

constexpr int kThreads = 2;
constexpr double kRate = 20e6;           // samples per second: a 524288-sample buffer every 26 ms
constexpr int kStallAtFrame = 300;       // thread 0's client holds this frame ...
constexpr int kStallMs = 2500;           // ... longer than the ring of 64 buffers lasts (1.7 s)
constexpr int kFramesAfterStall = 4000;  // then the run goes on for this many frames
constexpr int kMuteMs = 2000;            // no report from a few ms after the start for this long
// A quiet card is named at a poll (10 ms apart) once kQuietMs have passed without an accepted report; a
// report the program takes a little later than the card made it (one held back for its timing is taken
// after 50 ms) and a loaded machine's late polls fit in this margin (times ZFG_TIMEOUT_SCALE).
constexpr int kQuietMarginMs = 400;

struct ThreadRecord {
    std::vector<std::int64_t> m_Numbers;  // extended frame number of every frame of the recording
    std::vector<std::int32_t> m_Indices;
    std::vector<std::int32_t> m_Grabs;
    std::string m_Error;  // the first frame whose pixels are not its number's
};

struct Client {
    int m_Width = 0;
    int m_Height = 0;
    ThreadRecord m_Threads[kThreads];
    std::atomic<int> m_Frames[kThreads] = {};

    static std::int32_t OnEvent(void* context, std::int32_t event, std::int32_t c, std::int32_t t,
                                FrameImage* f) {
        if (event != 1 || c != 0 || t < 0 || t >= kThreads || f == nullptr) return 1;
        static_cast<Client*>(context)->OnFrame(t, *f);
        return 1;
    }

    void OnFrame(int t, const FrameImage& f) {
        ThreadRecord& r = m_Threads[t];
        if (f.GetFrameIndex() < 0) return;  // before the run's first frame: not part of the recording
        const std::int64_t number = f.GetFrameNumber();
        r.m_Numbers.push_back(number);
        r.m_Indices.push_back(f.GetFrameIndex());
        r.m_Grabs.push_back(f.GetGrabIndex());
        const std::uint16_t* p = f.GetPixels();
        for (int y = 0; y < m_Height && r.m_Error.empty(); y += m_Height - 1 > 0 ? m_Height - 1 : 1)
            for (int x = 0; x<m_Width; x += m_Width - 1> 0 ? m_Width - 1 : 1)
                if (p[y * m_Width + x] != ((x + y + number) & 0x3FFF)) {
                    r.m_Error = "frame " + std::to_string(number) + " holds the pixels of another frame";
                    break;
                }
        const int delivered = m_Frames[t].fetch_add(1, std::memory_order_release) + 1;
        if (t == 0 && delivered == kStallAtFrame)
            std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs));
    }
};

class RandomDriver : public ::testing::TestWithParam<int> {
  protected:
    void TearDown() override {
        m_Grabber.Close();
        sim::configure("cards=0");
    }
    FrameGrabber m_Grabber;
    Client m_Client;
};

TEST_P(RandomDriver, EveryCameraFrameOnceOrCountedAsLost) {
    const int seed = GetParam();
    const std::string settings =
        "cards=1 ready=random pattern=ramp width=64 height=32 rate=20000000 seed=" + std::to_string(seed) +
        " mute=" + std::to_string(seed * 7 % 25) + ":" + std::to_string(kMuteMs);
    ASSERT_TRUE(sim::configure(settings.c_str()));
    const sim::stream_settings s = sim::card_stream_settings(0, 0);
    const std::int64_t unit = s.gap + std::int64_t{s.height} * (s.headers + s.width) + s.headers;
    m_Client.m_Width = s.width;
    m_Client.m_Height = s.height;
    ASSERT_TRUE(m_Grabber.Open(1, kThreads, s.width * s.height * 2));
    ASSERT_TRUE(m_Grabber.SetFrameCallback(&Client::OnEvent, &m_Client));

    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_Grabber.Start());
    const bool enough = zfg_test::WaitUntil(
        [&] {
            for (int t = 0; t < kThreads; ++t)
                if (m_Client.m_Frames[t].load(std::memory_order_acquire) < kStallAtFrame + kFramesAfterStall)
                    return false;
            return true;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(5));
    EXPECT_TRUE(m_Grabber.Stop());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(enough) << "the card stopped delivering: " << console;

    // The camera sends one frame unit after another at the card's rate, whatever the card drops.
    const double sendable = kRate * seconds / static_cast<double>(unit) + 2;
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " thread " << t);
        const ThreadRecord& r = m_Client.m_Threads[t];
        EXPECT_EQ(r.m_Error, "");
        ASSERT_FALSE(r.m_Numbers.empty());
        for (std::size_t i = 1; i < r.m_Numbers.size(); ++i) {
            ASSERT_GT(r.m_Numbers[i], r.m_Numbers[i - 1]) << "frame " << i << ": a frame delivered twice";
            ASSERT_EQ(r.m_Indices[i] - r.m_Indices[i - 1], r.m_Numbers[i] - r.m_Numbers[i - 1]);
            ASSERT_EQ(r.m_Grabs[i], r.m_Grabs[i - 1] + 1);
        }
        const ThreadStatus* status = m_Grabber.GetThreadStatus(0, t);
        ASSERT_NE(status, nullptr);
        // CameraFrames = delivered + lost; never more than the camera can have sent.
        const std::int64_t cameraFrames = std::int64_t{status->m_FrameIndex} + 1;
        EXPECT_EQ(std::int64_t{status->m_GrabIndex} + 1, static_cast<std::int64_t>(r.m_Numbers.size()));
        EXPECT_LE(static_cast<double>(cameraFrames), sendable) << console;
        // Nothing is refused as received again: the card layer never hands on a buffer the card did not
        // refill, and a frame number behind the last one after the overrun is the camera going on.
        EXPECT_EQ(status->m_RepeatedFrames, 0) << console;
    }
    EXPECT_EQ(sim::protocol_violations(0), 0);

    // No card is quiet for longer than the bound without a line: one per silence, so at least as many as
    // the card's silences that are longer than the bound and the margin.
    const std::vector<long> gaps = sim::report_gaps_ms(0);
    ASSERT_FALSE(gaps.empty());
    EXPECT_GE(*std::max_element(gaps.begin(), gaps.end()), kMuteMs) << "the mute is in the card's record";
    const long longest = AcquisitionCard::kQuietMs + kQuietMarginMs * zfg_test::TimeoutScale();
    const auto quiet = std::count_if(gaps.begin(), gaps.end(), [&](long gap) { return gap > longest; });
    std::ptrdiff_t lines = 0;
    const std::string line = "Card 0: no buffer reported for ";
    for (std::size_t at = console.find(line); at != std::string::npos; at = console.find(line, at + 1))
        ++lines;
    std::string record;
    for (long gap : gaps) record += " " + std::to_string(gap);
    EXPECT_GE(lines, quiet) << "the card's silences (ms):" << record << "\n" << console;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomDriver, ::testing::Range(1, 9));

}  // namespace
