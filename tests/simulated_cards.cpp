// Linked into the test executables that drive the card layer or the simulator: they run on the simulator,
// as the program does when PCIDASK_SIM is set. Chosen during static initialisation, before any test.
#include "cards/pcidask.h"

namespace {

const bool SimulatorChosen = (UseCardLibrary(SimulatedCardLibrary), true);

}  // namespace
