#pragma once
// The frame grabber over simulated cards: a fixture that configures the simulator and closes the grabber
// afterwards, and a client that checks every frame against the simulated camera's settings as it arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "acquisition/frame_grabber.h"
#include "cards/acquisition_card.h"
#include "platform/clock.h"
#include "sim/sim_control.h"
#include "tests/support/wait.h"

namespace zfg_test {

constexpr int kMaxCards = 2;
constexpr int kThreads = 2;
constexpr std::int32_t kPixelClockHz = 12345678;
constexpr std::chrono::seconds kRunLimit{60};  // a hung acquisition fails the test, never hangs it

// What the client saw of one data thread during the current run.
struct ThreadLog {
    std::atomic<int> m_Frames{0};
    int m_Grabbed = 0;  // frames of the recording (a frame before the shared first frame takes no grab index)
    int m_Events[4] = {};
    std::int64_t m_FirstNumber = -1;     // extended frame number of the run's first frame
    std::int64_t m_FirstDataClock = -1;  // its DATCLOCK
    std::int32_t m_FirstIndex = -2;      // its frame index
    bool m_StartedBefore = false;        // the run's first frame came before the shared first frame
    bool m_BeforeFirst = false;          // ... and so does the current one
    std::string m_Error;                 // first mismatch
};

// The client: checks every frame against the camera's settings as it arrives (the image is only valid
// during the call) and counts events.
struct Client {
    FrameGrabber* m_Grabber = nullptr;
    sim::stream_settings m_Streams[kMaxCards][kThreads];
    std::int64_t m_Unit = 0;  // words per frame unit of the camera
    bool m_FirstRun = true;   // the camera streams start at their beginning
    bool m_Throw = false;     // throw from every frame event
    std::atomic<bool> m_BadCall{false};
    ThreadLog m_Logs[kMaxCards][kThreads];

    static std::int32_t OnEvent(void* context, std::int32_t event, std::int32_t c, std::int32_t t,
                                FrameImage* f) {
        auto* self = static_cast<Client*>(context);
        if (self == nullptr || c < 0 || c >= kMaxCards || t < 0 || t >= kThreads || f == nullptr ||
            event < 0 || event > 3) {
            if (self != nullptr) self->m_BadCall = true;
            return 0;
        }
        ThreadLog& log = self->m_Logs[c][t];
        ++log.m_Events[event];
        if (event == 0) {
            log.m_Frames = 0;
            log.m_FirstNumber = log.m_FirstDataClock = -1;
            log.m_FirstIndex = -2;
            log.m_StartedBefore = log.m_BeforeFirst = false;
            log.m_Grabbed = 0;
        }
        if (event != 1) return 1;
        self->Check(log, *f, c, t);
        log.m_Frames.fetch_add(1, std::memory_order_release);
        if (self->m_Throw) throw std::runtime_error("client failure");
        return 1;
    }

    void Check(ThreadLog& log, const FrameImage& f, int c, int t) {
        const int k = log.m_Frames.load(std::memory_order_relaxed);
        const sim::stream_settings& s = m_Streams[c][t];
        if (k == 0) {
            log.m_FirstNumber = f.GetFrameNumber();
            log.m_FirstDataClock = f.GetDataClockCount();
            log.m_FirstIndex = f.GetFrameIndex();
        }
        const std::int64_t number = f.GetFrameNumber();
        const std::int64_t first = m_Grabber->GetFirstFrameNumber();
        // A thread's first frame is placed within half the 14-bit range of the shared first frame: one that
        // lies more than that above it came before it, across the wrap, and so do the thread's next frames
        // until its numbers wrap too (they carry their 14-bit numbers, their index is -1).
        if (k == 0)
            log.m_StartedBefore = log.m_BeforeFirst = number - first >= 8192;
        else if (number - first < 8192)
            log.m_BeforeFirst = false;
        const std::int64_t placed = log.m_BeforeFirst ? number - 16384 : number;
        std::string e;
        if (f.GetCardIndex() != c || f.GetThreadIndex() != t)
            e = "card or thread index";
        else if (f.GetCcdNumber() != s.ccd)
            e = "CCD number " + std::to_string(f.GetCcdNumber());
        else if (f.GetWidth() != s.width || f.GetHeight() != s.height)
            e = "size";
        else if (f.GetGrabIndex() != (f.GetFrameIndex() >= 0 ? log.m_Grabbed : -1))
            e = "grab index " + std::to_string(f.GetGrabIndex());
        else if (m_FirstRun && number != s.first_frame + k)
            e = "frame number " + std::to_string(number);
        else if (!m_FirstRun &&
                 placed != (log.m_StartedBefore ? log.m_FirstNumber - 16384 : log.m_FirstNumber) + k)
            e = "frame number " + std::to_string(number);
        else if (m_FirstRun && f.GetDataClockCount() != k * m_Unit + s.gap)
            e = "data clock";
        else if (!m_FirstRun && f.GetDataClockCount() != log.m_FirstDataClock + k * m_Unit)
            e = "data clock";
        else if (!m_FirstRun && log.m_FirstDataClock > m_Unit + s.gap)
            e = "first data clock of the run";
        else if (f.GetPixelClockCount() != f.GetDataClockCount())
            e = "pixel clock";
        else if (f.GetFrameIndex() != (placed >= first ? placed - first : -1))
            e = "frame index";
        else if (f.GetPixelClockHz() != kPixelClockHz)
            e = "pixel clock frequency";
        if (e.empty()) {
            const std::uint16_t* p = f.GetPixels();
            int lo = 1 << 20, hi = -1;
            for (int y = 0; y < s.height && e.empty(); ++y)
                for (int x = 0; x < s.width; ++x) {
                    const int v = p[y * s.width + x];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                    if (v != ((x + y + number) & 0x3FFF)) {
                        e = "pixel " + std::to_string(x) + "," + std::to_string(y);
                        break;
                    }
                }
            if (e.empty() && (f.GetDataMin() != lo || f.GetDataMax() != hi)) e = "data min/max";
        }
        if (f.GetFrameIndex() >= 0) ++log.m_Grabbed;
        if (!e.empty() && log.m_Error.empty()) log.m_Error = "frame " + std::to_string(k) + ": " + e;
    }
};

class FrameGrabberSim : public ::testing::Test {
  protected:
    void TearDown() override {
        m_Grabber.Close();
        sim::configure("cards=0");
    }

    void Configure(const std::string& settings) { ASSERT_TRUE(sim::configure(settings.c_str())) << settings; }

    // Opens `cards` cards with two data threads each and registers the checking client.
    void OpenWithClient(int cards) {
        for (int c = 0; c < cards; ++c)
            for (int t = 0; t < kThreads; ++t) m_Client.m_Streams[c][t] = sim::card_stream_settings(c, t);
        const sim::stream_settings& s = m_Client.m_Streams[0][0];
        m_Client.m_Unit = s.gap + static_cast<std::int64_t>(s.height) * (s.headers + s.width) + s.headers;
        m_Client.m_Grabber = &m_Grabber;
        ASSERT_TRUE(m_Grabber.Open(cards, kThreads, s.width * s.height * 2));
        ASSERT_TRUE(m_Grabber.SetFrameCallback(&Client::OnEvent, &m_Client));
        m_Grabber.SetPixelClockHz(kPixelClockHz);
    }

    // Runs until every data thread of `cards` cards has delivered at least `frames` frames, then stops.
    void RunFor(int cards, int frames) {
        ASSERT_TRUE(m_Grabber.Start());
        auto enough = [&] {
            for (int c = 0; c < cards; ++c)
                for (int t = 0; t < kThreads; ++t)
                    if (m_Client.m_Logs[c][t].m_Frames.load(std::memory_order_acquire) < frames) return false;
            return true;
        };
        WaitUntil(enough, kRunLimit, std::chrono::milliseconds(2));
        EXPECT_TRUE(m_Grabber.Stop());
        ASSERT_TRUE(enough()) << "frames did not arrive in time";
    }

    void ExpectCleanRun(int cards, int runs) {
        EXPECT_FALSE(m_Client.m_BadCall);
        bool someIndexZero = false;
        for (int c = 0; c < cards; ++c)
            for (int t = 0; t < kThreads; ++t) {
                SCOPED_TRACE(testing::Message() << "card " << c << " thread " << t);
                const ThreadLog& log = m_Client.m_Logs[c][t];
                EXPECT_EQ(log.m_Error, "");
                EXPECT_EQ(log.m_Events[0], runs);
                EXPECT_EQ(log.m_Events[3], runs);
                EXPECT_GE(log.m_Events[2], runs);
                someIndexZero |= log.m_FirstIndex == 0;
                const AcquisitionThread* a = m_Grabber.GetAcquisitionThread(c, t);
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->m_GrabCount, log.m_Grabbed);
                EXPECT_EQ(a->m_BadCCDNumbers + a->m_BadFrameNumbers + a->m_NonZeroStartLineNumbers +
                              a->m_NonConsecutiveLineNumbers + a->m_BadLineLengths + a->m_BadFrameSizes +
                              a->m_FrameProcessingErrors,
                          0);
                const ThreadStatus* s = m_Grabber.GetThreadStatus(c, t);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->m_GrabIndex, a->m_GrabCount - 1);
                EXPECT_EQ(s->m_CcdNumber, m_Client.m_Streams[c][t].ccd);
            }
        EXPECT_TRUE(someIndexZero) << "no data thread's first frame has frame index 0";
        for (int c = 0; c < cards; ++c) EXPECT_EQ(sim::protocol_violations(c), 0);
    }

    FrameGrabber m_Grabber;
    Client m_Client;
};

}  // namespace zfg_test
