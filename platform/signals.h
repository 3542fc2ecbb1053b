#pragma once
// Stop requests from SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl-C, Ctrl-Break and closing the console,
// through SetConsoleCtrlHandler): the program treats them like the ESC key.
// install_stop_signals() installs the handlers once; a signal also restores the terminal mode of
// platform/keyboard.h when the program exits through it.
namespace platform {

void install_stop_signals();
// Number of stop signals received since start (0 = none).
int stop_signal_count();

}  // namespace platform
