#pragma once
// Links between the POSIX parts of the platform layer; nothing outside platform/posix includes this.
#include <string>

namespace platform::posix {

// Read end of the pipe that the stop-signal handler writes one byte to (-1 before the handlers exist);
// read_key() polls it so that a signal can never slip in between a check and the wait.
int stop_signal_fd();
// Empties that pipe.
void drain_stop_signal_fd();

// The folder that holds path: "." for a bare name, "/" for an entry of the root; trailing slashes of path
// are ignored.
std::string parent_folder(const char* path);

}  // namespace platform::posix
