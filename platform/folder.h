#pragma once
// Folders: what stands at a path, listing, creating and removing. Nothing here follows a symbolic link:
// a link is reported and removed as a link, never the tree it points at.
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

}  // namespace platform
