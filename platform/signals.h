#pragma once
// Signals, installed once by install_stop_signals():
// - SIGINT, SIGTERM and SIGHUP are stop requests: the program treats them like the ESC key. SIGTERM and
//   SIGHUP also mean that nobody is there to answer a prompt (a service manager, a closed terminal).
//   SIGHUP stays ignored when the program was started with it ignored (nohup).
// - SIGPIPE is ignored: a write to a reader that went away fails (EPIPE) instead of ending the program.
// - Ctrl-Z (SIGTSTP) hands the terminal back as the program found it before the program stops; on
//   continuing (SIGCONT) raw mode comes back. SIGCONT and SIGWINCH count as screen changes. SIGTSTP
//   stays ignored when the program was started with it ignored.
// - Any other signal that ends the process (SIGQUIT, SIGABRT from abort() or std::terminate, SIGSEGV, ...)
//   restores the terminal mode of platform/keyboard.h first and then ends it by the same signal. Signals
//   that already have a handler when install_stop_signals() runs (a sanitizer's) are left to it.
// On Windows, Ctrl-C, Ctrl-Break and closing the console (SetConsoleCtrlHandler) are the stop requests, and
// a screen change is a change of the console's width, seen when screen_change_count() is called. Closing the
// console, logging off and shutting down count as SIGTERM does; since Windows ends the process 5 s later, a
// second stop request follows on its own after 2.5 s, so that what is not written by then is abandoned and
// the run summary is still written.
namespace platform {

void install_stop_signals();
// Number of stop signals received since start (0 = none).
int stop_signal_count();
// True once SIGTERM or SIGHUP has arrived: the program then ends without waiting at a prompt.
bool exit_signal_received();
// Number of times the screen may have changed under the program since start: the window size changed or
// the program continued after a stop. Whoever draws in place draws again when it changes.
int screen_change_count();
// Ends the process at once with exit code `code`: standard output and error are flushed and the terminal
// is handed back as the program found it, but no exit handler runs and no thread is waited for. For a
// thread stuck where nothing can end it (a card-library call that never returns).
[[noreturn]] void end_process_now(int code);

}  // namespace platform
