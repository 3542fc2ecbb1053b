#pragma once
// HttpServer: a small read-only HTTP/1.1 server (Boost.Beast over Boost.Asio) for the monitor's page and
// data. It answers GET and HEAD only; every other method gets 405. One thread runs it (Run), so the
// handler and everything it touches belong to that thread.
//
// What a client can cost is bounded: at most kMaxConnections connections at once (a further one gets 503
// and is closed), request headers of at most kHeaderBytes (431), no request body (413 on a GET, 405 on
// other methods), a request must arrive whole within kRequestTimeoutMs of its first byte (408) and an idle
// connection is closed after kIdleTimeoutMs, a reply must be taken within kWriteTimeoutMs. A refusal closes
// its connection. Counted in GetCounters.
//
// Threads: Listen, then Run on the server's thread; Stop from any thread makes Run return soon. A failure
// inside the server prints one console line and ends Run; it never throws out of it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitor/monitor_snapshot.h"

struct HttpReply {
    int m_Status = 200;
    std::string m_ContentType = "text/plain; charset=utf-8";
    std::string m_Body;
    std::vector<std::pair<std::string, std::string>> m_Headers;  // further header fields
};

// Answers one GET for target (path and query as sent); runs on the server's thread.
using HttpHandler = std::function<void(const std::string& target, HttpReply& reply)>;

class HttpServer {
  public:
    static constexpr int kMaxConnections = 32;
    static constexpr int kHeaderBytes = 8192;
    static constexpr int kRequestTimeoutMs = 5000;
    static constexpr int kIdleTimeoutMs = 15000;
    static constexpr int kWriteTimeoutMs = 10000;

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address (a numeric IPv4 or IPv6 address) and port (0: any free port). Before Run. False
    // with the reason in problem ("127.0.0.1:8080: Address already in use").
    bool Listen(const std::string& address, std::uint16_t port, HttpHandler handler, std::string& problem);
    // The port listened on (the chosen one when 0 was asked).
    std::uint16_t GetPort() const;
    // Answers requests until Stop. Returns false when the server failed (the console says why).
    bool Run();
    // Any thread: makes Run return; open connections are dropped.
    void Stop();
    // Any thread: the counters so far.
    MonitorServerCounters GetCounters() const;
    // False in a build without Boost.Beast, whose Listen always refuses.
    static bool IsBuiltIn();

    struct Impl;  // the server's state; defined with Boost in the implementation only

  private:
    std::unique_ptr<Impl> m_Impl;
};
