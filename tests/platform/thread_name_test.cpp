// set_current_thread_name on Linux: the name a process viewer shows (pthread_getname_np), for a name that
// fits and for one longer than the system's 15 bytes, which the system refuses whole unless it is cut.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "platform/thread.h"

namespace {

TEST(ThreadName, TheCallingThreadShowsTheNameCutTo15Bytes) {
    struct Case {
        const char* name;
        const char* shown;
    };
    const Case cases[] = {
        {"sim producer", "sim producer"},
        {"exactly 15 byte", "exactly 15 byte"},
        {"a name longer than fifteen bytes", "a name longer t"},
    };
    for (const Case& c : cases) {
        std::string shown;
        std::thread named([&] {
            platform::set_current_thread_name(c.name);
            char buffer[64] = {};
            if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) shown = buffer;
        });
        named.join();
        EXPECT_EQ(shown, c.shown) << "named " << c.name;
    }
}

}  // namespace
