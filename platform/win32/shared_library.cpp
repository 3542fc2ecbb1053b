/*
 * Loads a library by name with LoadLibraryA, keeps its module handle in a SharedLibrary that frees
 * it when destroyed, and looks up its symbols by name.
 */
#include "platform/shared_library.h"

#include <windows.h>

namespace platform {

std::unique_ptr<SharedLibrary> SharedLibrary::load(const char* name, Status* error) {
    if (name == nullptr || name[0] == '\0') {
        if (error != nullptr) *error = Status::error(Status::Kind::Invalid, "no library name given");
        return nullptr;
    }
    // No message box for a library that cannot be loaded: the failure is reported to the caller.
    const UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryA(name);
    // Read before SetErrorMode puts the old mode back, so that call cannot replace the loader's
    // error code.
    const DWORD code = GetLastError();
    SetErrorMode(old_mode);
    if (module == nullptr) {
        if (error != nullptr) *error = Status::system_error(name, static_cast<int>(code));
        return nullptr;
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(module));
}

SharedLibrary::SharedLibrary(void* handle) : handle_(handle) {}

SharedLibrary::~SharedLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* SharedLibrary::symbol(const char* name) const {
    // A null name gives null without asking the system.
    if (name == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace platform
