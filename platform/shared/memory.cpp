// Clearing buffers a thread owns.
#include "platform/memory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/shared/internal.h"

namespace platform {

namespace {

// Buffers freed lately, kept for the next allocation of the same size: a program that closes its cards
// and opens them again (every test, a second run) then clears present pages instead of making hundreds of
// megabytes present again. At most kKeptBytes are kept; the rest goes back to the system.
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

struct KeptBuffers {
    Mutex mutex;
    std::vector<std::pair<std::size_t, void*>> buffers GUARDED_BY(mutex);
    std::size_t bytes GUARDED_BY(mutex) = 0;
};

KeptBuffers& Kept() {
    // Never destroyed: buffers may be freed while the process ends.
    static KeptBuffers* kept = new KeptBuffers;
    return *kept;
}

}  // namespace

void* allocate_large(std::size_t n) {
    if (n == 0) return nullptr;
    KeptBuffers& kept = Kept();
    void* memory = nullptr;
    {
        MutexLock lock(kept.mutex);
        for (auto it = kept.buffers.begin(); it != kept.buffers.end(); ++it) {
            if (it->first != n) continue;
            memory = it->second;
            kept.bytes -= n;
            kept.buffers.erase(it);
            break;
        }
    }
    if (memory == nullptr) return os::map_large(n);
    clear_owned_memory(memory, n);
    return memory;
}

void free_large(void* memory, std::size_t n) {
    if (memory == nullptr) return;
    KeptBuffers& kept = Kept();
    {
        MutexLock lock(kept.mutex);
        if (kept.bytes + n <= kKeptBytes) {
            kept.buffers.emplace_back(n, memory);
            kept.bytes += n;
            return;
        }
    }
    os::unmap_large(memory, n);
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
