#pragma once
// Memory of the machine for start-up checks, large buffers, and clearing buffers.
#include <cstddef>
#include <cstdint>

namespace platform {

// Bytes of memory the system can give a program now without swapping (Linux: MemAvailable of
// /proc/meminfo; Windows: the available physical memory); -1 when unknown.
std::int64_t available_memory_bytes();

// Large buffers (a card's ring, a file buffer): n bytes of zeros in memory of their own, every page
// present now, so that memory the machine cannot give fails here and no first touch stalls a thread later;
// nullptr when the memory cannot be had. An inaccessible page lies on either side, so a read or write past
// either end faults at once, in every build. Linux backs buffers of 2 MB and more with transparent huge
// pages where it can: far fewer faults to make them present, and fewer address translations while a card
// streams into them. free_large takes the same n.
void* allocate_large(std::size_t n);
void free_large(void* memory, std::size_t n);

// Sets n bytes at memory to zero, touching every page. For buffers only the calling thread uses while it
// runs (a new buffer, a ring before its run). A memset in a thread-checked build checks every 8 bytes and
// takes seconds for the few hundred megabytes a run allocates, so there the clearing is not checked: no
// other thread can race with it.
void clear_owned_memory(void* memory, std::size_t n);

}  // namespace platform
