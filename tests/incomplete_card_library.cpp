// A card library that lacks one of the 14 functions: DI_ContStatus is exported under another name, every
// other function fails with ErrorFuncNotSupport. The program must refuse it and name DI_ContStatus.
#include "cards/pcidask_library.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

#if defined(_WIN32)
#define STUB_EXPORT extern "C" __declspec(dllexport)
#else
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#define DI_ContStatus DI_ContStatus_Missing
#define INCOMPLETE_STUB(name, parameters, arguments) \
    STUB_EXPORT I16 name parameters { return ErrorFuncNotSupport; }
PCIDASK_ENTRY_POINTS(INCOMPLETE_STUB)
