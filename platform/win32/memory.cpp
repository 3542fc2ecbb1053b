#include "platform/memory.h"

#include <windows.h>

#include <cstddef>

#include "platform/shared/internal.h"

namespace platform {

std::int64_t available_memory_bytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == 0) return -1;
    return static_cast<std::int64_t>(status.ullAvailPhys);
}

namespace {

constexpr std::size_t kPageBytes = 4096;

std::size_t RoundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

// The body is committed between two pages that stay reserved only, so touching them faults. Large pages
// need a right users lack by default (SeLockMemoryPrivilege): buffers keep normal pages here.
namespace os {

void* map_large(std::size_t n) {
    const std::size_t body = RoundUp(n, kPageBytes);
    void* reserved = VirtualAlloc(nullptr, body + 2 * kPageBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (reserved == nullptr) return nullptr;
    void* memory = VirtualAlloc(static_cast<char*>(reserved) + kPageBytes, body, MEM_COMMIT, PAGE_READWRITE);
    if (memory == nullptr) {
        VirtualFree(reserved, 0, MEM_RELEASE);
        return nullptr;
    }
    // Committed memory is zero; the writes make every page present now.
    clear_owned_memory(memory, body);
    return memory;
}

void unmap_large(void* memory, std::size_t) {
    VirtualFree(static_cast<char*>(memory) - kPageBytes, 0, MEM_RELEASE);
}

}  // namespace os

}  // namespace platform
