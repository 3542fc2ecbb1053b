#pragma once
// Memory of the machine, for start-up checks, and clearing large buffers.
#include <cstddef>
#include <cstdint>

namespace platform {

// Bytes of memory the system can give a program now without swapping (Linux: MemAvailable of
// /proc/meminfo; Windows: the available physical memory); -1 when unknown.
std::int64_t available_memory_bytes();

// Sets n bytes at memory to zero, touching every page. For buffers only the calling thread uses while it
// runs (a new buffer, a ring before its run). A memset in a thread-checked build checks every 8 bytes and
// takes seconds for the few hundred megabytes a run allocates, so there the clearing is not checked: no
// other thread can race with it.
void clear_owned_memory(void* memory, std::size_t n);

}  // namespace platform
