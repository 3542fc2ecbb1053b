/*
 * Turns one MonitorSnapshot into two texts: the JSON of /status.json and the Prometheus exposition
 * of /metrics. Both renderers clear the output string and build it with a bounded snprintf helper.
 * They read thread values through At, card after card, and read per-card backlogs only while the
 * run is stopping or abandoning. Value labels come from the snapshot's name table, with "Value" in
 * place of a missing name, and MetricNameOf turns them into metric names. The renderers index
 * m_Threads and m_Backlogs by m_CardCount and m_ThreadsPerCard alone, so those counts must match
 * the vectors, as Resize sets them.
 */
#include "monitor/monitor_snapshot.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// The first two values (CCD number, frame number) are gauges; the other twelve count up during a run.
bool IsGauge(int valueIndex) { return valueIndex < 2; }

// snprintf returns the length the full text would need, so a text longer than 255 characters is
// cut to the 255 that fit before the terminator; a negative (encoding error) or zero result
// appends nothing.
void Append(std::string& out, const char* format, auto... values) {
    char text[256];
    const int n = std::snprintf(text, sizeof text, format, values...);
    if (n > 0)
        out.append(text,
                   static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1);
}

// Falls back to "Value" when the snapshot has no name table or the entry at i is null; i must be
// below kMonitorValueCount.
const char* Label(const MonitorSnapshot& snapshot, int i) {
    return snapshot.m_ValueNames != nullptr && snapshot.m_ValueNames[i] != nullptr ? snapshot.m_ValueNames[i]
                                                                                   : "Value";
}

// The HELP and TYPE lines that open a metric family.
void AppendFamily(std::string& out, const char* name, const char* help, const char* type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Only these two states report backlogs: Recording and Stopped give an empty "stop" array and
// zfg_stopping 0.
bool Stopping(MonitorRunState state) {
    return state == MonitorRunState::Stopping || state == MonitorRunState::Abandoning;
}

// A finite number in a form both JSON and Prometheus read.
void AppendNumber(std::string& out, double value) {
    // JSON has no literal for NaN or infinity, so a non-finite rate is written as 0.000.
    if (!std::isfinite(value)) value = 0.0;
    Append(out, "%.3f", value);
}

}  // namespace

const char* MonitorRunStateName(MonitorRunState state) {
    switch (state) {
        case MonitorRunState::Recording:
            return "recording";
        case MonitorRunState::Stopping:
            return "stopping";
        case MonitorRunState::Abandoning:
            return "abandoning";
        case MonitorRunState::Stopped:
            return "stopped";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer; it
    // is shown as "recording".
    return "recording";
}

// Negative counts become 0, and assign zeroes every entry. For example, 2 cards with 4 threads
// each give 8 Thread entries and 2 Backlog entries.
void MonitorSnapshot::Resize(std::int32_t cardCount, std::int32_t threadsPerCard) {
    m_CardCount = cardCount > 0 ? cardCount : 0;
    m_ThreadsPerCard = threadsPerCard > 0 ? threadsPerCard : 0;
    m_Threads.assign(static_cast<std::size_t>(m_CardCount) * static_cast<std::size_t>(m_ThreadsPerCard),
                     Thread{});
    m_Backlogs.assign(static_cast<std::size_t>(m_CardCount), Backlog{});
}

// A null label gives an empty name. A run of characters that are not letters or digits becomes one
// underscore, never a leading one, though a trailing one stays ("Rate/" gives "rate_"). Tracing
// "CCDNumber": the first C, C and D start no word, because each is followed by a capital. N
// follows the capital D and comes before the lower-case u, so it starts a word, giving
// "ccd_number".
std::string MetricNameOf(const char* label) {
    std::string name;
    if (label == nullptr) return name;
    for (std::size_t i = 0; label[i] != '\0'; ++i) {
        const unsigned char ch = static_cast<unsigned char>(label[i]);
        if (!std::isalnum(ch)) {
            if (!name.empty() && name.back() != '_') name += '_';
            continue;
        }
        if (std::isupper(ch) && i > 0) {
            const unsigned char before = static_cast<unsigned char>(label[i - 1]);
            // label[i] is not the terminator here, so label[i + 1] is at most the terminator and
            // is never read past the end.
            const unsigned char after = static_cast<unsigned char>(label[i + 1]);
            // A word starts at a capital after a lower-case letter or digit ("FrameNumber"), and at the last
            // capital of a run that a lower-case letter follows ("CCDNumber": "ccd", "number").
            const bool starts = std::islower(before) || std::isdigit(before) ||
                                (std::isupper(before) && after != '\0' && std::islower(after));
            if (starts && !name.empty() && name.back() != '_') name += '_';
        }
        name += static_cast<char>(std::tolower(ch));
    }
    return name;
}

void RenderStatusJson(const MonitorSnapshot& snapshot, std::string& out) {
    out.clear();
    // The PRIu64 and PRId64 macros match the fixed-width field types on every platform.
    Append(out, "{\"time\":%" PRIu64 ",\"state\":\"%s\",\"cards\":%d,\"threadsPerCard\":%d,\"threads\":[",
           snapshot.m_TimeMs, MonitorRunStateName(snapshot.m_State), snapshot.m_CardCount,
           snapshot.m_ThreadsPerCard);
    for (std::int32_t c = 0; c < snapshot.m_CardCount; ++c) {
        for (std::int32_t t = 0; t < snapshot.m_ThreadsPerCard; ++t) {
            // Every thread but the first is preceded by a comma, so zero cards or zero threads
            // give an empty array.
            if (c != 0 || t != 0) out += ',';
            Append(out, "{\"card\":%d,\"thread\":%d", c, t);
            const MonitorSnapshot::Thread& thread = snapshot.At(c, t);
            for (int i = 0; i < kMonitorValueCount; ++i)
                Append(out, ",\"%s\":%" PRId64, Label(snapshot, i), thread.m_Values[i]);
            out += '}';
        }
    }
    out += "],\"disk\":{\"FreeDiskSpace\":";
    // A negative value stands for unknown and is written as JSON null.
    if (snapshot.m_FreeDiskBytes >= 0)
        Append(out, "%" PRId64, snapshot.m_FreeDiskBytes);
    else
        out += "null";
    out += ",\"WriteRate\":";
    AppendNumber(out, snapshot.m_WriteRate);
    out += ",\"TimeLeft\":";
    if (snapshot.m_SecondsLeft >= 0)
        Append(out, "%" PRId64, snapshot.m_SecondsLeft);
    else
        out += "null";
    Append(out, ",\"FilesNotWritten\":%" PRId64 "},\"stop\":[", snapshot.m_FilesNotWritten);
    // Outside stopping and abandoning, the array stays empty even though m_Backlogs holds entries.
    if (Stopping(snapshot.m_State)) {
        for (std::int32_t c = 0; c < snapshot.m_CardCount; ++c) {
            const MonitorSnapshot::Backlog& backlog = snapshot.m_Backlogs[static_cast<std::size_t>(c)];
            Append(out, "%s{\"card\":%d,\"frames\":%" PRId64 ",\"files\":%" PRId64 "}", c == 0 ? "" : ",", c,
                   backlog.m_Frames, backlog.m_Files);
        }
    }
    out += "]}";
}

void RenderMetrics(const MonitorSnapshot& snapshot, const MonitorServerCounters& counters, std::string& out) {
    out.clear();
    for (int i = 0; i < kMonitorValueCount; ++i) {
        const char* label = Label(snapshot, i);
        // Indices 0 and 1 are gauges; every other value gets the _total counter suffix, so
        // "DroppedFrames" becomes zfg_dropped_frames_total.
        const std::string name = "zfg_" + MetricNameOf(label) + (IsGauge(i) ? "" : "_total");
        const std::string help = std::string(label) + " of the data thread, as on the status screen";
        AppendFamily(out, name.c_str(), help.c_str(), IsGauge(i) ? "gauge" : "counter");
        for (std::int32_t c = 0; c < snapshot.m_CardCount; ++c) {
            for (std::int32_t t = 0; t < snapshot.m_ThreadsPerCard; ++t)
                Append(out, "%s{card=\"%d\",thread=\"%d\"} %" PRId64 "\n", name.c_str(), c, t,
                       snapshot.At(c, t).m_Values[i]);
        }
    }
    // An unknown value leaves out the whole family, HELP and TYPE lines included, rather than
    // writing -1.
    if (snapshot.m_FreeDiskBytes >= 0) {
        AppendFamily(out, "zfg_free_disk_bytes", "Free space of the root folder's file system", "gauge");
        Append(out, "zfg_free_disk_bytes %" PRId64 "\n", snapshot.m_FreeDiskBytes);
    }
    AppendFamily(out, "zfg_write_rate_bytes_per_second", "Recent write rate of the file writers", "gauge");
    out += "zfg_write_rate_bytes_per_second ";
    AppendNumber(out, snapshot.m_WriteRate);
    out += '\n';
    if (snapshot.m_SecondsLeft >= 0) {
        AppendFamily(out, "zfg_time_left_seconds", "Time until the disk is full at the recent write rate",
                     "gauge");
        Append(out, "zfg_time_left_seconds %" PRId64 "\n", snapshot.m_SecondsLeft);
    }
    AppendFamily(out, "zfg_files_not_written_total", "Files the writers could not write", "counter");
    Append(out, "zfg_files_not_written_total %" PRId64 "\n", snapshot.m_FilesNotWritten);
    AppendFamily(out, "zfg_stopping", "1 while the recording stops and the savers write what they hold",
                 "gauge");
    Append(out, "zfg_stopping %d\n", Stopping(snapshot.m_State) ? 1 : 0);
    if (Stopping(snapshot.m_State)) {
        // Each entry holds a pointer to a Backlog member, so one loop writes both per-card
        // families from the same vector.
        const struct {
            const char* name;
            const char* help;
            std::int64_t MonitorSnapshot::Backlog::*field;
        } backlogs[] = {
            {"zfg_stop_frames_to_write", "Frames the card's savers still have to write",
             &MonitorSnapshot::Backlog::m_Frames},
            {"zfg_stop_files_to_write", "Files the card's savers still have to write",
             &MonitorSnapshot::Backlog::m_Files},
        };
        for (const auto& backlog : backlogs) {
            AppendFamily(out, backlog.name, backlog.help, "gauge");
            for (std::int32_t c = 0; c < snapshot.m_CardCount; ++c)
                Append(out, "%s{card=\"%d\"} %" PRId64 "\n", backlog.name, c,
                       snapshot.m_Backlogs[static_cast<std::size_t>(c)].*backlog.field);
        }
    }
    const struct {
        const char* name;
        const char* help;
        std::int64_t value;
    } server[] = {
        {"zfg_monitor_requests_total", "Requests the monitor answered", counters.m_Requests},
        {"zfg_monitor_bad_requests_total", "Requests answered with a client error", counters.m_BadRequests},
        {"zfg_monitor_refused_connections_total", "Connections refused: too many open",
         counters.m_RefusedConnections},
        {"zfg_monitor_timed_out_clients_total", "Connections closed for a slow request or reply",
         counters.m_TimedOutClients},
    };
    // The server counters are always written, each with its HELP and TYPE lines in a single format
    // string.
    for (const auto& metric : server) {
        Append(out, "# HELP %s %s\n# TYPE %s counter\n%s %" PRId64 "\n", metric.name, metric.help,
               metric.name, metric.name, metric.value);
    }
}
