// The simulator as a stand-in for the vendor's card library: the 14 functions exported under their C names,
// each passing the call to the simulator. Everything else in the shared library stays hidden.
#include "cards/pcidask_library.h"

#if defined(_WIN32)
#define SIM_EXPORT extern "C" __declspec(dllexport)
#else
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#define SIM_EXPORTED_FUNCTION(name, parameters, arguments) \
    SIM_EXPORT I16 name parameters { return SimulatedCardLibrary.name arguments; }
PCIDASK_ENTRY_POINTS(SIM_EXPORTED_FUNCTION)
