#pragma once
// Folders: what stands at a path, listing, creating and removing. Nothing here follows a symbolic link:
// a link is reported and removed as a link, never the tree it points at.
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

enum class PathKind {
    Missing,  // nothing at the path
    Folder,   // a directory (not a link to one)
    File,     // a regular file
    Link,     // a symbolic link, whatever it points at
    Other,    // a device, socket, pipe, ...
    Error,    // the path could not be examined (a missing parent folder, no permission, ...)
};

PathKind path_kind(const char* path);
// Calls fn(name, kind) for each entry except "." and ".."; stops and returns false when fn returns false or
// the folder cannot be read. The kind is that of the entry itself (links are Link).
bool list_folder(const char* path, const std::function<bool(const std::string& name, PathKind kind)>& fn);
// Creates one folder (the parent must exist); false when it exists already or cannot be made.
bool create_folder(const char* path);
// Removes an empty folder.
bool remove_empty_folder(const char* path);
// Removes everything inside the folder at path (not the folder itself) without ever following a
// symbolic link: a link is removed as a link. False when something could not be removed.
//
// The tree is walked by descriptor, one open folder at a time, so its depth has no limit (neither the
// path length nor the descriptor limit applies). A folder swapped for a link during the walk is removed
// as a link; a folder moved away while the walk is inside it ends the call with false before anything
// outside the tree is touched. What was removed before a failure stays removed.
bool remove_folder_contents(const char* path);
// The absolute, link-free form of an existing path; empty when it cannot be resolved.
std::string resolve_path(const char* path);

enum class LockResult {
    Locked,  // this OpenFolder holds the lock now
    Busy,    // another holder has it (another process, or another OpenFolder of this one)
    Failed,  // the lock entry cannot be made or opened (last_file_error() tells why), or is not a plain file
};

// A folder held open for the length of a run. Files are created, renamed and removed relative to it (see
// File::create_in, rename_in, remove_in in platform/file.h), so they land in the folder that was opened
// even when its path later names something else; a folder that has been removed makes them fail.
//
// The lock: one entry of the folder (lock_name) is the lock of the whole folder, held exclusively until
// close(), so that two programs never record into one folder. POSIX: the entry is a plain file locked with
// flock() and kept open; Windows: the entry is opened without sharing and deleted when closed. A lock left
// by a process that died is free again (the system drops it with the process). The entry is never
// followed: a link, folder or device under that name gives Failed.
//
// On Windows the folder itself is held open without delete sharing, so it cannot be renamed or removed
// while open. An OpenFolder is used by one thread at a time for open, lock and close; the file calls that
// take it may run on any thread while it stays open.
class OpenFolder {
  public:
    OpenFolder() = default;
    ~OpenFolder();  // close()
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // Opens the folder at path without following a link at its last element. False when the path is empty,
    // nothing or something other than a folder stands there, or it cannot be opened (last_file_error()).
    bool open(const char* path);
    bool is_open() const { return handle_ >= 0; }
    // The path given to open ("" when closed).
    const std::string& path() const { return path_; }
    // Takes the lock (see above), creating lock_name as an empty plain file when it is missing.
    LockResult lock(const char* lock_name);
    bool is_locked() const { return lock_handle_ >= 0; }
    // The name of the lock entry while locked, else "".
    const std::string& lock_name() const { return lock_name_; }
    // Releases the lock (its entry is removed) and closes the folder. Closing a closed folder does nothing.
    void close();
    // The system's handle of the open folder, for the platform's own calls (POSIX: a descriptor).
    int handle() const { return handle_; }

  private:
    int handle_ = -1;
    int lock_handle_ = -1;
    std::string path_;
    std::string lock_name_;
};

enum class RemoveResult {
    Done,     // everything (except the kept entry) is gone
    Failed,   // an entry could not be removed or a folder could not be read (last_file_error())
    Stopped,  // stop() returned true; what was removed stays removed
};

struct RemoveCount {
    std::uint64_t removed = 0;  // entries removed, at every depth
    std::uint64_t left =
        0;  // after Stopped or Failed: entries still at the top level (the kept one not counted)
};

// Removes everything inside the open folder, at every depth, except the top-level entry keep (null: none),
// with the rules of remove_folder_contents(path) above: links are removed as links, never followed. stop
// is asked before each entry (null: never stop); when it returns true the walk ends at once with Stopped.
// On Windows a read-only entry has its read-only attribute cleared first, and names are handled as the
// system stores them (wide characters), so any name can be removed.
RemoveResult remove_folder_contents(const OpenFolder& folder, const char* keep,
                                    const std::function<bool()>& stop, RemoveCount& count);

}  // namespace platform
