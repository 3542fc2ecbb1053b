// A stand-in for the program's use of the terminal: installs the signal handlers, puts the keyboard into
// raw mode, says "ready" and then ends the way its argument asks, so a test on a pseudo-terminal can look
// at the terminal mode the process leaves behind.
//   abort      std::abort()
//   terminate  an exception escapes a thread (std::terminate)
//   wait       waits for a signal from outside
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    platform::install_stop_signals();
    platform::keyboard_open();
    platform::console_write("ready\n", 6);
    if (std::strcmp(argv[1], "abort") == 0) std::abort();
    if (std::strcmp(argv[1], "terminate") == 0) {
        std::thread([] { throw std::runtime_error("escaped"); }).join();
    }
    for (;;) platform::sleep_ms(100);
}
