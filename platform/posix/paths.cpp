/*
 * Path services for POSIX: file-name checks, the root test, absolute forms that also cover a last
 * entry not yet created, folder containment, and the home folders and executable. Folders are
 * compared by device and inode, not by spelling, so two names for one folder agree.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/folder.h"
#include "platform/posix/internal.h"
#include "platform/shared/internal.h"

namespace platform {

const char kPathSeparator[] = "/";
const char kDefaultRootFolder[] = "ZarnoFrameGrabber";
// PATH_MAX counts the terminating null byte, so one less is left for the characters.
const int kMaxPathLength = PATH_MAX - 1;

namespace {

bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The loop stops at one character, so "///" becomes "/" while "a//" becomes "a".
std::string without_trailing_slashes(const char* path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

std::string file_name_problem(const char* name) {
    if (name == nullptr || *name == '\0') return "file names cannot be empty";
    if (std::strchr(name, '/') != nullptr) return "file names cannot contain /";
    return {};
}

// By identity, not by name: a bind mount of "/" elsewhere names the same folder.
bool is_file_system_root(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    struct stat st {};
    struct stat root {};
    return stat(path, &st) == 0 && stat("/", &root) == 0 && same_object(st, root);
}

namespace {

std::string absolute_form(const char* path) {
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return {};
    }
    const std::string p = without_trailing_slashes(path);
    if (std::string resolved = resolve_path(p.c_str()); !resolved.empty()) return resolved;
    // Any failure other than a missing entry ends the attempt with an empty result.
    if (errno != ENOENT) return {};
    // Missing: its folder resolved, its own name appended (never "." or "..", which always exist).
    const std::size_t slash = p.rfind('/');
    // Example: missing "/tmp/new" gives name "new", and its resolved folder "/tmp" makes
    // "/tmp/new".
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string parent = resolve_path(posix::parent_folder(p.c_str()).c_str());
    if (parent.empty()) return {};
    // A parent of "/" already ends in a slash, so no double slash appears.
    if (parent.back() != '/') parent += '/';
    return parent + name;
}

}  // namespace

std::string absolute_path(const char* path, Status* error) {
    std::string result = absolute_form(path);
    // Only an empty result sets the error; a null path is reported as an empty name.
    if (result.empty() && error != nullptr) *error = shared::failure("resolve", path != nullptr ? path : "");
    return result;
}

bool folder_holds(const char* folder, const char* path) {
    if (folder == nullptr || path == nullptr) return false;
    struct stat outer {};
    // A missing folder, or one that is a file, holds nothing.
    if (stat(folder, &outer) != 0 || !S_ISDIR(outer.st_mode)) return false;
    return posix::path_within(outer, path);
}

bool posix::path_within(const struct stat& outer, const char* path) {
    std::string p = resolve_path(path);
    if (p.empty()) return false;
    // Up from path to "/", comparing each folder on the way with outer.
    for (;;) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0 && same_object(st, outer)) return true;
        // The test for "/" comes after the comparison, so outer being the root itself still
        // matches.
        if (p == "/") return false;
        p = posix::parent_folder(p.c_str());
    }
}

std::string home_folder() {
    // A set, non-empty HOME wins; otherwise the password entry for the real user id is used.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A password entry longer than the buffer makes getpwuid_r fail, and the empty string is
    // returned.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

// On Linux this link names the running program's file.
std::string executable_path() { return resolve_path("/proc/self/exe"); }

}  // namespace platform

namespace platform {

std::vector<std::string> home_folders() {
    std::vector<std::string> homes;
    // HOME comes first; both entries stay even when they name the same folder.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') homes.emplace_back(home);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        homes.emplace_back(found->pw_dir);
    }
    return homes;
}

}  // namespace platform
