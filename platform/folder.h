#pragma once
// Folders: what stands at a path, listing, creating and removing. Nothing here follows a symbolic link:
// a link is reported and removed as a link, never the tree it points at.
//
// A call that can only succeed or fail returns a Status made where the system's call failed, naming the
// call and the object ("open /data/run1", "create folder run1 in /data"); one that returns an answer (a
// kind, a path) takes an optional Status* that receives the failure. An ok Status allocates nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {

enum class PathKind {
    Missing,  // nothing at the path
    Folder,   // a directory (not a link to one)
    File,     // a regular file
    Link,     // a symbolic link, whatever it points at
    Other,    // a device, socket, pipe, ...
    Error,    // the path could not be examined (a missing parent folder, no permission, ...)
};

// What stands at path; with Error, error (when given) receives why, made at the call that failed.
PathKind path_kind(const char* path, Status* error = nullptr);
// Calls fn(name, kind) for each entry except "." and ".."; stops when fn returns false (a failure of kind
// Failed, context "listing of path stopped") or with the failure of the folder's read. The kind is that of
// the entry itself (links are Link).
Status list_folder(const char* path, const std::function<bool(const std::string& name, PathKind kind)>& fn);
// Creates one folder (the parent must exist); a failure when it exists already (Exists) or cannot be made.
Status create_folder(const char* path);
// Removes an empty folder.
Status remove_empty_folder(const char* path);
// Removes everything inside the folder at path (not the folder itself) without ever following a
// symbolic link: a link is removed as a link. A failure names the entry that could not be removed.
//
// The tree is walked by descriptor, one open folder at a time, so its depth has no limit (neither the
// path length nor the descriptor limit applies). A folder swapped for a link during the walk is removed
// as a link; a folder moved away while the walk is inside it ends the call with false before anything
// outside the tree is touched. What was removed before a failure stays removed.
Status remove_folder_contents(const char* path);
// The absolute, link-free form of an existing path; empty when it cannot be resolved, and error (when
// given) then receives why ("resolve path: ...").
std::string resolve_path(const char* path, Status* error = nullptr);

enum class LockResult {
    Locked,  // this OpenFolder holds the lock now
    Busy,    // another holder has it (another process, or another OpenFolder of this one); see lock_holder()
    Failed,  // the folder cannot be locked (lock's failure tells why)
};

// Who holds a folder's lock: its process id and the time the process started (a file time, 0 when unknown).
struct LockHolder {
    long long process_id = 0;
    std::uint64_t start_time = 0;
};

// A folder held open for the length of a run. Files are created, renamed and removed relative to it (see
// File::create_in, rename_in, remove_in in platform/file.h), so they land in the folder that was opened
// even when its path later names something else; a folder that has been removed makes them fail. Every
// question about the folder (its kind, whether it is a root, what it holds, its path) is asked of the open
// folder itself, so the answers are about the folder the run records into and empties.
//
// open() follows no link anywhere on the path: POSIX opens it with openat2(RESOLVE_NO_SYMLINKS) where the
// kernel has it, else one element at a time with O_NOFOLLOW|O_DIRECTORY; Windows opens it as a reparse
// point and compares the path the system gives the handle (GetFinalPathNameByHandleW) with the path asked
// for. A link on the way gives false with ELOOP (Windows: ERROR_CANT_ACCESS_FILE), so a path whose element
// was swapped for a link after it was checked is refused.
//
// The lock is held by the folder itself until close(), so that two programs never record into one folder
// and no rename or removal of any entry can lift it. POSIX: flock() on the folder's own descriptor (the
// holder is found in the system's lock table). Windows: a second handle of the folder that shares neither
// writing nor deletion, so a second holder's open fails with a sharing violation and nobody can rename or
// remove the folder; beside it an entry note_name records the holder's process id and start time for a
// refused second run (POSIX makes no entry). A lock left by a process that died is free again (the system
// drops it with the process); a leftover note, of any user, never blocks: it is replaced when it can be and
// ignored otherwise.
//
// An OpenFolder is used by one thread at a time for open, lock and close; the file calls that take it may
// run on any thread while it stays open.
class OpenFolder {
  public:
    OpenFolder() = default;
    ~OpenFolder();  // close()
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // Opens the folder at path without following a link anywhere on it (see above). A failure ("open path")
    // when the path is empty, nothing or something other than a folder stands there, a link is on the way
    // (ELOOP), or it cannot be opened.
    Status open(const char* path);
    // Opens the folder name of the open folder parent, without following a link at name; with create, a
    // missing name is made first (created, when given, tells whether this call made it). name is one
    // element: no separator, not "." or "..". A failure names the call ("create folder", "open") and name
    // in parent.
    Status open_in(const OpenFolder& parent, const char* name, bool create, bool* created = nullptr);
    bool is_open() const { return handle_ >= 0; }
    // The path given to open, or the parent's and name for open_in ("" when closed).
    const std::string& path() const { return path_; }
    // The path the system names the open folder by now (POSIX: /proc/self/fd; Windows: its final path in
    // DOS form); empty with last_file_error() set when it cannot tell, or the folder has been removed.
    std::string current_path() const;
    // What entry name of the folder is, not following a link (Missing when there is none; Error when it
    // cannot be examined, and error, when given, receives why).
    PathKind entry_kind(const char* name, Status* error = nullptr) const;
    // True when the open folder is the root of a file system (POSIX: the device and inode of "/", so a bind
    // mount of "/" counts; Windows: a volume or share root, a mounted volume's folder excepted).
    bool is_file_system_root() const;
    // True when the open folder is path itself or one of the folders above it (path is resolved, following
    // links, as the system resolves it); false when path cannot be examined.
    bool holds(const char* path) const;
    // Takes the lock (see above). With Busy or Failed, failure (when given) receives the system's answer
    // ("lock /data/run1: ...").
    LockResult lock(const char* note_name, Status* failure = nullptr);
    bool is_locked() const { return lock_handle_ >= 0; }
    // The holder of the lock after lock(note_name) gave Busy; false when the system does not tell (Windows:
    // no note, or its process is no longer the one that wrote it).
    bool lock_holder(const char* note_name, LockHolder& holder) const;
    // The entry lock() made to name the holder while locked, else "" (always "" on POSIX).
    const std::string& lock_name() const { return lock_name_; }
    // Releases the lock (the note is removed) and closes the folder. Closing a closed folder does nothing.
    void close();
    // The system's handle of the open folder, for the platform's own calls (POSIX: a descriptor).
    int handle() const { return handle_; }

  private:
    int handle_ = -1;
    int lock_handle_ = -1;
    [[maybe_unused]] int note_handle_ = -1;  // Windows only: the open lock note, which deletes itself
    std::string path_;
    std::string lock_name_;
};

// Tests use this to make open() walk the path one element at a time as it does where the kernel has no
// openat2 (false); true (the default) uses openat2 where it is there. No effect on Windows.
void set_whole_path_open_allowed(bool allowed);

enum class RemoveResult {
    Done,     // everything (except the kept entry) is gone
    Failed,   // an entry could not be removed or a folder could not be read (RemoveCount::error)
    Stopped,  // stop() returned true; what was removed stays removed
};

struct RemoveCount {
    std::uint64_t removed = 0;  // entries removed, at every depth
    std::uint64_t left =
        0;  // after Stopped or Failed: entries still at the top level (the kept one not counted)
    // After Failed: the entry that could not be removed or the folder that could not be read, relative to
    // the open folder ("" for the folder itself).
    std::string failed;
    // After Failed: the failure of the call that failed, naming the entry ("remove /data/run1/a/b").
    Status error;
};

// What stops an entry from being removed, found without removing anything.
struct Obstacle {
    std::string path;  // relative to the open folder, "" for the folder itself
    std::string why;   // the reason in words, e.g. "a file system is mounted there"
    int error = 0;     // the system's code (as Status carries it) when a call failed (why then names the
                       // call), else 0
};

// Looks through the open folder at every depth, without changing anything, for what would make
// remove_folder_contents fail: POSIX: a file system mounted inside (another device, or a mount's root), an
// immutable or append-only entry or folder (FS_IOC_GETFLAGS), an entry in a folder the program may not
// write, an entry of another user in a sticky folder, a folder that cannot be read; Windows: a volume
// mounted in a folder inside, an entry the system will not let go (a link the program cannot tell from a
// file). Links are not followed; the tree behind a mount is not entered. The top-level entry keep is left
// out. Stops after `limit` obstacles, or with false when stop() returns true (null: never).
bool find_obstacles(const OpenFolder& folder, const char* keep, std::size_t limit,
                    const std::function<bool()>& stop, std::vector<Obstacle>& found);

// The number of plain files at the top level of the open folder whose name starts with "." and ends with
// suffix (a run's temporary files, ".name.fits.part"); -1 when the folder cannot be read.
long long count_hidden_with_suffix(const OpenFolder& folder, const char* suffix);

// Removes everything inside the open folder, at every depth, except the top-level entry keep (null: none),
// with the rules of remove_folder_contents(path) above: links are removed as links, never followed. stop
// is asked before each entry (null: never stop); when it returns true the walk ends at once with Stopped.
// On Windows a read-only entry has its read-only attribute cleared first, and names are handled as the
// system stores them (wide characters), so any name can be removed.
RemoveResult remove_folder_contents(const OpenFolder& folder, const char* keep,
                                    const std::function<bool()>& stop, RemoveCount& count);

}  // namespace platform
