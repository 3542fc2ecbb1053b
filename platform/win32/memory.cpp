#include "platform/memory.h"

#include <windows.h>

namespace platform {

std::int64_t available_memory_bytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == 0) return -1;
    return static_cast<std::int64_t>(status.ullAvailPhys);
}

}  // namespace platform
