#include "platform/memory.h"

#include <windows.h>

#include "platform/shared/internal.h"

namespace platform {

std::int64_t available_memory_bytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == 0) return -1;
    return static_cast<std::int64_t>(status.ullAvailPhys);
}

namespace os {

// Large pages on Windows need a right users lack by default (SeLockMemoryPrivilege) and memory from
// VirtualAlloc with MEM_LARGE_PAGES: buffers keep normal pages there.
void advise_large_pages(void*, std::size_t) {}

}  // namespace os

}  // namespace platform
