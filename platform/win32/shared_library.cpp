#include "platform/shared_library.h"

#include <windows.h>

namespace platform {

namespace {

// The system's text for an error code, without the trailing line break; the code when there is none.
std::string describe(DWORD code) {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.'))
        --n;
    std::string result = "error " + std::to_string(code);
    if (n > 0) result = std::string(text, n) + " (" + result + ")";
    return result;
}

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::load(const char* name, std::string* error) {
    if (name == nullptr || name[0] == '\0') {
        if (error != nullptr) *error = "no library name";
        return nullptr;
    }
    // No message box for a library that cannot be loaded: the failure is reported to the caller.
    const UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryA(name);
    const DWORD code = GetLastError();
    SetErrorMode(old_mode);
    if (module == nullptr) {
        if (error != nullptr) *error = std::string(name) + ": " + describe(code);
        return nullptr;
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(module));
}

SharedLibrary::SharedLibrary(void* handle) : handle_(handle) {}

SharedLibrary::~SharedLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* SharedLibrary::symbol(const char* name) const {
    if (name == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace platform
