// Folders. Kinds and listings through GetFileAttributesA and FindFirstFileA/FindNextFileA; the open folder,
// its lock and the folder delete through the wide-character calls, so that they reach every name the file
// system holds (the char paths they are given are converted from the ANSI code page where they come in).
// A reparse point (a symbolic link, a junction) is reported as a Link whatever it points at, so nothing
// here follows one.
#include "platform/folder.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

// The kind of an entry from its attributes. Every reparse point counts as a link: junctions and symbolic
// links carry their own tags, but wine reports a Unix symbolic link to a folder as a reparse point with the
// tag 0 (and a link to a file as that file), and a tree behind any reparse point is never descended into.
PathKind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::Folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::Other;
    return PathKind::File;
}

using win32::fail;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A folder held open: a data access (listing) so that the share mode counts against later opens, and no
// FILE_SHARE_DELETE, so that nobody can rename or remove the folder while it is held. The last element is
// not followed; a reparse point (ELOOP) or anything but a folder (ENOTDIR) is refused. The path's own
// attributes are looked at too: wine opens a Unix symbolic link to a folder as the folder itself, and
// shows it as a reparse point only there.
HANDLE hold_folder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        errno = ELOOP;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        return h;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) == 0) {
        fail();  // a device
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        errno = ELOOP;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
    } else {
        return h;
    }
    win32::KeepError keep_error;
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
}

// The path of the folder held as h, as the system names it now ("\\?\C:\dir", "\\?\UNC\server\share\dir").
bool held_path(HANDLE h, std::wstring& out) {
    return win32::wide_text(
        [h](wchar_t* buffer, DWORD size) {
            return GetFinalPathNameByHandleW(h, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        },
        out);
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

bool same_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// The attributes SetFileAttributesW takes; the others (directory, reparse point, ...) are not its to set.
constexpr DWORD kSettableAttributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
    FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;

// Sets the settable attributes of the entry at path to those of attributes (0 would leave them as they
// are: FILE_ATTRIBUTE_NORMAL stands for none).
bool set_attributes(const std::wstring& path, DWORD attributes) {
    const DWORD settable = attributes & kSettableAttributes;
    return SetFileAttributesW(path.c_str(), settable == 0 ? FILE_ATTRIBUTE_NORMAL : settable) != 0 || fail();
}

// DeleteFileW and RemoveDirectoryW refuse a read-only entry: the attribute goes first. Only for entries
// that are no reparse point, whose attributes are never changed through the link.
bool clear_read_only(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
    return set_attributes(path, attributes & ~FILE_ATTRIBUTE_READONLY);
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

enum class Removal { Gone, NotEmpty, Failed };

// Removes one entry as it is now: a folder only when it is empty, anything else as an entry.
Removal remove_walked_entry(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return Removal::Gone;
        fail();
        return Removal::Failed;
    }
    if (kind_of(attributes) != PathKind::Folder) {
        if (win32::remove_entry(path) || errno == ENOENT) return Removal::Gone;
        return Removal::Failed;
    }
    if (!clear_read_only(path, attributes)) return Removal::Failed;
    if (RemoveDirectoryW(path.c_str()) != 0) return Removal::Gone;
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
            return Removal::Gone;
        case ERROR_DIR_NOT_EMPTY:
            return Removal::NotEmpty;
        default:
            fail();
            return Removal::Failed;
    }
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

// Removes everything below the folder at top (held by the caller) except its entry keep (null: none);
// see remove_folder_contents in platform/folder.h.
RemoveResult remove_below(const std::wstring& top, const std::wstring* keep,
                          const std::function<bool()>& stop, std::uint64_t& removed) {
    std::vector<Level> levels(1);
    levels[0].path = top;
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
            result = RemoveResult::Failed;
            continue;
        }
        const std::wstring path = win32::join_path(level.path, level.names[level.next]);
        ++level.next;
        switch (remove_walked_entry(path)) {
            case Removal::Gone:
                ++removed;
                continue;
            case Removal::Failed:
                result = RemoveResult::Failed;
                continue;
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
            result = RemoveResult::Failed;
            continue;
        }
        Level below;
        below.path = path;
        below.held = child;
        if (!read_names(path, below.names)) {
            CloseHandle(child);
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

bool remove_entry(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A junction or a symbolic link to a folder is a directory entry: RemoveDirectoryW removes the
        // link itself, never what it points at.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return RemoveDirectoryW(path.c_str()) != 0 || fail();
        return DeleteFileW(path.c_str()) != 0 || fail();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return false;
    }
    if (!clear_read_only(path, attributes)) return false;
    if (DeleteFileW(path.c_str()) != 0) return true;
    const DWORD error = GetLastError();
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        SetFileAttributesW(path.c_str(), attributes & kSettableAttributes);
    SetLastError(error);
    return fail();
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
    std::wstring wide;
    std::string result;
    if (path == nullptr || path[0] == '\0' || !win32::wide_from_ansi(path, wide)) return {};
    const std::wstring resolved = win32::final_path(wide);
    if (resolved.empty() || !win32::ansi_from_wide(resolved, result)) return {};
    return result;
}

// The folder is opened and held as an OpenFolder holds one, so a link at path is refused and the folder
// cannot be moved while its contents go. path is in the ANSI code page and converted with
// MultiByteToWideChar(CP_ACP) as it comes in; the walk itself uses the wide-character calls, so names
// outside that code page are removed too.
bool remove_folder_contents(const char* path) {
    OpenFolder folder;
    RemoveCount count;
    return path != nullptr && folder.open(path) &&
           remove_folder_contents(folder, nullptr, nullptr, count) == RemoveResult::Done;
}

RemoveResult remove_folder_contents(const OpenFolder& folder, const char* keep,
                                    const std::function<bool()>& stop, RemoveCount& count) {
    count = RemoveCount{};
    std::wstring top, kept;
    if (!folder.is_open()) {
        errno = EBADF;
        return RemoveResult::Failed;
    }
    if (!held_path(LongToHandle(folder.handle()), top)) return RemoveResult::Failed;
    if (keep != nullptr && !win32::wide_from_ansi(keep, kept)) return RemoveResult::Failed;
    const RemoveResult result = remove_below(top, keep == nullptr ? nullptr : &kept, stop, count.removed);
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

OpenFolder::~OpenFolder() { close(); }

bool OpenFolder::open(const char* path) {
    close();
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return false;
    }
    const std::string folder = without_trailing_separators(path);
    std::wstring wide;
    if (!win32::wide_from_ansi(folder.c_str(), wide)) return false;
    HANDLE h = hold_folder(wide);
    if (h == INVALID_HANDLE_VALUE) return false;
    handle_ = HandleToLong(h);
    path_ = folder;
    return true;
}

// The entry is opened without sharing and deleted when its handle closes: a second holder gets a sharing
// violation, and a holder that dies leaves nothing behind (the system closes its handles).
LockResult OpenFolder::lock(const char* name) {
    std::wstring path;
    if (!is_open() || is_locked() || name == nullptr || *name == '\0' ||
        std::strpbrk(name, "\\/:") != nullptr) {
        errno = EINVAL;
        return LockResult::Failed;
    }
    if (!win32::entry_path(*this, name, path)) return LockResult::Failed;
    // A link, folder or device under the lock's name is never opened; FILE_FLAG_OPEN_REPARSE_POINT keeps the
    // open from following a link put there after this look.
    const DWORD before = GetFileAttributesW(path.c_str());
    if (before != INVALID_FILE_ATTRIBUTES && kind_of(before) != PathKind::File) {
        errno = EEXIST;
        return LockResult::Failed;
    }
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        fail();
        if (error == ERROR_SHARING_VIOLATION) return LockResult::Busy;
        // A holder's entry is refused as well while its deletion is pending (the holder is closing): its
        // attributes cannot be read then either. A read-only or forbidden entry can still be examined.
        if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
            GetLastError() == ERROR_ACCESS_DENIED) {
            return LockResult::Busy;
        }
        return LockResult::Failed;
    }
    // Something else put there after the look: refused (closing removes what was opened, the entry itself,
    // never what a link leads to).
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || GetFileInformationByHandle(h, &info) == 0 ||
        kind_of(info.dwFileAttributes) != PathKind::File) {
        CloseHandle(h);
        errno = EEXIST;
        return LockResult::Failed;
    }
    lock_handle_ = HandleToLong(h);
    lock_name_ = name;
    return LockResult::Locked;
}

void OpenFolder::close() {
    if (lock_handle_ >= 0) {
        CloseHandle(LongToHandle(lock_handle_));  // the entry deletes itself
        lock_handle_ = -1;
        lock_name_.clear();
    }
    if (handle_ >= 0) {
        CloseHandle(LongToHandle(handle_));
        handle_ = -1;
    }
    path_.clear();
}

}  // namespace platform
