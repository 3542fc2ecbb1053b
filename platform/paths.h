#pragma once
// The system's path conventions, for texts the program shows and paths it builds.
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {

// Separator between a folder and an entry in it: "/" on POSIX, "\" on Windows.
extern const char kPathSeparator[];
// Default root folder of the recordings: "ZarnoFrameGrabber" (under the current folder) on POSIX,
// "C:\ZarnoFrameGrabber" on Windows.
extern const char kDefaultRootFolder[];
// The longest path, in characters, that the system's file calls accept: PATH_MAX less one on POSIX, MAX_PATH
// less one on Windows (its ANSI file calls refuse longer paths unless long paths are enabled system-wide).
extern const int kMaxPathLength;

// True when path exists and resolves (following links, "..", repeated separators) to the root of a file
// system. POSIX: "/" (by device and inode, so a bind mount of "/" counts too); Windows: a volume root such
// as "C:\" or a share root "\\server\share\". A disk mounted on a folder is not a root here: that folder
// can be emptied and recorded into like any other.
bool is_file_system_root(const char* path);

// The absolute form of path, as the system would use it now: for an existing path its links, "." and ".."
// resolved (the object it names); for a missing one the folder that would hold it resolved and the last
// element appended. Trailing separators are dropped. On Windows drive-relative forms ("C:", "C:foo") are
// resolved against that drive's current folder (GetFullPathName). Empty when the path is empty or the
// folder that would hold it cannot be resolved; error (when given) then receives why ("resolve path: ...").
std::string absolute_path(const char* path, Status* error = nullptr);

// True when the existing folder folder is path itself or one of the folders above it, compared as the
// system identifies folders (POSIX: device and inode; Windows: the final paths, case-insensitively).
// False when either cannot be examined.
bool folder_holds(const char* folder, const char* path);

// Why the system cannot store a file under name, or "" when it can; the text names the rule, e.g. "Windows
// file names cannot contain ?". POSIX refuses only "/" (a NUL cannot be in the text). Windows also refuses
// the characters < > : " \ | ? * and the control characters, a name that ends in a dot or a space (the
// system drops them, so the file would get another name), and the names the system keeps for devices,
// alone or before an extension, in any case: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1 to COM9 and LPT1 to
// LPT9, also with the superscript digits 1 to 3 of the ANSI code page (COM followed by "\xB9" in
// Windows-1252). An empty name is refused on every system.
std::string file_name_problem(const char* name);

// The current user's home folder (POSIX: $HOME, else the password database; Windows: %USERPROFILE%);
// empty when unknown.
std::string home_folder();
// Every home folder of the current user the system knows: POSIX $HOME and the password database's entry
// of the user running the program (both when they differ); Windows %USERPROFILE%. Empty texts left out.
std::vector<std::string> home_folders();

// The running program's own executable file, absolute; empty when unknown.
std::string executable_path();

}  // namespace platform
