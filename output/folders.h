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

// The name of the entry that holds a run's lock on its root folder (platform::OpenFolder::lock). It cannot
// be the name of a series file (those have "_" and digits) nor of their temporary files, and the folder
// delete at start leaves it alone.
inline constexpr const char kRootFolderLockName[] = "ZarnoFrameGrabber.lock";

// Checks a RootFolder setting before anything is touched and gives the absolute path the run will use
// (links, ".", ".." resolved; on Windows drive-relative forms too). Refused, with one line in problem
// that names the path and the reason: an empty text, a path that cannot be resolved (a missing parent
// folder), anything that exists and is not a folder (a file, a device, a FIFO, a socket, a link that leads
// nowhere; also when typed with a trailing separator), a file-system root, and a folder that holds the
// user's home folder or this program's executable. A missing folder whose parent exists is accepted.
bool CheckRootFolder(const char* typed, std::string& absolute, std::string& problem);
