// Files through open(), read() and write(): the system's part of File (see platform/shared/file.cpp), and
// the file calls that take a path. Calls interrupted by a signal (EINTR) are repeated.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/folder.h"
#include "platform/posix/internal.h"
#include "platform/shared/internal.h"
#include "platform/status.h"

namespace platform {

namespace {

int open_retrying(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openat_retrying(int at, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(at, name, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// An O_DIRECT open, or, when the tests ask for it (set_direct_io_refusal), the refusal a file system without
// O_DIRECT gives.
int open_direct(int at, const char* name, int flags) {
    if (shared::direct_refusal() == DirectRefusal::AtOpen) {
        errno = EINVAL;
        return -1;
    }
    return at == AT_FDCWD ? open_retrying(name, flags | O_DIRECT)
                          : openat_retrying(at, name, flags | O_DIRECT);
}

// O_DIRECT writes must be whole logical blocks of the device, 512 bytes on nearly every disk; one with
// 4096-byte blocks refuses the first write, and the file carries on buffered.
constexpr std::size_t kDirectUnit = 512;

}  // namespace

namespace os {

OpenedFile open_file(const char* path, FileMode mode, bool direct_allowed) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case FileMode::ReadExisting:
            flags |= O_RDONLY;
            break;
        case FileMode::WriteExisting:
            flags |= O_WRONLY;
            break;
        case FileMode::Create:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case FileMode::CreateUnbuffered:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
    }
    OpenedFile opened;
    if (mode == FileMode::CreateUnbuffered) {
        if (direct_allowed) {
            opened.fd = open_direct(AT_FDCWD, path, flags);
            if (opened.fd >= 0) {
                opened.direct = true;
                opened.unit = kDirectUnit;
                return opened;
            }
            if (errno != EINVAL) return opened;
        }
        // The file system refuses O_DIRECT: ordinary writes, flushed to the disk at close.
        opened.sync_on_close = true;
    }
    opened.fd = open_retrying(path, flags);
    if (opened.fd < 0) opened.sync_on_close = false;
    return opened;
}

OpenedFile create_file_in(const OpenFolder& folder, const char* name, bool unbuffered, bool direct_allowed) {
    // O_EXCL never opens what stands under the name (a planted link, a FIFO that would block the writer, a
    // device); O_NOFOLLOW refuses a link even as the last element.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int at = folder.handle();
    OpenedFile opened;
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool direct = unbuffered && direct_allowed;
        if (direct) {
            opened.fd = open_direct(at, name, flags);
            if (opened.fd < 0 && errno == EINVAL) {
                // The file system refuses O_DIRECT, possibly after creating the file (so it is ours):
                // ordinary writes, flushed to the disk at close.
                unlinkat(at, name, 0);
                direct = false;
            }
        }
        if (!direct) opened.fd = openat_retrying(at, name, flags);
        if (opened.fd >= 0) {
            opened.direct = direct;
            opened.sync_on_close = unbuffered && !direct;
            opened.unit = direct ? kDirectUnit : 1;
            return opened;
        }
        if (errno != EEXIST || attempt > 0) break;
        // A stale entry (a file left by a killed run, or something planted): removed as an entry, never
        // followed or opened. A folder under the name stays, and the create then fails.
        if (unlinkat(at, name, 0) != 0 && errno != ENOENT) break;
    }
    opened.fd = -1;
    return opened;
}

OpenedFile open_regular_in(const OpenFolder& folder, const char* name, bool& not_regular) {
    // O_NONBLOCK: opening a FIFO with no writer, or a device, returns at once instead of waiting; the
    // descriptor is then closed unread. O_NOFOLLOW: a link as the last element fails with ELOOP.
    OpenedFile opened;
    const int fd = openat_retrying(folder.handle(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        not_regular = errno == ELOOP;
        return opened;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno;
        not_regular = S_ISREG(info.st_mode) == 0 && info.st_mode != 0;
        ::close(fd);
        errno = not_regular ? EINVAL : error;
        return opened;
    }
    // O_NONBLOCK has no effect on a regular file's reads, so it stays.
    opened.fd = fd;
    return opened;
}

std::int64_t read_some(int fd, void* data, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, data, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

std::int64_t read_some_at(int fd, void* data, std::size_t n, std::int64_t offset) {
    for (;;) {
        const ssize_t r = ::pread(fd, data, n, static_cast<off_t>(offset));
        if (r >= 0 || errno != EINTR) return r;
    }
}

std::int64_t write_some(int fd, const void* data, std::size_t n, bool direct) {
    for (;;) {
        const ssize_t r = ::write(fd, data, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return errno == EINVAL && direct ? kDirectRefused : -1;
    }
}

bool write_buffered(int& fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_DIRECT) == 0;
}

}  // namespace os

std::string File::reopen_path() const {
    return fd_ >= 0 ? "/proc/self/fd/" + std::to_string(fd_) : std::string();
}

std::int64_t File::size() const {
    struct stat st {};
    if (!shared::check_open(fd_)) return -1;
    if (fstat(fd_, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

Status File::seek(std::int64_t offset) {
    if (!shared::check_open(fd_)) return shared::failure("seek file");
    // lseek's error value -1 equals a requested offset of -1: a negative offset is refused first.
    if (offset < 0) return shared::failure_of(EINVAL, "seek file");
    if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset))
        return shared::failure("seek file");
    return {};
}

Status File::set_end(std::int64_t length) {
    if (!shared::check_open(fd_)) return shared::failure("cut file");
    int r;
    do {
        r = ftruncate(fd_, static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return shared::failure("cut file");
    return {};
}

Status File::sync() {
    if (!shared::check_open(fd_)) return shared::failure("sync file");
    int r;
    do {
        r = fdatasync(fd_);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return shared::failure("sync file");
    sync_on_close_ = false;  // nothing left for close() to flush
    return {};
}

Status File::close() {
    if (fd_ < 0) return {};
    bool ok = true;
    int saved = 0;
    if (sync_on_close_) {
        int r;
        do {
            r = fdatasync(fd_);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            ok = false;
            saved = errno;
        }
    }
    // close() is not retried on EINTR: Linux has released the descriptor either way.
    if (::close(fd_) != 0 && errno != EINTR) {
        if (ok) saved = errno;
        ok = false;
    }
    fd_ = -1;
    direct_ = false;
    sync_on_close_ = false;
    if (ok) return {};
    errno = saved;
    return shared::failure("close file");
}

std::int64_t free_disk_bytes(const char* path) {
    struct statvfs st {};
    if (path == nullptr || statvfs(path, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

namespace {

// Flushes a folder's entries to the disk. A file system that cannot sync a folder (EINVAL) has nothing
// to flush.
bool sync_folder(const char* path) {
    int fd = open_retrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int r;
    do {
        r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    const bool ok = r == 0 || errno == EINVAL;
    const int saved = errno;
    ::close(fd);
    if (!ok) errno = saved;
    return ok;
}

}  // namespace

Status rename_file(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return shared::failure_of(EINVAL, "rename");
    if (std::rename(from, to) != 0) return shared::failure("rename", std::string(from) + " to " + to);
    const std::string folder = posix::parent_folder(to);
    if (!sync_folder(folder.c_str())) return shared::failure("sync folder", folder);
    return {};
}

Status remove_file(const char* path) {
    if (path == nullptr) return shared::failure_of(EINVAL, "remove");
    if (unlink(path) != 0) return shared::failure("remove", path);
    return {};
}

Status rename_in(const OpenFolder& folder, const char* from, const char* to, bool* renamed,
                 FolderSync folder_sync) {
    if (renamed != nullptr) *renamed = false;
    if (!folder.is_open() || from == nullptr || to == nullptr) return shared::failure_of(EINVAL, "rename");
    if (renameat(folder.handle(), from, folder.handle(), to) != 0)
        return shared::failure("rename", std::string(from) + " to " + to + " in " + folder.path());
    if (renamed != nullptr) *renamed = true;
    if (folder_sync == FolderSync::Later) return {};
    return sync_folder(folder);
}

Status exchange_in(const OpenFolder& folder, const char* a, const char* b) {
    if (!folder.is_open() || a == nullptr || b == nullptr) return shared::failure_of(EINVAL, "exchange");
    if (renameat2(folder.handle(), a, folder.handle(), b, RENAME_EXCHANGE) != 0)
        return shared::failure("exchange", std::string(a) + " and " + b + " in " + folder.path());
    return {};
}

Status sync_folder(const OpenFolder& folder) {
    if (!folder.is_open()) return shared::failure_of(EINVAL, "sync folder");
    int r;
    do {
        r = fsync(folder.handle());
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno != EINVAL) return shared::failure("sync folder", folder.path());
    return {};
}

Status sync_file_system(const OpenFolder& folder) {
    if (!folder.is_open()) return shared::failure_of(EINVAL, "sync the file system of");
    int r;
    do {
        r = syncfs(folder.handle());
    } while (r != 0 && errno == EINTR);
    if (r != 0) return shared::failure("sync the file system of", folder.path());
    return {};
}

Status remove_in(const OpenFolder& folder, const char* name) {
    if (!folder.is_open() || name == nullptr) return shared::failure_of(EINVAL, "remove");
    if (unlinkat(folder.handle(), name, 0) != 0) return shared::failure_in("remove", folder, name);
    return {};
}

int last_file_error() { return errno; }

int file_error_code(int errno_value) { return errno_value; }

Status::Kind status_kind_of(int code) { return shared::status_kind_of_errno(code); }

void describe_file_error(int code, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(code, out, size);
    if (text != out) std::snprintf(out, size, "%s", text);
}

}  // namespace platform
