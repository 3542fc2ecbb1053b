// The system-independent part of File: the switch that forbids unbuffered files, closing at destruction,
// the checks before an open, the check that a file is open, reading until n bytes or the end, writing all
// n bytes with the fall-back to buffered writes when unbuffered ones are refused. The system's calls are
// os::open_file(), read_some(), write_some() and write_buffered().
#include "platform/file.h"

#include <atomic>
#include <cerrno>

#include "platform/folder.h"
#include "platform/shared/internal.h"

namespace platform {

namespace {

std::atomic<bool> g_direct_allowed{true};
std::atomic<DirectRefusal> g_direct_refusal{DirectRefusal::None};

}  // namespace

namespace shared {

bool check_open(int fd) {
    if (fd >= 0) return true;
    errno = EBADF;
    return false;
}

DirectRefusal direct_refusal() { return g_direct_refusal.load(); }

}  // namespace shared

void set_direct_io_allowed(bool allowed) { g_direct_allowed.store(allowed); }

void set_direct_io_refusal(DirectRefusal refusal) { g_direct_refusal.store(refusal); }

File::~File() { close(); }

Status File::open(const char* path, FileMode mode) {
    if (fd_ >= 0 || path == nullptr) return shared::failure_of(EINVAL, "open", path != nullptr ? path : "");
    const os::OpenedFile opened = os::open_file(path, mode, g_direct_allowed.load());
    fd_ = opened.fd;
    direct_ = opened.direct;
    sync_on_close_ = opened.sync_on_close;
    unit_ = opened.unit;
    if (fd_ < 0) return shared::failure("open", path);
    return {};
}

Status File::create_in(const OpenFolder& folder, const char* name, bool unbuffered) {
    if (fd_ >= 0 || name == nullptr || name[0] == '\0' || !folder.is_open()) {
        errno = EINVAL;
        return shared::failure_in("create", folder, name);
    }
    const os::OpenedFile opened = os::create_file_in(folder, name, unbuffered, g_direct_allowed.load());
    fd_ = opened.fd;
    direct_ = opened.direct;
    sync_on_close_ = opened.sync_on_close;
    unit_ = opened.unit;
    if (fd_ < 0) return shared::failure_in("create", folder, name);
    return {};
}

Status File::open_regular_in(const OpenFolder& folder, const char* name, bool& not_regular) {
    not_regular = false;
    if (fd_ >= 0 || name == nullptr || name[0] == '\0' || !folder.is_open()) {
        errno = EINVAL;
        return shared::failure_in("open", folder, name);
    }
    const os::OpenedFile opened = os::open_regular_in(folder, name, not_regular);
    fd_ = opened.fd;
    direct_ = false;
    sync_on_close_ = false;
    unit_ = 1;
    if (fd_ < 0) return shared::failure_in("open", folder, name);
    return {};
}

std::int64_t File::read(void* data, std::size_t n) {
    if (!shared::check_open(fd_)) return -1;
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t r = os::read_some(fd_, p + done, n - done);
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t File::read_at(std::int64_t offset, void* data, std::size_t n) {
    if (!shared::check_open(fd_)) return -1;
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t r =
            os::read_some_at(fd_, p + done, n - done, offset + static_cast<std::int64_t>(done));
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(done);
}

Status File::write(const void* data, std::size_t n) {
    if (!shared::check_open(fd_)) return shared::failure("write file");
    const auto* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t r = direct_ && shared::direct_refusal() == DirectRefusal::AtFirstWrite
                                   ? os::kDirectRefused
                                   : os::write_some(fd_, p + done, n - done, direct_);
        if (r == os::kDirectRefused) {
            // Unbuffered writing refused at the write (file system, alignment): carry on with ordinary
            // writes at the same place, flushed to the disk at close.
            if (!os::write_buffered(fd_)) return shared::failure("write file");
            direct_ = false;
            sync_on_close_ = true;
            continue;
        }
        if (r < 0) return shared::failure("write file");
        // A write that takes nothing and reports no error is a full disk.
        if (r == 0) return shared::failure_of(ENOSPC, "write file");
        done += static_cast<std::size_t>(r);
    }
    return {};
}

}  // namespace platform
