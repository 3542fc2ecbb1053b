#include "platform/shared_library.h"

#include <dlfcn.h>

namespace platform {

std::unique_ptr<SharedLibrary> SharedLibrary::load(const char* name, Status* error) {
    if (name == nullptr || *name == '\0') {
        if (error) *error = Status::error(Status::Kind::Invalid, "no library name given");
        return nullptr;
    }
    // RTLD_LOCAL keeps the library's symbols out of the global scope: libraries loaded later cannot bind
    // to them by accident. RTLD_NOW reports unresolved dependencies here, not at the first call.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error) {
            // dlopen leaves no error code; its text names the library and the reason.
            const char* reason = ::dlerror();
            *error =
                Status::error(Status::Kind::Failed, reason ? reason : std::string(name) + ": unknown reason");
        }
        return nullptr;
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::SharedLibrary(void* handle) : handle_(handle) {}

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

void* SharedLibrary::symbol(const char* name) const {
    if (name == nullptr) return nullptr;
    return ::dlsym(handle_, name);
}

}  // namespace platform
