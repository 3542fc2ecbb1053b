// Folders. Kinds and listings through GetFileAttributesW and FindFirstFileW/FindNextFileW; the open folder,
// its lock and the folder delete through handles, so that they reach every name the file system holds (the
// char paths they are given are converted from the ANSI code page where they come in).
//
// Reparse points are told apart by their tag: a symbolic link, a junction and any tag this program does
// not know are links, never followed and removed as links; a volume mounted in a folder is a folder that
// is never entered from outside (nor removed: that would unmount it); a cloud file or folder (OneDrive) is
// the file or folder it stands for. Every entry is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and the
// path the system gives its handle is compared with the path asked for: where they differ, the system
// followed a link it did not show as one (wine shows a Unix symbolic link to a file as that file, and opens
// the target even as a reparse point), and such an entry is never deleted or entered.
#include "platform/folder.h"

#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/shared/internal.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

// The kind of an entry from its attributes alone: every reparse point counts as a link here (the tag needs
// the entry opened; see entry_kind_at).
PathKind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::Folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::Other;
    return PathKind::File;
}

using win32::fail;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path of the folder or file held as h, as the system names it now ("\\?\C:\dir",
// "\\?\UNC\server\share\dir").
bool held_path(HANDLE h, std::wstring& out) {
    return win32::wide_text(
        [h](wchar_t* buffer, DWORD size) {
            return GetFinalPathNameByHandleW(h, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        },
        out);
}

// The absolute form of path ("." and "..", drive-relative forms resolved), its trailing separators dropped
// except the one of a drive root.
bool full_path(const std::wstring& path, std::wstring& out) {
    if (!win32::wide_text(
            [&path](wchar_t* buffer, DWORD size) {
                return GetFullPathNameW(path.c_str(), size, buffer, nullptr);
            },
            out)) {
        return false;
    }
    while (out.size() > 1 && is_separator(out.back()) && !(out.size() == 3 && out[1] == L':')) out.pop_back();
    return true;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// True when the handle's final path is path (both in DOS form, without a trailing separator, compared as
// the file system compares names).
bool is_at(HANDLE h, const std::wstring& path) {
    std::wstring final;
    if (!held_path(h, final)) return false;
    std::wstring a = win32::dos_form(final);
    std::wstring b = win32::dos_form(path);
    while (a.size() > 3 && is_separator(a.back())) a.pop_back();
    while (b.size() > 3 && is_separator(b.back())) b.pop_back();
    return same_name(a, b);
}

// The reparse point of an entry opened as itself: its kind from its tag (and, for the tag junctions and
// mounted volumes share, from the name it leads to).
win32::ReparseKind reparse_of(HANDLE h, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return win32::ReparseKind::None;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) == 0)
        return win32::ReparseKind::Link;
    std::wstring substitute;
    if (tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
        // The mount point layout: tag, data length, reserved, then the offsets and lengths (in bytes) of the
        // substitute and print names in the path buffer that follows.
        struct MountPointData {
            DWORD tag;
            WORD length;
            WORD reserved;
            WORD substitute_offset;
            WORD substitute_length;
            WORD print_offset;
            WORD print_length;
            WCHAR names[1];
        };
        auto buffer = std::make_unique<unsigned char[]>(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
        DWORD got = 0;
        if (DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.get(),
                            MAXIMUM_REPARSE_DATA_BUFFER_SIZE, &got, nullptr) != 0 &&
            got >= offsetof(MountPointData, names)) {
            const auto* data = reinterpret_cast<const MountPointData*>(buffer.get());
            const std::size_t begin = offsetof(MountPointData, names) + data->substitute_offset;
            if (begin + data->substitute_length <= got) {
                substitute.assign(reinterpret_cast<const wchar_t*>(buffer.get() + begin),
                                  data->substitute_length / sizeof(wchar_t));
            }
        }
    }
    return win32::reparse_kind_of(tag.ReparseTag, substitute);
}

// An entry opened as itself, for a look or a deletion by handle.
struct Entry {
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD attributes = 0;
    win32::ReparseKind reparse = win32::ReparseKind::None;
    bool itself = false;  // the handle is the entry at the path, not what a link there leads to
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { close(); }
    void close() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    bool folder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// Opens the entry at path (absolute) as itself, with access besides reading its attributes. False with the
// system's error when it cannot be opened (ENOENT when nothing is there).
bool open_entry(const std::wstring& path, DWORD access, Entry& e) {
    e.close();
    e.h = CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (e.h == INVALID_HANDLE_VALUE) return fail();
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(e.h, &info) == 0) {
        fail();
        e.close();
        return false;
    }
    e.attributes = info.dwFileAttributes;
    e.reparse = reparse_of(e.h, e.attributes);
    e.itself = is_at(e.h, path);
    return true;
}

// The attributes SetFileAttributesW takes; the others (directory, reparse point, ...) are not its to set.
constexpr DWORD kSettableAttributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
    FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;

// Sets the settable attributes of the entry open as h (0 would leave them as they are: FILE_ATTRIBUTE_NORMAL
// stands for none).
bool set_attributes(HANDLE h, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) == 0) return fail();
    const DWORD settable = attributes & kSettableAttributes;
    basic.FileAttributes = settable == 0 ? FILE_ATTRIBUTE_NORMAL : settable;
    return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0 || fail();
}

// Marks the entry open as e for deletion (done when its handle closes), clearing a read-only attribute
// first (the system refuses to delete a read-only entry) and putting it back when the deletion is refused.
bool delete_by_handle(Entry& e) {
    const bool read_only = (e.attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !set_attributes(e.h, e.attributes & ~FILE_ATTRIBUTE_READONLY)) return false;
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(e.h, FileDispositionInfo, &disposition, sizeof disposition) != 0) {
        e.close();
        return true;
    }
    const DWORD error = GetLastError();
    if (read_only) set_attributes(e.h, e.attributes);
    return win32::fail_with(error);
}

// Names in folder except "." and "..", read to the end before any is removed.
bool read_names(const std::wstring& folder, std::vector<std::wstring>& names) {
    names.clear();
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(win32::join_path(folder, L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND || fail();  // an empty drive root has no "." either
    }
    do {
        if (std::wcscmp(data.cFileName, L".") == 0 || std::wcscmp(data.cFileName, L"..") == 0) continue;
        names.emplace_back(data.cFileName);
    } while (FindNextFileW(find, &data) != 0);
    const DWORD error = GetLastError();
    FindClose(find);
    if (error == ERROR_NO_MORE_FILES) return true;
    SetLastError(error);
    return fail();
}

// A folder held open: a data access (listing) so that the share mode counts against later opens, and no
// FILE_SHARE_DELETE, so that nobody can rename or remove the folder while it is held. path must be
// absolute. Refused: anything but a folder (ENOTDIR), a link at the path or on the way to it (ELOOP: the
// handle's final path is not path). A volume mounted at path is held as the volume's own folder; a cloud
// folder as the folder.
HANDLE hold_folder(const std::wstring& path) {
    constexpr DWORD kAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = CreateFileW(path.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        return h;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) == 0) {
        fail();  // a device
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
    } else if (!is_at(h, path)) {
        errno = ELOOP;
    } else {
        switch (reparse_of(h, info.dwFileAttributes)) {
            case win32::ReparseKind::None:
            case win32::ReparseKind::Cloud:
                return h;
            case win32::ReparseKind::Volume: {
                // Into the mounted volume: its root folder is what is recorded into.
                HANDLE volume = CreateFileW(path.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
                if (volume == INVALID_HANDLE_VALUE) {
                    fail();
                    break;
                }
                CloseHandle(h);
                return volume;
            }
            case win32::ReparseKind::Link:
                errno = ELOOP;
                break;
        }
    }
    win32::KeepError keep_error;
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
}

// The ANSI path of a folder or file without its trailing separators, except the one of a drive root
// ("C:\"; "C:" is the current folder of drive C).
std::string without_trailing_separators(const char* path) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '\\' || p.back() == '/') && !(p.size() == 3 && p[1] == ':')) {
        p.pop_back();
    }
    return p;
}

enum class Removal { Gone, NotEmpty, Failed };

// Removes one entry as it is now, by its handle: a folder only when it is empty, a link as a link, never
// a mounted volume (ERROR_BUSY) nor an entry whose handle leads elsewhere (ERROR_CANT_RESOLVE_FILENAME: a
// link the system shows as what it leads to). A folder link that wine shows only by its attributes is removed
// by name, which wine refuses for a Unix link rather than follow it.
Removal remove_walked_entry(const std::wstring& path) {
    Entry e;
    if (!open_entry(path, DELETE, e)) return errno == ENOENT ? Removal::Gone : Removal::Failed;
    if (!e.itself) {
        e.close();
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return RemoveDirectoryW(path.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND
                       ? Removal::Gone
                       : (fail(), Removal::Failed);
        }
        win32::fail_with(ERROR_CANT_RESOLVE_FILENAME);
        return Removal::Failed;
    }
    if (e.reparse == win32::ReparseKind::Volume) {
        win32::fail_with(ERROR_BUSY);
        return Removal::Failed;
    }
    if (delete_by_handle(e)) return Removal::Gone;
    if (errno == ENOTEMPTY && e.folder() && e.reparse != win32::ReparseKind::Link) return Removal::NotEmpty;
    return Removal::Failed;
}

// One folder on the way down from the top: its path, the names it held when it was listed and how many
// of them have been dealt with. Every folder below the top is held (hold_folder) while the walk is in it,
// so no folder on the way can be renamed or swapped for a link until the walk has left it.
struct Level {
    std::wstring path;
    HANDLE held = INVALID_HANDLE_VALUE;
    std::vector<std::wstring> names;
    std::size_t next = 0;
    std::size_t tried = 0;  // the entry the tries count for
    int tries = 0;          // attempts at that entry
};

// How often one entry may change kind under the walk before the walk gives up; a tree nobody else touches
// needs at most two tries per entry.
constexpr int kMaxTries = 64;

// The path of name below the top of a walk (the folders entered on the way down, then name), in the ANSI
// code page as the program shows it ("?" for a character the page lacks).
std::string walked_path(const std::vector<Level>& levels, const std::wstring& name) {
    std::wstring path;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        path += levels[i].names[levels[i].next - 1];
        path += L'\\';
    }
    path += name;
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    std::string shown;
    if (!win32::ansi_from_wide(path, shown)) {
        for (const wchar_t c : path) shown += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return shown;
}

// Removes everything below the folder at top (held by the caller) except its entry keep (null: none);
// see remove_folder_contents in platform/folder.h.
RemoveResult remove_below(const std::wstring& top, const std::wstring* keep,
                          const std::function<bool()>& stop, std::uint64_t& removed, std::string& failed) {
    std::vector<Level> levels(1);
    levels[0].path = top;
    failed.clear();
    RemoveResult result = read_names(top, levels[0].names) ? RemoveResult::Done : RemoveResult::Failed;
    while (result == RemoveResult::Done) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            if (levels.size() == 1) break;  // the top is empty: done
            // The emptied folder is let go and tried again by name: removed now, or entered again if it
            // filled up meanwhile.
            CloseHandle(level.held);
            levels.pop_back();
            --levels.back().next;
            continue;
        }
        if (levels.size() == 1 && keep != nullptr && same_name(level.names[level.next], *keep)) {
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
            errno = EAGAIN;
            failed = walked_path(levels, level.names[level.next]);
            result = RemoveResult::Failed;
            continue;
        }
        const std::wstring& name = level.names[level.next];
        const std::wstring path = win32::join_path(level.path, name);
        ++level.next;
        switch (remove_walked_entry(path)) {
            case Removal::Gone:
                ++removed;
                continue;
            case Removal::Failed: {
                win32::KeepError keep_error;
                failed = walked_path(levels, name);
                result = RemoveResult::Failed;
                continue;
            }
            case Removal::NotEmpty:
                break;
        }
        HANDLE child = hold_folder(path);
        if (child == INVALID_HANDLE_VALUE) {
            // Swapped for a link or a file since the removal was tried, or gone: try the entry again.
            if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) {
                --level.next;
                continue;
            }
            win32::KeepError keep_error;
            failed = walked_path(levels, name);
            result = RemoveResult::Failed;
            continue;
        }
        Level below;
        below.path = path;
        below.held = child;
        if (!read_names(path, below.names)) {
            win32::KeepError keep_error;
            CloseHandle(child);
            failed = walked_path(levels, name);
            result = RemoveResult::Failed;
            continue;
        }
        levels.push_back(std::move(below));
    }
    win32::KeepError keep_error;
    for (const Level& level : levels) {
        if (level.held != INVALID_HANDLE_VALUE) CloseHandle(level.held);
    }
    return result;
}

}  // namespace

namespace win32 {

bool wide_text(const std::function<DWORD(wchar_t* buffer, DWORD size)>& call, std::wstring& out) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = call(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0 && GetLastError() != ERROR_SUCCESS) return fail();
        if (n < buffer.size()) {
            buffer.resize(n);
            out = std::move(buffer);
            return true;
        }
        buffer.resize(n);
    }
}

std::wstring join_path(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || is_separator(folder.back())) return folder + name;
    return folder + L'\\' + name;
}

bool entry_path(const OpenFolder& folder, const char* name, std::wstring& out) {
    if (!folder.is_open()) {
        errno = EBADF;
        return false;
    }
    std::wstring folder_path, wide_name;
    if (!wide_from_ansi(name, wide_name)) return false;
    if (!held_path(LongToHandle(folder.handle()), folder_path)) return false;
    out = join_path(folder_path, wide_name);
    return true;
}

ReparseKind reparse_kind_of(DWORD tag, const std::wstring& substitute) {
    // IO_REPARSE_TAG_CLOUD and its variants CLOUD_1 to CLOUD_F (bits 12 to 15).
    constexpr DWORD kCloud = 0x9000001A;
    if ((tag & 0xFFFF0FFF) == kCloud) return ReparseKind::Cloud;
    if (tag == IO_REPARSE_TAG_MOUNT_POINT && substitute.rfind(L"\\??\\Volume{", 0) == 0)
        return ReparseKind::Volume;
    return ReparseKind::Link;
}

bool remove_entry(const std::wstring& path) {
    Entry e;
    if (!open_entry(path, DELETE, e)) return false;
    if (!e.itself) {
        e.close();
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return RemoveDirectoryW(path.c_str()) != 0 || fail();
        }
        return fail_with(ERROR_CANT_RESOLVE_FILENAME);  // a link shown as what it leads to: never deleted
    }
    if (e.reparse == ReparseKind::Volume) return fail_with(ERROR_BUSY);
    if (e.folder() && e.reparse != ReparseKind::Link) {
        errno = EISDIR;
        return false;
    }
    return delete_by_handle(e);
}

// The code page may be UTF-8 (a system setting since Windows 10): then no character is missing, and
// WideCharToMultiByte takes neither flags nor the lost-character report.
bool wide_from_ansi(const char* text, std::wstring& out) {
    out.clear();
    if (text == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (*text == '\0') return true;
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, out.data(), n) == n) {
            out.resize(static_cast<std::size_t>(n - 1));  // the terminator
            return true;
        }
    }
    out.clear();
    errno = EINVAL;
    return false;
}

bool ansi_from_wide(const std::wstring& text, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    const bool utf8 = GetACP() == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL lost = FALSE;
    const int length = static_cast<int>(text.size());
    const int n =
        WideCharToMultiByte(CP_ACP, flags, text.data(), length, nullptr, 0, nullptr, utf8 ? nullptr : &lost);
    if (n > 0 && !lost) {
        out.resize(static_cast<std::size_t>(n));
        if (WideCharToMultiByte(CP_ACP, flags, text.data(), length, out.data(), n, nullptr,
                                utf8 ? nullptr : &lost) == n &&
            !lost) {
            return true;
        }
    }
    out.clear();
    errno = EILSEQ;
    return false;
}

std::wstring final_path(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        return {};
    }
    std::wstring result;
    const bool ok = held_path(h, result);
    CloseHandle(h);
    return ok ? dos_form(result) : std::wstring();
}

std::wstring dos_form(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

}  // namespace win32

PathKind path_kind(const char* path, Status* error) {
    std::wstring wide;
    if (path == nullptr || path[0] == '\0') {
        if (error != nullptr) *error = shared::failure_of(EINVAL, "examine", path != nullptr ? path : "");
        return PathKind::Error;
    }
    if (!win32::wide_from_ansi(path, wide)) {
        if (error != nullptr) *error = shared::failure("examine", path);
        return PathKind::Error;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        fail();
        if (code == ERROR_FILE_NOT_FOUND) return PathKind::Missing;
        if (error != nullptr) *error = shared::failure("examine", path);
        return PathKind::Error;
    }
    return kind_of(attributes);
}

Status list_folder(const char* path, const std::function<bool(const std::string& name, PathKind kind)>& fn) {
    if (path == nullptr) return shared::failure_of(EINVAL, "list folder");
    const std::string pattern = std::string(path) + "\\*";
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return {};  // an empty drive root
        fail();
        return shared::failure("list folder", path);
    }
    Status result;
    do {
        const std::string name = data.cFileName;
        if (name == "." || name == "..") continue;
        if (!fn(name, kind_of(data.dwFileAttributes))) {
            result = Status::error(Status::Kind::Failed, std::string("listing of ") + path + " stopped");
            break;
        }
    } while (FindNextFileA(find, &data) != 0);
    if (result.ok() && GetLastError() != ERROR_NO_MORE_FILES) {
        fail();
        result = shared::failure("list folder", path);
    }
    if (FindClose(find) == 0 && result.ok()) {
        fail();
        result = shared::failure("list folder", path);
    }
    return result;
}

Status create_folder(const char* path) {
    if (path == nullptr) return shared::failure_of(EINVAL, "create folder");
    if (CreateDirectoryA(path, nullptr) == 0) {
        fail();
        return shared::failure("create folder", path);
    }
    return {};
}

Status remove_empty_folder(const char* path) {
    if (path == nullptr) return shared::failure_of(EINVAL, "remove folder");
    if (RemoveDirectoryA(path) == 0) {
        fail();
        return shared::failure("remove folder", path);
    }
    return {};
}

// The final path of the object itself (FILE_FLAG_BACKUP_SEMANTICS opens folders too), in its DOS form
// without the "\\?\" prefix.
std::string resolve_path(const char* path, Status* error) {
    std::wstring wide;
    std::string result;
    if (path == nullptr || path[0] == '\0') {
        if (error != nullptr) *error = shared::failure_of(EINVAL, "resolve", path != nullptr ? path : "");
        return {};
    }
    std::wstring resolved;
    if (win32::wide_from_ansi(path, wide)) resolved = win32::final_path(wide);
    if (resolved.empty() || !win32::ansi_from_wide(resolved, result)) {
        if (error != nullptr) *error = shared::failure("resolve", path);
        return {};
    }
    return result;
}

// %USERPROFILE%, and the profile folder the system keeps for the user of this process's token
// (GetUserProfileDirectoryW, loaded from userenv.dll when it is there), which no environment changes.
std::vector<std::string> home_folders() {
    std::vector<std::string> homes;
    if (std::string home = home_folder(); !home.empty()) homes.push_back(std::move(home));
    using ProfileFolder = BOOL(WINAPI*)(HANDLE, LPWSTR, LPDWORD);
    HMODULE userenv = LoadLibraryW(L"userenv.dll");
    const auto profile_folder = userenv == nullptr
                                    ? nullptr
                                    : reinterpret_cast<ProfileFolder>(reinterpret_cast<void*>(
                                          GetProcAddress(userenv, "GetUserProfileDirectoryW")));
    HANDLE token = nullptr;
    if (profile_folder != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0) {
        DWORD size = 0;
        profile_folder(token, nullptr, &size);
        std::wstring profile(size, L'\0');
        std::string shown;
        if (size > 0 && profile_folder(token, profile.data(), &size) != 0) {
            profile.resize(std::wcslen(profile.c_str()));
            if (!profile.empty() && win32::ansi_from_wide(profile, shown)) homes.push_back(std::move(shown));
        }
        CloseHandle(token);
    }
    if (userenv != nullptr) FreeLibrary(userenv);
    return homes;
}

void set_whole_path_open_allowed(bool) {}

// The folder is opened and held as an OpenFolder holds one, so a link at path is refused and the folder
// cannot be moved while its contents go. path is in the ANSI code page and converted with
// MultiByteToWideChar(CP_ACP) as it comes in; the walk itself uses the wide-character calls, so names
// outside that code page are removed too.
Status remove_folder_contents(const char* path) {
    if (path == nullptr) return shared::failure_of(EINVAL, "empty folder");
    OpenFolder folder;
    RemoveCount count;
    if (Status opened = folder.open(path); !opened) return opened;
    if (remove_folder_contents(folder, nullptr, nullptr, count) != RemoveResult::Done) return count.error;
    return {};
}

RemoveResult remove_folder_contents(const OpenFolder& folder, const char* keep,
                                    const std::function<bool()>& stop, RemoveCount& count) {
    count = RemoveCount{};
    std::wstring top, kept;
    if (!folder.is_open()) {
        count.error = shared::failure_of(EBADF, "empty folder");
        return RemoveResult::Failed;
    }
    if (!held_path(LongToHandle(folder.handle()), top) ||
        (keep != nullptr && !win32::wide_from_ansi(keep, kept))) {
        count.error = shared::failure("empty folder", folder.path());
        return RemoveResult::Failed;
    }
    const RemoveResult result =
        remove_below(top, keep == nullptr ? nullptr : &kept, stop, count.removed, count.failed);
    if (result == RemoveResult::Failed)
        count.error = shared::failure(
            "remove", count.failed.empty() ? folder.path() : folder.path() + "\\" + count.failed);
    if (result != RemoveResult::Done) {
        win32::KeepError keep_error;
        std::vector<std::wstring> names;
        if (read_names(top, names)) {
            for (const std::wstring& name : names)
                count.left += keep == nullptr || !same_name(name, kept) ? 1 : 0;
        }
    }
    return result;
}

bool find_obstacles(const OpenFolder& folder, const char* keep, std::size_t limit,
                    const std::function<bool()>& stop, std::vector<Obstacle>& found) {
    found.clear();
    std::wstring top, kept;
    if (!folder.is_open()) {
        errno = EBADF;
        return false;
    }
    if (!held_path(LongToHandle(folder.handle()), top)) {
        found.push_back({"", "cannot be read", last_file_error()});
        return true;
    }
    if (keep != nullptr && !win32::wide_from_ansi(keep, kept)) kept.clear();
    std::vector<Level> levels(1);
    levels[0].path = top;
    if (!read_names(top, levels[0].names)) found.push_back({"", "cannot be read", last_file_error()});
    while (found.size() < limit) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            if (levels.size() == 1) break;
            levels.pop_back();
            continue;
        }
        const std::wstring name = level.names[level.next++];
        if (levels.size() == 1 && keep != nullptr && same_name(name, kept)) continue;
        if (stop && stop()) return false;
        const std::wstring path = win32::join_path(level.path, name);
        Entry e;
        if (!open_entry(path, 0, e)) {
            if (errno != ENOENT)
                found.push_back({walked_path(levels, name), "cannot be opened", last_file_error()});
            continue;
        }
        if (!e.itself) {
            const DWORD attributes = GetFileAttributesW(path.c_str());
            const bool folder_link = attributes != INVALID_FILE_ATTRIBUTES &&
                                     (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                                     (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            found.push_back({walked_path(levels, name),
                             folder_link
                                 ? "is a link to a folder that this system cannot remove as a link (wine); "
                                   "remove it by hand"
                                 : "is a link that this system shows as the file it leads to (wine); it is "
                                   "not deleted, so that what it leads to is kept: remove it by hand",
                             0});
            continue;
        }
        if (e.reparse == win32::ReparseKind::Volume) {
            found.push_back(
                {walked_path(levels, name),
                 "has a volume mounted on it, which is never emptied from here; remove the mount point "
                 "first",
                 0});
            continue;
        }
        if (!e.folder() || e.reparse == win32::ReparseKind::Link) continue;
        Level below;
        below.path = path;
        if (!read_names(path, below.names)) {
            found.push_back({walked_path(levels, name), "cannot be read", last_file_error()});
            continue;
        }
        levels.push_back(std::move(below));
    }
    return true;
}

long long count_hidden_with_suffix(const OpenFolder& folder, const char* suffix) {
    std::wstring top, wide_suffix;
    if (!folder.is_open() || suffix == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (!held_path(LongToHandle(folder.handle()), top) || !win32::wide_from_ansi(suffix, wide_suffix))
        return -1;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(win32::join_path(top, L".*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : (fail(), -1);
    long long count = 0;
    const std::size_t n = wide_suffix.size();
    do {
        const std::wstring name = data.cFileName;
        if (name.size() > n + 1 && name[0] == L'.' && same_name(name.substr(name.size() - n), wide_suffix) &&
            (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
            ++count;
        }
    } while (FindNextFileW(find, &data) != 0);
    FindClose(find);
    return count;
}

OpenFolder::~OpenFolder() { close(); }

Status OpenFolder::open(const char* path) {
    close();
    if (path == nullptr || *path == '\0')
        return shared::failure_of(EINVAL, "open", path != nullptr ? path : "");
    const std::string folder = without_trailing_separators(path);
    std::wstring wide, full;
    if (!win32::wide_from_ansi(folder.c_str(), wide) || !full_path(wide, full))
        return shared::failure("open", folder);
    HANDLE h = hold_folder(full);
    if (h == INVALID_HANDLE_VALUE) return shared::failure("open", folder);
    handle_ = HandleToLong(h);
    path_ = folder;
    return {};
}

Status OpenFolder::open_in(const OpenFolder& parent, const char* name, bool create, bool* created) {
    close();
    if (created != nullptr) *created = false;
    if (name == nullptr || *name == '\0' || std::strpbrk(name, "\\/:") != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        errno = EINVAL;
        return shared::failure_in("open", parent, name);
    }
    std::wstring path;
    if (!win32::entry_path(parent, name, path)) return shared::failure_in("open", parent, name);
    if (create) {
        if (CreateDirectoryW(path.c_str(), nullptr) != 0) {
            if (created != nullptr) *created = true;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            fail();
            return shared::failure_in("create folder", parent, name);
        }
    }
    HANDLE h = hold_folder(path);
    if (h == INVALID_HANDLE_VALUE) return shared::failure_in("open", parent, name);
    handle_ = HandleToLong(h);
    path_ = parent.path_;
    if (!path_.empty() && path_.back() != '\\') path_ += '\\';
    path_ += name;
    return {};
}

std::string OpenFolder::current_path() const {
    std::wstring held;
    std::string shown;
    if (!is_open()) {
        errno = EBADF;
        return {};
    }
    if (!held_path(LongToHandle(handle_), held) || !win32::ansi_from_wide(win32::dos_form(held), shown))
        return {};
    return shown;
}

PathKind OpenFolder::entry_kind(const char* name, Status* error) const {
    std::wstring path;
    if (name == nullptr || *name == '\0' || !win32::entry_path(*this, name, path)) {
        if (name == nullptr || *name == '\0') errno = EINVAL;
        if (error != nullptr) *error = shared::failure_in("examine", *this, name);
        return PathKind::Error;
    }
    Entry e;
    if (!open_entry(path, 0, e)) {
        if (errno == ENOENT) return PathKind::Missing;
        if (error != nullptr) *error = shared::failure_in("examine", *this, name);
        return PathKind::Error;
    }
    if (!e.itself || e.reparse == win32::ReparseKind::Link) return PathKind::Link;
    return kind_of(e.attributes & ~FILE_ATTRIBUTE_REPARSE_POINT);
}

bool OpenFolder::is_file_system_root() const {
    std::wstring held;
    if (!is_open() || !held_path(LongToHandle(handle_), held)) return false;
    std::wstring p = win32::dos_form(held);
    if (p.size() == 3 && p[1] == L':' && is_separator(p[2])) return true;
    if (p.rfind(L"\\\\", 0) != 0) return false;
    while (!p.empty() && is_separator(p.back())) p.pop_back();
    // "\\server\share": exactly one separator after the server name.
    const std::size_t server_end = p.find(L'\\', 2);
    return server_end != std::wstring::npos && p.find(L'\\', server_end + 1) == std::wstring::npos;
}

bool OpenFolder::holds(const char* path) const {
    std::wstring held, wide;
    if (!is_open() || path == nullptr || !held_path(LongToHandle(handle_), held) ||
        !win32::wide_from_ansi(path, wide)) {
        return false;
    }
    std::wstring outer = win32::dos_form(held);
    const std::wstring inner = win32::final_path(wide);
    if (inner.empty()) return false;
    while (outer.size() > 3 && is_separator(outer.back())) outer.pop_back();
    const auto starts_with = [](const std::wstring& text, const std::wstring& start) {
        const int n = static_cast<int>(start.size());
        return text.size() >= start.size() &&
               CompareStringOrdinal(text.c_str(), n, start.c_str(), n, TRUE) == CSTR_EQUAL;
    };
    if (inner.size() == outer.size()) return starts_with(inner, outer);
    if (!is_separator(outer.back())) outer += L'\\';
    return inner.size() > outer.size() && starts_with(inner, outer);
}

// The lock: a second handle of the folder with write access (adding entries) that shares reading only, so
// that a second holder's open fails with a sharing violation, and nobody renames or removes the folder.
// Entries are still created and removed inside it (that opens them, not the folder). The note beside it
// holds "process-id start-time" and deletes itself when closed.
LockResult OpenFolder::lock(const char* note_name, Status* failure) {
    const auto failed = [&](LockResult result) {
        if (failure != nullptr) *failure = shared::failure("lock", path_);
        return result;
    };
    std::wstring path;
    if (!is_open() || is_locked() || note_name == nullptr || *note_name == '\0' ||
        std::strpbrk(note_name, "\\/:") != nullptr) {
        errno = EINVAL;
        return failed(LockResult::Failed);
    }
    if (!held_path(LongToHandle(handle_), path)) return failed(LockResult::Failed);
    HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE | SYNCHRONIZE, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        fail();
        return failed(error == ERROR_SHARING_VIOLATION ? LockResult::Busy : LockResult::Failed);
    }
    BY_HANDLE_FILE_INFORMATION mine{}, locked{};
    if (GetFileInformationByHandle(LongToHandle(handle_), &mine) == 0 ||
        GetFileInformationByHandle(h, &locked) == 0 ||
        mine.dwVolumeSerialNumber != locked.dwVolumeSerialNumber ||
        mine.nFileIndexHigh != locked.nFileIndexHigh || mine.nFileIndexLow != locked.nFileIndexLow) {
        CloseHandle(h);
        win32::fail_with(ERROR_FILE_INVALID);  // the folder's path leads elsewhere now
        return failed(LockResult::Failed);
    }
    lock_handle_ = HandleToLong(h);

    // The note: a leftover one (a power cut) is replaced when it can be removed as an entry, and the note
    // is left out when it cannot; it never decides the lock.
    std::wstring note;
    if (!win32::entry_path(*this, note_name, note)) return LockResult::Locked;
    if (GetFileAttributesW(note.c_str()) != INVALID_FILE_ATTRIBUTES && !win32::remove_entry(note)) {
        return LockResult::Locked;
    }
    HANDLE n = CreateFileW(note.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (n == INVALID_HANDLE_VALUE) return LockResult::Locked;
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    char text[64];
    const int length = std::snprintf(
        text, sizeof text, "%lu %llu\n", static_cast<unsigned long>(GetCurrentProcessId()),
        (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
    DWORD written = 0;
    WriteFile(n, text, static_cast<DWORD>(length), &written, nullptr);
    note_handle_ = HandleToLong(n);
    lock_name_ = note_name;
    return LockResult::Locked;
}

// The holder's note, believed only when that process is running and started at the time the note says.
bool OpenFolder::lock_holder(const char* note_name, LockHolder& holder) const {
    holder = LockHolder{};
    std::wstring note;
    if (!is_open() || note_name == nullptr || !win32::entry_path(*this, note_name, note)) return false;
    HANDLE n = CreateFileW(note.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (n == INVALID_HANDLE_VALUE) return false;
    char text[64] = {};
    DWORD got = 0;
    const bool read = ReadFile(n, text, sizeof text - 1, &got, nullptr) != 0;
    CloseHandle(n);
    unsigned long pid = 0;
    unsigned long long start = 0;
    if (!read || std::sscanf(text, "%lu %llu", &pid, &start) != 2 || pid == 0) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
    CloseHandle(process);
    const unsigned long long started =
        (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    if (!known || !running || started != start) return false;
    holder.process_id = static_cast<long long>(pid);
    holder.start_time = start;
    return true;
}

void OpenFolder::close() {
    if (note_handle_ >= 0) {
        CloseHandle(LongToHandle(note_handle_));  // the note deletes itself
        note_handle_ = -1;
    }
    lock_name_.clear();
    if (lock_handle_ >= 0) {
        CloseHandle(LongToHandle(lock_handle_));
        lock_handle_ = -1;
    }
    if (handle_ >= 0) {
        CloseHandle(LongToHandle(handle_));
        handle_ = -1;
    }
    path_.clear();
}

}  // namespace platform
