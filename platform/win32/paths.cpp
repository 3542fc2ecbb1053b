// Paths through the wide-character calls; the program's paths come in and go out in the ANSI code page
// (see platform/win32/internal.h).
#include "platform/paths.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/folder.h"
#include "platform/shared/internal.h"
#include "platform/win32/internal.h"

namespace platform {

const char kPathSeparator[] = "\\";
const char kDefaultRootFolder[] = "C:\\ZarnoFrameGrabber";
const int kMaxPathLength = MAX_PATH - 1;

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Drops trailing separators, except the one of a drive root ("C:\"; "C:" names the current folder of
// drive C).
void drop_trailing_separators(std::wstring& path) {
    while (path.size() > 1 && is_separator(path.back()) && !(path.size() == 3 && path[1] == L':')) {
        path.pop_back();
    }
}

// The absolute form of path (GetFullPathNameW): "." and ".." resolved, and the drive-relative forms "C:" and
// "C:foo" resolved against the current folder of that drive.
bool full_path(const std::wstring& path, std::wstring& out) {
    return win32::wide_text(
        [&path](wchar_t* buffer, DWORD size) {
            return GetFullPathNameW(path.c_str(), size, buffer, nullptr);
        },
        out);
}

bool starts_with_folder(const std::wstring& path, const std::wstring& folder) {
    const int n = static_cast<int>(folder.size());
    return path.size() >= folder.size() &&
           CompareStringOrdinal(path.c_str(), n, folder.c_str(), n, TRUE) == CSTR_EQUAL;
}

std::string to_ansi(const std::wstring& path) {
    std::string result;
    return win32::ansi_from_wide(path, result) ? result : std::string();
}

// The names the system keeps for devices. The superscript digits are U+00B9, U+00B2 and U+00B3.
constexpr const wchar_t* kDeviceNames[] = {
    L"CON",       L"PRN",       L"AUX",  L"NUL",       L"CONIN$",    L"CONOUT$",   L"COM1", L"COM2",
    L"COM3",      L"COM4",      L"COM5", L"COM6",      L"COM7",      L"COM8",      L"COM9", L"COM\u00B9",
    L"COM\u00B2", L"COM\u00B3", L"LPT1", L"LPT2",      L"LPT3",      L"LPT4",      L"LPT5", L"LPT6",
    L"LPT7",      L"LPT8",      L"LPT9", L"LPT\u00B9", L"LPT\u00B2", L"LPT\u00B3",
};

}  // namespace

// The name is looked at in wide characters: a byte of a multi-byte character may equal "\\" or "|". A
// device name counts as the system finds one: the part of the name before its first dot, without the spaces
// at its end.
std::string file_name_problem(const char* name) {
    if (name == nullptr || *name == '\0') return "file names cannot be empty";
    std::wstring wide;
    if (!win32::wide_from_ansi(name, wide)) return "the name is no text of the ANSI code page";
    for (const wchar_t c : wide) {
        if (c < 0x20) return "Windows file names cannot contain control characters";
        if (std::wcschr(L"<>:\"/\\|?*", c) != nullptr)
            return std::string("Windows file names cannot contain ") + static_cast<char>(c);
    }
    if (wide.back() == L'.') return "Windows file names cannot end in a dot";
    if (wide.back() == L' ') return "Windows file names cannot end in a space";
    std::wstring base = wide.substr(0, wide.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (const wchar_t* device : kDeviceNames) {
        const int n = static_cast<int>(std::wcslen(device));
        if (CompareStringOrdinal(base.c_str(), static_cast<int>(base.size()), device, n, TRUE) != CSTR_EQUAL)
            continue;
        // The same part as typed (a dot is never part of a multi-byte character).
        std::string typed(name, std::strcspn(name, "."));
        while (!typed.empty() && typed.back() == ' ') typed.pop_back();
        return "Windows keeps the name " + typed + " for a device";
    }
    return {};
}

// resolve_path() gives "C:\" for a drive root and "\\server\share" (with or without a final "\") for a
// share root. "C:" is the current folder of drive C, a root only when that folder is.
bool is_file_system_root(const char* path) {
    if (path == nullptr) return false;
    std::string resolved = resolve_path(path);
    if (resolved.size() == 3 && resolved[1] == ':' && resolved[2] == '\\') return true;
    if (resolved.rfind("\\\\", 0) != 0) return false;
    while (!resolved.empty() && resolved.back() == '\\') resolved.pop_back();
    // "\\server\share": exactly one separator after the server name.
    const std::size_t server_end = resolved.find('\\', 2);
    return server_end != std::string::npos && resolved.find('\\', server_end + 1) == std::string::npos;
}

namespace {

std::string absolute_form(const char* path) {
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return {};
    }
    std::wstring wide, full;
    if (!win32::wide_from_ansi(path, wide) || !full_path(wide, full)) return {};
    drop_trailing_separators(full);
    std::wstring resolved = win32::final_path(full);
    if (resolved.empty()) {
        if (errno != ENOENT) return {};
        // Missing: its folder resolved, its own name appended.
        const std::size_t separator = full.find_last_of(L"\\/");
        if (separator == std::wstring::npos || separator + 1 == full.size()) return {};
        // Under a drive root ("C:\new", "\\?\C:\new") the parent is the root with its separator: without
        // it, "C:" is the drive's current folder and "\\?\C:" the volume device.
        const bool under_root = (separator == 2 && full[1] == L':') ||
                                (separator == 6 && full.rfind(L"\\\\?\\", 0) == 0 && full[5] == L':');
        const std::wstring parent = win32::final_path(full.substr(0, under_root ? separator + 1 : separator));
        if (parent.empty()) return {};
        resolved = win32::join_path(parent, full.substr(separator + 1));
    }
    drop_trailing_separators(resolved);
    return to_ansi(resolved);
}

}  // namespace

std::string absolute_path(const char* path, Status* error) {
    std::string result = absolute_form(path);
    if (result.empty() && error != nullptr) *error = shared::failure("resolve", path != nullptr ? path : "");
    return result;
}

bool folder_holds(const char* folder, const char* path) {
    std::wstring wide_folder, wide_path;
    if (folder == nullptr || path == nullptr || !win32::wide_from_ansi(folder, wide_folder) ||
        !win32::wide_from_ansi(path, wide_path)) {
        return false;
    }
    std::wstring outer = win32::final_path(wide_folder);
    const std::wstring inner = win32::final_path(wide_path);
    if (outer.empty() || inner.empty()) return false;
    const DWORD attributes = GetFileAttributesW(outer.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    drop_trailing_separators(outer);
    if (inner.size() == outer.size()) return starts_with_folder(inner, outer);
    // Below it: the folder's path and a separator (a drive root "C:\" ends with its own).
    if (!is_separator(outer.back())) outer += L'\\';
    return inner.size() > outer.size() && starts_with_folder(inner, outer);
}

std::string home_folder() {
    std::wstring home;
    const bool found = win32::wide_text(
        [](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(L"USERPROFILE", buffer, size); },
        home);
    return found ? to_ansi(home) : std::string();
}

std::string executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    // A path that fills the buffer may have been cut: tried again with room to spare, up to the longest path.
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
    return to_ansi(win32::dos_form(buffer));
}

}  // namespace platform
