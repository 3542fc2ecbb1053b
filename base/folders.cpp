#include "base/folders.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/paths.h"

bool ResolvesToFileSystemRoot(const char* path) { return platform::is_file_system_root(path); }

std::string ShownText(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    char escape[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) {
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            shown += escape;
            if (c1) {
                std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[++i]));
                shown += escape;
            }
        } else {
            shown += text[i];
        }
    }
    return shown;
}

namespace {

// The folder that holds path and path's last element, for an absolute path without trailing separators.
// A root ("/", "C:\", "\\server\share") has no last element: name is empty.
void SplitLast(const std::string& path, std::string& parent, std::string& name) {
    const std::size_t separator = path.find_last_of(platform::kPathSeparator[0] == '\\' ? "\\/" : "/");
    if (separator == std::string::npos || separator + 1 == path.size()) {
        parent = path;
        name.clear();
        return;
    }
    name = path.substr(separator + 1);
    // The separator stays after a root ("/", "C:\").
    const bool root = separator == 0 || (separator == 2 && path[1] == ':');
    parent = path.substr(0, root ? separator + 1 : separator);
}

// A refused open of the root folder (or of the folder that holds it), in the words the user reads.
platform::Status OpenProblem(const platform::Status& failure, const std::string& shown, const char* what) {
    if (failure.system_code() == platform::file_error_code(ELOOP)) {
        return failure.reworded("RootFolder " + shown +
                                " cannot be opened: a link now stands on its path (it changed after it " +
                                "was resolved); nothing is touched");
    }
    return failure.reworded("RootFolder " + shown + " cannot be " + what);
}

platform::Status Refused(const std::string& text) {
    return platform::Status::error(platform::Status::Kind::Invalid, text);
}

}  // namespace

platform::Status CheckHeldRootFolder(const RootFolderCheck& root, const std::string& shown) {
    const platform::OpenFolder& folder = root.Folder;
    if (folder.is_file_system_root())
        return Refused("RootFolder " + shown + " is the root of a file system; give a folder inside it");
    // A path the system cannot give is no reason to skip its check: the folder could hold it.
    const std::vector<std::string> homes = platform::home_folders();
    if (homes.empty()) {
        return platform::Status::error(
            platform::Status::Kind::NotFound,
            "RootFolder " + shown +
                " refused: your home folder cannot be found, so the folder cannot be checked against it");
    }
    for (const std::string& home : homes) {
        if (!home.empty() && folder.holds(home.c_str()))
            return Refused("RootFolder " + shown + " holds your home folder " + ShownText(home) +
                           "; give a folder of its own");
    }
    const std::string program = platform::executable_path();
    if (program.empty()) {
        return platform::Status::error(platform::Status::Kind::NotFound,
                                       "RootFolder " + shown +
                                           " refused: the path of this program cannot be found, so the "
                                           "folder cannot be checked against it");
    }
    if (folder.holds(program.c_str()))
        return Refused("RootFolder " + shown + " holds this program " + ShownText(program) +
                       "; give a folder of its own");
    return {};
}

platform::Status CheckRootFolder(const char* typed, RootFolderCheck& root) {
    root.Folder.close();
    root.Parent.close();
    root.Resolved.clear();
    root.Name.clear();
    root.Exists = false;
    if (typed == nullptr || typed[0] == '\0') return Refused("RootFolder is empty");
    const std::string text = typed;
    platform::Status failure;
    std::string resolved = platform::absolute_path(typed, &failure);
    if (resolved.empty()) return failure.reworded("RootFolder " + ShownText(text) + " cannot be resolved");
    const std::string shown = ShownText(text == resolved ? text : text + " (" + resolved + ")");
    std::string parent;
    SplitLast(resolved, parent, root.Name);
    if (root.Name.empty()) {
        // A root: nothing holds it.
        if (platform::Status opened = root.Folder.open(resolved.c_str()); !opened)
            return OpenProblem(opened, shown, "opened");
    } else {
        if (platform::Status opened = root.Parent.open(parent.c_str()); !opened)
            return OpenProblem(opened, shown, "opened");
        switch (root.Parent.entry_kind(root.Name.c_str(), &failure)) {
            case platform::PathKind::Folder:
                if (platform::Status opened = root.Folder.open_in(root.Parent, root.Name.c_str(), false);
                    !opened)
                    return OpenProblem(opened, shown, "opened");
                break;
            case platform::PathKind::Missing:
                break;
            case platform::PathKind::File:
                return Refused("RootFolder " + shown + " is a file, not a folder");
            case platform::PathKind::Link:
                return Refused("RootFolder " + shown + " is a link that leads nowhere, not a folder");
            case platform::PathKind::Other:
                return Refused("RootFolder " + shown + " is a device, pipe or socket, not a folder");
            case platform::PathKind::Error:
                return failure.reworded("RootFolder " + shown + " cannot be examined");
        }
    }
    root.Resolved = std::move(resolved);
    root.Exists = root.Folder.is_open();
    if (root.Exists) {
        root.Parent.close();
        if (platform::Status held = CheckHeldRootFolder(root, shown); !held) {
            root.Folder.close();
            return held;
        }
    }
    return {};
}

platform::Status CreateRootFolder(RootFolderCheck& root) {
    if (root.Exists) return {};
    const std::string shown = ShownText(root.Resolved);
    bool created = false;
    if (platform::Status opened = root.Folder.open_in(root.Parent, root.Name.c_str(), true, &created);
        !opened)
        return OpenProblem(opened, shown, "created");
    root.Parent.close();
    root.Exists = !created;
    return root.Exists ? CheckHeldRootFolder(root, shown) : platform::Status();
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
    const platform::Status listed = platform::list_folder(path, [&](const std::string&, platform::PathKind) {
        empty = false;
        return false;
    });
    return empty && listed.ok();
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
