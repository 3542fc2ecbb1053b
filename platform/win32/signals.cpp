// Stop requests from the console: Ctrl-C, Ctrl-Break and closing the console window (also log-off and
// shut-down) count like the POSIX stop signals and set an event that a waiting read_key() sees.
#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/shared/internal.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

// How long the files may take after the console closes: the rest of Windows' 5 s goes to the abandon, the
// run summary and the end of the process.
constexpr DWORD kCloseWriteMs = 2500;

std::atomic<int> g_count{0};
std::atomic<bool> g_exit{false};
std::atomic<HANDLE> g_event{nullptr};

// Runs on a thread the system creates for the console event.
BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_count.fetch_add(1, std::memory_order_relaxed);
            if (HANDLE e = g_event.load()) SetEvent(e);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Nobody is left to answer a prompt once the console closes.
            g_exit.store(true, std::memory_order_relaxed);
            g_count.fetch_add(1, std::memory_order_relaxed);
            if (HANDLE e = g_event.load()) SetEvent(e);
            // Windows ends the process 5 s after the event (or when this handler returns). Until then the
            // main thread stops the cards and writes the files; what is not written after kCloseWriteMs is
            // given up as a second stop request gives it up, so that the run summary is still written in
            // time.
            Sleep(kCloseWriteMs);
            g_count.fetch_add(1, std::memory_order_relaxed);
            if (HANDLE e = g_event.load()) SetEvent(e);
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void install_stop_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_event.store(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        SetConsoleCtrlHandler(on_console_event, TRUE);
    });
}

int stop_signal_count() { return g_count.load(std::memory_order_relaxed); }

bool exit_signal_received() { return g_exit.load(std::memory_order_relaxed); }

void end_process_now(int code) {
    shared::write_queue_at_end();
    std::fflush(nullptr);
    // ExitProcess would run the libraries' detach code, which may wait for the stuck call's lock.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    for (;;) Sleep(INFINITE);  // TerminateProcess on the own process does not return
}

namespace win32 {

HANDLE stop_signal_event() { return g_event.load(); }

}  // namespace win32

}  // namespace platform
