// Clearing buffers a thread owns.
#include "platform/memory.h"

#include <cstring>

namespace platform {

#if defined(__SANITIZE_THREAD__)
// Not instrumented; the volatile stores keep the compiler from turning the loop back into a memset, which
// the thread checker intercepts.
__attribute__((no_sanitize_thread)) void clear_owned_memory(void* memory, std::size_t n) {
    auto* bytes = static_cast<unsigned char*>(memory);
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(bytes + i) % sizeof(std::uint64_t) != 0; ++i)
        static_cast<volatile unsigned char*>(memory)[i] = 0;
    auto* words = reinterpret_cast<volatile std::uint64_t*>(bytes + i);
    const std::size_t wordCount = (n - i) / sizeof(std::uint64_t);
    for (std::size_t w = 0; w < wordCount; ++w) words[w] = 0;
    for (i += wordCount * sizeof(std::uint64_t); i < n; ++i)
        static_cast<volatile unsigned char*>(memory)[i] = 0;
}
#else
void clear_owned_memory(void* memory, std::size_t n) { std::memset(memory, 0, n); }
#endif

}  // namespace platform
