// Large buffers, and clearing buffers a thread owns.
#include "platform/memory.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/shared/internal.h"

namespace platform {

namespace {

constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// The alignment of a large buffer: a large page for buffers that can fill one. Both allocate_large and
// free_large derive it from n, so they always agree.
std::align_val_t LargeAlignment(std::size_t n) {
    return std::align_val_t{n >= kLargePageBytes ? kLargePageBytes : alignof(std::max_align_t)};
}

}  // namespace

void* allocate_large(std::size_t n) {
    if (n == 0) return nullptr;
    void* memory = ::operator new(n, LargeAlignment(n), std::nothrow);
    if (memory == nullptr) return nullptr;
    if (n >= kLargePageBytes) os::advise_large_pages(memory, n);
    clear_owned_memory(memory, n);
    return memory;
}

void free_large(void* memory, std::size_t n) {
    if (memory != nullptr) ::operator delete(memory, LargeAlignment(n));
}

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
