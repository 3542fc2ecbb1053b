// The calling thread's name (pthread_setname_np). A source of its own, so that the simulator's shared
// library can carry it without the rest of the platform (platform/CMakeLists.txt).
#include <pthread.h>

#include <cstring>

#include "platform/thread.h"

namespace platform {

void set_current_thread_name(const char* name) {
    // Linux takes at most 15 bytes and refuses a longer name (ERANGE): the name is cut instead.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace platform
