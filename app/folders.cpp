#include "app/folders.h"

#include <string>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/paths.h"

bool ResolvesToFileSystemRoot(const char* Path) {
    return platform::is_file_system_root(Path);
}

int FolderExists(const char* Path) {
    if (Path == nullptr) {
        return 0;
    }
    switch (platform::path_kind(Path)) {
    case platform::PathKind::Folder:
        return 1;
    case platform::PathKind::Link: {
        const std::string Target = platform::resolve_path(Path);
        return !Target.empty() && platform::path_kind(Target.c_str()) == platform::PathKind::Folder ? 1 : 0;
    }
    default:
        return 0;
    }
}

namespace {

// "a/b/" names what "a/b" names, except that a trailing separator makes the system follow a link at
// "a/b"; the separators are dropped so that a link is always seen as a link.
std::string WithoutTrailingSlashes(const char* Path) {
    std::string Result = Path;
    while (Result.size() > 1 && Result.back() == platform::kPathSeparator[0]) {
        Result.pop_back();
    }
    return Result;
}

// Deletes the contents of a folder known not to be a link, walking the tree by descriptor so that a
// folder swapped for a link meanwhile is removed as a link and never followed.
int DeleteContents(const std::string& Folder) {
    return platform::remove_folder_contents(Folder.c_str()) ? 1 : 0;
}

// True when a folder (not a link) stands at Path and holds nothing.
bool IsEmptyFolder(const char* Path) {
    if (platform::path_kind(Path) != platform::PathKind::Folder) {
        return false;
    }
    bool Empty = true;
    const bool Listed = platform::list_folder(Path, [&](const std::string&, platform::PathKind) {
        Empty = false;
        return false;
    });
    return Empty && Listed;
}

}  // namespace

int DeleteFolderContents(const char* FolderPath) {
    if (FolderPath == nullptr) {
        return 0;
    }
    const std::string Folder = WithoutTrailingSlashes(FolderPath);
    switch (platform::path_kind(Folder.c_str())) {
    case platform::PathKind::Missing:
        return 1;
    case platform::PathKind::Folder:
        break;
    default:
        return 0;
    }
    // Both forms are checked: without its separator a drive root "C:\" becomes "C:", the current folder
    // of drive C.
    if (ResolvesToFileSystemRoot(FolderPath) || ResolvesToFileSystemRoot(Folder.c_str())) {
        return 0;
    }
    return DeleteContents(Folder);
}

int ReplaceFolder(const char* FolderPath) {
    if (FolderPath == nullptr || ResolvesToFileSystemRoot(FolderPath)) {
        return 0;
    }
    const std::string Folder = WithoutTrailingSlashes(FolderPath);
    const char* Path = Folder.c_str();
    switch (platform::path_kind(Path)) {
    case platform::PathKind::Missing:
        break;
    case platform::PathKind::Folder:
        if (!DeleteContents(Path)) {
            return 0;
        }
        if (!platform::remove_empty_folder(Path)) {
            // Some folders cannot be removed themselves (a mount point, ".", a folder whose parent may not
            // be written): once emptied, such a folder is the empty folder the caller asked for.
            return IsEmptyFolder(Path) ? 1 : 0;
        }
        break;
    case platform::PathKind::File:
    case platform::PathKind::Link:
    case platform::PathKind::Other:
        if (!platform::remove_file(Path)) {
            return 0;
        }
        break;
    case platform::PathKind::Error:
        return 0;
    }
    return platform::create_folder(Path) ? 1 : 0;
}
