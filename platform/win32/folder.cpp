// Folders through GetFileAttributesA and FindFirstFileA/FindNextFileA. A reparse point (a symbolic link, a
// junction) is reported as a Link whatever it points at, so nothing here follows one.
#include "platform/folder.h"

#include <windows.h>

#include <string>

#include "platform/file.h"

namespace platform {

namespace {

// The kind of an entry from its attributes. Every reparse point counts as a link: junctions and symbolic
// links carry their own tags, but wine reports a Unix symbolic link as a reparse point with the tag 0, and
// a tree behind any reparse point is never descended into.
PathKind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::Folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::Other;
    return PathKind::File;
}

}  // namespace

PathKind path_kind(const char* path) {
    if (path == nullptr || path[0] == '\0') return PathKind::Error;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? PathKind::Missing : PathKind::Error;
    }
    return kind_of(attributes);
}

bool list_folder(const char* path, const std::function<bool(const std::string& name, PathKind kind)>& fn) {
    if (path == nullptr) return false;
    const std::string pattern = std::string(path) + "\\*";
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;  // an empty drive root
    bool ok = true;
    do {
        const std::string name = data.cFileName;
        if (name == "." || name == "..") continue;
        if (!fn(name, kind_of(data.dwFileAttributes))) {
            ok = false;
            break;
        }
    } while (FindNextFileA(find, &data) != 0);
    if (ok && GetLastError() != ERROR_NO_MORE_FILES) ok = false;
    if (FindClose(find) == 0) ok = false;
    return ok;
}

bool create_folder(const char* path) { return path != nullptr && CreateDirectoryA(path, nullptr) != 0; }

bool remove_empty_folder(const char* path) { return path != nullptr && RemoveDirectoryA(path) != 0; }

// The final path of the object itself (FILE_FLAG_BACKUP_SEMANTICS opens folders too), in its DOS form
// without the "\\?\" prefix.
std::string resolve_path(const char* path) {
    if (path == nullptr || path[0] == '\0') return {};
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    char buffer[MAX_PATH * 4];
    const DWORD n =
        GetFinalPathNameByHandleA(h, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= sizeof buffer) return {};
    std::string result(buffer, n);
    if (result.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + result.substr(8);
    if (result.rfind("\\\\?\\", 0) == 0) return result.substr(4);
    return result;
}

// Deletes everything inside a folder, depth first, while the search runs (Windows allows deleting the
// entries a search has returned). A reparse point is removed as a link by remove_file(), never entered.
// What was deleted before a failure stays deleted.
bool remove_folder_contents(const char* path) {
    if (path == nullptr) return false;
    const std::string folder = path;
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    bool ok = true;
    do {
        const std::string name = data.cFileName;
        if (name == "." || name == "..") continue;
        const std::string entry = folder + "\\" + name;
        switch (kind_of(data.dwFileAttributes)) {
            case PathKind::Folder:
                ok = remove_folder_contents(entry.c_str()) && RemoveDirectoryA(entry.c_str()) != 0;
                break;
            default:
                ok = remove_file(entry.c_str());
                break;
        }
    } while (ok && FindNextFileA(find, &data) != 0);
    if (ok && GetLastError() != ERROR_NO_MORE_FILES) ok = false;
    if (FindClose(find) == 0) ok = false;
    return ok;
}

}  // namespace platform
