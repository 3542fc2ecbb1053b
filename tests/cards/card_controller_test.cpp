// The card controller against the card simulator: counting, registration, port width, buffers, output
// lines and the status check with its trace.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "cards/acquisition_card.h"
#include "cards/pcidask.h"
#include "sim/sim_control.h"
#include "tests/cards/debug_capture.h"

namespace {

// These are all the names the simulator counts calls for. AllLibraryCalls sums them, so a test can
// tell that no library call of any kind was made.
constexpr auto& LibraryFunctions = kPciDaskFunctionNames;

long AllLibraryCalls() {
    long total = 0;
    for (const char* name : LibraryFunctions) total += sim::call_count(name);
    return total;
}

// A failed ASSERT inside this helper ends only the helper, so a rejected settings string is
// reported but the calling test runs on.
void Configure(const char* settings) { ASSERT_TRUE(sim::configure(settings)) << settings; }

// --- Counting ---

struct CountCase {
    // In fail=Function:N:status, the cases here show N counting that function's calls from 1. N+
    // means call N and every later one.
    const char* Settings;
    int Expected;
    int Releases;         // every card registered while counting is released at once
    const char* Console;  // what the count says: the failing call with its error, a card left out
};

TEST(CountCards, CountsUpToTheFirstIndexThatFailsAndLeavesNothingRegistered) {
    // Take cards=3 with the second registration failing: index 0 counts, index 1 stops the count,
    // and index 2 still registers, which gives two releases and the line naming card 2. When the
    // first call fails, only the probe of index 1 registers, which gives one release.
    const CountCase cases[] = {
        // The index past the last card answers ErrorInvalidCardNumber: the ordinary end, no line.
        {"cards=0", 0, 0, ""},
        {"cards=1", 1, 1, ""},
        {"cards=3", 3, 3, ""},
        // Index 1 fails although index 2 exists: counting stops there, and both are said.
        {"cards=3 fail=Register_Card:2:-3", 1, 2,
         "Card 1: Register_Card failed: ErrorTooManyCardRegistered (-3)\n"
         "Card 2 answers, but the count stops at card 1: cards 1 and up are not used\n"},
        {"cards=3 fail=Register_Card:1:-13", 0, 1,
         "Card 0: Register_Card failed: ErrorOpenDriverFailed (-13)\n"
         "Card 1 answers, but the count stops at card 0: cards 0 and up are not used\n"},
        // A card that always fails: one line, no run of one card without a word.
        {"cards=2 fail=Register_Card:2+:-13", 1, 1,
         "Card 1: Register_Card failed: ErrorOpenDriverFailed (-13)\n"},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.Settings);
        Configure(c.Settings);
        DebugCapture capture;
        // Console lines are captured apart from the debug trace, which DebugCapture holds.
        testing::internal::CaptureStdout();
        EXPECT_EQ(CountCards(), c.Expected);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.Console);
        // This checks indexes 0 to 2, the most any case configures.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(sim::is_registered(i)) << i;
        EXPECT_EQ(sim::call_count("Release_Card"), c.Releases);
        EXPECT_EQ(capture.Text(), "") << "counting leaves no trace";
    }
}

// --- Refused arguments: no library call, and buffers held before are gone ---

struct RefusalCase {
    const char* Name;
    bool Register;   // register card 0 first
    int SampleBits;  // configure first when not 0
    bool Buffers;    // allocate buffers first
    // This returns the result of the refused call; Release has no result, so its case returns
    // false.
    std::function<bool(AcquisitionCard&)> Call;
};

TEST(CardController, RefusedArgumentsMakeNoLibraryCall) {
    // The refused arguments are card indexes -1 and 65536; widths 24 and 0, where this file
    // accepts 8, 16 and 32; buffer counts 0 and 65, where 64 is accepted; and sample counts 0, 63
    // and -2. Calls on a card that is not registered, or for buffers not configured, are refused
    // too.
    const RefusalCase cases[] = {
        {"Register(-1)", false, 0, false, [](AcquisitionCard& c) { return c.Register(-1); }},
        {"Register(65536)", false, 0, false, [](AcquisitionCard& c) { return c.Register(65536); }},
        {"Configure(24)", true, 0, false, [](AcquisitionCard& c) { return c.Configure(24); }},
        {"Configure(0)", true, 0, false, [](AcquisitionCard& c) { return c.Configure(0); }},
        {"Configure(16) unregistered", false, 0, false, [](AcquisitionCard& c) { return c.Configure(16); }},
        {"AllocateBuffers(0, 64)", true, 32, true,
         [](AcquisitionCard& c) { return c.AllocateBuffers(0, 64); }},
        {"AllocateBuffers(65, 64)", true, 32, true,
         [](AcquisitionCard& c) { return c.AllocateBuffers(65, 64); }},
        {"AllocateBuffers(4, 0)", true, 32, true, [](AcquisitionCard& c) { return c.AllocateBuffers(4, 0); }},
        {"AllocateBuffers(4, 63)", true, 32, true,
         [](AcquisitionCard& c) { return c.AllocateBuffers(4, 63); }},
        {"AllocateBuffers(4, -2)", true, 32, true,
         [](AcquisitionCard& c) { return c.AllocateBuffers(4, -2); }},
        {"AllocateBuffers unconfigured", true, 0, false,
         [](AcquisitionCard& c) { return c.AllocateBuffers(4, 64); }},
        {"AllocateBuffers unregistered", false, 0, false,
         [](AcquisitionCard& c) { return c.AllocateBuffers(4, 64); }},
        {"WriteOutputLine(4)", true, 0, false, [](AcquisitionCard& c) { return c.WriteOutputLine(4, true); }},
        {"WriteOutputLine(-1)", true, 0, false,
         [](AcquisitionCard& c) { return c.WriteOutputLine(-1, false); }},
        {"WriteOutputLine unregistered", false, 0, false,
         [](AcquisitionCard& c) { return c.WriteOutputLine(0, true); }},
        {"WriteOutputPort unregistered", false, 0, false,
         [](AcquisitionCard& c) { return c.WriteOutputPort(1); }},
        {"InitialMemoryBytes unregistered", false, 0, false,
         [](AcquisitionCard& c) { return c.InitialMemoryBytes() != 0; }},
        {"Release unregistered", false, 0, false,
         [](AcquisitionCard& c) {
             c.Release();
             return false;
         }},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Configure("cards=1");
        AcquisitionCard card;
        if (c.Register) {
            ASSERT_TRUE(card.Register(0));
        }
        if (c.SampleBits != 0) {
            ASSERT_TRUE(card.Configure(c.SampleBits));
        }
        if (c.Buffers) {
            ASSERT_TRUE(card.AllocateBuffers(2, 64));
        }
        // The count is taken after setup, so only calls made by the refused call itself would
        // show.
        const long before = AllLibraryCalls();
        EXPECT_FALSE(c.Call(card));
        EXPECT_EQ(AllLibraryCalls(), before);
        // Where setup allocated two buffers, the refusal must also have freed them.
        EXPECT_EQ(card.GetBufferCount(), 0);
        EXPECT_EQ(card.GetBufferAddress(0), nullptr);
    }
}

// --- Registration and configuration ---

TEST(CardController, RegisterTracesItsCallsAndTheDestructorReleases) {
    Configure("cards=2");
    DebugCapture capture;
    {
        AcquisitionCard card;
        EXPECT_FALSE(card.IsRegistered());
        ASSERT_TRUE(card.Register(1));
        EXPECT_TRUE(card.IsRegistered());
        EXPECT_TRUE(sim::is_registered(1));
        // Register makes two library calls, the registration and then the base address query, and
        // each is traced.
        EXPECT_EQ(capture.Text(), "Register_Card( )\nGetBaseAddr( )\n");
        // The trace is cleared so that only the destructor's trace is left to check.
        capture.Clear();
    }
    // Leaving the scope destroyed the card, which released index 1.
    EXPECT_FALSE(sim::is_registered(1));
    EXPECT_EQ(capture.Text(), "Release_Card( )\n");
}

TEST(CardController, RegisterFailures) {
    struct Case {
        const char* Settings;
        int Index;
        bool StaysRegistered;
        const char* Trace;
    };
    // In the last case the registration succeeds and only the first base address query fails. The
    // card is left registered, so its destructor at the end of the block must release index 0.
    const Case cases[] = {
        {"cards=1", 1, false, "Register_Card( )\nErrorInvalidCardNumber\n"},
        {"cards=1 fail=Register_Card:1:-13", 0, false, "Register_Card( )\nErrorOpenDriverFailed\n"},
        // The base address query fails after the registration: false, but the card stays registered.
        {"cards=1 fail=GetBaseAddr:1:-207", 0, true, "Register_Card( )\nGetBaseAddr( )\nErrorPIOIoctl\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        Configure(c.Settings);
        {
            DebugCapture capture;
            AcquisitionCard card;
            EXPECT_FALSE(card.Register(c.Index));
            EXPECT_EQ(card.IsRegistered(), c.StaysRegistered);
            EXPECT_EQ(sim::is_registered(0), c.StaysRegistered);
            EXPECT_EQ(capture.Text(), c.Trace);
            EXPECT_LT(card.GetLastStatus(), 0);
        }
        EXPECT_FALSE(sim::is_registered(0));
    }
}

TEST(CardController, RegisteringAgainReleasesTheEarlierRegistration) {
    Configure("cards=2");
    AcquisitionCard card;
    ASSERT_TRUE(card.Register(0));
    // The second Register releases index 0 before taking index 1.
    ASSERT_TRUE(card.Register(1));
    EXPECT_FALSE(sim::is_registered(0));
    EXPECT_TRUE(sim::is_registered(1));
}

TEST(CardController, FailedConfigureKeepsTheEarlierWidth) {
    // Only the second DI_7300B_Config call fails, so Configure(16) passes and Configure(32) fails
    // with -35.
    Configure("cards=1 fail=DI_7300B_Config:2:-35");
    AcquisitionCard card;
    ASSERT_TRUE(card.Register(0));
    EXPECT_EQ(card.GetSampleBits(), 0);
    ASSERT_TRUE(card.Configure(16));
    EXPECT_EQ(card.GetSampleBits(), 16);
    DebugCapture capture;
    EXPECT_FALSE(card.Configure(32));
    EXPECT_EQ(card.GetSampleBits(), 16);
    // Configure queries the base address again before configuring, so both calls appear in the
    // trace.
    EXPECT_EQ(capture.Text(), "GetBaseAddr( )\nDI_7300B_Config( )\nErrorConfigFailed\n");
    EXPECT_EQ(card.GetLastStatus(), -35);
}

// The failed call the card keeps for the caller's message: the last failure's function and status, kept
// through later successful calls.
TEST(CardController, LastFailedCallKeepsTheLastFailure) {
    struct Case {
        const char* Name;
        const char* Settings;
        std::function<void(AcquisitionCard&)> Steps;
        const char* Function;
        std::int16_t Status;
    };
    // Only a later failure replaces the failed call; a later success resets GetLastStatus to 0 but
    // leaves the failed call in place. A check with no name, or with a name not in the library
    // list, keeps the status but has an empty function name. A positive status counts as success
    // and leaves status 0.
    const Case cases[] = {
        {"nothing failed", "cards=1",
         [](AcquisitionCard& c) {
             ASSERT_TRUE(c.Register(0));
             ASSERT_TRUE(c.Configure(32));
         },
         "", 0},
        {"index without a card", "cards=1", [](AcquisitionCard& c) { EXPECT_FALSE(c.Register(1)); },
         "Register_Card", -2},
        {"base address after the registration", "cards=1 fail=GetBaseAddr:1:-207",
         [](AcquisitionCard& c) { EXPECT_FALSE(c.Register(0)); }, "GetBaseAddr", -207},
        {"configure, then calls that succeed", "cards=1 fail=DI_7300B_Config:1:-35",
         [](AcquisitionCard& c) {
             ASSERT_TRUE(c.Register(0));
             EXPECT_FALSE(c.Configure(32));
             ASSERT_TRUE(c.Configure(32));
             ASSERT_TRUE(c.WriteOutputPort(0));
             EXPECT_EQ(c.GetLastStatus(), 0);
         },
         "DI_7300B_Config", -35},
        {"memory query", "cards=1 fail=DI_InitialMemoryAllocated:1:-4",
         [](AcquisitionCard& c) {
             ASSERT_TRUE(c.Register(0));
             ASSERT_TRUE(c.Configure(16));
             EXPECT_FALSE(c.AllocateBuffers(2, 64));
         },
         "DI_InitialMemoryAllocated", -4},
        {"the later failure wins", "cards=1 fail=DO_WriteLine:1:-32",
         [](AcquisitionCard& c) {
             EXPECT_FALSE(c.Register(1));
             ASSERT_TRUE(c.Register(0));
             EXPECT_FALSE(c.WriteOutputLine(3, true));
         },
         "DO_WriteLine", -32},
        {"a check without a name", "cards=0",
         [](AcquisitionCard& c) { EXPECT_FALSE(c.CheckStatus(-49, nullptr)); }, "", -49},
        {"a name that is no library function", "cards=0",
         [](AcquisitionCard& c) { EXPECT_FALSE(c.CheckStatus(-3, "Register_Card2")); }, "", -3},
        {"a positive status is no failure", "cards=0",
         [](AcquisitionCard& c) { EXPECT_TRUE(c.CheckStatus(5, "Register_Card")); }, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Configure(c.Settings);
        DebugCapture capture;  // keeps the trace off the console
        AcquisitionCard card;
        c.Steps(card);
        // GetLastFailedFunction gives the same name as the FailedCall's Function.
        const FailedCall failed = card.GetLastFailedCall();
        EXPECT_EQ(std::string(failed.Function), c.Function);
        EXPECT_EQ(failed.Status, c.Status);
        EXPECT_EQ(std::string(card.GetLastFailedFunction()), c.Function);
    }
}

// --- Buffers ---

struct MemoryCase {
    int SampleBits;
    int Count;
    int Samples;
    bool Accepted;
};

// The bytes asked for are count x samples x bits / 8. At 8 bits, 1 x 1024 = 1024 is accepted and 1
// x 1026 is refused. 16 x 2 x 256, 32 x 2 x 128 and 32 x 64 x 4 also make 1024, while 32 x 1 x 258
// = 1032 and 32 x 64 x 6 = 1536 are over.
TEST(CardController, BufferMemoryMayEqualTheDriverReserveButNotExceedIt) {
    // 1 KiB reserved. Sample counts are even, so 2 bytes over is the smallest excess at 8 bits.
    const MemoryCase cases[] = {
        {8, 1, 1024, true},  {8, 1, 1026, false}, {8, 4, 256, true},   {8, 4, 258, false}, {16, 2, 256, true},
        {16, 2, 258, false}, {32, 2, 128, true},  {32, 1, 258, false}, {32, 64, 4, true},  {32, 64, 6, false},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.SampleBits << " bits, " << c.Count << " x " << c.Samples);
        Configure("cards=1 memory_kb=1");
        AcquisitionCard card;
        ASSERT_TRUE(card.Register(0));
        ASSERT_TRUE(card.Configure(c.SampleBits));
        EXPECT_EQ(card.InitialMemoryBytes(), 1024);
        ASSERT_TRUE(card.AllocateBuffers(1, 2));  // buffers held before the call go in any case
        EXPECT_EQ(card.AllocateBuffers(c.Count, c.Samples), c.Accepted);
        EXPECT_EQ(card.GetBufferCount(), c.Accepted ? c.Count : 0);
        EXPECT_EQ(card.GetBufferAddress(0) != nullptr, c.Accepted);
        // BuffersValid holds whether or not the allocation was accepted.
        EXPECT_TRUE(card.BuffersValid());
    }
}

TEST(CardController, AllocationFailsWhenTheReserveCannotBeRead) {
    // Only the first reserve query fails with -212; AllocateBuffers makes that query and so fails.
    Configure("cards=1 fail=DI_InitialMemoryAllocated:1:-212");
    AcquisitionCard card;
    ASSERT_TRUE(card.Register(0));
    ASSERT_TRUE(card.Configure(32));
    EXPECT_FALSE(card.AllocateBuffers(2, 64));
    EXPECT_EQ(card.GetBufferCount(), 0);
    // This later query succeeds and gives the reserve the simulator reports when memory_kb is not
    // set, 128 MiB.
    EXPECT_EQ(card.InitialMemoryBytes(), 128 * 1024 * 1024);
}

TEST(CardController, BuffersAreZeroedDistinctAndReachableOnlyByValidIndex) {
    Configure("cards=1");
    AcquisitionCard card;
    ASSERT_TRUE(card.Register(0));
    ASSERT_TRUE(card.Configure(16));
    ASSERT_TRUE(card.AllocateBuffers(3, 100));
    EXPECT_EQ(card.GetBufferCount(), 3);
    for (int i = 0; i < 3; ++i) {
        // At 16 bits each sample is one 16-bit word, so the buffer is read as uint16_t.
        auto* words = static_cast<std::uint16_t*>(card.GetBufferAddress(i));
        ASSERT_NE(words, nullptr);
        EXPECT_EQ(card.GetNumberOfSamples(i), 100);
        for (int k = 0; k < 100; ++k) ASSERT_EQ(words[k], 0) << i << " " << k;
        for (int j = 0; j < i; ++j) EXPECT_NE(card.GetBufferAddress(j), words);
        // Marks are written at both ends so ClearBuffers can be seen to reach the first and last
        // samples.
        words[0] = 0xABCD;
        words[99] = 0x1234;
    }
    card.ClearBuffers();
    for (int i = 0; i < 3; ++i) {
        auto* words = static_cast<std::uint16_t*>(card.GetBufferAddress(i));
        EXPECT_EQ(words[0], 0);
        EXPECT_EQ(words[99], 0);
    }
    // An index below 0, equal to the count, or at 64 gives a null address and 0 samples.
    for (int index : {-1, 3, 64}) {
        EXPECT_EQ(card.GetBufferAddress(index), nullptr) << index;
        EXPECT_EQ(card.GetNumberOfSamples(index), 0) << index;
    }
    card.FreeBuffers();
    EXPECT_EQ(card.GetBufferCount(), 0);
    EXPECT_EQ(card.GetBufferAddress(0), nullptr);
    EXPECT_EQ(card.GetNumberOfSamples(0), 0);
    // With no buffers left, BuffersValid is still true.
    EXPECT_TRUE(card.BuffersValid());
}

// --- Output lines ---

TEST(CardController, OutputPortWritesOnlyTheLowFourBits) {
    Configure("cards=1");
    AcquisitionCard card;
    ASSERT_TRUE(card.Register(0));
    DebugCapture capture;
    EXPECT_TRUE(card.WriteOutputPort(0x1F));
    EXPECT_EQ(sim::output_lines(0), 0xFu);
    EXPECT_EQ(capture.Text(), "DO_WritePort( )\n");
    EXPECT_TRUE(card.WriteOutputPort(0));
    EXPECT_EQ(sim::output_lines(0), 0u);
}

TEST(CardController, OutputLinePulse) {
    Configure("cards=1");
    AcquisitionCard card;
    ASSERT_TRUE(card.Register(0));
    ASSERT_TRUE(card.WriteOutputPort(0x5));
    EXPECT_TRUE(card.WriteOutputLine(3, true));
    EXPECT_EQ(sim::output_lines(0), 0xDu);
    EXPECT_TRUE(card.WriteOutputLine(3, false));
    EXPECT_EQ(sim::output_lines(0), 0x5u);
    EXPECT_TRUE(card.WriteOutputLine(0, false));
    EXPECT_EQ(sim::output_lines(0), 0x4u);
}

TEST(CardController, FailedOutputWriteIsReported) {
    // The first DO_WriteLine call fails with -32.
    Configure("cards=1 fail=DO_WriteLine:1:-32");
    AcquisitionCard card;
    ASSERT_TRUE(card.Register(0));
    DebugCapture capture;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(card.WriteOutputLine(3, true));
    EXPECT_EQ(capture.Text(), "DO_WriteLine( )\nErrorInvalidDioLine\n");
    // The start pulse's failure is named on the console too, with the card index.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Card 0: DO_WriteLine failed: ErrorInvalidDioLine (-32)\n");
}

// --- Status check ---

TEST(CardController, CheckStatusTracesTheCallAndNamesTheError) {
    struct Case {
        std::int16_t Status;
        const char* Function;
        bool Result;
        const char* Trace;
    };
    // A non-negative status traces only the function name, or nothing when there is none. A
    // negative status also traces its error name where one is known, as for -1 and -35. -49 and
    // -32768 trace no error name, leaving the function name alone or nothing.
    const Case cases[] = {
        {0, "GetBaseAddr", true, "GetBaseAddr( )\n"},
        {3, "Register_Card", true, "Register_Card( )\n"},
        {7, nullptr, true, ""},
        {-1, nullptr, false, "ErrorUnknownCardType\n"},
        {-35, "DI_7300B_Config", false, "DI_7300B_Config( )\nErrorConfigFailed\n"},
        {-49, nullptr, false, ""},
        {-49, "DI_ContStatus", false, "DI_ContStatus( )\n"},
        {-32768, nullptr, false, ""},
    };
    // No card is registered, since CheckStatus needs none. One card serves all cases because each
    // status overwrites the last.
    Configure("cards=0");
    AcquisitionCard card;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Status);
        DebugCapture capture;
        EXPECT_EQ(card.CheckStatus(c.Status, c.Function), c.Result);
        EXPECT_EQ(capture.Text(), c.Trace);
        // The last status is kept as given, positive values included, unlike the failed call's
        // status, which stays 0 on success.
        EXPECT_EQ(card.GetLastStatus(), c.Status);
    }
}

}  // namespace
