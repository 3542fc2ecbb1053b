#pragma once
// What the monitor's server needs to know of the system's sockets (the sockets themselves are Boost.Asio's).

namespace platform {

// True when a listening socket should set SO_REUSEADDR: on POSIX it lets a new run listen on a port that
// connections of the last run still hold in TIME_WAIT. On Windows that option would let another program
// take over a port in use, and the system allows the rebind without it, so it is false there.
bool listen_reuses_address();

}  // namespace platform
