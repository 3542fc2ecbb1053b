// The frame grabber over simulated cards without acquisition: opening (refusals, buffer sizes, failures that
// must release every card), the closed grabber, and the decoder's entry checks. Opening allocates 128 MiB of
// sample buffers, so each table runs its cases on as few opens as it can.
#include "tests/acquisition/grabber_fixture.h"

namespace {

using zfg_test::FrameGrabberSim;

struct SizeCase {
    int m_Cards;
    int m_Threads;
    int m_Samples;  // per buffer
};

// Each Open closes the grabber first and yields the new layout: only the new cards stay registered.
TEST_F(FrameGrabberSim, EachOpenGivesSixtyFourBuffersSharing128MiB) {
    // 128 MiB / 64 buffers / bytes per sample / cards, rounded down to an even count (5 cards: 104857.6).
    const SizeCase cases[] = {
        {5, 2, 104856}, {2, 2, 262144}, {1, 2, 524288}, {3, 1, 349524}, {1, 1, 1048576}};
    Configure("cards=5");
    for (const SizeCase& p : cases) {
        SCOPED_TRACE(testing::Message() << p.m_Cards << " cards, " << p.m_Threads << " threads");
        const std::int32_t bytes = 1000 + p.m_Cards * 10 + p.m_Threads;
        ASSERT_TRUE(m_Grabber.Open(p.m_Cards, p.m_Threads, bytes));
        EXPECT_TRUE(m_Grabber.IsOpen());
        EXPECT_EQ(m_Grabber.GetCardCount(), p.m_Cards);
        EXPECT_EQ(m_Grabber.GetThreadsPerCard(), p.m_Threads);
        for (int c = 0; c < 5; ++c) EXPECT_EQ(sim::is_registered(c), c < p.m_Cards) << "card " << c;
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
                EXPECT_EQ(image.GetBufferBytes(), bytes);
            }
        }
        EXPECT_EQ(m_Grabber.GetCard(p.m_Cards), nullptr);
        EXPECT_EQ(m_Grabber.GetAcquisitionThread(0, p.m_Threads), nullptr);
        EXPECT_EQ(m_Grabber.GetThreadStatus(0, p.m_Threads), nullptr);
        EXPECT_EQ(m_Grabber.GetThreadStatus(p.m_Cards, 0), nullptr);
        EXPECT_EQ(m_Grabber.GetThreadStatus(0, 0), nullptr);  // no frame yet
    }
    m_Grabber.Close();
    EXPECT_FALSE(m_Grabber.IsOpen());
    EXPECT_EQ(m_Grabber.GetCardCount(), 0);
    EXPECT_FALSE(sim::is_registered(0));
}

struct RefusalCase {
    const char* m_Name;
    int m_Cards;
    int m_Threads;
    int m_Bytes;
};

TEST_F(FrameGrabberSim, BadOpenArgumentsLeaveAnOpenGrabberOpen) {
    const RefusalCase cases[] = {{"no card", 0, 2, 4096},       {"negative cards", -1, 2, 4096},
                                 {"three threads", 1, 3, 4096}, {"no thread", 1, 0, 4096},
                                 {"no bytes", 1, 2, 0},         {"negative bytes", 1, 2, -8}};
    Configure("cards=1");
    ASSERT_TRUE(m_Grabber.Open(1, 2, 4096));
    for (const RefusalCase& p : cases) {
        SCOPED_TRACE(p.m_Name);
        EXPECT_FALSE(m_Grabber.Open(p.m_Cards, p.m_Threads, p.m_Bytes));
        EXPECT_EQ(std::string(m_Grabber.GetOpenError()).rfind("bad arguments: ", 0), 0u)
            << m_Grabber.GetOpenError();
        EXPECT_TRUE(m_Grabber.IsOpen());
        EXPECT_EQ(m_Grabber.GetCardCount(), 1);
        EXPECT_EQ(m_Grabber.GetThreadsPerCard(), 2);
        EXPECT_TRUE(sim::is_registered(0));
    }
}

struct FailureCase {
    const char* m_Name;
    const char* m_Settings;
    int m_Cards;          // opened
    const char* m_Error;  // GetOpenError
};

TEST_F(FrameGrabberSim, FailedOpenReleasesEveryCardAndSaysWhy) {
    // The first case finds the grabber open; Open closes it before it fails. The DI_7300B_Config call count
    // includes the one of the open before (card 1's is then call 3).
    const FailureCase cases[] = {
        {"second card's Configure fails", "cards=2 fail=DI_7300B_Config:3:-35", 2,
         "Card 1: DI_7300B_Config failed: ErrorConfigFailed (-35)"},
        {"first card's Configure fails", "cards=2 fail=DI_7300B_Config:1:-35", 2,
         "Card 0: DI_7300B_Config failed: ErrorConfigFailed (-35)"},
        {"status the library does not name", "cards=2 fail=DI_7300B_Config:2:-49", 2,
         "Card 1: DI_7300B_Config failed: -49"},
        {"first card's Register fails", "cards=2 fail=Register_Card:1:-1", 2,
         "Card 0: Register_Card failed: ErrorUnknownCardType (-1)"},
        {"second card's Register fails", "cards=2 fail=Register_Card:2:-3", 2,
         "Card 1: Register_Card failed: ErrorTooManyCardRegistered (-3)"},
        {"more cards than present", "cards=2", 3,
         "Card 2: Register_Card failed: ErrorInvalidCardNumber (-2)"},
        {"base address query fails", "cards=2 fail=GetBaseAddr:3:-207", 2,
         "Card 1: GetBaseAddr failed: ErrorPIOIoctl (-207)"},
        {"memory query fails", "cards=2 fail=DI_InitialMemoryAllocated:2:-4", 2,
         "Card 1: DI_InitialMemoryAllocated failed: ErrorCardNotRegistered (-4)"},
        // 2 cards, 32-bit samples: 64 buffers of 262144 samples, 65536 KiB per card.
        {"too little card memory", "cards=2 memory_kb=65535", 2,
         "Card 0: the card's DMA memory is 65535 KiB, its 64 sample buffers need 65536 KiB"},
        {"no card memory", "cards=1 memory_kb=0", 1,
         "Card 0: the card's DMA memory is 0 KiB, its 64 sample buffers need 131072 KiB"},
    };
    bool openBefore = true;
    for (const FailureCase& p : cases) {
        SCOPED_TRACE(p.m_Name);
        Configure(p.m_Settings);
        if (openBefore) {
            ASSERT_TRUE(m_Grabber.Open(1, 1, 64));
            EXPECT_STREQ(m_Grabber.GetOpenError(), "");
            openBefore = false;
        }
        EXPECT_FALSE(m_Grabber.Open(p.m_Cards, 2, 4096));
        EXPECT_STREQ(m_Grabber.GetOpenError(), p.m_Error);
        EXPECT_FALSE(m_Grabber.IsOpen());
        EXPECT_EQ(m_Grabber.GetCardCount(), 0);
        EXPECT_EQ(m_Grabber.GetCard(0), nullptr);
        EXPECT_EQ(m_Grabber.GetThreadStatus(0, 0), nullptr);
        for (int c = 0; c < 3; ++c) EXPECT_FALSE(sim::is_registered(c)) << "card " << c;
    }
    // Nothing was left behind: every card opens again, and the error is gone.
    Configure("cards=3");
    EXPECT_TRUE(m_Grabber.Open(3, 2, 4096));
    EXPECT_STREQ(m_Grabber.GetOpenError(), "");
}

// The message names the card by the index the program opened it with, not by the number the library gave
// it: with another holder of the simulator's card 1 (library number 0), card 0 gets library number 1.
TEST_F(FrameGrabberSim, OpenErrorNamesTheCardIndex) {
    Configure("cards=2 fail=DI_7300B_Config:1:-35");
    AcquisitionCard other;
    ASSERT_TRUE(other.Register(1));
    EXPECT_FALSE(m_Grabber.Open(1, 2, 4096));
    EXPECT_STREQ(m_Grabber.GetOpenError(), "Card 0: DI_7300B_Config failed: ErrorConfigFailed (-35)");
    EXPECT_FALSE(m_Grabber.Open(2, 2, 4096));
    EXPECT_STREQ(m_Grabber.GetOpenError(), "Card 1: Register_Card failed: ErrorTooManyCardRegistered (-3)");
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
    EXPECT_EQ(g.GetFrameCallback(), &ReturnsOne);  // the earlier callback stays
    EXPECT_EQ(g.CallFrameCallback(1, 0, 0), 0);    // no thread records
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
    int m_SampleBits;  // the card's port width during the call
    int m_Result;
    const char* m_Output;
};

TEST_F(FrameGrabberSim, DecoderRefusesWhatItCannotDecode) {
    const EntryCase cases[] = {
        {"scan of a good buffer", 1, false, 1, 5, 32, 1, ""},
        {"unknown phase does nothing", 7, false, 0, 0, 32, 1, ""},
        {"card of another grabber", 1, true, 0, 0, 32, 0, ""},
        {"thread index 2 of 2", 1, false, 2, 0, 32, 0, ""},
        {"negative thread index", 0, false, -1, 0, 32, 0, ""},
        {"sample width 16 with two threads", 1, false, 0, 0, 16, 0,
         "Error = SampleBits != 16 * m_ThreadsPerCard\n"},
        {"buffer index outside the ring", 1, false, 0, 64, 32, 0,
         "Error = BufferAddress == NULL\nError = NumberOfSamples <= 0\n"},
        {"negative buffer index and width 16", 1, false, 1, -1, 16, 0,
         "Error = BufferAddress == NULL\nError = NumberOfSamples <= 0\n"
         "Error = SampleBits != 16 * m_ThreadsPerCard\n"},
    };
    Configure("cards=1");
    ASSERT_TRUE(m_Grabber.Open(1, 2, 4096));
    ASSERT_TRUE(m_Grabber.SetFrameCallback(&ReturnsOne, nullptr));
    AcquisitionCard* own = m_Grabber.GetCard(0);
    own->ClearBuffers();
    AcquisitionCard foreign;
    for (const EntryCase& p : cases) {
        SCOPED_TRACE(p.m_Name);
        ASSERT_TRUE(own->Configure(p.m_SampleBits));
        AcquisitionThread* a = m_Grabber.GetAcquisitionThread(0, p.m_Thread == 1 ? 1 : 0);
        a->m_DataClock = 77;
        testing::internal::CaptureStdout();
        const int result = FrameGrabber::CardBufferCallback(
            &m_Grabber, p.m_Phase, p.m_ForeignCard ? &foreign : own, p.m_Thread, p.m_Buffer);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), p.m_Output);
        EXPECT_EQ(result, p.m_Result);
        // Only a good buffer moves the decoder on: by the buffer's samples.
        EXPECT_EQ(a->m_DataClock, p.m_Result == 1 && p.m_Phase == 1 ? 77 + 524288 : 77);
    }
}

}  // namespace
