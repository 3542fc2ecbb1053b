// A card thread abandoned by Close (it did not end within 5000 ms) still finds the cards, thread records
// and pixel buffers it uses when it wakes up. Built to run under AddressSanitizer; not in the
// ThreadSanitizer set, since an abandoned thread by its nature runs unsynchronised with Close.
#include <gtest/gtest.h>

#include <atomic>

#include "acquisition/stream_decoder.h"
#include "tests/acquisition/grabber_fixture.h"

namespace {

using zfg_test::FrameGrabberSim;
using zfg_test::kThreads;

// A frame callback that holds the first frame of thread 0 longer than the card waits for its threads.
struct SleepyClient {
    static constexpr int kSleepMs = 2 * AcquisitionCard::kEndThreadsWaitMs + 2000;
    std::atomic<int> m_Frames{0};
    std::atomic<bool> m_Sleeping{false};
    std::atomic<bool> m_Woke{false};
    static std::int32_t OnEvent(void* context, std::int32_t event, std::int32_t, std::int32_t t,
                                FrameImage* f) {
        auto* self = static_cast<SleepyClient*>(context);
        if (event != FrameEventFrame || t != 0) return 1;
        // Reads the image, as a saver does, also after the wait.
        if (f->GetPixels() == nullptr || f->GetWidth() <= 0) return 0;
        if (self->m_Frames.fetch_add(1) == 0) {
            self->m_Sleeping = true;
            platform::sleep_ms(kSleepMs);
            self->m_Woke = true;
        }
        return 1;
    }
};

TEST_F(FrameGrabberSim, CloseKeepsWhatAnAbandonedWorkerStillUses) {
    Configure("cards=1 rate=0 pattern=ramp width=8 height=4 gap=3");
    SleepyClient client;
    ASSERT_TRUE(m_Grabber.Open(1, kThreads, 8 * 4 * 2));
    ASSERT_TRUE(m_Grabber.SetFrameCallback(&SleepyClient::OnEvent, &client));
    ASSERT_TRUE(m_Grabber.Start());
    ASSERT_TRUE(zfg_test::WaitUntil([&] { return client.m_Sleeping.load(); }, zfg_test::kRunLimit,
                                    std::chrono::milliseconds(2)));
    // The dispatch thread waits for the sleeping worker, so neither ends within its 5000 ms.
    m_Grabber.Close();
    EXPECT_TRUE(m_Grabber.HasAbandonedThreads());
    EXPECT_FALSE(m_Grabber.IsOpen());
    // The worker wakes up, finishes its frame (status, image) and decodes the rest of its buffer (thousands
    // of frames) into the records and pixel buffers Close kept (AddressSanitizer: no use after free). The
    // closed grabber passes none of them to the client.
    ASSERT_TRUE(zfg_test::WaitUntil([&] { return client.m_Woke.load(); }, zfg_test::kRunLimit,
                                    std::chrono::milliseconds(10)));
    platform::sleep_ms(1000);
    EXPECT_EQ(client.m_Frames.load(), 1);
}

}  // namespace
