// A slow or failing disk for one folder, preloaded into the program under test (LD_PRELOAD). Only calls on
// files and folders under ZFG_SLOW_DISK_ROOT are touched; the terminal, the card simulator and other files
// run at full speed. Each behaviour is set by one environment variable:
//   ZFG_SLOW_DISK_MS=n           every write, sync and file-system sync first sleeps n ms;
//   ZFG_SLOW_DISK_STALL_FILE=p   while the file p exists, those calls and every create and rename wait (a
//                                disk that stops answering);
//   ZFG_SLOW_DISK_STALL_MATCH=s  the stall holds only calls on a file whose path (or new name) contains s;
//                                the test ends the stall by removing p;
//   ZFG_SLOW_DISK_FULL_AFTER=n   once n bytes have been written beyond the files' ends, every write that
//                                would grow a file fails with ENOSPC (overwriting existing bytes still works,
//                                as on a real full disk);
//   ZFG_SLOW_DISK_FAIL_SYNCFS=1  every syncfs fails with EIO;
//   ZFG_SLOW_DISK_FAIL_FOLDER_SYNC=1  every fsync of a folder fails with EIO;
//   ZFG_SLOW_DISK_FAIL_RENAME=s  every rename whose new name contains s fails with EIO.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The real function of that name, looked up once.
template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

const char* Setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool UnderRootPath(const char* path) {
    const char* root = Setting("ZFG_SLOW_DISK_ROOT");
    if (root == nullptr || path == nullptr) return false;
    const std::size_t length = std::strlen(root);
    return std::strncmp(path, root, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

// The path of an open descriptor, "" when unknown.
bool PathOf(int fd, char* path, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int saved = errno;
    const ssize_t n = readlink(link, path, size - 1);
    errno = saved;
    if (n <= 0) return false;
    path[n] = '\0';
    return true;
}

bool UnderRoot(int fd) {
    if (Setting("ZFG_SLOW_DISK_ROOT") == nullptr) return false;
    char path[PATH_MAX];
    return PathOf(fd, path, sizeof path) && UnderRootPath(path);
}

void Sleep(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The delay (data calls only) and the stall of one call under the root on path (null: unknown).
void Delay(const char* path, bool data = true) {
    const int saved = errno;
    if (const char* ms = data ? Setting("ZFG_SLOW_DISK_MS") : nullptr) {
        const long delay = std::strtol(ms, nullptr, 10);
        if (delay > 0) Sleep(delay);
    }
    const char* match = Setting("ZFG_SLOW_DISK_STALL_MATCH");
    if (const char* stall = Setting("ZFG_SLOW_DISK_STALL_FILE");
        stall != nullptr && (match == nullptr || (path != nullptr && std::strstr(path, match) != nullptr))) {
        struct stat st;
        while (::stat(stall, &st) == 0) Sleep(10);
    }
    errno = saved;
}

// As above for a call on the open descriptor fd.
void DelayFd(int fd, bool data = true) {
    char path[PATH_MAX];
    Delay(PathOf(fd, path, sizeof path) ? path : nullptr, data);
}

std::atomic<long long> g_GrownBytes{0};

// True when a write of n bytes at offset (-1: the current position) of fd must fail as on a full disk.
bool DiskFull(int fd, size_t n, off_t offset) {
    const char* limit = Setting("ZFG_SLOW_DISK_FULL_AFTER");
    if (limit == nullptr) return false;
    const int saved = errno;
    struct stat st;
    const off_t at = offset >= 0 ? offset : lseek(fd, 0, SEEK_CUR);
    const bool known = fstat(fd, &st) == 0 && at >= 0;
    errno = saved;
    if (!known) return false;
    const long long growth = static_cast<long long>(at) + static_cast<long long>(n) - st.st_size;
    if (growth <= 0) return false;
    if (g_GrownBytes.load() + growth > std::strtoll(limit, nullptr, 10)) return true;
    g_GrownBytes.fetch_add(growth);
    return false;
}

bool IsFolder(int fd) {
    const int saved = errno;
    struct stat st;
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    errno = saved;
    return folder;
}

// The rename into newName of folder newFd must fail.
bool FailRename(int newFd, const char* newName) {
    const char* pattern = Setting("ZFG_SLOW_DISK_FAIL_RENAME");
    return pattern != nullptr && newName != nullptr && std::strstr(newName, pattern) != nullptr &&
           (newName[0] == '/' ? UnderRootPath(newName) : newFd == AT_FDCWD || UnderRoot(newFd));
}

int Fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t n) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    if (UnderRoot(fd)) {
        DelayFd(fd);
        if (DiskFull(fd, n, -1)) return Fail(ENOSPC);
    }
    return real(fd, data, n);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (UnderRoot(fd)) {
        DelayFd(fd);
        if (DiskFull(fd, n, offset)) return Fail(ENOSPC);
    }
    return real(fd, data, n, offset);
}

int fsync(int fd) {
    static const auto real = Real<int (*)(int)>("fsync");
    if (UnderRoot(fd)) {
        DelayFd(fd);
        if (Setting("ZFG_SLOW_DISK_FAIL_FOLDER_SYNC") != nullptr && IsFolder(fd)) return Fail(EIO);
    }
    return real(fd);
}

int fdatasync(int fd) {
    static const auto real = Real<int (*)(int)>("fdatasync");
    if (UnderRoot(fd)) DelayFd(fd);
    return real(fd);
}

int syncfs(int fd) {
    static const auto real = Real<int (*)(int)>("syncfs");
    if (UnderRoot(fd)) {
        DelayFd(fd);
        if (Setting("ZFG_SLOW_DISK_FAIL_SYNCFS") != nullptr) return Fail(EIO);
    }
    return real(fd);
}

int openat(int dirfd, const char* path, int flags, ...) {
    static const auto real = Real<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
        if ((path[0] == '/' ? UnderRootPath(path) : dirfd != AT_FDCWD && UnderRoot(dirfd)))
            Delay(path, false);
    }
    return real(dirfd, path, flags, mode);
}

int renameat(int oldfd, const char* from, int newfd, const char* to) {
    static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
    if (newfd != AT_FDCWD && UnderRoot(newfd)) Delay(to, false);
    if (FailRename(newfd, to)) return Fail(EIO);
    return real(oldfd, from, newfd, to);
}

int renameat2(int oldfd, const char* from, int newfd, const char* to, unsigned int flags) {
    static const auto real = Real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (newfd != AT_FDCWD && UnderRoot(newfd)) Delay(to, false);
    if (FailRename(newfd, to)) return Fail(EIO);
    return real(oldfd, from, newfd, to, flags);
}

}  // extern "C"
