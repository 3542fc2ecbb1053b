#include "platform/paths.h"

#include <windows.h>

#include <string>

#include "platform/folder.h"

namespace platform {

const char kPathSeparator[] = "\\";
const char kDefaultRootFolder[] = "C:\\ZarnoFrameGrabber";
const int kMaxPathLength = MAX_PATH - 1;

// resolve_path() gives "C:\" for a drive root and "\\server\share" (with or without a final "\") for a
// share root.
bool is_file_system_root(const char* path) {
    if (path == nullptr) return false;
    std::string resolved = resolve_path(path);
    if (resolved.size() == 3 && resolved[1] == ':' && resolved[2] == '\\') return true;
    if (resolved.rfind("\\\\", 0) != 0) return false;
    while (!resolved.empty() && resolved.back() == '\\') resolved.pop_back();
    // "\\server\share": exactly one separator after the server name.
    const std::size_t server_end = resolved.find('\\', 2);
    return server_end != std::string::npos && resolved.find('\\', server_end + 1) == std::string::npos;
}

}  // namespace platform
