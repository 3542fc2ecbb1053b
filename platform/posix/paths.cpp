#include "platform/paths.h"

#include <climits>

#include "platform/folder.h"

namespace platform {

const char kPathSeparator[] = "/";
const char kDefaultRootFolder[] = "ZarnoFrameGrabber";
const int kMaxPathLength = PATH_MAX - 1;

bool is_file_system_root(const char* path) { return path != nullptr && resolve_path(path) == "/"; }

}  // namespace platform
