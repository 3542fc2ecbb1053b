// What /status.json and /metrics say about one snapshot: read back with a JSON parser and a strict check
// of the Prometheus text format.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/status_screen.h"
#include "monitor/monitor_snapshot.h"

namespace {

// The status block's own labels, as the program gives them to the monitor.
const char* const* const kNames = kStatusNames;
// One status label per monitor value, so kNames[i] is valid for each i < kMonitorValueCount.
static_assert(kStatusLineCount == kMonitorValueCount);

// Two cards of two threads; value i of card c, thread t is (c * 2 + t) * 1000 + i, frame numbers beyond
// 32 bits.
MonitorSnapshot MakeSnapshot() {
    MonitorSnapshot snapshot;
    // Resize must come before At, which indexes the card and thread grid.
    snapshot.Resize(2, 2);
    snapshot.m_ValueNames = kNames;
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < 2; ++t)
            for (int i = 0; i < kMonitorValueCount; ++i)
                snapshot.At(c, t).m_Values[i] = (c * 2 + t) * 1000 + i;
    // 5,000,000,000 does not fit in 32 bits, so it tests that the value stays 64-bit all the way
    // to the output.
    snapshot.At(1, 1).m_Values[1] = 5'000'000'000LL;
    snapshot.m_TimeMs = 1'800'000'000'123ULL;
    snapshot.m_FreeDiskBytes = 123'456'789'012LL;
    snapshot.m_WriteRate = 160.5e6;
    snapshot.m_SecondsLeft = 769;
    snapshot.m_FilesNotWritten = 2;
    // Per card, frames then files still to write: card 0 has 12 and 3, card 1 has none.
    snapshot.m_Backlogs[0] = {12, 3};
    snapshot.m_Backlogs[1] = {0, 0};
    return snapshot;
}

TEST(MonitorJson, HoldsEveryValueUnderTheStatusBlocksNames) {
    MonitorSnapshot snapshot = MakeSnapshot();
    std::string text;
    RenderStatusJson(snapshot, text);
    const nlohmann::json json = nlohmann::json::parse(text);
    EXPECT_EQ(json["time"], 1'800'000'000'123ULL);
    // MakeSnapshot leaves m_State at its default, which renders as "recording".
    EXPECT_EQ(json["state"], "recording");
    EXPECT_EQ(json["cards"], 2);
    EXPECT_EQ(json["threadsPerCard"], 2);
    ASSERT_EQ(json["threads"].size(), 4u);
    for (int c = 0; c < 2; ++c) {
        for (int t = 0; t < 2; ++t) {
            // Threads are listed card by card: the entry for card c, thread t is at c * 2 + t, so
            // index 3 is card 1, thread 1.
            const nlohmann::json& thread = json["threads"][c * 2 + t];
            EXPECT_EQ(thread["card"], c);
            EXPECT_EQ(thread["thread"], t);
            // Each thread object holds card, thread and one member per value, and nothing else.
            EXPECT_EQ(thread.size(), 2u + kMonitorValueCount);
            for (int i = 0; i < kMonitorValueCount; ++i)
                EXPECT_EQ(thread[kNames[i]].get<std::int64_t>(), snapshot.At(c, t).m_Values[i]) << kNames[i];
        }
    }
    EXPECT_EQ(json["threads"][3]["FrameNumber"].get<std::int64_t>(), 5'000'000'000LL);
    EXPECT_EQ(json["disk"]["FreeDiskSpace"].get<std::int64_t>(), 123'456'789'012LL);
    EXPECT_DOUBLE_EQ(json["disk"]["WriteRate"].get<double>(), 160.5e6);
    EXPECT_EQ(json["disk"]["TimeLeft"], 769);
    EXPECT_EQ(json["disk"]["FilesNotWritten"], 2);
    EXPECT_TRUE(json["stop"].empty()) << "no stop progress while recording";

    // Unknown disk values are null, and the stop's progress shows while stopping.
    struct Case {
        MonitorRunState state;
        const char* name;
        bool progress;
    };
    for (const Case& c : {Case{MonitorRunState::Stopping, "stopping", true},
                          Case{MonitorRunState::Abandoning, "abandoning", true},
                          Case{MonitorRunState::Stopped, "stopped", false}}) {
        snapshot.m_State = c.state;
        // A value of -1 marks the disk value as unknown, which must come out as JSON null.
        snapshot.m_FreeDiskBytes = -1;
        snapshot.m_SecondsLeft = -1;
        RenderStatusJson(snapshot, text);
        const nlohmann::json stopping = nlohmann::json::parse(text);
        EXPECT_EQ(stopping["state"], c.name);
        EXPECT_TRUE(stopping["disk"]["FreeDiskSpace"].is_null());
        EXPECT_TRUE(stopping["disk"]["TimeLeft"].is_null());
        if (c.progress) {
            // While stopping or abandoning there is one progress entry per card.
            ASSERT_EQ(stopping["stop"].size(), 2u);
            EXPECT_EQ(stopping["stop"][0]["card"], 0);
            EXPECT_EQ(stopping["stop"][0]["frames"], 12);
            EXPECT_EQ(stopping["stop"][0]["files"], 3);
        } else {
            EXPECT_TRUE(stopping["stop"].empty());
        }
    }

    // No card: still a whole document.
    MonitorSnapshot empty;
    RenderStatusJson(empty, text);
    EXPECT_TRUE(nlohmann::json::parse(text)["threads"].empty());
}

TEST(MonitorMetrics, MetricNamesFromTheStatusLabels) {
    const std::pair<const char*, const char*> cases[] = {
        {"CCDNumber", "ccd_number"},
        {"FrameNumber", "frame_number"},
        {"DataClockCount", "data_clock_count"},
        {"BadCCDNumbers", "bad_ccd_numbers"},
        {"NonZeroStartLineNumbers", "non_zero_start_line_numbers"},
        {"FilesNotWritten", "files_not_written"},
        {"ABC", "abc"},
        {"Odd Label-2x", "odd_label_2x"},
        {"", ""},
    };
    // Each case follows the same rule: a capital starting a new word gets an underscore before it,
    // and a run of capitals stays one word ("BadCCDNumbers" becomes bad_ccd_numbers). Other
    // characters become an underscore and letters are lowered ("Odd Label-2x" becomes
    // odd_label_2x).
    for (const auto& [label, name] : cases) EXPECT_EQ(MetricNameOf(label), name) << label;
    // A null label gives an empty name.
    EXPECT_EQ(MetricNameOf(nullptr), "");
}

// The text exposition format, strictly: HELP and TYPE once per family, before its samples; every sample
// line "name{labels} value" of a declared family; label values quoted; a line end after every line.
struct Parsed {
    std::map<std::string, std::string> types;  // family -> type
    std::map<std::string, double> samples;     // "name{labels}" -> value
    // This holds the last problem found; empty means the whole text passed.
    std::string problem;
};

Parsed ParseExposition(const std::string& text) {
    Parsed parsed;
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]+)");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
    // The groups are: 1 the name, 2 the whole label block, 4 the value. Label values may not
    // contain a quote, a backslash or a line end, and values take no exponent, so 160.5e6 must be
    // written out in digits.
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*")*\})? (-?[0-9]+(\.[0-9]+)?))");
    // getline drops the final line end, so it is checked here instead.
    if (text.empty() || text.back() != '\n') parsed.problem = "no line end at the end";
    std::set<std::string> helped;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, help)) {
            // insert returns false for a name that has already been seen.
            if (!helped.insert(m[1]).second) parsed.problem = "second HELP for " + m[1].str();
        } else if (std::regex_match(line, m, type)) {
            if (parsed.types.count(m[1])) parsed.problem = "second TYPE for " + m[1].str();
            parsed.types[m[1]] = m[2];
        } else if (std::regex_match(line, m, sample)) {
            // A sample's full name must itself be a declared family; no suffix is stripped to find
            // one.
            if (!parsed.types.count(m[1])) parsed.problem = "sample before its TYPE: " + line;
            // The key has the same "name{labels}" form the test looks up.
            const std::string key = m[1].str() + m[2].str();
            if (parsed.samples.count(key)) parsed.problem = "repeated sample " + key;
            parsed.samples[key] = std::stod(m[4]);
        } else {
            parsed.problem = "not a line of the format: '" + line + "'";
        }
    }
    return parsed;
}

TEST(MonitorMetrics, ParseStrictlyAndCarryEveryValueWithCardAndThreadLabels) {
    MonitorSnapshot snapshot = MakeSnapshot();
    MonitorServerCounters counters;
    counters.m_Requests = 40;
    counters.m_BadRequests = 3;
    counters.m_RefusedConnections = 2;
    counters.m_TimedOutClients = 1;
    std::string text;
    RenderMetrics(snapshot, counters, text);
    const Parsed parsed = ParseExposition(text);
    ASSERT_EQ(parsed.problem, "") << text;
    EXPECT_EQ(parsed.types.at("zfg_ccd_number"), "gauge");
    EXPECT_EQ(parsed.types.at("zfg_frame_number"), "gauge");
    EXPECT_EQ(parsed.types.at("zfg_dropped_frames_total"), "counter");
    EXPECT_EQ(parsed.types.at("zfg_frame_processing_errors_total"), "counter");
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < 2; ++t)
            for (int i = 0; i < kMonitorValueCount; ++i) {
                // The first two values are gauges and the rest are counters with a _total suffix.
                // For example, value 1 of card 1, thread 1 is keyed
                // zfg_frame_number{card="1",thread="1"} and holds 5,000,000,000.
                const std::string name = "zfg_" + MetricNameOf(kNames[i]) + (i < 2 ? "" : "_total") +
                                         "{card=\"" + std::to_string(c) + "\",thread=\"" + std::to_string(t) +
                                         "\"}";
                ASSERT_TRUE(parsed.samples.count(name)) << name;
                // The comparison is made as a double, which still holds these integers exactly.
                EXPECT_EQ(parsed.samples.at(name), static_cast<double>(snapshot.At(c, t).m_Values[i]))
                    << name;
            }
    EXPECT_EQ(parsed.samples.at("zfg_free_disk_bytes"), 123'456'789'012.0);
    EXPECT_EQ(parsed.samples.at("zfg_write_rate_bytes_per_second"), 160.5e6);
    EXPECT_EQ(parsed.samples.at("zfg_time_left_seconds"), 769);
    EXPECT_EQ(parsed.samples.at("zfg_files_not_written_total"), 2);
    EXPECT_EQ(parsed.samples.at("zfg_stopping"), 0);
    // While recording there is no stop progress sample at all.
    EXPECT_EQ(parsed.samples.count("zfg_stop_frames_to_write{card=\"0\"}"), 0u);
    EXPECT_EQ(parsed.samples.at("zfg_monitor_requests_total"), 40);
    EXPECT_EQ(parsed.samples.at("zfg_monitor_bad_requests_total"), 3);
    EXPECT_EQ(parsed.samples.at("zfg_monitor_refused_connections_total"), 2);
    EXPECT_EQ(parsed.samples.at("zfg_monitor_timed_out_clients_total"), 1);

    // Stopping, with the disk unknown: the unknown gauges are left out, the progress is in.
    snapshot.m_State = MonitorRunState::Stopping;
    snapshot.m_FreeDiskBytes = -1;
    snapshot.m_SecondsLeft = -1;
    RenderMetrics(snapshot, counters, text);
    const Parsed stopping = ParseExposition(text);
    ASSERT_EQ(stopping.problem, "") << text;
    // Unknown gauges are left out entirely rather than written with a placeholder value.
    EXPECT_EQ(stopping.samples.count("zfg_free_disk_bytes"), 0u);
    EXPECT_EQ(stopping.samples.count("zfg_time_left_seconds"), 0u);
    EXPECT_EQ(stopping.samples.at("zfg_stopping"), 1);
    EXPECT_EQ(stopping.samples.at("zfg_stop_frames_to_write{card=\"0\"}"), 12);
    EXPECT_EQ(stopping.samples.at("zfg_stop_files_to_write{card=\"0\"}"), 3);
    // A card with nothing left to write is still reported, as 0.
    EXPECT_EQ(stopping.samples.at("zfg_stop_files_to_write{card=\"1\"}"), 0);
}

}  // namespace
