#pragma once
// Memory of the machine, for start-up checks.
#include <cstdint>

namespace platform {

// Bytes of memory the system can give a program now without swapping (Linux: MemAvailable of
// /proc/meminfo; Windows: the available physical memory); -1 when unknown.
std::int64_t available_memory_bytes();

}  // namespace platform
