/*
 * Reports that listening never reuses an address on this platform.
 */
#include "platform/network.h"

namespace platform {

bool listen_reuses_address() { return false; }

}  // namespace platform
