#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/posix/internal.h"
#include "platform/shared/internal.h"

namespace platform {

namespace {

PathKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return PathKind::Folder;
    if (S_ISREG(mode)) return PathKind::File;
    if (S_ISLNK(mode)) return PathKind::Link;
    return PathKind::Other;
}

}  // namespace

PathKind path_kind(const char* path, Status* error) {
    if (path == nullptr || *path == '\0') {
        if (error != nullptr) *error = shared::failure_of(EINVAL, "examine", path != nullptr ? path : "");
        return PathKind::Error;
    }
    struct stat st {};
    if (lstat(path, &st) == 0) return kind_of_mode(st.st_mode);
    if (errno != ENOENT) {
        if (error != nullptr) *error = shared::failure("examine", path);
        return PathKind::Error;
    }
    // Nothing at the path: "missing" only when the folder that would hold it exists. When it does not, the
    // reason is the parent's own (ENOENT, ENOTDIR, EACCES), read from its call.
    const std::string parent_path = posix::parent_folder(path);
    struct stat parent {};
    if (stat(parent_path.c_str(), &parent) != 0) {
        if (error != nullptr) *error = shared::failure("examine", parent_path);
        return PathKind::Error;
    }
    if (!S_ISDIR(parent.st_mode)) {
        if (error != nullptr) *error = shared::failure_of(ENOTDIR, "examine", parent_path);
        return PathKind::Error;
    }
    return PathKind::Missing;
}

Status list_folder(const char* path, const std::function<bool(const std::string& name, PathKind kind)>& fn) {
    if (path == nullptr) return shared::failure_of(EINVAL, "list folder");
    DIR* dir = opendir(path);
    if (dir == nullptr) return shared::failure("list folder", path);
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
        return shared::failure("list folder", path);
    }
    for (const auto& [name, kind] : entries) {
        if (!fn(name, kind))
            return Status::error(Status::Kind::Failed, std::string("listing of ") + path + " stopped");
    }
    return {};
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
    // EPERM is also the answer for an immutable file or one in a sticky folder: when the entry is no folder
    // after all, the first call's reason is the one that counts.
    const int unlink_error = errno;
    if (unlinkat(fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Removal::Gone;
    if (errno == ENOTEMPTY || errno == EEXIST) return Removal::NotEmpty;
    if (errno == ENOTDIR) errno = unlink_error;
    return Removal::Failed;
}

// The path of name below the top of a walk: the folders entered on the way down, then name.
std::string walked_path(const std::vector<Level>& levels, const std::string& name) {
    std::string path;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        path += levels[i].names[levels[i].next - 1];
        path += '/';
    }
    path += name;
    return path;
}

// Removes everything below the folder open as fd (which the walk takes over and closes), except the
// top-level entry keep; see remove_folder_contents in platform/folder.h.
RemoveResult remove_below(int fd, const char* keep, const std::function<bool()>& stop, std::uint64_t& removed,
                          std::string& failed) {
    std::vector<Level> levels(1);
    RemoveResult result = read_level(fd, levels[0]) ? RemoveResult::Done : RemoveResult::Failed;
    failed.clear();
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
                if (parent >= 0) {
                    close(parent);
                    errno = ESTALE;  // moved out of the tree while it was emptied
                }
                failed = walked_path({levels.begin(), levels.end() - 1}, "");
                if (!failed.empty()) failed.pop_back();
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
            errno = EAGAIN;  // the entry keeps changing under the walk
            failed = walked_path(levels, level.names[level.next]);
            result = RemoveResult::Failed;
            continue;
        }
        const char* name = level.names[level.next].c_str();
        ++level.next;
        switch (remove_entry(fd, name)) {
            case Removal::Gone:
                ++removed;
                continue;
            case Removal::Failed: {
                const int saved = errno;
                failed = walked_path(levels, name);
                errno = saved;
                result = RemoveResult::Failed;
                continue;
            }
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
            const int saved = errno;
            failed = walked_path(levels, name);
            errno = saved;
            result = RemoveResult::Failed;
            continue;
        }
        Level below;
        if (!read_level(child, below)) {
            const int saved = errno;
            close(child);
            failed = walked_path(levels, name);
            errno = saved;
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

namespace {

// The failure of an emptying walk below root: the entry failed (relative to root, "" for root itself).
Status walk_failure(const std::string& root, const std::string& failed) {
    return shared::failure("remove", failed.empty() ? root : root + "/" + failed);
}

}  // namespace

Status remove_folder_contents(const char* path) {
    if (path == nullptr || *path == '\0') return shared::failure_of(EINVAL, "empty folder");
    std::string root = path;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    int fd = open_dir_at(AT_FDCWD, root.c_str());
    if (fd < 0) return shared::failure("open folder", root);
    std::uint64_t removed = 0;
    std::string failed;
    if (remove_below(fd, nullptr, nullptr, removed, failed) != RemoveResult::Done)
        return walk_failure(root, failed);
    return {};
}

RemoveResult remove_folder_contents(const OpenFolder& folder, const char* keep,
                                    const std::function<bool()>& stop, RemoveCount& count) {
    count = RemoveCount{};
    if (!folder.is_open()) {
        count.error = shared::failure_of(EBADF, "empty folder");
        return RemoveResult::Failed;
    }
    // A descriptor of its own for the walk, which moves and closes the ones it uses.
    const int fd = open_dir_at(folder.handle(), ".");
    if (fd < 0) {
        count.error = shared::failure("open folder", folder.path());
        return RemoveResult::Failed;
    }
    const RemoveResult result = remove_below(fd, keep, stop, count.removed, count.failed);
    if (result == RemoveResult::Failed) count.error = walk_failure(folder.path(), count.failed);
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

namespace {

std::atomic<bool> g_whole_path_open{true};

int retry_openat(int at, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(at, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// After an open with O_NOFOLLOW|O_DIRECTORY refused name of the folder at: ELOOP when a link stands there
// (O_PATH opens report ENOTDIR for it), the open's own reason otherwise.
void name_link_refusal(int at, const char* name) {
    const int saved = errno;
    struct stat st {};
    errno = saved == ENOTDIR && fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                ? ELOOP
                : saved;
}

// Opens the folder at path one element at a time, never through a link: the folders on the way as O_PATH
// (search permission is all they need), the last one for reading.
int open_walking(const std::string& path) {
    std::vector<std::string> elements;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at && path.compare(at, end - at, ".") != 0) elements.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    const char* start = path[0] == '/' ? "/" : ".";
    if (elements.empty()) return retry_openat(AT_FDCWD, start, kDirFlags);
    int fd = retry_openat(AT_FDCWD, start, O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; fd >= 0 && i < elements.size(); ++i) {
        const bool last = i + 1 == elements.size();
        const int next = retry_openat(fd, elements[i].c_str(), last ? kDirFlags : O_PATH | kDirFlags);
        if (next < 0) name_link_refusal(fd, elements[i].c_str());
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

// The whole path in one call that refuses every link on it (openat2, Linux 5.6); the walk where the kernel
// or a sandbox refuses the call itself.
int open_without_links(const std::string& path) {
    if (g_whole_path_open.load()) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(kDirFlags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        long fd;
        do {
            fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL) {
            name_link_refusal(AT_FDCWD,
                              path.c_str());  // a link at the last element: say so, as the walk does
            return -1;
        }
    }
    return open_walking(path);
}

bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file time from seconds since 1970.
std::uint64_t file_time_of_unix(double seconds) {
    return kFileTimeUnixEpoch + static_cast<std::uint64_t>(seconds * 1e7);
}

// The start of process pid as a file time, from its start in clock ticks after boot and the boot time; 0
// when unknown.
std::uint64_t process_start_time(long long pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    // Field 3 (the state) comes first after the name; the start time is field 22.
    unsigned long long ticks = 0;
    for (int number = 3; number <= 22 && (fields >> field); ++number) {
        if (number == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    }
    std::ifstream system_stat("/proc/stat");
    std::string line;
    unsigned long long boot = 0;
    while (std::getline(system_stat, line)) {
        if (line.rfind("btime ", 0) == 0) boot = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    const long hz = sysconf(_SC_CLK_TCK);
    if (ticks == 0 || boot == 0 || hz <= 0) return 0;
    return file_time_of_unix(static_cast<double>(boot) +
                             static_cast<double>(ticks) / static_cast<double>(hz));
}

}  // namespace

void set_whole_path_open_allowed(bool allowed) { g_whole_path_open.store(allowed); }

OpenFolder::~OpenFolder() { close(); }

Status OpenFolder::open(const char* path) {
    close();
    if (path == nullptr || *path == '\0')
        return shared::failure_of(EINVAL, "open", path != nullptr ? path : "");
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    handle_ = open_without_links(folder);
    if (handle_ < 0) return shared::failure("open", folder);
    path_ = folder;
    return {};
}

Status OpenFolder::open_in(const OpenFolder& parent, const char* name, bool create, bool* created) {
    close();
    if (created != nullptr) *created = false;
    if (!parent.is_open()) return shared::failure_of(EBADF, "open", name != nullptr ? name : "");
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        errno = EINVAL;
        return shared::failure_in("open", parent, name);
    }
    if (create) {
        if (mkdirat(parent.handle_, name, 0777) == 0) {
            if (created != nullptr) *created = true;
        } else if (errno != EEXIST) {
            return shared::failure_in("create folder", parent, name);
        }
    }
    handle_ = retry_openat(parent.handle_, name, kDirFlags);
    if (handle_ < 0) {
        name_link_refusal(parent.handle_, name);
        return shared::failure_in("open", parent, name);
    }
    path_ = parent.path_;
    if (path_.empty() || path_.back() != '/') path_ += '/';
    path_.append(name);
    return {};
}

std::string OpenFolder::current_path() const {
    if (!is_open()) {
        errno = EBADF;
        return {};
    }
    struct stat st {};
    if (fstat(handle_, &st) != 0) return {};
    if (st.st_nlink == 0) {
        errno = ENOENT;  // removed while open
        return {};
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle_);
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = readlink(link, buffer.data(), buffer.size() - 1);
    if (n <= 0 || buffer[0] != '/') return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

PathKind OpenFolder::entry_kind(const char* name, Status* error) const {
    if (!is_open() || name == nullptr || *name == '\0') {
        errno = is_open() ? EINVAL : EBADF;
        if (error != nullptr) *error = shared::failure_in("examine", *this, name);
        return PathKind::Error;
    }
    struct stat st {};
    if (fstatat(handle_, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return kind_of_mode(st.st_mode);
    if (errno == ENOENT) return PathKind::Missing;
    if (error != nullptr) *error = shared::failure_in("examine", *this, name);
    return PathKind::Error;
}

bool OpenFolder::is_file_system_root() const {
    struct stat st {};
    struct stat root {};
    return is_open() && fstat(handle_, &st) == 0 && stat("/", &root) == 0 && same_object(st, root);
}

bool OpenFolder::holds(const char* path) const {
    struct stat outer {};
    if (!is_open() || path == nullptr || fstat(handle_, &outer) != 0) return false;
    return posix::path_within(outer, path);
}

LockResult OpenFolder::lock(const char*, Status* failure) {
    if (!is_open() || is_locked()) {
        if (failure != nullptr) *failure = shared::failure_of(EINVAL, "lock", path_);
        return LockResult::Failed;
    }
    // A description of the folder of its own: flock() belongs to it, and closing it releases the lock.
    const int fd = retry_openat(handle_, ".", kDirFlags);
    if (fd < 0) {
        if (failure != nullptr) *failure = shared::failure("open", path_);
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
        if (failure != nullptr) *failure = shared::failure("lock", path_);
        return saved == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
    }
    lock_handle_ = fd;
    return LockResult::Locked;
}

// The system's table of locks ("1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF") names the holder of a
// lock on the folder's device and inode; waiters ("1: -> FLOCK ...") are not holders.
bool OpenFolder::lock_holder(const char*, LockHolder& holder) const {
    holder = LockHolder{};
    struct stat st {};
    if (!is_open() || fstat(handle_, &st) != 0) return false;
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
        if (where != device) continue;
        const long long id = std::strtoll(pid.c_str(), nullptr, 10);
        if (id <= 0) continue;
        holder.process_id = id;
        holder.start_time = process_start_time(id);
        return true;
    }
    return false;
}

void OpenFolder::close() {
    if (lock_handle_ >= 0) {
        ::close(lock_handle_);
        lock_handle_ = -1;
    }
    lock_name_.clear();
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
    path_.clear();
}

namespace {

// Reads the inode flags of the entry open as fd; false when the file system keeps none.
bool inode_flags(int fd, int& flags) {
    flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
}

// Why the flags keep an entry, "" when they do not.
std::string flags_obstacle(int flags) {
    if ((flags & FS_IMMUTABLE_FL) != 0) return "is immutable (chattr +i)";
    if ((flags & FS_APPEND_FL) != 0) return "is append-only (chattr +a)";
    return {};
}

// Immutable or append-only, from the attributes statx reports where the file system reports them (no open
// needed), else from the inode flags of the entry open as fd (-1: open it only when it is a plain file).
std::string attribute_obstacle(const struct statx& sx, int at, const char* name, int fd) {
    constexpr std::uint64_t kBoth = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if ((sx.stx_attributes_mask & kBoth) == kBoth) {
        if ((sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0) return "is immutable (chattr +i)";
        if ((sx.stx_attributes & STATX_ATTR_APPEND) != 0) return "is append-only (chattr +a)";
        return {};
    }
    int flags = 0;
    if (fd >= 0) return inode_flags(fd, flags) ? flags_obstacle(flags) : std::string();
    if (!S_ISREG(sx.stx_mode)) return {};
    const int file = retry_openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) return {};
    std::string why = inode_flags(file, flags) ? flags_obstacle(flags) : std::string();
    ::close(file);
    return why;
}

bool is_mount_root(const struct statx& sx, dev_t parent_dev) {
    return makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent_dev ||
           ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
            (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0);
}

constexpr int kStatxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

// One folder of the scan: its descriptor's identity, its mode, owner and names.
struct ScanLevel {
    Level level;
    struct stat st {};
};

}  // namespace

bool find_obstacles(const OpenFolder& folder, const char* keep, std::size_t limit,
                    const std::function<bool()>& stop, std::vector<Obstacle>& found) {
    found.clear();
    if (!folder.is_open()) {
        errno = EBADF;
        return false;
    }
    int fd = retry_openat(folder.handle(), ".", kDirFlags);
    if (fd < 0) {
        found.push_back({"", "cannot be read", errno});
        return true;
    }
    const uid_t me = geteuid();
    std::vector<ScanLevel> levels(1);
    std::vector<Level> path_levels;  // the Level parts, for walked_path
    auto add = [&](const std::string& name, std::string why, int error) {
        path_levels.clear();
        for (const ScanLevel& l : levels) path_levels.push_back(l.level);
        std::string path = walked_path(path_levels, name);
        if (!path.empty() && path.back() == '/') path.pop_back();
        found.push_back({std::move(path), std::move(why), error});
    };
    // Looks at the folder just entered (open as fd): its names, whether entries can be removed from it.
    auto enter = [&](ScanLevel& l) -> bool {
        if (fstat(fd, &l.st) != 0 || !read_level(fd, l.level)) {
            add("", "cannot be read", errno);
            return false;
        }
        bool has_entries = false;
        for (const std::string& name : l.level.names)
            has_entries = has_entries || levels.size() > 1 || keep == nullptr || name != keep;
        if (!has_entries) return true;
        struct statx sx {};
        if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
            add("", errno == EROFS ? "is on a read-only file system" : "may not be written by this program",
                errno);
        } else if (statx(fd, "", AT_EMPTY_PATH | kStatxFlags, STATX_BASIC_STATS, &sx) == 0) {
            if (const std::string why = attribute_obstacle(sx, fd, ".", fd); !why.empty())
                add("", why + ": nothing in it can be removed", 0);
        }
        return true;
    };
    bool completed = true;
    if (!enter(levels[0])) levels[0].level.names.clear();
    while (found.size() < limit) {
        ScanLevel& l = levels.back();
        if (l.level.next == l.level.names.size()) {
            if (levels.size() == 1) break;
            const int parent = retry_openat(fd, "..", kDirFlags);
            struct stat st {};
            const ScanLevel& above = levels[levels.size() - 2];
            if (parent < 0 || fstat(parent, &st) != 0 || !same_object(st, above.st)) {
                if (parent >= 0) ::close(parent);
                break;  // the tree changed under the scan: what was found so far stands
            }
            ::close(fd);
            fd = parent;
            levels.pop_back();
            continue;
        }
        const std::string name = l.level.names[l.level.next++];
        if (levels.size() == 1 && keep != nullptr && name == keep) continue;
        if (stop && stop()) {
            completed = false;
            break;
        }
        struct statx sx {};
        if (statx(fd, name.c_str(), kStatxFlags, STATX_BASIC_STATS, &sx) != 0) continue;  // gone meanwhile
        if ((l.st.st_mode & S_ISVTX) != 0 && me != 0 && sx.stx_uid != me && l.st.st_uid != me) {
            add(name, "belongs to another user in a folder with the sticky bit: only its owner may remove it",
                0);
            continue;
        }
        if (!S_ISDIR(sx.stx_mode)) {
            if (const std::string why = attribute_obstacle(sx, fd, name.c_str(), -1); !why.empty())
                add(name, why, 0);
            continue;
        }
        if (is_mount_root(sx, l.st.st_dev)) {
            add(name, "has a file system mounted on it, which is never emptied from here; unmount it first",
                0);
            continue;
        }
        const int child = retry_openat(fd, name.c_str(), kDirFlags);
        if (child < 0) {
            if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) add(name, "cannot be opened", errno);
            continue;
        }
        // Neither an immutable nor an append-only folder can be removed, nor can what is in it.
        if (const std::string why = attribute_obstacle(sx, fd, name.c_str(), child); !why.empty()) {
            add(name, why + ": nothing in it can be removed", 0);
            ::close(child);
            continue;
        }
        ::close(fd);
        fd = child;
        levels.emplace_back();
        if (!enter(levels.back())) levels.back().level.names.clear();
    }
    ::close(fd);
    return completed;
}

long long count_hidden_with_suffix(const OpenFolder& folder, const char* suffix) {
    if (!folder.is_open() || suffix == nullptr) {
        errno = EBADF;
        return -1;
    }
    const int fd = retry_openat(folder.handle(), ".", kDirFlags);
    if (fd < 0) return -1;
    Level top;
    const bool read = read_level(fd, top);
    const std::size_t n = std::strlen(suffix);
    long long count = 0;
    for (const std::string& name : top.names) {
        struct stat st {};
        if (name.size() > n + 1 && name[0] == '.' && name.compare(name.size() - n, n, suffix) == 0 &&
            fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ++count;
        }
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return read ? count : -1;
}

Status create_folder(const char* path) {
    if (path == nullptr) return shared::failure_of(EINVAL, "create folder");
    if (mkdir(path, 0777) != 0) return shared::failure("create folder", path);
    return {};
}

Status remove_empty_folder(const char* path) {
    if (path == nullptr) return shared::failure_of(EINVAL, "remove folder");
    if (rmdir(path) != 0) return shared::failure("remove folder", path);
    return {};
}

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

std::string resolve_path(const char* path, Status* error) {
    if (path == nullptr) {
        if (error != nullptr) *error = shared::failure_of(EINVAL, "resolve");
        return {};
    }
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        if (error != nullptr) *error = shared::failure("resolve", path);
        return {};
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

}  // namespace platform
