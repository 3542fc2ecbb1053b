// The calling thread's name (SetThreadDescription). A source of its own, so that the simulator's shared
// library can carry it without the rest of the platform (platform/CMakeLists.txt).
#include <windows.h>

#include <string>

#include "platform/thread.h"

namespace platform {

void set_current_thread_name(const char* name) {
    // SetThreadDescription exists from Windows 10 1607 on; older systems (and some wine versions) lack it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC p = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    if (p == nullptr || name[0] == '\0') return;
    const std::string narrow(name);
    const std::wstring wide(narrow.begin(), narrow.end());
    (void)reinterpret_cast<SetDescription>(reinterpret_cast<void*>(p))(GetCurrentThread(), wide.c_str());
}

}  // namespace platform
