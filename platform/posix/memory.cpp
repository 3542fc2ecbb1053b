#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "platform/shared/internal.h"

namespace platform {

std::int64_t available_memory_bytes() {
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (f == nullptr) return -1;
    std::int64_t result = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1) {
            result = static_cast<std::int64_t>(kib) * 1024;
            break;
        }
    }
    std::fclose(f);
    return result;
}

namespace os {

void advise_large_pages(void* memory, std::size_t n) {
#ifdef MADV_HUGEPAGE
    // Refused where transparent huge pages are off or unknown to the kernel: the buffer keeps small pages.
    (void)::madvise(memory, n, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)n;
#endif
}

}  // namespace os

}  // namespace platform
