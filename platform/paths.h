#pragma once
// The system's path conventions, for texts the program shows and paths it builds.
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
// system: "/" on POSIX, a drive root such as "C:\" or a share root "\\server\share\" on Windows.
bool is_file_system_root(const char* path);

}  // namespace platform
