// The choice of the card library: the simulator when PCIDASK_SIM is set, else the vendor's library loaded
// at run time with all 14 functions, never a silent fallback. The simulator built as a shared library
// stands in for the vendor's; the static simulator linked into this executable shows which one answered.
#include "cards/card_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cards/acquisition_card.h"
#include "cards/pcidask.h"
#include "sim/sim_control.h"

namespace {

class CardLibraryChoice : public testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("PCIDASK_SIM");
        ::setenv("PCIDASK_SIM_LIBRARY", "cards=3", 1);  // read by the shared simulator
        ASSERT_TRUE(sim::configure("cards=2"));         // the static simulator
    }
    void TearDown() override {
        ::unsetenv("PCIDASK_SIM");
        ::unsetenv("PCIDASK_SIM_LIBRARY");
    }
    static bool Contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(CardLibraryChoice, BeforeAnyChoiceEveryCallFailsAndNoCardIsFound) {
    EXPECT_EQ(Register_Card(PCI_7300A_RevB, 0), ErrorOpenDriverFailed);
    std::uint32_t accessCount = 7;
    EXPECT_EQ(DI_AsyncClear(0, &accessCount), ErrorOpenDriverFailed);
    EXPECT_EQ(CountCards(), 0);
    EXPECT_EQ(sim::call_count("Register_Card"), 0) << "no silent fallback to the simulator";
    EXPECT_STREQ(CardLibraryInUse(), "none");
}

TEST_F(CardLibraryChoice, VendorLibraryIsLoadedByPathAndAnswersEveryCall) {
    const platform::Status loaded = LoadCardLibrary(ZFG_SIM_LIBRARY);
    ASSERT_TRUE(loaded.ok()) << loaded.text();
    EXPECT_STREQ(CardLibraryInUse(), ZFG_SIM_LIBRARY);
    EXPECT_EQ(CountCards(), 3);
    EXPECT_EQ(sim::call_count("Register_Card"), 0) << "the built-in simulator was called";
    // Output values cross the binary interface intact.
    const I16 card = Register_Card(PCI_7300A_RevB, 1);
    ASSERT_GE(card, 0);
    std::uint32_t memoryKb = 0;
    EXPECT_EQ(DI_InitialMemoryAllocated(static_cast<U16>(card), &memoryKb), NoError);
    EXPECT_EQ(memoryKb, 131072u);
    EXPECT_EQ(Release_Card(static_cast<U16>(card)), NoError);
}

TEST_F(CardLibraryChoice, LibraryThatCannotBeUsedIsRefusedAndTheChoiceStands) {
    const platform::Status loaded = LoadCardLibrary(ZFG_SIM_LIBRARY);
    ASSERT_TRUE(loaded.ok()) << loaded.text();
    struct Case {
        const char* Name;
        const char* Expected;  // in the problem line, besides the name and the PCIDASK_SIM hint
    };
    const Case cases[] = {
        {ZFG_INCOMPLETE_LIBRARY, "has no function DI_ContStatus"},
        {"/nonexistent/libpci_dask.so", "not loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const platform::Status refused = LoadCardLibrary(c.Name);
        EXPECT_FALSE(refused.ok());
        const std::string problem = refused.text();
        EXPECT_TRUE(Contains(problem, c.Name)) << problem;
        EXPECT_TRUE(Contains(problem, c.Expected)) << problem;
        EXPECT_TRUE(Contains(problem, "PCIDASK_SIM to default")) << problem;
        EXPECT_EQ(problem.find('\n'), std::string::npos) << "one line";
        EXPECT_STREQ(CardLibraryInUse(), ZFG_SIM_LIBRARY);
        EXPECT_EQ(CountCards(), 3);
    }
}

// Empty, or "default" where an empty value cannot be set (cmd and PowerShell delete the variable).
TEST_F(CardLibraryChoice, SimulatorWinsWhenPcidaskSimIsSetEvenEmpty) {
    for (const char* value : {"", "default"}) {
        SCOPED_TRACE(value);
        const platform::Status loaded = LoadCardLibrary(ZFG_SIM_LIBRARY);
        ASSERT_TRUE(loaded.ok()) << loaded.text();
        ::setenv("PCIDASK_SIM", value, 1);
        const platform::Status selected = SelectCardLibrary();
        ASSERT_TRUE(selected.ok()) << selected.text();
        EXPECT_STREQ(CardLibraryInUse(), "simulated cards");
        EXPECT_EQ(CountCards(), 2);
        EXPECT_GT(sim::call_count("Register_Card"), 0);
    }
}

TEST_F(CardLibraryChoice, WithoutPcidaskSimTheConfiguredLibraryIsLoaded) {
    const platform::Status selected = SelectCardLibrary();
    if (selected.ok()) GTEST_SKIP() << CardLibraryName() << " is installed on this machine";
    const std::string problem = selected.text();
    EXPECT_TRUE(Contains(problem, CardLibraryName())) << problem;
    EXPECT_TRUE(Contains(problem, "PCIDASK_SIM")) << problem;
    EXPECT_EQ(CountCards(), 0);
    EXPECT_EQ(sim::call_count("Register_Card"), 0);
}

}  // namespace
