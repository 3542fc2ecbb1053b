/*
 * Turns the program's status values and frame copies into the monitor's HTTP answers, and owns the
 * server's thread. Start sizes the frame taps, the snapshot and the stretch caches, listens, then
 * runs HttpServer::Run on a new thread that holds a shared_ptr to State. Each request then reaches
 * State::Handle on that thread, which routes by path. Status and metrics answers reuse a snapshot
 * refreshed at most once per kSnapshotIntervalNs; frame answers reuse a stretched copy until the
 * tap's sequence changes. Stop stops the server and joins the thread; a thread that will not end
 * is abandoned with State kept alive.
 */
#include "monitor/monitor.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/messages.h"
#include "monitor/http_server.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

// 100 ms in nanoseconds, so the source runs at most 10 times a second however many pages poll.
constexpr std::uint64_t kSnapshotIntervalNs = 100'000'000ULL;
constexpr int kStopWaitMs = 5000;
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ULL;

// The path of a target without its query.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// A whole decimal number 0..999 as a query value; -1 otherwise.
int SmallNumber(const std::string& text) {
    // More than three digits is refused before any arithmetic, which caps the value at 999; an
    // empty value is refused too.
    if (text.empty() || text.size() > 3) return -1;
    int value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return -1;
        // For example "042" gives 0, then 4, then 42.
        value = value * 10 + (ch - '0');
    }
    return value;
}

// card and thread of "/frame?card=C&thread=T" (either order); false for anything else.
bool ParseFrameQuery(const std::string& target, int& card, int& thread) {
    // A query is required: a bare "/frame" does not match here and falls through to the 404.
    const std::size_t question = target.find('?');
    if (question == std::string::npos || target.substr(0, question) != "/frame") return false;
    // -1 marks a name not yet seen, so a repeated card or thread fails the whole query.
    card = thread = -1;
    std::size_t position = question + 1;
    // The <= reads the last pair too. For "/frame?card=1&thread=2" the pairs are "card=1" and
    // "thread=2"; a trailing '&' yields an empty pair without '=' and fails.
    while (position <= target.size()) {
        std::size_t end = target.find('&', position);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(position, end - position);
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos) return false;
        const std::string name = pair.substr(0, equals);
        const int value = SmallNumber(pair.substr(equals + 1));
        if (value < 0) return false;
        if (name == "card" && card < 0)
            card = value;
        else if (name == "thread" && thread < 0)
            thread = value;
        else
            return false;
        position = end + 1;
    }
    return card >= 0 && thread >= 0;
}

// Least significant byte first: 258 becomes the bytes 2, 1, 0, 0.
void AppendLittleEndian(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// Owned through shared_ptr by Monitor and by the server thread's closure. The handler lambda holds
// only a raw pointer, which stays valid because that thread keeps State while Run runs.
struct Monitor::State {
    HttpServer m_Server;
    platform::Thread m_Thread;
    std::shared_ptr<FrameTaps> m_Taps = std::make_shared<FrameTaps>();
    MonitorSource m_Source;
    MonitorSnapshot m_Snapshot;
    std::uint64_t m_SnapshotNs = 0;
    bool m_HasSnapshot = false;
    std::vector<StretchedFrame> m_Stretched;  // per data thread, the stretch of its newest copy
    // The tap sequence each m_Stretched entry was made from, so that an unchanged copy is not
    // stretched again.
    std::vector<std::uint64_t> m_StretchedSequence;
    bool m_Started = false;

    void RefreshSnapshot() {
        const std::uint64_t now = platform::monotonic_ns();
        // A request within 100 ms of the last refresh is served the same snapshot.
        if (m_HasSnapshot && now - m_SnapshotNs < kSnapshotIntervalNs) return;
        m_SnapshotNs = now;
        m_HasSnapshot = true;
        // Dividing the file-time difference by 10000 turns it into the milliseconds that m_TimeMs
        // holds.
        m_Snapshot.m_TimeMs = (platform::file_time_now() - kUnixEpochFileTime) / 10000;
        // Without a source, only the time changes.
        if (m_Source) m_Source(m_Snapshot);
    }

    void Frame(int card, int thread, HttpReply& reply) REQUIRES(g_MonitorThread) {
        FrameTap* tap = m_Taps->Get(card, thread);
        if (tap == nullptr) {
            reply.m_Status = 404;
            reply.m_Body = "No such card and data thread\n";
            return;
        }
        const FramePreview* preview = tap->Latest();
        tap->Request(platform::monotonic_ns());
        reply.m_ContentType = "application/octet-stream";
        if (preview == nullptr) {
            // 204 with an empty body; Send leaves out Content-Length for it.
            reply.m_Status = 204;
            return;
        }
        // Row-major: with 2 threads per card, card 1 thread 0 is entry 2.
        const std::size_t index = static_cast<std::size_t>(card) * m_Snapshot.m_ThreadsPerCard + thread;
        StretchedFrame& stretched = m_Stretched[index];
        if (m_StretchedSequence[index] != preview->m_Sequence) {
            StretchFrame(*preview, stretched);
            m_StretchedSequence[index] = preview->m_Sequence;
        }
        // The body is width times height pixel bytes, then 4 bytes per histogram bin.
        reply.m_Body.reserve(stretched.m_Pixels.size() + 4 * StretchedFrame::kHistogramBins);
        reply.m_Body.assign(reinterpret_cast<const char*>(stretched.m_Pixels.data()),
                            stretched.m_Pixels.size());
        for (const std::uint32_t bin : stretched.m_Histogram) AppendLittleEndian(reply.m_Body, bin);
        const std::pair<const char*, std::int64_t> fields[] = {
            {"X-Frame-Width", stretched.m_Width},
            {"X-Frame-Height", stretched.m_Height},
            {"X-Frame-Step", preview->m_Step},
            {"X-Frame-Low", stretched.m_Low},
            {"X-Frame-High", stretched.m_High},
            {"X-Frame-Min", stretched.m_Min},
            {"X-Frame-Max", stretched.m_Max},
            {"X-Frame-Index", preview->m_FrameIndex},
            {"X-Frame-Number", preview->m_FrameNumber},
            {"X-Frame-Copy", static_cast<std::int64_t>(preview->m_Sequence)},
        };
        for (const auto& [name, value] : fields) reply.m_Headers.emplace_back(name, std::to_string(value));
    }

    // Routes by path alone, except /frame, which needs its full query; card and thread are read
    // only after ParseFrameQuery returns true.
    void Handle(const std::string& target, HttpReply& reply) REQUIRES(g_MonitorThread) {
        const std::string path = PathOf(target);
        int card = 0, thread = 0;
        if (path == "/" || path == "/index.html") {
            reply.m_ContentType = "text/html; charset=utf-8";
            reply.m_Body = kMonitorPage;
            // Nothing from elsewhere may load: the page is whole as served.
            reply.m_Headers.emplace_back("Content-Security-Policy",
                                         "default-src 'none'; script-src 'unsafe-inline'; style-src "
                                         "'unsafe-inline'; connect-src 'self'; img-src 'self' data:");
        } else if (path == "/status.json") {
            RefreshSnapshot();
            reply.m_ContentType = "application/json";
            RenderStatusJson(m_Snapshot, reply.m_Body);
        } else if (path == "/metrics") {
            RefreshSnapshot();
            reply.m_ContentType = "text/plain; version=0.0.4; charset=utf-8";
            // The server's own counters are read fresh on each call; only the snapshot is
            // throttled.
            RenderMetrics(m_Snapshot, m_Server.GetCounters(), reply.m_Body);
        } else if (ParseFrameQuery(target, card, thread)) {
            Frame(card, thread, reply);
        } else {
            reply.m_Status = 404;
            reply.m_Body =
                "Not found: the monitor serves /, /status.json, /metrics and /frame?card=C&thread=T\n";
        }
    }
};

Monitor::Monitor() : m_State(std::make_shared<State>()) {}

Monitor::~Monitor() { Stop(); }

bool Monitor::Start(const MonitorSettings& settings, std::int32_t cardCount, std::int32_t threadsPerCard,
                    const char* const* valueNames, MonitorSource source, std::string& problem) {
    State& state = *m_State;
    if (state.m_Started) {
        problem = "the monitor runs already";
        return false;
    }
    // Port 0 means disabled and is refused too, so the message covers both ends of the range.
    if (!settings.IsEnabled() || settings.m_Port > 65535) {
        problem = "MonitorPort must be 1 to 65535";
        return false;
    }
    // The taps are reserved before anything listens, so a failure here leaves no server running.
    if (!state.m_Taps->Reserve(cardCount, threadsPerCard)) {
        problem = "no memory for the frame copies";
        return false;
    }
    state.m_Snapshot.Resize(cardCount, threadsPerCard);
    state.m_Snapshot.m_ValueNames = valueNames;
    // One stretch slot per data thread, sized from the snapshot after Resize.
    state.m_Stretched.assign(static_cast<std::size_t>(state.m_Snapshot.m_CardCount) *
                                 static_cast<std::size_t>(state.m_Snapshot.m_ThreadsPerCard),
                             StretchedFrame{});
    state.m_StretchedSequence.assign(state.m_Stretched.size(), 0);
    state.m_Source = std::move(source);
    // The handler captures the raw pointer; the thread below holds the shared one, keeping State
    // alive while the handler can run.
    State* raw = m_State.get();
    if (!state.m_Server.Listen(
            settings.m_Address, static_cast<std::uint16_t>(settings.m_Port),
            [raw](const std::string& target, HttpReply& reply) {
                g_MonitorThread.assert_held();  // called by m_Server.Run(), on the monitor's thread
                raw->Handle(target, reply);
            },
            problem))
        return false;
    std::shared_ptr<State> keep = m_State;
    // Run's result becomes the thread's exit code: 0 when it ended through Stop, 1 on failure.
    if (!state.m_Thread.create([keep] { return keep->m_Server.Run() ? 0 : 1; }, platform::Priority::Low,
                               "zfg-monitor")) {
        problem = "its thread could not be started";
        return false;
    }
    state.m_Thread.resume();
    state.m_Started = true;
    return true;
}

std::shared_ptr<FrameTaps> Monitor::GetFrameTaps() { return m_State->m_Started ? m_State->m_Taps : nullptr; }

std::uint16_t Monitor::GetPort() const { return m_State->m_Started ? m_State->m_Server.GetPort() : 0; }

void Monitor::Stop() {
    State& state = *m_State;
    // A second call, or a call after a failed Start, returns here.
    if (!state.m_Started) return;
    state.m_Started = false;
    // Makes Run return on the monitor's thread, which is then given up to kStopWaitMs to end.
    state.m_Server.Stop();
    if (!state.m_Thread.join(kStopWaitMs)) {
        state.m_Thread.abandon("the monitor's server");
        // An abandoned thread may still use State, so a reference is kept for the rest of the
        // process rather than freed with Monitor.
        platform::keep_for_process(std::shared_ptr<const void>(m_State));
        return;
    }
    state.m_Thread.release();
}
