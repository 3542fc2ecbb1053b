#include "platform/paths.h"

#include "platform/folder.h"

namespace platform {

const char kPathSeparator[] = "/";
const char kDefaultRootFolder[] = "ZarnoFrameGrabber";

bool is_file_system_root(const char* path) { return path != nullptr && resolve_path(path) == "/"; }

}  // namespace platform
