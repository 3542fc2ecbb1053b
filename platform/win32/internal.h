#pragma once
// Links between the Win32 parts of the platform layer; nothing outside platform/win32 includes this.
#include <windows.h>

namespace platform::win32 {

// Auto-reset event set by every stop request (Ctrl-C, Ctrl-Break, closing the console); null before
// install_stop_signals(). read_key() waits on it besides standard input.
HANDLE stop_signal_event();

// Maps a Win32 error code to the nearest errno value, so callers that report errno keep working.
int errno_from_win32(DWORD error);

}  // namespace platform::win32
