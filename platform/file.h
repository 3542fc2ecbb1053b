#pragma once
// Files: plain reads and writes, and the unbuffered write that bypasses the system file cache.
//
// Unbuffered mode opens with O_DIRECT: writes must come from a 4096-aligned address and be whole
// multiples of write_unit() (512 on Linux). Some file systems refuse O_DIRECT (tmpfs before Linux 6.6, some
// network file systems), either at open or at the first write; the file then falls back to ordinary writes
// and close() flushes the data with fdatasync(), so a file is always written. Linux has no share modes:
// "without sharing" is not enforced. On Windows unbuffered mode is FILE_FLAG_NO_BUFFERING with the same
// fall-back at the open and at the first write, and write_unit() is the volume's sector size (a volume whose
// sectors are larger than 4096 bytes is written buffered); files are written without sharing (unbuffered
// ones share writing only, so that a refused unbuffered write can reopen the file and carry on buffered,
// flushed at close()).
//
// A File is used by one thread at a time. An operation that can only succeed or fail returns a Status,
// made where the system's call failed: its context names the call and the object ("create run/.a.fits.part",
// "rename .a.part to a.fits in run"; "write file", "sync file" for a call on the open file, whose name the
// caller knows) and it carries the system's code. A success is an ok Status and allocates nothing. The
// calls that return a number (read, size, free_disk_bytes) give -1 and leave the code for last_file_error().
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/status.h"

namespace platform {

class OpenFolder;

enum class FileMode {
    ReadExisting,      // read; the file must exist
    WriteExisting,     // write; the file must exist; not truncated
    Create,            // write; created or truncated
    CreateUnbuffered,  // write; created or truncated; O_DIRECT where the file system allows it
};

class File {
  public:
    File() = default;
    ~File();  // closes
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    Status open(const char* path, FileMode mode);
    // Creates the entry name of folder for writing, exclusively and without following a link (POSIX:
    // openat with O_CREAT|O_EXCL|O_NOFOLLOW; Windows: CREATE_NEW, reparse points not followed). When the
    // name is taken (a stale file, a planted link, a FIFO or a device), that entry is removed as an entry,
    // never opened or followed, and the create is tried once more; a folder under the name is not removed
    // (EEXIST / EISDIR). unbuffered: as FileMode::CreateUnbuffered, with the same fall-back.
    Status create_in(const OpenFolder& folder, const char* name, bool unbuffered);
    // Opens the entry name of folder for reading when it is a regular file, without following a link and
    // without waiting on a FIFO or device (POSIX: openat with O_NOFOLLOW|O_NONBLOCK, then fstat on the
    // descriptor; Windows: reparse points not followed, the handle's type and attributes checked). When
    // something else stands there (a link, FIFO, device, socket or folder) it is closed again at once,
    // not_regular is set and the result is a failure (Invalid); any other failure leaves not_regular false.
    Status open_regular_in(const OpenFolder& folder, const char* name, bool& not_regular);
    // A path that opens this very file again whatever becomes of its entry afterwards, for a library that
    // opens files only by name (Linux: /proc/self/fd/N). Empty when closed or where the system has none.
    std::string reopen_path() const;
    bool is_open() const { return fd_ >= 0; }
    // Reads up to n bytes at the current position, continuing until n or end of file; bytes read, -1 on
    // error.
    std::int64_t read(void* data, std::size_t n);
    // As read, at offset from the start, leaving the current position alone (POSIX: pread; Windows: ReadFile
    // with the offset, which moves the handle's position). Several threads may read one file this way at
    // once when nothing else uses it meanwhile.
    std::int64_t read_at(std::int64_t offset, void* data, std::size_t n);
    // Writes n bytes at the current position, continuing after short writes; ok once all n are written.
    Status write(const void* data, std::size_t n);
    // Size in bytes, -1 on error.
    std::int64_t size() const;
    // Moves to offset from the start; a negative offset is refused (EINVAL).
    Status seek(std::int64_t offset);
    // Cuts or extends the file to length bytes.
    Status set_end(std::int64_t length);
    // Flushes the file's data and size to the disk (fdatasync), also after unbuffered writes.
    Status sync();
    // Closes; a failure when closing (or the flush of the fallback mode) failed, the file closed all the
    // same. Closing a closed file is ok.
    Status close();
    // True when an unbuffered file actually bypasses the cache (false after the fallback).
    bool is_direct() const { return direct_; }
    // While the file bypasses the cache, the size every write must be a whole number of, written from memory
    // aligned to 4096 bytes: a power of two from 512 to 4096. 1 otherwise: any size.
    std::size_t write_unit() const { return direct_ ? unit_ : 1; }

  private:
    int fd_ = -1;
    bool direct_ = false;
    bool sync_on_close_ = false;
    std::size_t unit_ = 1;
};

// Tests use this to force the fallback path of unbuffered files (false: never use O_DIRECT).
void set_direct_io_allowed(bool allowed);
// Tests use this to make the system's refusal of unbuffered files happen where it can happen, at the open or
// at the first write of every unbuffered file; the file then falls back to ordinary writes as it does on a
// file system that refuses them.
enum class DirectRefusal { None, AtOpen, AtFirstWrite };
void set_direct_io_refusal(DirectRefusal refusal);

// Free bytes for an unprivileged writer on the file system that holds path; -1 on error.
std::int64_t free_disk_bytes(const char* path);
// Renames a file, replacing the target atomically, then syncs the folder that holds the new name, so the
// name survives a power cut once the call returns (one folder fsync per call, on the order of a
// millisecond on a disk). A failure when the rename failed, or when it was done but the folder could not be
// synced (the new name may then be lost on a power cut).
Status rename_file(const char* from, const char* to);
// Removes a file or a symbolic link (never what a link points at).
Status remove_file(const char* path);
// As rename_file, for two entries of one open folder: from becomes to, replacing it atomically, then the
// folder is synced. Neither name is followed if it is a link. renamed (when given) tells whether the entry
// now stands under to: true also when only the folder sync failed.
//
// On Windows both renames are MoveFileEx with MOVEFILE_WRITE_THROUGH, and nothing syncs the folder: the new
// name is as durable as the volume's journal makes it. A rename refused with a sharing violation or access
// denied (another program, a virus scanner, an indexer or a sync tool, holds the file for a moment) is tried
// again for up to 2 s before it fails.
// FolderSync::Later leaves out the folder sync, for a caller that renames a batch and then syncs the folder
// once (sync_folder).
enum class FolderSync { Now, Later };
Status rename_in(const OpenFolder& folder, const char* from, const char* to, bool* renamed = nullptr,
                 FolderSync folder_sync = FolderSync::Now);
// Swaps two entries of one open folder atomically: each name then stands for the other's file (Linux:
// renameat2 with RENAME_EXCHANGE; Windows: ReplaceFile with a backup name, then the backup renamed to a, so
// that a moment without a exists but b is never missing). The folder is not synced. A failure when the system
// or file system cannot swap (ENOTSUP, EINVAL, ENOSYS) or either entry is missing.
Status exchange_in(const OpenFolder& folder, const char* a, const char* b);
// Flushes the open folder's entries (renames, creates, removes) to the disk. POSIX: fsync of the folder (a
// file system that cannot sync a folder has nothing to flush). Windows: ok, nothing to do (see rename_in).
Status sync_folder(const OpenFolder& folder);
// Makes every file of the folder's file system durable with one flush: data, sizes and entries written
// before the call (Linux: syncfs). A failure (nothing promised) when the system cannot do that (Windows,
// Unsupported, or a refusal): the caller then syncs each file on its own (File::sync).
Status sync_file_system(const OpenFolder& folder);
// Removes the entry name of folder: a file, link or other non-folder entry, never followed.
Status remove_in(const OpenFolder& folder, const char* name);

// The error code the last failed platform call of this thread left, 0 when none is known: what a Status
// made at a failing call carries, and what the calls that return a number leave. POSIX: errno.
// Windows: the Win32 code of the call that failed (GetLastError), or, for a failure the platform code finds
// itself (a folder where a file must be), file_error_code() of the errno value it set.
int last_file_error();
// The code of a failure the caller finds itself, given as an errno value (ENOSPC for a short write), in
// last_file_error()'s terms (POSIX: the value itself).
int file_error_code(int errno_value);
// The system's text for such a code, written into out (cut to size). POSIX: strerror ("No space left on
// device"). Windows: the system's message (FormatMessage, in the ANSI code page) and the code, e.g.
// "Access is denied (Windows error 5)"; an errno value of file_error_code() as strerror gives it.
void describe_file_error(int code, char* out, std::size_t size);

}  // namespace platform
