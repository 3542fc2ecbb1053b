// The server of a build without Boost.Beast: every Listen is refused with the reason.
#include "monitor/http_server.h"
#include "monitor/monitor.h"

// Holds nothing: no server state exists in this build.
struct HttpServer::Impl {};

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() = default;

// Always fails with problem set; the address, port and handler are ignored.
bool HttpServer::Listen(const std::string&, std::uint16_t, HttpHandler, std::string& problem) {
    problem =
        "this build of the program has no monitor (Boost.Beast, libboost-dev, was missing when it was built)";
    return false;
}
std::uint16_t HttpServer::GetPort() const { return 0; }
bool HttpServer::Run() { return false; }
void HttpServer::Stop() {}
MonitorServerCounters HttpServer::GetCounters() const { return {}; }
bool HttpServer::IsBuiltIn() { return false; }

// Every address reads as unusable, with loopback false.
bool ReadMonitorAddress(const std::string&, bool& loopback) {
    loopback = false;
    return false;
}
