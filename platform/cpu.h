#pragma once
// What the processor offers beyond the baseline the program is built for (x86-64: SSE2), asked at run time so
// that SIMD code runs only where the processor has it.

namespace platform {

// True when the processor and the operating system support AVX2; false on any other architecture. The answer
// is found once and then kept.
bool cpu_has_avx2();

}  // namespace platform
