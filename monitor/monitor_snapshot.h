#pragma once
// MonitorSnapshot: what the monitor shows of a recording at one moment: the 14 status values of every card
// and data thread, the disk line, the run's state and, while stopping, what each card still has to write.
// RenderStatusJson and RenderMetrics turn one snapshot into the texts of /status.json and /metrics.
//
// The snapshot is filled by the program (a MonitorSource, monitor/monitor.h) on the monitor's own thread and
// rendered there; nothing here touches the recording. Sized once by Resize, then refilled in place.
#include <cstdint>
#include <string>
#include <vector>

// The values of the status block per data thread, in screen order (names come with the snapshot).
constexpr int kMonitorValueCount = 14;
// Indices of the drop counters among the 14 values: DroppedFrames and DroppedFiles.
constexpr int kMonitorDroppedFrames = 4;
constexpr int kMonitorDroppedFiles = 5;

enum class MonitorRunState { Recording, Stopping, Abandoning, Stopped };

// "recording", "stopping", "abandoning", "stopped".
const char* MonitorRunStateName(MonitorRunState state);

struct MonitorSnapshot {
    struct Thread {
        std::int64_t m_Values[kMonitorValueCount] = {};
    };
    struct Backlog {
        std::int64_t m_Frames = 0;  // frames the card's savers still have to write
        std::int64_t m_Files = 0;   // files they make up
    };

    // Names of the 14 values (the status block's labels); static texts owned by the caller.
    const char* const* m_ValueNames = nullptr;
    std::int32_t m_CardCount = 0;
    std::int32_t m_ThreadsPerCard = 0;
    std::vector<Thread> m_Threads;    // card after card, m_ThreadsPerCard each
    std::vector<Backlog> m_Backlogs;  // one per card, meaningful while stopping
    MonitorRunState m_State = MonitorRunState::Recording;
    std::uint64_t m_TimeMs = 0;         // UTC milliseconds since 1970 when the snapshot was taken
    std::int64_t m_FreeDiskBytes = -1;  // -1: unknown
    double m_WriteRate = 0.0;           // bytes per second
    std::int64_t m_SecondsLeft = -1;    // -1: unknown (no writing, or free space unknown)
    std::int64_t m_FilesNotWritten = 0;

    // Sizes the per-thread and per-card arrays; the only allocation, made before the run.
    void Resize(std::int32_t cardCount, std::int32_t threadsPerCard);
    Thread& At(std::int32_t c, std::int32_t t) {
        return m_Threads[static_cast<std::size_t>(c) * static_cast<std::size_t>(m_ThreadsPerCard) +
                         static_cast<std::size_t>(t)];
    }
    const Thread& At(std::int32_t c, std::int32_t t) const {
        return const_cast<MonitorSnapshot*>(this)->At(c, t);
    }
};

// Counters of the server itself, shown in /metrics: what it refused, so that no refusal is silent.
struct MonitorServerCounters {
    std::int64_t m_Requests = 0;            // requests answered, errors included
    std::int64_t m_BadRequests = 0;         // answered with a 4xx status
    std::int64_t m_RefusedConnections = 0;  // refused with 503: too many connections open
    std::int64_t m_TimedOutClients = 0;     // connections closed for a request or reply that took too long
};

// The JSON text of /status.json:
// {"time":..., "state":"recording", "cards":2, "threadsPerCard":2,
//  "threads":[{"card":0,"thread":0,"CCDNumber":0,...,"FrameProcessingErrors":0}, ...],
//  "disk":{"FreeDiskSpace":bytes or null,"WriteRate":bytes/s,"TimeLeft":seconds or null,
//          "FilesNotWritten":n},
//  "stop":[{"card":0,"frames":n,"files":n}, ...] (empty unless stopping or abandoning)}
void RenderStatusJson(const MonitorSnapshot& snapshot, std::string& out);

// The Prometheus text exposition (format 0.0.4) of /metrics: per data thread zfg_<name> with labels card
// and thread (zfg_ccd_number and zfg_frame_number gauges, the other twelve counters with a _total suffix),
// the disk gauges zfg_free_disk_bytes, zfg_write_rate_bytes_per_second, zfg_time_left_seconds (left out
// while unknown), the counter zfg_files_not_written_total, zfg_stopping (1 while stopping), per card
// zfg_stop_frames_to_write and zfg_stop_files_to_write, and the server's own zfg_monitor_* counters.
void RenderMetrics(const MonitorSnapshot& snapshot, const MonitorServerCounters& counters, std::string& out);

// "CCDNumber" -> "ccd_number", "NonZeroStartLineNumbers" -> "non_zero_start_line_numbers": a status
// label as a Prometheus metric name part (lower case, words split at case changes).
std::string MetricNameOf(const char* label);
