#include "output/folders.h"

#include <string>
#include <utility>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/paths.h"

bool ResolvesToFileSystemRoot(const char* path) { return platform::is_file_system_root(path); }

namespace {

std::string SystemReason() {
    char reason[160];
    platform::describe_file_error(platform::last_file_error(), reason, sizeof reason);
    return reason;
}

}  // namespace

bool CheckRootFolder(const char* typed, std::string& absolute, std::string& problem) {
    absolute.clear();
    problem.clear();
    if (typed == nullptr || typed[0] == '\0') {
        problem = "RootFolder is empty";
        return false;
    }
    const std::string text = typed;
    std::string resolved = platform::absolute_path(typed);
    if (resolved.empty()) {
        problem = "RootFolder " + text + " cannot be resolved: " + SystemReason();
        return false;
    }
    const std::string shown = text == resolved ? text : text + " (" + resolved + ")";
    switch (platform::path_kind(resolved.c_str())) {
        case platform::PathKind::Folder:
        case platform::PathKind::Missing:
            break;
        case platform::PathKind::File:
            problem = "RootFolder " + shown + " is a file, not a folder";
            return false;
        case platform::PathKind::Link:
            problem = "RootFolder " + shown + " is a link that leads nowhere, not a folder";
            return false;
        case platform::PathKind::Other:
            problem = "RootFolder " + shown + " is a device, pipe or socket, not a folder";
            return false;
        case platform::PathKind::Error:
            problem = "RootFolder " + shown + " cannot be examined: " + SystemReason();
            return false;
    }
    if (platform::is_file_system_root(resolved.c_str())) {
        problem = "RootFolder " + shown + " is the root of a file system; give a folder inside it";
        return false;
    }
    // A path the system cannot give is no reason to skip its check: the folder could hold it.
    if (const std::string home = platform::home_folder();
        home.empty() || platform::folder_holds(resolved.c_str(), home.c_str())) {
        problem = home.empty() ? "RootFolder " + shown +
                                     " refused: your home folder cannot be found, so "
                                     "the folder cannot be checked against it"
                               : "RootFolder " + shown + " holds your home folder " + home +
                                     "; give a folder of its own";
        return false;
    }
    if (const std::string program = platform::executable_path();
        program.empty() || platform::folder_holds(resolved.c_str(), program.c_str())) {
        problem = program.empty() ? "RootFolder " + shown +
                                        " refused: the path of this program cannot be "
                                        "found, so the folder cannot be checked against it"
                                  : "RootFolder " + shown + " holds this program " + program +
                                        "; give a folder of its own";
        return false;
    }
    absolute = std::move(resolved);
    return true;
}

int FolderExists(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    switch (platform::path_kind(path)) {
        case platform::PathKind::Folder:
            return 1;
        case platform::PathKind::Link: {
            const std::string target = platform::resolve_path(path);
            return !target.empty() && platform::path_kind(target.c_str()) == platform::PathKind::Folder ? 1
                                                                                                        : 0;
        }
        default:
            return 0;
    }
}

namespace {

// "a/b/" names what "a/b" names, except that a trailing separator makes the system follow a link at
// "a/b"; the separators are dropped so that a link is always seen as a link.
std::string WithoutTrailingSlashes(const char* path) {
    std::string result = path;
    while (result.size() > 1 && result.back() == platform::kPathSeparator[0]) {
        result.pop_back();
    }
    return result;
}

// Deletes the contents of a folder known not to be a link, walking the tree by descriptor so that a
// folder swapped for a link meanwhile is removed as a link and never followed.
int DeleteContents(const std::string& folder) {
    return platform::remove_folder_contents(folder.c_str()) ? 1 : 0;
}

// True when a folder (not a link) stands at path and holds nothing.
bool IsEmptyFolder(const char* path) {
    if (platform::path_kind(path) != platform::PathKind::Folder) {
        return false;
    }
    bool empty = true;
    const bool listed = platform::list_folder(path, [&](const std::string&, platform::PathKind) {
        empty = false;
        return false;
    });
    return empty && listed;
}

}  // namespace

int DeleteFolderContents(const char* folderPath) {
    if (folderPath == nullptr) {
        return 0;
    }
    const std::string folder = WithoutTrailingSlashes(folderPath);
    switch (platform::path_kind(folder.c_str())) {
        case platform::PathKind::Missing:
            return 1;
        case platform::PathKind::Folder:
            break;
        default:
            return 0;
    }
    // Both forms are checked: without its separator a drive root "C:\" becomes "C:", the current folder
    // of drive C.
    if (ResolvesToFileSystemRoot(folderPath) || ResolvesToFileSystemRoot(folder.c_str())) {
        return 0;
    }
    return DeleteContents(folder);
}

int ReplaceFolder(const char* folderPath) {
    if (folderPath == nullptr || ResolvesToFileSystemRoot(folderPath)) {
        return 0;
    }
    const std::string folder = WithoutTrailingSlashes(folderPath);
    const char* path = folder.c_str();
    switch (platform::path_kind(path)) {
        case platform::PathKind::Missing:
            break;
        case platform::PathKind::Folder:
            if (!DeleteContents(path)) {
                return 0;
            }
            if (!platform::remove_empty_folder(path)) {
                // Some folders cannot be removed themselves (a mount point, ".", a folder whose parent may
                // not be written): once emptied, such a folder is the empty folder the caller asked for.
                return IsEmptyFolder(path) ? 1 : 0;
            }
            break;
        case platform::PathKind::File:
        case platform::PathKind::Link:
        case platform::PathKind::Other:
            if (!platform::remove_file(path)) {
                return 0;
            }
            break;
        case platform::PathKind::Error:
            return 0;
    }
    return platform::create_folder(path) ? 1 : 0;
}
