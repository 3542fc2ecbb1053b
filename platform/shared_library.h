#pragma once
// A shared library loaded at run time by name or path: dlopen/dlsym on POSIX, LoadLibraryA/GetProcAddress
// on Windows. The library stays loaded while the object lives.
#include <memory>
#include <string>

#include "platform/status.h"

namespace platform {

class SharedLibrary {
  public:
    // Loads the library named `name` (a bare name is searched the system's usual way, a path is used as
    // it stands). On failure returns nullptr and, when error is not null, stores why: its text() is the
    // system's own (POSIX: dlerror(), which names the library; Windows: the name and the system's message
    // for its code, which the Status carries).
    static std::unique_ptr<SharedLibrary> load(const char* name, Status* error);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    // The address of the exported symbol `name`, or nullptr when the library has none.
    void* symbol(const char* name) const;

  private:
    explicit SharedLibrary(void* handle);
    void* handle_;
};

}  // namespace platform
