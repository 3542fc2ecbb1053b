#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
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

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t PageBytes() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

std::size_t RoundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

namespace os {

void* map_large(std::size_t n) {
    const std::size_t page = PageBytes();
    const std::size_t body = RoundUp(n, page);
    const std::size_t alignment = n >= kHugePageBytes ? kHugePageBytes : page;
    // Address space for a guard page, the body at its alignment and a guard page; only the body becomes
    // accessible, and what lies beyond the guards is given back at once.
    const std::size_t span = page + (alignment - page) + body + page;
    void* reserved = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(reserved);
    const std::uintptr_t start = RoundUp(base + page, alignment);
    const std::uintptr_t end = start + body;
    if (start - page > base) ::munmap(reserved, start - page - base);
    if (end + page < base + span) ::munmap(reinterpret_cast<void*>(end + page), base + span - end - page);
    auto* memory = reinterpret_cast<void*>(start);
    if (::mprotect(memory, body, PROT_READ | PROT_WRITE) != 0) {
        ::munmap(reinterpret_cast<void*>(start - page), body + 2 * page);
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    // Refused where transparent huge pages are off: the buffer keeps small pages.
    if (alignment == kHugePageBytes) (void)::madvise(memory, body, MADV_HUGEPAGE);
#endif
    // Every page present now: one call where the kernel has it (EINVAL before Linux 5.14), else a write to
    // every page (the memory is zero already, so the writes keep it so).
    bool present = false;
#ifdef MADV_POPULATE_WRITE
    if (::madvise(memory, body, MADV_POPULATE_WRITE) == 0) {
        present = true;
    } else if (errno != EINVAL) {
        ::munmap(reinterpret_cast<void*>(start - page), body + 2 * page);
        return nullptr;
    }
#endif
    if (!present) clear_owned_memory(memory, body);
    return memory;
}

void unmap_large(void* memory, std::size_t n) {
    const std::size_t page = PageBytes();
    ::munmap(static_cast<char*>(memory) - page, RoundUp(n, page) + 2 * page);
}

}  // namespace os

}  // namespace platform
