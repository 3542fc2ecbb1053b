// The frame grabber over simulated cards without acquisition: opening (refusals, buffer sizes, failures that
// must release every card), the closed grabber, and the decoder's entry checks.
#include "tests/acquisition/grabber_fixture.h"

namespace {

using zfg_test::Client;
using zfg_test::FrameGrabberSim;
using zfg_test::kThreads;

struct SizeCase {
    int m_Cards;
    int m_Threads;
    int m_Samples;  // per buffer
};

class BufferSizes : public FrameGrabberSim, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BufferSizes, SixtyFourBuffersSharing128MiB) {
    const SizeCase& p = GetParam();
    Configure("cards=" + std::to_string(p.m_Cards));
    ASSERT_TRUE(m_Grabber.Open(p.m_Cards, p.m_Threads, 1024));
    EXPECT_TRUE(m_Grabber.IsOpen());
    EXPECT_EQ(m_Grabber.GetCardCount(), p.m_Cards);
    EXPECT_EQ(m_Grabber.GetThreadsPerCard(), p.m_Threads);
    for (int c = 0; c < p.m_Cards; ++c) {
        AcquisitionCard* card = m_Grabber.GetCard(c);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->GetBufferCount(), 64);
        EXPECT_EQ(card->GetNumberOfSamples(63), p.m_Samples);
        EXPECT_EQ(card->GetSampleBits(), 16 * p.m_Threads);
        EXPECT_EQ(sim::output_lines(c), 0u);
        for (int t = 0; t < p.m_Threads; ++t) {
            const FrameImage& image = m_Grabber.GetAcquisitionThread(c, t)->m_Image;
            EXPECT_EQ(image.GetCardIndex(), c);
            EXPECT_EQ(image.GetThreadIndex(), t);
            EXPECT_EQ(image.GetBufferBytes(), 1024);
        }
    }
    EXPECT_EQ(m_Grabber.GetCard(p.m_Cards), nullptr);
    EXPECT_EQ(m_Grabber.GetAcquisitionThread(0, p.m_Threads), nullptr);
}

// 128 MiB / 64 buffers / bytes per sample / cards, rounded down to an even count.
INSTANTIATE_TEST_SUITE_P(Layouts, BufferSizes,
                         ::testing::Values(SizeCase{1, 2, 524288}, SizeCase{2, 2, 262144}, SizeCase{5, 2, 104856},
                                           SizeCase{1, 1, 1048576}, SizeCase{3, 1, 349524}));

struct RefusalCase {
    const char* m_Name;
    int m_Cards;
    int m_Threads;
    int m_Bytes;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.m_Name; }

class OpenRefusals : public FrameGrabberSim, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OpenRefusals, BadArgumentsLeaveAnOpenGrabberOpen) {
    const RefusalCase& p = GetParam();
    Configure("cards=1");
    ASSERT_TRUE(m_Grabber.Open(1, 2, 4096));
    EXPECT_FALSE(m_Grabber.Open(p.m_Cards, p.m_Threads, p.m_Bytes));
    EXPECT_TRUE(m_Grabber.IsOpen());
    EXPECT_EQ(m_Grabber.GetCardCount(), 1);
    EXPECT_EQ(m_Grabber.GetThreadsPerCard(), 2);
    EXPECT_TRUE(sim::is_registered(0));
}

INSTANTIATE_TEST_SUITE_P(Arguments, OpenRefusals,
                         ::testing::Values(RefusalCase{"no_card", 0, 2, 4096}, RefusalCase{"negative_cards", -1, 2, 4096},
                                           RefusalCase{"three_threads", 1, 3, 4096},
                                           RefusalCase{"no_thread", 1, 0, 4096}, RefusalCase{"no_bytes", 1, 2, 0},
                                           RefusalCase{"negative_bytes", 1, 2, -8}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.m_Name; });

struct FailureCase {
    const char* m_Name;
    const char* m_Settings;
    int m_Cards;        // opened
    bool m_OpenBefore;  // the failing Open finds the grabber open
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.m_Name; }

class OpenFailures : public FrameGrabberSim, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenFailures, ReleaseEveryCard) {
    const FailureCase& p = GetParam();
    Configure(p.m_Settings);
    if (p.m_OpenBefore) {
        ASSERT_TRUE(m_Grabber.Open(1, 1, 64));  // an open grabber is closed first, whatever follows
    }
    EXPECT_FALSE(m_Grabber.Open(p.m_Cards, 2, 4096));
    EXPECT_FALSE(m_Grabber.IsOpen());
    EXPECT_EQ(m_Grabber.GetCardCount(), 0);
    EXPECT_EQ(m_Grabber.GetThreadStatus(0, 0), nullptr);
    for (int c = 0; c < 3; ++c) EXPECT_FALSE(sim::is_registered(c)) << "card " << c;
    // Every card can be opened again.
    sim::configure("cards=3");
    EXPECT_TRUE(m_Grabber.Open(3, 2, 4096));
}

INSTANTIATE_TEST_SUITE_P(
    Cards, OpenFailures,
    ::testing::Values(FailureCase{"second_card_configure_fails", "cards=2 fail=DI_7300B_Config:3:-35", 2, true},
                      FailureCase{"first_card_configure_fails", "cards=2 fail=DI_7300B_Config:2:-35", 2, true},
                      FailureCase{"second_card_register_fails", "cards=2 fail=Register_Card:3:-3", 2, true},
                      FailureCase{"more_cards_than_present", "cards=2", 3, true},
                      FailureCase{"too_little_card_memory", "cards=2 memory_kb=65535", 2, false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.m_Name; });

TEST_F(FrameGrabberSim, SecondOpenYieldsTheNewLayout) {
    Configure("cards=2");
    ASSERT_TRUE(m_Grabber.Open(2, 2, 4096));
    ASSERT_TRUE(m_Grabber.Open(1, 1, 2048));
    EXPECT_EQ(m_Grabber.GetCardCount(), 1);
    EXPECT_EQ(m_Grabber.GetThreadsPerCard(), 1);
    EXPECT_TRUE(sim::is_registered(0));
    EXPECT_FALSE(sim::is_registered(1));
    EXPECT_EQ(m_Grabber.GetCard(0)->GetNumberOfSamples(0), 1048576);
    EXPECT_EQ(m_Grabber.GetAcquisitionThread(0, 0)->m_Image.GetBufferBytes(), 2048);
    m_Grabber.Close();
    EXPECT_FALSE(m_Grabber.IsOpen());
    EXPECT_FALSE(sim::is_registered(0));
}

std::int32_t ReturnsOne(void*, std::int32_t, std::int32_t, std::int32_t, FrameImage*) { return 1; }

TEST(FrameGrabberClosed, CallbacksAndStatusWithoutCards) {
    FrameGrabber g;
    EXPECT_FALSE(g.IsOpen());
    EXPECT_TRUE(g.Start());  // no card: nothing to do
    EXPECT_TRUE(g.Stop());
    EXPECT_EQ(g.GetFirstFrameNumber(), -1);
    g.SetFirstFrameNumberOnce(40);
    g.SetFirstFrameNumberOnce(30);
    EXPECT_EQ(g.GetFirstFrameNumber(), 40);
    EXPECT_EQ(g.GetThreadStatus(0, 0), nullptr);
    EXPECT_FALSE(g.SetFrameCallback(nullptr, &g));
    EXPECT_TRUE(g.SetFrameCallback(&ReturnsOne, nullptr));
    EXPECT_FALSE(g.SetFrameCallback(nullptr, &g));
    EXPECT_EQ(g.m_FrameCallback, &ReturnsOne);  // the earlier callback stays
    EXPECT_EQ(g.CallFrameCallback(1, 0, 0), 0);  // no thread records
    EXPECT_EQ(FrameGrabber::CardBufferCallback(nullptr, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(FrameGrabber::CardBufferCallback(&g, 0, nullptr, 0, 0), 0);
    g.SetPixelClockHz(-5);
    EXPECT_EQ(g.GetPixelClockHz(), -5);
}

struct EntryCase {
    const char* m_Name;
    int m_Phase;
    bool m_ForeignCard;
    int m_Thread;
    int m_Buffer;
    int m_ReconfigureBits;  // 0: leave the card's port width
    int m_Result;
    const char* m_Output;
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.m_Name; }

class DecoderEntry : public FrameGrabberSim, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(DecoderEntry, RefusesWhatItCannotDecode) {
    const EntryCase& p = GetParam();
    Configure("cards=2");
    ASSERT_TRUE(m_Grabber.Open(1, 2, 4096));
    ASSERT_TRUE(m_Grabber.SetFrameCallback(&ReturnsOne, nullptr));
    AcquisitionCard foreign;
    AcquisitionCard* card = p.m_ForeignCard ? &foreign : m_Grabber.GetCard(0);
    m_Grabber.GetCard(0)->ClearBuffers();
    if (p.m_ReconfigureBits != 0) {
        ASSERT_TRUE(card->Configure(p.m_ReconfigureBits));
    }
    AcquisitionThread* a = m_Grabber.GetAcquisitionThread(0, 0);
    a->m_DataClock = 77;
    testing::internal::CaptureStdout();
    const int result = FrameGrabber::CardBufferCallback(&m_Grabber, p.m_Phase, card, p.m_Thread, p.m_Buffer);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), p.m_Output);
    EXPECT_EQ(result, p.m_Result);
    // A refused buffer leaves the decoder as it was.
    if (p.m_Phase == 1) {
        EXPECT_EQ(a->m_DataClock, p.m_Result == 1 ? 77 + 524288 : 77);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DecoderEntry,
    ::testing::Values(
        EntryCase{"scan_of_a_good_buffer", 1, false, 0, 0, 0, 1, ""},
        EntryCase{"unknown_phase_does_nothing", 7, false, 0, 0, 0, 1, ""},
        EntryCase{"card_of_another_grabber", 1, true, 0, 0, 0, 0, ""},
        EntryCase{"thread_index_2_of_2", 1, false, 2, 0, 0, 0, ""},
        EntryCase{"negative_thread_index", 0, false, -1, 0, 0, 0, ""},
        EntryCase{"sample_width_16_with_two_threads", 1, false, 0, 0, 16, 0,
                  "Error = SampleBits != 16 * m_ThreadsPerCard\n"},
        EntryCase{"buffer_index_outside_the_ring", 1, false, 0, 64, 0, 0,
                  "Error = BufferAddress == NULL\nError = NumberOfSamples <= 0\n"}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return info.param.m_Name; });

}  // namespace
