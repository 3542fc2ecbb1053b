#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace platform {

namespace {

PathKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return PathKind::Folder;
    if (S_ISREG(mode)) return PathKind::File;
    if (S_ISLNK(mode)) return PathKind::Link;
    return PathKind::Other;
}

// The folder that holds path ("." for a bare name, "/" for an entry of the root).
std::string parent_of(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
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
    bool parent_ok = stat(parent_of(path).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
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

bool create_folder(const char* path) { return path != nullptr && mkdir(path, 0777) == 0; }

bool remove_empty_folder(const char* path) { return path != nullptr && rmdir(path) == 0; }

std::string resolve_path(const char* path) {
    if (path == nullptr) return {};
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return {};
    std::string result = resolved;
    std::free(resolved);
    return result;
}

}  // namespace platform
