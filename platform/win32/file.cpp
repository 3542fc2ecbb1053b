// Files through CreateFileA: the system's part of File (see platform/shared/file.cpp). The File object
// keeps its HANDLE in the int of the common header: Windows kernel handles are 32-bit values even in 64-bit
// processes (HandleToLong/LongToHandle), and INVALID_HANDLE_VALUE maps to -1, the header's "closed".
// Errors leave GetLastError() as the system set it and errno set to the nearest value. The calls on an open
// folder's entries use the wide-character calls (see platform/win32/folder.cpp).
#include "platform/file.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/folder.h"
#include "platform/shared/internal.h"
#include "platform/win32/internal.h"

namespace platform {

namespace {

HANDLE handle_of(int fd) { return LongToHandle(fd); }

bool fail() {
    errno = win32::errno_from_win32(GetLastError());
    return false;
}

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
        // Write sharing lets a refused unbuffered write reopen the file buffered (ReOpenFile).
        how.share = FILE_SHARE_WRITE;
        how.direct = true;
    } else if (unbuffered) {
        how.sync_on_close = true;
    }
    return how;
}

os::OpenedFile opened_as(HANDLE h, const WriteOpen& how) {
    os::OpenedFile opened;
    opened.fd = HandleToLong(h);
    opened.direct = how.direct;
    opened.sync_on_close = how.sync_on_close;
    return opened;
}

}  // namespace

namespace win32 {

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
    HANDLE h = CreateFileA(path, access, how.share, nullptr, disposition, how.flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail();
        return {};
    }
    return opened_as(h, how);
}

// CREATE_NEW never opens what stands under the name (a planted link, a device); FILE_FLAG_OPEN_REPARSE_POINT
// keeps a link from being followed even so.
OpenedFile create_file_in(const OpenFolder& folder, const char* name, bool unbuffered, bool direct_allowed) {
    std::wstring path;
    if (!win32::entry_path(folder, name, path)) return {};
    const WriteOpen how = write_open(unbuffered, direct_allowed);
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, how.share, nullptr, CREATE_NEW,
                               how.flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) return opened_as(h, how);
        const DWORD error = GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt > 0) break;
        // A stale entry (a file left by a killed run, or something planted): removed as an entry, never
        // followed or opened. A folder under the name stays (EISDIR), and the create fails.
        if (!win32::remove_entry(path) && errno != ENOENT) return {};
    }
    fail();
    return {};
}

// ReadFile and WriteFile take a DWORD count: one call moves at most 1 GiB.
std::int64_t read_some(int fd, void* data, std::size_t n) {
    const DWORD chunk = static_cast<DWORD>(n < 0x40000000 ? n : 0x40000000);
    DWORD got = 0;
    if (ReadFile(handle_of(fd), data, chunk, &got, nullptr) == 0) return failed_count();
    return got;
}

std::int64_t write_some(int fd, const void* data, std::size_t n, bool direct) {
    const DWORD chunk = static_cast<DWORD>(n < 0x40000000 ? n : 0x40000000);
    DWORD put = 0;
    if (WriteFile(handle_of(fd), data, chunk, &put, nullptr) != 0) return put;
    if (direct && GetLastError() == ERROR_INVALID_PARAMETER) return kDirectRefused;
    return failed_count();
}

// The file is reopened buffered (ReOpenFile) at the same place; the unbuffered handle is closed once the
// new one is ready.
bool write_buffered(int& fd) {
    HANDLE old = handle_of(fd);
    std::int64_t at = 0;
    if (!position_of(old, at)) return fail();
    HANDLE h = ReOpenFile(old, GENERIC_WRITE, FILE_SHARE_WRITE, 0);
    if (h == INVALID_HANDLE_VALUE) return fail();
    if (!move_to(h, at)) {
        fail();
        CloseHandle(h);
        return false;
    }
    CloseHandle(old);
    fd = HandleToLong(h);
    return true;
}

}  // namespace os

std::int64_t File::size() const {
    LARGE_INTEGER s{};
    if (!shared::check_open(fd_)) return -1;
    if (GetFileSizeEx(handle_of(fd_), &s) == 0) return failed_count();
    return s.QuadPart;
}

bool File::seek(std::int64_t offset) {
    if (!shared::check_open(fd_)) return false;
    return move_to(handle_of(fd_), offset) || fail();
}

// SetEndOfFile cuts at the file pointer; the pointer is put back afterwards, as ftruncate leaves it.
bool File::set_end(std::int64_t length) {
    if (!shared::check_open(fd_)) return false;
    HANDLE h = handle_of(fd_);
    std::int64_t at = 0;
    if (!position_of(h, at) || !move_to(h, length) || SetEndOfFile(h) == 0) return fail();
    return move_to(h, at) || fail();
}

bool File::sync() {
    if (!shared::check_open(fd_)) return false;
    if (FlushFileBuffers(handle_of(fd_)) == 0) return fail();
    sync_on_close_ = false;  // nothing left for close() to flush
    return true;
}

bool File::close() {
    if (fd_ < 0) return true;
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
        SetLastError(error);
        return fail();
    }
    return true;
}

std::int64_t free_disk_bytes(const char* path) {
    ULARGE_INTEGER available{};
    if (path == nullptr || GetDiskFreeSpaceExA(path, &available, nullptr, nullptr) == 0) return -1;
    return static_cast<std::int64_t>(available.QuadPart);
}

bool rename_file(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 || fail();
}

bool remove_file(const char* path) {
    if (path == nullptr) return false;
    const DWORD attributes = GetFileAttributesA(path);
    // A junction or a symbolic link to a folder is a directory entry: RemoveDirectoryA removes the link
    // itself, never what it points at.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return RemoveDirectoryA(path) != 0 || fail();
    }
    return DeleteFileA(path) != 0 || fail();
}

bool rename_in(const OpenFolder& folder, const char* from, const char* to) {
    std::wstring from_path, to_path;
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (!win32::entry_path(folder, from, from_path) || !win32::entry_path(folder, to, to_path)) return false;
    return MoveFileExW(from_path.c_str(), to_path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 ||
           fail();
}

bool remove_in(const OpenFolder& folder, const char* name) {
    std::wstring path;
    return win32::entry_path(folder, name, path) && win32::remove_entry(path);
}

void describe_file_error(int code, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    if (strerror_s(out, size, code) != 0) std::snprintf(out, size, "error %d", code);
}

}  // namespace platform
