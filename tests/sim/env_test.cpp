// The simulator reads PCIDASK_SIM at the first library call of the process. This executable holds a
// single test so that its first call is the first of the process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cards/pcidask.h"
#include "sim/sim_control.h"

TEST(SimEnvironment, FirstCallReadsPcidaskSim) {
    ::setenv("PCIDASK_SIM", "cards=2,memory_kb=5", 1);
    EXPECT_EQ(sim::call_count("Register_Card"), 0);
    const I16 number = Register_Card(PCI_7300A_RevB, 1);
    ASSERT_GE(number, 0);
    ::unsetenv("PCIDASK_SIM");  // read once: later calls keep the settings
    std::uint32_t kb = 0;
    EXPECT_EQ(DI_InitialMemoryAllocated(static_cast<U16>(number), &kb), NoError);
    EXPECT_EQ(kb, 5u);
    EXPECT_EQ(Register_Card(PCI_7300A_RevB, 2), ErrorInvalidCardNumber);
    EXPECT_EQ(sim::call_count("Register_Card"), 2);
}
