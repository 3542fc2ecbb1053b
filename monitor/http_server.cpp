/*
 * Serves HTTP requests on one Asio io_context. Impl owns the acceptor, the handler, the connection
 * counts and the counters that other threads read. Accept hands each accepted socket to a Session:
 * an answering one, or, past kMaxConnections, one that only sends 503. A Session runs a fixed
 * cycle: read the header under a timer, check method, body, version and Host, call the handler and
 * write the reply. It then either reads the next request on a kept-alive connection, or shuts down
 * sending and drains. Listen must succeed before Run starts the accept loop; Stop ends Run by
 * stopping the io_context.
 */
#include "monitor/http_server.h"

#include "monitor/monitor.h"

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>
//
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

#include "base/messages.h"
#include "platform/network.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Connections refused with 503 that may still be answering at once; beyond them a connection is closed.
constexpr int kMaxRejecting = 16;
// After an error reply: what the client still sends is read and dropped for this long (at most
// kDrainBytes), so that closing does not reset the connection before the client has read the reply.
constexpr int kDrainMs = 1000;
constexpr std::size_t kDrainBytes = 65536;

// Loopback hosts and numeric addresses: a page served on loopback answers only requests that name one,
// so that a web page elsewhere cannot read it through a name that it points at this machine. Browsers
// always send a Host; a client without one (an HTTP/1.0 script) is no browser.
bool IsPlainHost(beast::string_view hostField) {
    // Copied so that the brackets or the port can be cut off in place.
    std::string host(hostField.data(), hostField.size());
    // A missing Host field reads as empty through the request's operator[], so it is let through
    // here.
    if (host.empty()) return true;
    // A bracketed IPv6 literal such as "[::1]:8080" keeps only what lies between the brackets,
    // "::1"; an opening bracket without its close is refused.
    if (!host.empty() && host.front() == '[') {
        const std::size_t end = host.find(']');
        if (end == std::string::npos) return false;
        host = host.substr(1, end - 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        // Otherwise everything from the last colon on is dropped as the port: "LocalHost:8080"
        // becomes "LocalHost".
        host.resize(colon);
    }
    std::string lower;
    // ASCII-only lowering, so that "LocalHost" matches; other bytes pass unchanged.
    for (const char ch : host) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (lower == "localhost") return true;
    beast::error_code ec;
    // Any numeric IPv4 or IPv6 address passes, loopback or not; any other name fails to parse and
    // is refused.
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// Shared by the acceptor and every Session. The non-atomic members are touched only from the
// handlers run by m_Io, while the atomics are also read by GetCounters and GetPort from other
// threads.
struct HttpServer::Impl {
    // Declared before the io_context: sessions destroyed with it still count themselves out.
    HttpHandler m_Handler;
    bool m_Loopback = true;
    int m_OpenCount = 0;       // sessions answering requests
    int m_RejectingCount = 0;  // sessions answering 503
    // Each of these keeps its console line to the first occurrence of its kind.
    bool m_AcceptFailureShown = false;
    bool m_RefusedShown = false;
    bool m_TimedOutShown = false;
    std::atomic<std::int64_t> m_Requests{0};
    std::atomic<std::int64_t> m_BadRequests{0};
    std::atomic<std::int64_t> m_Refused{0};
    std::atomic<std::int64_t> m_TimedOutClients{0};
    // Written by Listen and read by GetPort.
    std::atomic<std::uint16_t> m_Port{0};

    // Concurrency hint 1: the context is run by a single thread, Run's.
    asio::io_context m_Io{1};
    tcp::acceptor m_Acceptor{m_Io};
    // Delays the next Accept by 100 ms after a failed accept.
    asio::steady_timer m_AcceptRetry{m_Io};

    void Accept();
    // Each kind of refusal is counted, and said on the console the first time.
    void CountRefused() {
        // The total counts every refusal; only the console line is limited to once.
        m_Refused.fetch_add(1, std::memory_order_relaxed);
        if (m_RefusedShown) return;
        m_RefusedShown = true;
        ConsoleOutput()(
            "Monitor: a connection refused, %d open; further ones are counted in "
            "zfg_monitor_refused_connections_total\n",
            HttpServer::kMaxConnections);
    }
    void CountTimedOut() {
        m_TimedOutClients.fetch_add(1, std::memory_order_relaxed);
        if (m_TimedOutShown) return;
        m_TimedOutShown = true;
        ConsoleOutput()(
            "Monitor: a client too slow with its request or reply was cut off; further ones are "
            "counted in zfg_monitor_timed_out_clients_total\n");
    }
};

namespace {

// One TCP connection. Each pending read, write or wait captures shared_from_this, so the Session
// lives until its last handler has run without starting another, which happens after Close or an
// error.
class Session : public std::enable_shared_from_this<Session> {
  public:
    // Must be made through make_shared, since Start and every handler call shared_from_this. The
    // buffer's limit of kHeaderBytes makes a larger header end the read with buffer_overflow.
    Session(HttpServer::Impl& server, tcp::socket socket, bool rejecting)
        : m_Server(server),
          m_Socket(std::move(socket)),
          m_Timer(m_Socket.get_executor()),
          m_Buffer(HttpServer::kHeaderBytes),
          m_Rejecting(rejecting) {
        // Counted under the kind it was made as; the destructor undoes the same counter, so
        // Accept's limits see only live sessions.
        ++(m_Rejecting ? m_Server.m_RejectingCount : m_Server.m_OpenCount);
    }
    ~Session() { --(m_Rejecting ? m_Server.m_RejectingCount : m_Server.m_OpenCount); }

    void Start() {
        // A rejecting session never reads; it writes the 503 with keep-alive off, so OnWritten
        // shuts it down and drains.
        if (m_Rejecting) {
            m_Server.CountRefused();
            HttpReply reply;
            reply.m_Status = 503;
            reply.m_Body = "Too many connections; try again\n";
            reply.m_Headers.emplace_back("Retry-After", "1");
            Send(std::move(reply), false, false);
            return;
        }
        // The first request gets kRequestTimeoutMs; later ones on a kept-alive connection get
        // kIdleTimeoutMs from OnWritten.
        ReadRequest(HttpServer::kRequestTimeoutMs);
    }

  private:
    // The timer of the operation in progress; a stale expiry (its generation passed) does nothing.
    void Arm(int ms) {
        // A queued expiry from an earlier Arm sees a different generation and leaves the socket
        // alone; Close bumps the generation too.
        const std::uint64_t generation = ++m_Generation;
        // Reset so that an earlier timeout does not mark this operation.
        m_TimedOut = false;
        // Re-arming cancels the previous wait, whose handler then returns on its error code.
        m_Timer.expires_after(std::chrono::milliseconds(ms));
        m_Timer.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
            if (ec || generation != self->m_Generation) return;
            self->m_TimedOut = true;
            beast::error_code ignored;
            // Cancelling makes the pending read or write end with an error, which OnRequest and
            // OnWritten read together with m_TimedOut.
            self->m_Socket.cancel(ignored);
        });
    }

    void ReadRequest(int timeoutMs) {
        // A fresh parser for each request, since a parser takes one message; m_Buffer is kept, so
        // bytes already read past the previous request are parsed first.
        m_Parser.emplace();
        m_Parser->header_limit(HttpServer::kHeaderBytes);
        Arm(timeoutMs);
        // Only the header is read; any body stays unread, which is why OnRequest refuses requests
        // that declare one.
        http::async_read_header(
            m_Socket, m_Buffer, *m_Parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
    }

    // Counts a bad request and sends the error reply with keep-alive off, so the connection is
    // shut down and drained after it; allow adds the Allow field for a 405.
    void Refuse(int status, const char* text, bool allow = false) {
        m_Server.m_BadRequests.fetch_add(1, std::memory_order_relaxed);
        HttpReply reply;
        reply.m_Status = status;
        reply.m_Body = text;
        if (allow) reply.m_Headers.emplace_back("Allow", "GET, HEAD");
        Send(std::move(reply), false, false);
    }

    void OnRequest(beast::error_code ec) {
        if (ec) {
            if (m_TimedOut) {
                // A connection that sent nothing is an idle one, closed as such; half a request is a slow
                // client.
                if (!m_Parser->got_some() && m_Buffer.size() == 0) return Close();
                m_Server.CountTimedOut();
                return Refuse(408, "Request timed out\n");
            }
            // header_limit comes from the parser, buffer_overflow from m_Buffer's maximum size;
            // both mean an oversized header.
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
                return Refuse(431, "Request header fields too large\n");
            // The peer closed or reset the connection, or the read was aborted without a timeout:
            // there is no reply to make.
            if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
                return Close();
            // Any other error, a parse error for example, gets 400.
            return Refuse(400, "Bad request\n");
        }
        const auto& request = m_Parser->get();
        const bool head = request.method() == http::verb::head;
        // The checks run in this order, so a POST with a body gets 405, not 413.
        if (request.method() != http::verb::get && !head) return Refuse(405, "Only GET and HEAD\n", true);
        // Chunked, or a Content-Length above zero; an explicit Content-Length of 0 passes.
        if (m_Parser->chunked() || m_Parser->content_length().value_or(0) > 0)
            return Refuse(413, "A request carries no body here\n");
        // version() is major times 10 plus minor, so below 10 means HTTP/0.x.
        if (request.version() < 10) return Refuse(400, "Bad request\n");
        // The Host check applies only on a loopback listener; on another address any Host is
        // answered.
        if (m_Server.m_Loopback && !IsPlainHost(request[http::field::host]))
            return Refuse(403, "Host not served\n");
        const beast::string_view target = request.target();
        HttpReply reply;
        // A throwing handler may leave reply half filled, so it is replaced whole with a 500.
        // Exceptions not derived from std::exception leave run and end the server through Run's
        // catch.
        try {
            m_Server.m_Handler(std::string(target.data(), target.size()), reply);
        } catch (const std::exception&) {
            reply = HttpReply{};
            reply.m_Status = 500;
            reply.m_Body = "Internal error\n";
        }
        // Handler answers in the 4xx range, such as the 404 for an unknown path, also count as bad
        // requests.
        if (reply.m_Status >= 400 && reply.m_Status < 500)
            m_Server.m_BadRequests.fetch_add(1, std::memory_order_relaxed);
        // keep_alive follows Beast's rule: an HTTP/1.1 request keeps the connection unless it says
        // close, and an HTTP/1.0 one only with Connection: keep-alive.
        Send(std::move(reply), request.keep_alive(), head);
    }

    void Send(HttpReply&& reply, bool keepAlive, bool head) {
        // Every reply counts as a request, refusals and 503s included.
        m_Server.m_Requests.fetch_add(1, std::memory_order_relaxed);
        m_KeepAlive = keepAlive;
        // Reset because a kept-alive session reuses m_Response for each reply.
        m_Response = {};
        // Always answered as HTTP/1.1, whatever version the request used.
        m_Response.version(11);
        m_Response.result(static_cast<unsigned>(reply.m_Status));
        m_Response.set(http::field::server, "ZarnoFrameGrabber");
        m_Response.set(http::field::content_type, reply.m_ContentType);
        m_Response.set(http::field::cache_control, "no-store");
        m_Response.set("X-Content-Type-Options", "nosniff");
        // set replaces a field of the same name, so a handler's header can override the fixed ones
        // above.
        for (const auto& [name, value] : reply.m_Headers) m_Response.set(name, value);
        m_Response.body() = std::move(reply.m_Body);
        if (reply.m_Status == 204)
            m_Response.body().clear();  // no body and no Content-Length
        else
            m_Response.prepare_payload();
        m_Response.keep_alive(keepAlive);
        if (head) m_Response.body().clear();  // Content-Length stays that of the GET
        // The write has its own deadline; a client reading too slowly is cut off by the timer and
        // counted in OnWritten.
        Arm(HttpServer::kWriteTimeoutMs);
        http::async_write(
            m_Socket, m_Response,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
    }

    void OnWritten(beast::error_code ec) {
        if (ec) {
            // Only a write cut short by the timer counts as a timed-out client; other write errors
            // just close.
            if (m_TimedOut) m_Server.CountTimedOut();
            return Close();
        }
        if (m_KeepAlive) return ReadRequest(HttpServer::kIdleTimeoutMs);
        beast::error_code ignored;
        // Shutting down only the sending side tells the client the reply is complete while its
        // further bytes can still be read.
        m_Socket.shutdown(tcp::socket::shutdown_send, ignored);
        // When kDrainMs passes, the timer cancels the drain read, and Drain's handler closes on
        // that error.
        Arm(kDrainMs);
        Drain();
    }

    // Reads into m_Scratch and discards the bytes while counting them; for example, 16 reads of
    // 4096 bytes reach kDrainBytes (65536) and close, and end of stream closes sooner.
    void Drain() {
        m_Socket.async_read_some(asio::buffer(m_Scratch),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->m_Drained += n;
                                     if (ec || self->m_Drained >= kDrainBytes) return self->Close();
                                     self->Drain();
                                 });
    }

    // The generation is bumped first so that a queued expiry does nothing. With the timer
    // cancelled, the socket closed and nothing re-armed, the last shared_ptr goes away and the
    // destructor counts the session out.
    void Close() {
        ++m_Generation;
        m_Timer.cancel();
        beast::error_code ignored;
        m_Socket.close(ignored);
    }

    HttpServer::Impl& m_Server;
    tcp::socket m_Socket;
    asio::steady_timer m_Timer;
    // Kept across the requests of one connection and bounded by kHeaderBytes.
    beast::flat_buffer m_Buffer;
    // Optional so that ReadRequest can build a new parser each time.
    std::optional<http::request_parser<http::empty_body>> m_Parser;
    // A member because async_write reads it until the write completes.
    http::response<http::string_body> m_Response;
    std::uint64_t m_Generation = 0;
    bool m_TimedOut = false;
    bool m_KeepAlive = false;
    bool m_Rejecting = false;
    char m_Scratch[4096];
    std::size_t m_Drained = 0;
};

}  // namespace

// Runs one accept at a time: each completion starts the next. An operation_aborted completion,
// from a closed or cancelled acceptor, ends the loop.
void HttpServer::Impl::Accept() {
    m_Acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or similar: said once, then tried again shortly.
            if (!m_AcceptFailureShown) {
                m_AcceptFailureShown = true;
                ConsoleOutput()("Monitor: a connection could not be accepted: %s; trying again\n",
                                ec.message().c_str());
            }
            // The retry goes through a timer rather than an immediate Accept, so a lasting failure
            // does not spin.
            m_AcceptRetry.expires_after(std::chrono::milliseconds(100));
            m_AcceptRetry.async_wait([this](beast::error_code waitError) {
                if (!waitError) Accept();
            });
            return;
        }
        // With kMaxConnections 32 and kMaxRejecting 16, the 33rd concurrent connection gets a 503
        // session. Once 16 such sessions are open, a further connection is closed without a reply
        // and still counted as refused.
        if (m_OpenCount < HttpServer::kMaxConnections) {
            std::make_shared<Session>(*this, std::move(socket), false)->Start();
        } else if (m_RejectingCount < kMaxRejecting) {
            std::make_shared<Session>(*this, std::move(socket), true)->Start();
        } else {
            CountRefused();
            beast::error_code ignored;
            socket.close(ignored);
        }
        Accept();
    });
}

HttpServer::HttpServer() : m_Impl(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() = default;

// The acceptor is opened, optionally set to reuse the address, bound and put to listening, each
// step only if the previous one succeeded. The one error code thus carries the first failure into
// problem.
bool HttpServer::Listen(const std::string& address, std::uint16_t port, HttpHandler handler,
                        std::string& problem) {
    Impl& impl = *m_Impl;
    beast::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address, ec);
    if (ec) {
        problem = address + " is not a numeric IPv4 or IPv6 address";
        return false;
    }
    const tcp::endpoint endpoint(ip, port);
    const std::string where = (ip.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(port);
    impl.m_Acceptor.open(endpoint.protocol(), ec);
    if (!ec && platform::listen_reuses_address())
        impl.m_Acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.m_Acceptor.bind(endpoint, ec);
    // Backlog of 64 pending connections.
    if (!ec) impl.m_Acceptor.listen(64, ec);
    if (ec) {
        problem = where + ": " + ec.message();
        beast::error_code ignored;
        // Closed on failure, so that Run finds the acceptor closed and returns false.
        impl.m_Acceptor.close(ignored);
        return false;
    }
    // local_endpoint gives the port the system chose when port was 0.
    impl.m_Port = impl.m_Acceptor.local_endpoint(ec).port();
    // Only a loopback listening address turns on the Host check in OnRequest.
    impl.m_Loopback = ip.is_loopback();
    impl.m_Handler = std::move(handler);
    return true;
}

std::uint16_t HttpServer::GetPort() const { return m_Impl->m_Port.load(); }

// Starts the accept loop and blocks in run until Stop. Returns false if Listen never succeeded or
// if something threw out of a handler.
bool HttpServer::Run() {
    Impl& impl = *m_Impl;
    if (!impl.m_Acceptor.is_open()) return false;
    try {
        impl.Accept();
        impl.m_Io.run();
        return true;
    } catch (const std::exception& error) {
        ConsoleOutput()("Monitor: the server stopped: %s; the recording goes on\n", error.what());
    } catch (...) {
        ConsoleOutput()("Monitor: the server stopped; the recording goes on\n");
    }
    return false;
}

// io_context::stop may be called from another thread; sessions and the acceptor are destroyed with
// Impl, not here.
void HttpServer::Stop() { m_Impl->m_Io.stop(); }

// Relaxed loads: each counter is read on its own, so the four values need not come from one
// instant.
MonitorServerCounters HttpServer::GetCounters() const {
    MonitorServerCounters counters;
    counters.m_Requests = m_Impl->m_Requests.load(std::memory_order_relaxed);
    counters.m_BadRequests = m_Impl->m_BadRequests.load(std::memory_order_relaxed);
    counters.m_RefusedConnections = m_Impl->m_Refused.load(std::memory_order_relaxed);
    counters.m_TimedOutClients = m_Impl->m_TimedOutClients.load(std::memory_order_relaxed);
    return counters;
}

bool HttpServer::IsBuiltIn() { return true; }

// loopback is false whenever address fails to parse.
bool ReadMonitorAddress(const std::string& address, bool& loopback) {
    beast::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address, ec);
    loopback = !ec && ip.is_loopback();
    return !ec;
}
