// The simulator's entry points for the library built from the vendor's declarations: the only file of
// that library that sees the program's own declarations (cards/pcidask_library.h).
#include "cards/pcidask_library.h"

extern "C" const void* zfg_simulator_entry_points() { return &SimulatedCardLibrary; }
