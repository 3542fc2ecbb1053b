// Files through CreateFileW, their paths converted from the ANSI code page: the system's part of File (see
// platform/shared/file.cpp). The File object keeps its HANDLE in the int of the common header: Windows
// kernel handles are 32-bit values even in 64-bit processes (HandleToLong/LongToHandle), and
// INVALID_HANDLE_VALUE maps to -1, the header's "closed". Every failure records its Win32 code for
// last_file_error() and sets errno to the nearest value (see platform/win32/internal.h). The calls on an
// open folder's entries use the wide-character calls (see platform/win32/folder.cpp).
#include "platform/file.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <functional>
#include <string>

#include "platform/folder.h"
#include "platform/shared/internal.h"
#include "platform/status.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

using win32::fail;

HANDLE handle_of(int fd) { return LongToHandle(fd); }

std::int64_t failed_count() {
    fail();
    return -1;
}

bool move_to(HANDLE h, std::int64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

bool position_of(HANDLE h, std::int64_t& offset) {
    LARGE_INTEGER zero{}, at{};
    if (SetFilePointerEx(h, zero, &at, FILE_CURRENT) == 0) return false;
    offset = at.QuadPart;
    return true;
}

// How a file is opened for writing: unbuffered files bypass the cache (FILE_FLAG_NO_BUFFERING) when
// direct_allowed, else they are flushed at close.
struct WriteOpen {
    DWORD share = 0;  // written without sharing
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    bool direct = false;
    bool sync_on_close = false;
};

WriteOpen write_open(bool unbuffered, bool direct_allowed) {
    WriteOpen how;
    if (unbuffered && direct_allowed) {
        how.flags |= FILE_FLAG_NO_BUFFERING;
        how.direct = true;
    } else if (unbuffered) {
        how.sync_on_close = true;
    }
    return how;
}

// The system refuses FILE_FLAG_NO_BUFFERING at the open with these (a file system or redirector without it).
bool refuses_unbuffered(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED;
}

// CreateFileW, or, when the tests ask for it (set_direct_io_refusal), the refusal of an unbuffered open.
HANDLE create(const std::wstring& path, DWORD access, DWORD disposition, const WriteOpen& how,
              DWORD more_flags) {
    if (how.direct && shared::direct_refusal() == DirectRefusal::AtOpen) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(path.c_str(), access, how.share, nullptr, disposition, how.flags | more_flags,
                       nullptr);
}

bool is_power_of_two(DWORD n) { return n != 0 && (n & (n - 1)) == 0; }

// The size unbuffered writes to the file h (at path) must be whole multiples of, from memory aligned to it:
// the larger of the volume's logical sector and the physical sector it writes at once (FILE_STORAGE_INFO),
// else the sector GetDiskFreeSpaceW gives for the volume, else 512.
DWORD sector_size(HANDLE h, const std::wstring& path) {
    FILE_STORAGE_INFO storage{};
    if (GetFileInformationByHandleEx(h, FileStorageInfo, &storage, sizeof storage) != 0 &&
        is_power_of_two(storage.LogicalBytesPerSector)) {
        const DWORD atomic = storage.PhysicalBytesPerSectorForAtomicity;
        return is_power_of_two(atomic) && atomic > storage.LogicalBytesPerSector
                   ? atomic
                   : storage.LogicalBytesPerSector;
    }
    std::wstring volume(path.size() + 1, L'\0');
    DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
    if (GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size())) != 0 &&
        GetDiskFreeSpaceW(volume.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                          &clusters) != 0 &&
        is_power_of_two(bytes_per_sector)) {
        return bytes_per_sector;
    }
    return 512;
}

// The memory the writers write from is aligned to 4096 bytes: a volume with larger sectors is written
// buffered.
constexpr DWORD kLargestUnbufferedSector = 4096;

// The open file h as OpenedFile. An unbuffered one gets the volume's sector size as its write unit, or is
// reopened buffered when the sector is too large for the writers' memory.
os::OpenedFile opened_as(HANDLE h, const WriteOpen& how, const std::wstring& path) {
    os::OpenedFile opened;
    opened.fd = HandleToLong(h);
    opened.direct = how.direct;
    opened.sync_on_close = how.sync_on_close;
    if (how.direct) {
        const DWORD sector = sector_size(h, path);
        if (sector <= kLargestUnbufferedSector) {
            opened.unit = sector;
        } else if (os::write_buffered(opened.fd)) {
            opened.direct = false;
            opened.sync_on_close = true;
        } else {
            win32::KeepError keep_error;
            if (opened.fd >= 0) CloseHandle(LongToHandle(opened.fd));
            return {};
        }
    }
    return opened;
}

// A rename another program refuses for a moment (a virus scanner, an indexer or a sync tool that holds the
// new file open) is tried again, with pauses from 5 to 100 ms, for up to kRenameRetryMs.
constexpr ULONGLONG kRenameRetryMs = 2000;

bool move_retrying(const std::function<BOOL()>& move) {
    const ULONGLONG deadline = GetTickCount64() + kRenameRetryMs;
    DWORD pause = 5;
    for (;;) {
        if (move() != 0) return true;
        const DWORD error = GetLastError();
        const bool held =
            error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
        if (!held || GetTickCount64() >= deadline) return win32::fail_with(error);
        Sleep(pause);
        pause = pause * 2 > 100 ? 100 : pause * 2;
    }
}

// The last Win32 code a failure of this thread recorded, and the errno value it set then.
struct RecordedError {
    DWORD code = ERROR_SUCCESS;
    int mapped = 0;
};
thread_local RecordedError t_recorded;

}  // namespace

namespace win32 {

bool fail_with(DWORD error) {
    errno = errno_from_win32(error);
    t_recorded = RecordedError{error, errno};
    return false;
}

bool fail() { return fail_with(GetLastError()); }

KeepError::KeepError() : errno_(errno), code_(t_recorded.code), mapped_(t_recorded.mapped) {}

KeepError::~KeepError() {
    errno = errno_;
    t_recorded = RecordedError{code_, mapped_};
}

int errno_from_win32(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        default:
            return error == ERROR_SUCCESS ? 0 : EIO;
    }
}

}  // namespace win32

namespace os {

// An unbuffered open the system refuses is made again buffered, flushed at close.
OpenedFile open_file(const char* path, FileMode mode, bool direct_allowed) {
    DWORD access = GENERIC_WRITE;
    DWORD disposition = CREATE_ALWAYS;
    WriteOpen how;
    switch (mode) {
        case FileMode::ReadExisting:
            access = GENERIC_READ;
            how.share = FILE_SHARE_READ;  // read with read sharing only
            disposition = OPEN_EXISTING;
            break;
        case FileMode::WriteExisting:
            disposition = OPEN_EXISTING;
            break;
        case FileMode::Create:
            break;
        case FileMode::CreateUnbuffered:
            how = write_open(true, direct_allowed);
            break;
    }
    std::wstring wide;
    if (!win32::wide_from_ansi(path, wide)) return {};
    HANDLE h = create(wide, access, disposition, how, 0);
    if (h == INVALID_HANDLE_VALUE && how.direct && refuses_unbuffered(GetLastError())) {
        how = write_open(true, false);
        h = create(wide, access, disposition, how, 0);
    }
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        return {};
    }
    return opened_as(h, how, wide);
}

// CREATE_NEW never opens what stands under the name (a planted link, a device); FILE_FLAG_OPEN_REPARSE_POINT
// keeps a link from being followed even so. An unbuffered create the system refuses is made again buffered.
OpenedFile create_file_in(const OpenFolder& folder, const char* name, bool unbuffered, bool direct_allowed) {
    std::wstring path;
    if (!win32::entry_path(folder, name, path)) return {};
    WriteOpen how = write_open(unbuffered, direct_allowed);
    bool removed = false;
    for (;;) {
        HANDLE h = create(path, GENERIC_WRITE, CREATE_NEW, how, FILE_FLAG_OPEN_REPARSE_POINT);
        if (h != INVALID_HANDLE_VALUE) return opened_as(h, how, path);
        const DWORD error = GetLastError();
        if (how.direct && refuses_unbuffered(error)) {
            how = write_open(unbuffered, false);
            continue;
        }
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || removed) break;
        // A stale entry (a file left by a killed run, or something planted): removed as an entry, never
        // followed or opened. A folder under the name stays (EISDIR), and the create fails.
        if (!win32::remove_entry(path) && errno != ENOENT) return {};
        removed = true;
    }
    fail();
    return {};
}

OpenedFile open_regular_in(const OpenFolder& folder, const char* name, bool& not_regular) {
    std::wstring path;
    if (!win32::entry_path(folder, name, path)) return {};
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is seen as one rather than refused.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    if (!disk || GetFileInformationByHandle(h, &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        not_regular =
            !disk || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
        if (not_regular) SetLastError(ERROR_INVALID_PARAMETER);
        fail();
        win32::KeepError keep_error;
        CloseHandle(h);
        return {};
    }
    OpenedFile opened;
    opened.fd = HandleToLong(h);
    return opened;
}

// ReadFile and WriteFile take a DWORD count: one call moves at most 1 GiB.
std::int64_t read_some(int fd, void* data, std::size_t n) {
    const DWORD chunk = static_cast<DWORD>(n < 0x40000000 ? n : 0x40000000);
    DWORD got = 0;
    if (ReadFile(handle_of(fd), data, chunk, &got, nullptr) == 0) return failed_count();
    return got;
}

std::int64_t read_some_at(int fd, void* data, std::size_t n, std::int64_t offset) {
    const DWORD chunk = static_cast<DWORD>(n < 0x40000000 ? n : 0x40000000);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (ReadFile(handle_of(fd), data, chunk, &got, &at) == 0)
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : failed_count();
    return got;
}

std::int64_t write_some(int fd, const void* data, std::size_t n, bool direct) {
    const DWORD chunk = static_cast<DWORD>(n < 0x40000000 ? n : 0x40000000);
    DWORD put = 0;
    if (WriteFile(handle_of(fd), data, chunk, &put, nullptr) != 0) return put;
    if (direct && GetLastError() == ERROR_INVALID_PARAMETER) return kDirectRefused;
    return failed_count();
}

// The file is written without sharing, so no second handle can be opened on it while the unbuffered one is
// open: that one is closed first and the file opened again by its final path, buffered and without sharing,
// at the same place. When the new open fails the file stays closed (fd -1).
bool write_buffered(int& fd) {
    HANDLE old = handle_of(fd);
    std::int64_t at = 0;
    if (!position_of(old, at)) return fail();
    std::wstring path;
    if (!win32::wide_text(
            [old](wchar_t* buffer, DWORD size) {
                return GetFinalPathNameByHandleW(old, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            },
            path)) {
        return false;
    }
    CloseHandle(old);
    fd = -1;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail();
    if (!move_to(h, at)) {
        fail();
        CloseHandle(h);
        return false;
    }
    fd = HandleToLong(h);
    return true;
}

}  // namespace os

// Windows has no name that stands for an open handle.
std::string File::reopen_path() const { return {}; }

std::int64_t File::size() const {
    LARGE_INTEGER s{};
    if (!shared::check_open(fd_)) return -1;
    if (GetFileSizeEx(handle_of(fd_), &s) == 0) return failed_count();
    return s.QuadPart;
}

Status File::seek(std::int64_t offset) {
    if (!shared::check_open(fd_)) return shared::failure("seek file");
    if (!move_to(handle_of(fd_), offset)) {
        fail();
        return shared::failure("seek file");
    }
    return {};
}

// SetEndOfFile cuts at the file pointer; the pointer is put back afterwards, as ftruncate leaves it.
Status File::set_end(std::int64_t length) {
    if (!shared::check_open(fd_)) return shared::failure("cut file");
    HANDLE h = handle_of(fd_);
    std::int64_t at = 0;
    if (!position_of(h, at) || !move_to(h, length) || SetEndOfFile(h) == 0 || !move_to(h, at)) {
        fail();
        return shared::failure("cut file");
    }
    return {};
}

Status File::sync() {
    if (!shared::check_open(fd_)) return shared::failure("sync file");
    if (FlushFileBuffers(handle_of(fd_)) == 0) {
        fail();
        return shared::failure("sync file");
    }
    sync_on_close_ = false;  // nothing left for close() to flush
    return {};
}

Status File::close() {
    if (fd_ < 0) return {};
    HANDLE h = handle_of(fd_);
    fd_ = -1;
    bool ok = true;
    DWORD error = ERROR_SUCCESS;
    if (sync_on_close_ && FlushFileBuffers(h) == 0) {
        ok = false;
        error = GetLastError();
    }
    if (CloseHandle(h) == 0 && ok) {
        ok = false;
        error = GetLastError();
    }
    direct_ = false;
    sync_on_close_ = false;
    if (!ok) {
        win32::fail_with(error);
        return shared::failure("close file");
    }
    return {};
}

std::int64_t free_disk_bytes(const char* path) {
    ULARGE_INTEGER available{};
    if (path == nullptr || GetDiskFreeSpaceExA(path, &available, nullptr, nullptr) == 0) return -1;
    return static_cast<std::int64_t>(available.QuadPart);
}

Status rename_file(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return shared::failure_of(EINVAL, "rename");
    if (!move_retrying(
            [&] { return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); }))
        return shared::failure("rename", std::string(from) + " to " + to);
    return {};
}

namespace {

bool remove_path(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    // A junction or a symbolic link to a folder is a directory entry: RemoveDirectoryA removes the link
    // itself, never what it points at.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return RemoveDirectoryA(path) != 0 || fail();
    }
    return DeleteFileA(path) != 0 || fail();
}

}  // namespace

Status remove_file(const char* path) {
    if (path == nullptr) return shared::failure_of(EINVAL, "remove");
    if (!remove_path(path)) return shared::failure("remove", path);
    return {};
}

// A rename within one volume is one change of the file system's metadata, which MOVEFILE_WRITE_THROUGH does
// not flush: the new name is as durable as the volume's journal makes it (docs/windows.md).
Status rename_in(const OpenFolder& folder, const char* from, const char* to, bool* renamed, FolderSync) {
    std::wstring from_path, to_path;
    if (renamed != nullptr) *renamed = false;
    if (from == nullptr || to == nullptr) return shared::failure_of(EINVAL, "rename");
    const bool done = win32::entry_path(folder, from, from_path) && win32::entry_path(folder, to, to_path) &&
                      move_retrying([&] {
                          return MoveFileExW(from_path.c_str(), to_path.c_str(),
                                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
                      });
    if (renamed != nullptr) *renamed = done;
    if (!done) return shared::failure("rename", std::string(from) + " to " + to + " in " + folder.path());
    return {};
}

Status exchange_in(const OpenFolder& folder, const char* a, const char* b) {
    std::wstring a_path, b_path;
    if (a == nullptr || b == nullptr) return shared::failure_of(EINVAL, "exchange");
    const auto failed = [&] {
        return shared::failure("exchange", std::string(a) + " and " + b + " in " + folder.path());
    };
    if (!win32::entry_path(folder, a, a_path) || !win32::entry_path(folder, b, b_path)) return failed();
    const std::wstring backup = a_path + L".swap";
    if (!ReplaceFileW(b_path.c_str(), a_path.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS,
                      nullptr, nullptr)) {
        win32::fail();
        return failed();
    }
    if (!move_retrying([&] { return MoveFileExW(backup.c_str(), a_path.c_str(), MOVEFILE_WRITE_THROUGH); }))
        return failed();
    return {};
}

Status sync_folder(const OpenFolder&) { return {}; }

// Flushing a whole volume needs administrator rights: each file is flushed on its own instead.
Status sync_file_system(const OpenFolder& folder) {
    return shared::failure_of(ENOSYS, "sync the file system of", folder.path());
}

Status remove_in(const OpenFolder& folder, const char* name) {
    std::wstring path;
    if (!win32::entry_path(folder, name, path) || !win32::remove_entry(path))
        return shared::failure_in("remove", folder, name);
    return {};
}

int last_file_error() {
    const int mapped = errno;
    if (mapped == 0) return 0;
    if (t_recorded.code != ERROR_SUCCESS && t_recorded.mapped == mapped)
        return static_cast<int>(t_recorded.code);
    return file_error_code(mapped);
}

int file_error_code(int errno_value) { return errno_value == 0 ? 0 : win32::kOwnError | errno_value; }

Status::Kind status_kind_of(int code) {
    if ((code & win32::kOwnError) != 0) return shared::status_kind_of_errno(code & ~win32::kOwnError);
    return shared::status_kind_of_errno(win32::errno_from_win32(static_cast<DWORD>(code)));
}

// The system's message has no insert for this program to fill (FORMAT_MESSAGE_IGNORE_INSERTS) and ends with
// a full stop and a line break, which go; characters the ANSI code page lacks become "?".
void describe_file_error(int code, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    if (code == 0 || (code & win32::kOwnError) != 0) {
        if (strerror_s(out, size, code & ~win32::kOwnError) != 0) std::snprintf(out, size, "error %d", code);
        return;
    }
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", n);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (std::iswspace(message.back()) || message.back() == L'.')) message.pop_back();
    std::string ansi;
    if (!message.empty()) {
        const int length = static_cast<int>(message.size());
        const int bytes =
            WideCharToMultiByte(CP_ACP, 0, message.data(), length, nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            ansi.resize(static_cast<std::size_t>(bytes));
            WideCharToMultiByte(CP_ACP, 0, message.data(), length, ansi.data(), bytes, nullptr, nullptr);
        }
    }
    if (ansi.empty()) {
        std::snprintf(out, size, "Windows error %d", code);
    } else {
        std::snprintf(out, size, "%s (Windows error %d)", ansi.c_str(), code);
    }
}

}  // namespace platform
