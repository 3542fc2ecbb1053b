#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/posix/internal.h"

namespace platform {

namespace {

PathKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return PathKind::Folder;
    if (S_ISREG(mode)) return PathKind::File;
    if (S_ISLNK(mode)) return PathKind::Link;
    return PathKind::Other;
}

}  // namespace

PathKind path_kind(const char* path) {
    if (path == nullptr || *path == '\0') return PathKind::Error;
    struct stat st {};
    if (lstat(path, &st) == 0) return kind_of_mode(st.st_mode);
    if (errno != ENOENT) return PathKind::Error;
    // Nothing at the path: "missing" only when the folder that would hold it exists.
    int saved = errno;
    struct stat parent {};
    bool parent_ok = stat(posix::parent_folder(path).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
    errno = saved;
    return parent_ok ? PathKind::Missing : PathKind::Error;
}

bool list_folder(const char* path, const std::function<bool(const std::string& name, PathKind kind)>& fn) {
    if (path == nullptr) return false;
    DIR* dir = opendir(path);
    if (dir == nullptr) return false;
    // The whole listing is read first, so fn may remove entries while it runs.
    std::vector<std::pair<std::string, PathKind>> entries;
    int fd = dirfd(dir);
    for (;;) {
        errno = 0;
        dirent* e = readdir(dir);
        if (e == nullptr) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        PathKind kind;
        switch (e->d_type) {
            case DT_DIR:
                kind = PathKind::Folder;
                break;
            case DT_REG:
                kind = PathKind::File;
                break;
            case DT_LNK:
                kind = PathKind::Link;
                break;
            case DT_UNKNOWN: {
                struct stat st {};
                if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    kind = kind_of_mode(st.st_mode);
                } else {
                    kind = errno == ENOENT ? PathKind::Missing : PathKind::Error;
                }
                break;
            }
            default:
                kind = PathKind::Other;
                break;
        }
        if (kind != PathKind::Missing) entries.emplace_back(std::move(name), kind);
    }
    int read_error = errno;
    closedir(dir);
    if (read_error != 0) {
        errno = read_error;
        return false;
    }
    for (const auto& [name, kind] : entries) {
        if (!fn(name, kind)) return false;
    }
    return true;
}

namespace {

// One folder on the way down from the root: its identity, the names it held when it was listed and how
// many of them have been dealt with.
struct Level {
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t tried = 0;  // the entry the tries count for
    int tries = 0;          // attempts at that entry
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How often one entry may change kind under the walk (a folder swapped for a link and back) before the
// walk gives up; a tree nobody else touches needs at most two tries per entry.
constexpr int kMaxTries = 64;

int open_dir_at(int at, const char* name) {
    int fd;
    do {
        fd = openat(at, name, kDirFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads the names of the folder open as fd (the descriptor stays open) into level.
bool read_level(int fd, Level& level) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.names.clear();
    level.next = 0;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return false;
    }
    // The copy shares its reading position with fd, which may have been read before.
    rewinddir(dir);
    for (;;) {
        errno = 0;
        dirent* e = readdir(dir);
        if (e == nullptr) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        level.names.emplace_back(e->d_name);
    }
    int read_error = errno;
    closedir(dir);
    errno = read_error;
    return read_error == 0;
}

enum class Removal { Gone, NotEmpty, Failed };

// Removes one entry of the folder fd as it is now: a file, link or other entry by unlinkat, a folder only
// when it is empty.
Removal remove_entry(int fd, const char* name) {
    if (unlinkat(fd, name, 0) == 0 || errno == ENOENT) return Removal::Gone;
    if (errno != EISDIR && errno != EPERM) return Removal::Failed;
    if (unlinkat(fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Removal::Gone;
    if (errno == ENOTEMPTY || errno == EEXIST) return Removal::NotEmpty;
    return Removal::Failed;
}

// Removes everything below the folder open as fd (which the walk takes over and closes), except the
// top-level entry keep; see remove_folder_contents in platform/folder.h.
RemoveResult remove_below(int fd, const char* keep, const std::function<bool()>& stop,
                          std::uint64_t& removed) {
    std::vector<Level> levels(1);
    RemoveResult result = read_level(fd, levels[0]) ? RemoveResult::Done : RemoveResult::Failed;
    while (result == RemoveResult::Done) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            if (levels.size() == 1) break;  // the root is empty: done
            // Back up through "..", which must be the folder this one was entered from: a folder moved
            // elsewhere meanwhile would lead out of the tree.
            int parent = open_dir_at(fd, "..");
            struct stat st {};
            const Level& above = levels[levels.size() - 2];
            if (parent < 0 || fstat(parent, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) {
                if (parent >= 0) close(parent);
                result = RemoveResult::Failed;
                break;
            }
            close(fd);
            fd = parent;
            levels.pop_back();
            // The emptied folder is tried again by name: removed now, or entered again if it filled up.
            --levels.back().next;
            continue;
        }
        if (levels.size() == 1 && keep != nullptr && level.names[level.next] == keep) {
            ++level.next;
            continue;
        }
        if (stop && stop()) {
            result = RemoveResult::Stopped;
            break;
        }
        if (level.tried != level.next) {
            level.tried = level.next;
            level.tries = 0;
        }
        if (++level.tries > kMaxTries) {
            result = RemoveResult::Failed;
            continue;
        }
        const char* name = level.names[level.next].c_str();
        ++level.next;
        switch (remove_entry(fd, name)) {
            case Removal::Gone:
                ++removed;
                continue;
            case Removal::Failed:
                result = RemoveResult::Failed;
                continue;
            case Removal::NotEmpty:
                break;
        }
        int child = open_dir_at(fd, name);
        if (child < 0) {
            // Swapped for a link or a file since the removal was tried: try the entry again.
            if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) {
                --level.next;
                continue;
            }
            result = RemoveResult::Failed;
            continue;
        }
        Level below;
        if (!read_level(child, below)) {
            close(child);
            result = RemoveResult::Failed;
            continue;
        }
        close(fd);
        fd = child;
        levels.push_back(std::move(below));
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

}  // namespace

bool remove_folder_contents(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::string root = path;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    int fd = open_dir_at(AT_FDCWD, root.c_str());
    if (fd < 0) return false;
    std::uint64_t removed = 0;
    return remove_below(fd, nullptr, nullptr, removed) == RemoveResult::Done;
}

RemoveResult remove_folder_contents(const OpenFolder& folder, const char* keep,
                                    const std::function<bool()>& stop, RemoveCount& count) {
    count = RemoveCount{};
    if (!folder.is_open()) {
        errno = EBADF;
        return RemoveResult::Failed;
    }
    // A descriptor of its own for the walk, which moves and closes the ones it uses.
    const int fd = open_dir_at(folder.handle(), ".");
    if (fd < 0) return RemoveResult::Failed;
    const RemoveResult result = remove_below(fd, keep, stop, count.removed);
    if (result != RemoveResult::Done) {
        const int saved = errno;
        Level top;
        const int again = open_dir_at(folder.handle(), ".");
        if (again >= 0 && read_level(again, top)) {
            for (const std::string& name : top.names) count.left += keep == nullptr || name != keep ? 1 : 0;
        }
        if (again >= 0) close(again);
        errno = saved;
    }
    return result;
}

OpenFolder::~OpenFolder() { close(); }

bool OpenFolder::open(const char* path) {
    close();
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return false;
    }
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    handle_ = open_dir_at(AT_FDCWD, folder.c_str());
    if (handle_ < 0) return false;
    path_ = folder;
    return true;
}

LockResult OpenFolder::lock(const char* name) {
    if (!is_open() || is_locked() || name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return LockResult::Failed;
    }
    // A few tries: a holder that ends between our open and our lock removes the entry we opened.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat before {};
        if (fstatat(handle_, name, &before, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(before.st_mode)) {
            // A link, folder, FIFO or device under the lock's name is never opened.
            errno = EEXIST;
            return LockResult::Failed;
        }
        int fd;
        do {
            fd = ::openat(handle_, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return LockResult::Failed;
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            errno = EEXIST;
            return LockResult::Failed;
        }
        int r;
        do {
            r = flock(fd, LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return saved == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
        }
        // The lock counts only while the name still leads to the file that was locked.
        struct stat now {};
        if (fstatat(handle_, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
            now.st_ino == opened.st_ino) {
            lock_handle_ = fd;
            lock_name_ = name;
            return LockResult::Locked;
        }
        ::close(fd);
    }
    errno = EAGAIN;
    return LockResult::Failed;
}

void OpenFolder::close() {
    if (lock_handle_ >= 0) {
        // Removed while still locked, so that nobody takes a lock on an entry about to go.
        unlinkat(handle_, lock_name_.c_str(), 0);
        ::close(lock_handle_);
        lock_handle_ = -1;
        lock_name_.clear();
    }
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
    path_.clear();
}

bool create_folder(const char* path) { return path != nullptr && mkdir(path, 0777) == 0; }

bool remove_empty_folder(const char* path) { return path != nullptr && rmdir(path) == 0; }

namespace posix {

std::string parent_folder(const char* path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

}  // namespace posix

std::string resolve_path(const char* path) {
    if (path == nullptr) return {};
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return {};
    std::string result = resolved;
    std::free(resolved);
    return result;
}

}  // namespace platform
