#pragma once
// Links between the POSIX parts of the platform layer; nothing outside platform/posix includes this.
#include <sys/stat.h>

#include <string>

namespace platform::posix {

// Read end of the pipe that the stop-signal handler writes one byte to (-1 before the handlers exist);
// read_key() polls it so that a signal can never slip in between a check and the wait.
int stop_signal_fd();
// Empties that pipe.
void drain_stop_signal_fd();

// Async-signal-safe terminal hand-over for the signal handlers: restores the terminal as the program
// found it while raw mode is on (raw mode stays on for the program), and re-enters raw mode after a
// continue when the program is in the foreground. Both do nothing when the keyboard is not in raw mode.
void terminal_restore_for_signal();
void terminal_reenter_raw_for_signal();
// Async-signal-safe: restores the terminal for good (a continue signal no longer re-enters raw mode).
void terminal_restore_at_end();

// The folder that holds path: "." for a bare name, "/" for an entry of the root; trailing slashes of path
// are ignored.
std::string parent_folder(const char* path);

// True when the object outer (a folder's stat) is path itself or one of the folders above it: path is
// resolved, then each folder from it up to "/" is compared with outer by device and inode.
bool path_within(const struct stat& outer, const char* path);

}  // namespace platform::posix
