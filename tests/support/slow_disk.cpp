// A slow disk for one folder, preloaded into the program under test (LD_PRELOAD): every write and every
// sync of a file under ZFG_SLOW_DISK_ROOT, and every file-system sync of its file system, first sleeps
// ZFG_SLOW_DISK_MS milliseconds. Everything else passes straight through, so the terminal, the card
// simulator and other files run at full speed.
#include <dlfcn.h>
#include <limits.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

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

bool UnderRoot(int fd) {
    const char* root = std::getenv("ZFG_SLOW_DISK_ROOT");
    if (root == nullptr || root[0] == '\0') return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const int saved = errno;
    const ssize_t n = readlink(link, path, sizeof path - 1);
    errno = saved;
    if (n <= 0) return false;
    path[n] = '\0';
    const std::size_t length = std::strlen(root);
    return std::strncmp(path, root, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

void Delay(int fd) {
    if (!UnderRoot(fd)) return;
    const char* ms = std::getenv("ZFG_SLOW_DISK_MS");
    const long delay = ms != nullptr ? std::strtol(ms, nullptr, 10) : 0;
    if (delay <= 0) return;
    timespec t{delay / 1000, (delay % 1000) * 1000000L};
    const int saved = errno;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    errno = saved;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t n) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    Delay(fd);
    return real(fd, data, n);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    Delay(fd);
    return real(fd, data, n, offset);
}

int fsync(int fd) {
    static const auto real = Real<int (*)(int)>("fsync");
    Delay(fd);
    return real(fd);
}

int fdatasync(int fd) {
    static const auto real = Real<int (*)(int)>("fdatasync");
    Delay(fd);
    return real(fd);
}

int syncfs(int fd) {
    static const auto real = Real<int (*)(int)>("syncfs");
    Delay(fd);
    return real(fd);
}

}  // extern "C"
