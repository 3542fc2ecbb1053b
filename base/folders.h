#pragma once
// Folder utilities that prepare the output folder. Results: int 1 on success, 0 on failure; nothing is
// printed and a failure does not say which step failed. What was deleted before a failure stays deleted.
//
// Symbolic links are never followed when deleting: a link inside a folder is removed as a link, and a
// link standing at the path given to ReplaceFolder is removed itself; the tree a link points at is never
// touched. A path that resolves to the root of a file system ("/", "C:\") is never emptied or replaced.
//
// The functions keep no state; they may be called from any thread, but two calls on overlapping paths
// at the same time give no defined result.
#include <string>

#include "platform/folder.h"
#include "platform/status.h"

// 1 when a folder stands at path, or a symbolic link that leads to a folder; 0 for anything else
// (nothing there, a plain file, a path that cannot be examined).
int FolderExists(const char* path);

// Deletes everything inside folder at every depth, depth first; the folder itself stays. 1 when
// everything is gone (also when nothing stands at folder); 0 when an entry cannot be deleted, a folder
// cannot be read, folder is not a folder, or folder resolves to a file system root.
int DeleteFolderContents(const char* folder);

// Removes whatever stands at path (a folder with all its contents, a file, a link as a link) and creates
// an empty folder there. A folder that cannot itself be removed once emptied (a mount point, ".") stays
// and is used as it is. Only the last element of path is created: a missing parent folder gives 0.
// 0 as well when path resolves to a file system root (checked before anything is deleted), or when
// anything cannot be removed or the folder cannot be created.
int ReplaceFolder(const char* path);

// True when path exists and resolves (following links, ".." and repeated separators) to a file system root.
bool ResolvesToFileSystemRoot(const char* path);

// The name of the entry that names the holder of a run's lock on its root folder where the system cannot
// (platform::OpenFolder::lock: Windows only). It cannot be the name of a series file (those have "_" and
// digits) nor of their temporary files, and the folder delete at start leaves it alone.
inline constexpr const char kRootFolderLockName[] = "ZarnoFrameGrabber.lock";

// A RootFolder setting checked for a run, and the folder the run records into and empties, held open.
// Every check is made on the open folder itself, which no link on its path led to, so the folder that is
// checked is the folder that is emptied and recorded into, whatever happens to its path meanwhile.
struct RootFolderCheck {
    std::string Resolved;         // the absolute path as resolved before it was opened
    bool Exists = false;          // a folder stood there: Folder is open
    platform::OpenFolder Folder;  // the root folder, once it exists
    platform::OpenFolder Parent;  // the folder that holds it, while it is missing
    std::string Name;             // its last element
};

// Checks a RootFolder setting before anything is touched: resolves it to the absolute path the run will use
// (links, ".", ".." resolved; on Windows drive-relative forms too), opens what stands there (or, when it is
// missing, the folder that would hold it) without following any link on that path, and checks the open
// folder (CheckHeldRootFolder). Refused with a Status whose text() is the one line the user reads: it names
// the path, and where a call failed the failure keeps the system's code and its text ends with the system's
// reason ("RootFolder /data/run cannot be opened: Permission denied"). Refused: an empty text, a path that
// cannot be resolved (a missing parent folder), a path that changed into a link after it was resolved,
// anything that exists and is not a folder (a file, a device, a FIFO, a socket, a link that leads nowhere;
// also when typed with a trailing separator), a file-system root, and a folder that holds the user's home
// folder or this program's executable. A missing folder whose parent exists is accepted (Exists false).
platform::Status CheckRootFolder(const char* typed, RootFolderCheck& root);

// The checks of the open root folder, made again before it is emptied: a file-system root, a folder that
// holds a home folder of the user ($HOME and the system's record of the user) or this program. shown is the
// path the refusal names.
platform::Status CheckHeldRootFolder(const RootFolderCheck& root, const std::string& shown);

// Makes the missing root folder (in the parent that was opened and checked) and opens it; when someone made
// it meanwhile, it is opened and checked as a folder that existed (Exists true). Refused with the system's
// reason ("RootFolder /data/run cannot be created: Read-only file system"); nothing else is touched.
platform::Status CreateRootFolder(RootFolderCheck& root);

// text as it may be shown: control characters (below 32, and 127) as \xNN, a backslash before one
// unchanged, so that a name can never move the cursor, clear the screen or hide what follows.
std::string ShownText(const std::string& text);
