#pragma once
// Monitor: the recording seen from a browser. An HTTP server on its own low-priority thread answers
//   /             one self-contained HTML page (no file or script from elsewhere) that shows every data
//                 thread's 14 status values, its newest frame and histogram, the disk line and the stop's
//                 progress, refreshing itself, loud when a drop counter moves or the disk has less than an
//                 hour left;
//   /status.json  the same values as JSON (RenderStatusJson);
//   /metrics      the Prometheus text exposition (RenderMetrics);
//   /frame?card=C&thread=T  the newest frame of that data thread: its decimated copy stretched to 8 bits,
//                 width x height bytes line after line, then 256 little-endian 32-bit histogram bins of the
//                 raw values from X-Frame-Min to X-Frame-Max; the size and the stretch in X-Frame-* header
//                 fields (204 before the first copy).
//
// The recording never waits for the monitor: the status values come through the program's MonitorSource,
// called on the monitor's thread at most 10 times a second (it reads lock-free exchanges and counters);
// frames come through FrameTaps that the card workers fill only when a page asked, at most
// FrameTap::kCopiesPerSecond times a second each, into memory reserved by Start. A failure of the server is
// a console line; the recording goes on.
//
// Threads: Start, GetFrameTaps and Stop on the main thread; the taps' Offer on the workers; everything else
// on the monitor's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "monitor/frame_tap.h"
#include "monitor/monitor_snapshot.h"

// The loopback address the monitor listens on unless MonitorAddress names another.
constexpr const char* kMonitorDefaultAddress = "127.0.0.1";

struct MonitorSettings {
    std::int32_t m_Port = 0;                         // 0: no monitor
    std::string m_Address = kMonitorDefaultAddress;  // numeric IPv4 or IPv6 address
    bool IsEnabled() const { return m_Port > 0; }
};

// Fills the snapshot's values (sized by Start; m_ValueNames, the sizes and the arrays must stay as they are).
// Called on the monitor's thread; must not block.
using MonitorSource = std::function<void(MonitorSnapshot& snapshot)>;

class Monitor {
  public:
    Monitor();
    // Stop.
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Reserves the frame taps, listens and starts the server's thread. valueNames: the 14 status labels
    // (static texts). False with the reason in problem; the monitor is then off.
    bool Start(const MonitorSettings& settings, std::int32_t cardCount, std::int32_t threadsPerCard,
               const char* const* valueNames, MonitorSource source, std::string& problem);
    // The taps the workers offer their frames to; null unless started. Shared, so that whoever hands them
    // to the workers can keep them as long as a worker may run.
    std::shared_ptr<FrameTaps> GetFrameTaps();
    // The port listened on; 0 unless started.
    std::uint16_t GetPort() const;
    // Ends the server and its thread (within a few seconds; a thread that does not end is abandoned with a
    // message, and what it uses kept). The taps stay valid until destruction. Calling it twice does nothing.
    void Stop();

    struct State;

  private:
    std::shared_ptr<State> m_State;
};

// Whether address is a numeric IPv4 or IPv6 address the server can listen on, and a loopback one. False in
// a build without the server (HttpServer::IsBuiltIn).
bool ReadMonitorAddress(const std::string& address, bool& loopback);

// The page served at "/".
extern const char* const kMonitorPage;
