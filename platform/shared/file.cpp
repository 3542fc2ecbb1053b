// The system-independent part of File: the switch that forbids unbuffered files, closing at destruction,
// the checks before an open, and the error a failed call left. The system's open is os::open_file().
#include "platform/file.h"

#include <atomic>
#include <cerrno>

#include "platform/shared/internal.h"

namespace platform {

namespace {

std::atomic<bool> g_direct_allowed{true};

}  // namespace

void set_direct_io_allowed(bool allowed) { g_direct_allowed.store(allowed); }

File::~File() { close(); }

bool File::open(const char* path, FileMode mode) {
    if (fd_ >= 0 || path == nullptr) {
        errno = EINVAL;
        return false;
    }
    const os::OpenedFile opened = os::open_file(path, mode, g_direct_allowed.load());
    fd_ = opened.fd;
    direct_ = opened.direct;
    sync_on_close_ = opened.sync_on_close;
    return fd_ >= 0;
}

// Every failing file call of both systems leaves errno set (on Windows mapped from the system's code).
int last_file_error() { return errno; }

}  // namespace platform
