// Processor features through the compiler's CPUID wrapper, which g++ offers on Linux and mingw-w64 alike.
#include "platform/cpu.h"

namespace platform {

bool cpu_has_avx2() {
#if defined(__x86_64__)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace platform
