/*
 * Turns a finished RunCheck into two outputs: a plain-text report for people and an indented JSON
 * document for programs. Both walk the same data in the same order, run-wide fields first and then
 * one block per ThreadCheck. Both take each thread's problem lines from DescribeThreadProblems, so
 * the text verdict and the JSON verdict come from the same lines. Helpers in the anonymous
 * namespace work out time spans and rates from a thread's ledger and render loss ranges.
 * FormatUtcMs is used by both outputs and is also declared for callers outside this file.
 */
#include "tools/verify_report.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// At most this many loss ranges are spelled out on one report line; the rest are folded into a
// count, so a badly broken run still gives short lines.
constexpr std::size_t kRangesShown = 8;

std::string Text(std::int64_t value) { return std::to_string(value); }

// A text from the folder (names, summary values) as one line of plain ASCII: control characters, bytes
// above 0x7E and backslashes as C escapes, so that no name can start a line of its own or move the cursor.
std::string Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte > 0x7E) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Rounds by printf rules: Fixed(2.0004, 3) gives "2.000" and Fixed(1.5, 2) gives "1.50".
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Time figures of a thread's frames; the rates only with at least two frames over a time above 0.
struct Times {
    // Set whenever the ledger has at least one frame; m_SpanS then holds the last frame time minus
    // the first, which is 0 for a single frame.
    bool m_Any = false;
    double m_SpanS = 0;
    bool m_HasRate = false;
    double m_RateHz = 0;        // frames in the files per second
    double m_CameraRateHz = 0;  // camera frames per second over the same time
};

Times TimesOf(const ThreadLedger& ledger) {
    Times t;
    if (!ledger.HasFrames()) return t;
    t.m_Any = true;
    // Frame times are in milliseconds, so a first frame at 1000 ms and a last one at 3500 ms give
    // a span of 2.5 s.
    t.m_SpanS = static_cast<double>(ledger.GetLast().m_TimeMs - ledger.GetFirst().m_TimeMs) / 1000.0;
    // With one frame or equal times the divisions below would be by zero, so m_HasRate stays false
    // and both rates stay 0.
    if (ledger.GetFrames() >= 2 && t.m_SpanS > 0) {
        t.m_HasRate = true;
        // Counts intervals, not frames: 5 frames over 2 s give 4 / 2 = 2 Hz. The camera rate uses
        // the FRAMINDX difference instead, so frames 10 to 30 over the same 2 s give 10 Hz; the
        // two rates differ whenever FRAMINDX values are skipped between saved frames.
        t.m_RateHz = static_cast<double>(ledger.GetFrames() - 1) / t.m_SpanS;
        t.m_CameraRateHz =
            static_cast<double>(ledger.GetLast().m_FrameIndex - ledger.GetFirst().m_FrameIndex) / t.m_SpanS;
    }
    return t;
}

// Writes a range as "first-last" and a single index as one number, and adds the frame count in
// parentheses when it differs from the span: {5,5,1} and {8,10,2} give "5, 8-10 (2)".
std::string RangesText(const RangeList& list) {
    std::string text;
    std::size_t shown = 0;
    for (const IndexRange& r : list.GetRanges()) {
        // Reached only when a ninth range exists; the rest are counted, so 11 ranges end with ",
        // ... (3 more ranges)".
        if (shown == kRangesShown) {
            text += ", ... (" + Text(static_cast<std::int64_t>(list.GetRanges().size() - shown)) +
                    " more ranges)";
            break;
        }
        if (shown > 0) text += ", ";
        text += Text(r.m_First);
        if (r.m_Last != r.m_First) text.append("-").append(Text(r.m_Last));
        if (r.m_Frames != r.m_Last - r.m_First + 1) text += " (" + Text(r.m_Frames) + ")";
        ++shown;
    }
    return text;
}

// The caller pads the label so the counts line up; with no frames in the list the line ends at the
// count and no ranges follow.
std::string LossLine(const char* label, const RangeList& list) {
    std::string line = std::string("  ") + label + Text(list.GetFrames());
    if (list.GetFrames() > 0) line += " at FRAMINDX " + RangesText(list);
    return line + "\n";
}

// Unlike the report, the JSON lists every range, each as an object with first, last and frames.
Json RangesJson(const RangeList& list) {
    Json ranges = Json::array();
    for (const IndexRange& r : list.GetRanges())
        ranges.push_back({{"first", r.m_First}, {"last", r.m_Last}, {"frames", r.m_Frames}});
    return ranges;
}

// Gives the per-thread JSON "ok" flag; it looks only at whether any problem line comes back, not
// at the lines' text.
bool ThreadOk(const RunCheck& check, const ThreadCheck& thread) {
    return DescribeThreadProblems(check, thread, 1).empty();
}

// Joins in ascending order, the order std::set keeps: {3, 1} gives "1, 3", and an empty set gives
// "".
std::string SetText(const std::set<std::int64_t>& values) {
    std::string text;
    for (const std::int64_t v : values) text += (text.empty() ? "" : ", ") + Text(v);
    return text;
}

}  // namespace

// Uses the POSIX gmtime_r, so the text is in UTC whatever the local time zone is.
std::string FormatUtcMs(std::int64_t ms) {
    // Rounds the seconds toward minus infinity so the milliseconds stay in 0..999 before 1970: ms
    // = -1 gives (-1 - 999) / 1000 = -1 s and millis -1 + 1000 = 999, that is
    // 1969-12-31T23:59:59.999Z; ms = 1500 gives 1 s and 500 ms.
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int millis = static_cast<int>(ms - static_cast<std::int64_t>(seconds) * 1000);
    std::tm utc{};
    // When gmtime_r cannot convert the seconds, the raw count comes back as "N ms" instead of a
    // date.
    if (::gmtime_r(&seconds, &utc) == nullptr) return Text(ms) + " ms";
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

// Builds the report top down: folder and summary lines, the series line, the overall result, then
// run-wide problems, unreadable entries, notes and images, then one block per thread. Folder
// names, summary texts and problem lines all go through Printable.
std::string FormatReport(const RunCheck& check) {
    std::string out = "Run folder " + Printable(check.m_Folder) + "\n";
    if (check.m_HasSummary) {
        const RunSummary& s = check.m_Summary;
        out += std::string("Run summary ") + kRunSummaryName + ": " + Printable(s.m_StartTime) + " to " +
               Printable(s.m_StopTime) + ", " + Text(s.m_CardCount) + " card(s) x " +
               Text(s.m_ThreadsPerCard) + " data threads, " + Printable(s.m_CardLibrary) + "\n";
    }
    out += "Series " +
           (check.m_SequenceName.empty() ? std::string("(none)") : Printable(check.m_SequenceName)) +
           "_Card_Thread_CCD_FileIndex." + Printable(check.m_Extension) + ", " + Text(check.m_FramesPerFile) +
           " frames per file (" + check.m_FramesPerFileFrom + "), " + Text(check.m_SeriesFiles) + " files";
    // m_Ignored may hold fewer names than m_IgnoredCount; the trailing " ..." shows that names
    // were left out.
    if (check.m_IgnoredCount > 0) {
        out += "; ignored " + Text(check.m_IgnoredCount) + ":";
        for (const std::string& name : check.m_Ignored) out += " " + Printable(name);
        if (check.m_IgnoredCount > static_cast<std::int64_t>(check.m_Ignored.size())) out += " ...";
    }
    out += "\n";

    // The headline count adds run-wide problems, unreadable entries and each thread's problem
    // lines; notes and images never count. DescribeThreadProblems is called here and again per
    // thread below, so the total matches the blocks only while both calls return the same lines.
    std::int64_t problems = static_cast<std::int64_t>(check.m_Problems.size()) +
                            static_cast<std::int64_t>(check.m_Unreadable.size());
    for (const ThreadCheck& thread : check.m_Threads)
        problems += static_cast<std::int64_t>(DescribeThreadProblems(check, thread).size());
    if (problems == 0) {
        out += "Result: OK, every saved frame is in a sound file\n";
    } else {
        out += "Result: " + Text(problems) + " problem(s)\n";
    }
    for (const std::string& p : check.m_Problems) out += "  problem: " + Printable(p) + "\n";
    for (const std::string& u : check.m_Unreadable) out += "  unreadable: " + Printable(u) + "\n";
    for (const std::string& n : check.m_Notes) out += "  note: " + Printable(n) + "\n";
    for (const std::string& image : check.m_Images) out += "  image: " + Printable(image) + "\n";

    for (const ThreadCheck& thread : check.m_Threads) {
        const ThreadLedger& ledger = thread.m_Ledger;
        const std::vector<std::string> lines = DescribeThreadProblems(check, thread);
        out += "\nCard " + Text(thread.m_Card) + " thread " + Text(thread.m_Thread) + ": " +
               (lines.empty() ? "OK" : Text(static_cast<std::int64_t>(lines.size())) + " problem(s)") + "\n";
        for (const std::string& line : lines) out += "  problem: " + Printable(line) + "\n";
        out += "  files                 " + Text(thread.m_Files) + " (" + Text(thread.m_DamagedCount) +
               " damaged, " + Text(ledger.GetMissingFileCount()) + " missing)\n";
        out += "  frames                " + Text(ledger.GetFrames()) + " in sound files";
        if (ledger.HasFrames())
            out += ", camera frames " + Text(ledger.GetFirst().m_FrameIndex) + " to " +
                   Text(ledger.GetLast().m_FrameIndex) + " covered";
        out += "\n";
        // Printed only when frames were saved but are in no file, whereas the two loss lines below
        // always appear, showing 0 when nothing was lost.
        if (ledger.GetMissingFrames() > 0)
            out += "  saved, not in files   " + Text(ledger.GetMissingFrames()) + "\n";
        out += LossLine("lost before decoding  ", ledger.GetLost());
        out += LossLine("refused by the saver  ", ledger.GetRefused());
        const Times times = TimesOf(ledger);
        // The time and CCD lines need at least one frame; the rate line also needs the two frames
        // and the positive span that TimesOf requires.
        if (times.m_Any) {
            out += "  time                  " + FormatUtcMs(ledger.GetFirst().m_TimeMs) + " to " +
                   FormatUtcMs(ledger.GetLast().m_TimeMs) + " (" + Fixed(times.m_SpanS, 3) + " s)\n";
            if (times.m_HasRate)
                out += "  rate                  " + Fixed(times.m_RateHz, 2) +
                       " frames/s in the files, camera " + Fixed(times.m_CameraRateHz, 2) +
                       " frames/s; longest pause " +
                       Fixed(static_cast<double>(ledger.GetLongestPauseMs()) / 1000.0, 3) +
                       " s after FRAMINDX " + Text(ledger.GetPauseAfter()) + "\n";
            out += "  CCD numbers           " + SetText(ledger.GetCcdNumbers()) + "\n";
        }
        // Shown only for threads the run summary lists. The counters are compared with the files
        // only when the summary state is "complete"; for any other state the state itself is
        // printed instead of a verdict.
        if (thread.m_InSummary) {
            const SummaryThread& s = thread.m_Summary;
            std::int64_t errors = 0;
            for (const std::int64_t e : s.m_Errors) errors += e;
            out += "  run summary           CameraFrames " + Text(s.m_CameraFrames) + ", GrabberFrames " +
                   Text(s.m_GrabberFrames) + ", DroppedFrames " + Text(s.m_DroppedFrames) +
                   ", DroppedFiles " + Text(s.m_DroppedFiles) + ": " + Text(s.GetSavedFrames()) +
                   " frames saved, " +
                   (check.m_Summary.m_State != "complete"
                        ? "not compared (state " + check.m_Summary.m_State + ")"
                    : thread.m_SummaryProblems.empty() ? "as the files show"
                                                       : "NOT as the files show") +
                   "\n";
            // The sum only decides whether the line appears at all; then only nonzero counters are
            // named, in kErrorCounterTable order, each as its table name and its count.
            if (errors > 0) {
                out += "  decoding errors       ";
                bool first = true;
                for (int i = 0; i < kErrorCounterCount; ++i) {
                    if (s.m_Errors[i] == 0) continue;
                    out += std::string(first ? "" : ", ") + kErrorCounterTable[i].m_Name + " " +
                           Text(s.m_Errors[i]);
                    first = false;
                }
                out += "\n";
            }
        }
    }
    return out;
}

// Builds one JSON object with the report's content plus raw values such as millisecond times and
// full range lists. Absent values become JSON null rather than missing keys, so every thread
// object carries the same keys.
std::string FormatJson(const RunCheck& check) {
    // ordered_json keeps keys in insertion order, so the output lists fields in the order they are
    // set below.
    Json root;
    root["folder"] = check.m_Folder;
    root["ok"] = check.IsOk();
    // Unlike the report's count, this list leaves out unreadable entries, which go to
    // "unreadable"; each thread line gets a "card C thread T: " prefix so it can still be told
    // apart once merged.
    Json problems = Json::array();
    for (const std::string& p : check.m_Problems) problems.push_back(p);
    for (const ThreadCheck& thread : check.m_Threads)
        for (const std::string& line : DescribeThreadProblems(check, thread))
            problems.push_back("card " + Text(thread.m_Card) + " thread " + Text(thread.m_Thread) + ": " +
                               line);
    root["problems"] = problems;
    root["notes"] = check.m_Notes;
    root["unreadable"] = check.m_Unreadable;
    root["unreadable_count"] = check.m_UnreadableCount;
    if (check.m_HasSummary) {
        const RunSummary& s = check.m_Summary;
        root["run_summary"] = {{"file", kRunSummaryName},
                               {"start_time", s.m_StartTime},
                               {"stop_time", s.m_StopTime},
                               {"card_count", s.m_CardCount},
                               {"threads_per_card", s.m_ThreadsPerCard},
                               {"card_library", s.m_CardLibrary},
                               {"files_not_written", s.m_FilesNotWritten},
                               {"state", s.m_State}};
    } else {
        root["run_summary"] = nullptr;
    }
    root["sequence_name"] = check.m_SequenceName;
    root["file_extension"] = check.m_Extension;
    root["frames_per_file"] = check.m_FramesPerFile;
    root["frames_per_file_from"] = check.m_FramesPerFileFrom;
    root["series_files"] = check.m_SeriesFiles;
    root["ignored_files"] = check.m_Ignored;
    root["ignored_file_count"] = check.m_IgnoredCount;
    Json threads = Json::array();
    for (const ThreadCheck& thread : check.m_Threads) {
        const ThreadLedger& ledger = thread.m_Ledger;
        Json t;
        t["card"] = thread.m_Card;
        t["thread"] = thread.m_Thread;
        t["ok"] = ThreadOk(check, thread);
        t["files"] = thread.m_Files;
        t["frames"] = ledger.GetFrames();
        t["first_frame_index"] = ledger.HasFrames() ? Json(ledger.GetFirst().m_FrameIndex) : Json(nullptr);
        t["last_frame_index"] = ledger.HasFrames() ? Json(ledger.GetLast().m_FrameIndex) : Json(nullptr);
        t["lost_before_decoding"] = ledger.GetLost().GetFrames();
        t["lost_before_decoding_ranges"] = RangesJson(ledger.GetLost());
        t["refused_by_saver"] = ledger.GetRefused().GetFrames();
        t["refused_by_saver_ranges"] = RangesJson(ledger.GetRefused());
        t["missing_frames"] = ledger.GetMissingFrames();
        t["missing_files"] = MissingFileNames(check, thread, ThreadCheck::kMaxDamagedListed);
        // The count comes from the ledger, separately from the list of names above.
        t["missing_file_count"] = ledger.GetMissingFileCount();
        Json damaged = Json::array();
        Json reasons = Json::array();
        for (const DamagedFile& d : thread.m_Damaged) {
            damaged.push_back(d.m_Name);
            reasons.push_back({{"file", d.m_Name}, {"reason", d.m_Reason}});
        }
        t["damaged_files"] = damaged;
        t["damaged_file_count"] = thread.m_DamagedCount;
        t["damaged_reasons"] = reasons;
        Json unreadable = Json::array();
        for (const DamagedFile& d : thread.m_Unreadable)
            unreadable.push_back({{"file", d.m_Name}, {"reason", d.m_Reason}});
        t["unreadable_files"] = unreadable;
        const Times times = TimesOf(ledger);
        t["first_time"] = times.m_Any ? Json(FormatUtcMs(ledger.GetFirst().m_TimeMs)) : Json(nullptr);
        t["last_time"] = times.m_Any ? Json(FormatUtcMs(ledger.GetLast().m_TimeMs)) : Json(nullptr);
        t["first_time_ms"] = times.m_Any ? Json(ledger.GetFirst().m_TimeMs) : Json(nullptr);
        t["last_time_ms"] = times.m_Any ? Json(ledger.GetLast().m_TimeMs) : Json(nullptr);
        // span_s is 0, not null, when the thread has no frames.
        t["span_s"] = times.m_SpanS;
        t["mean_rate_hz"] = times.m_HasRate ? Json(times.m_RateHz) : Json(nullptr);
        t["camera_rate_hz"] = times.m_HasRate ? Json(times.m_CameraRateHz) : Json(nullptr);
        // A GetPauseAfter() value below 0 marks that no pause was measured, and both pause fields
        // are null then.
        t["longest_pause_s"] = ledger.GetPauseAfter() >= 0
                                   ? Json(static_cast<double>(ledger.GetLongestPauseMs()) / 1000.0)
                                   : Json(nullptr);
        t["longest_pause_after_frame"] =
            ledger.GetPauseAfter() >= 0 ? Json(ledger.GetPauseAfter()) : Json(nullptr);
        t["ccd_numbers"] = ledger.GetCcdNumbers();
        Json sizes = Json::array();
        // Each frame size becomes a two-element array [width, height].
        for (const auto& [width, height] : ledger.GetFrameSizes()) sizes.push_back({width, height});
        t["frame_sizes"] = sizes;
        if (thread.m_InSummary) {
            const SummaryThread& s = thread.m_Summary;
            Json summary = {{"CCDNumber", s.m_CcdNumber},          {"FrameNumber", s.m_FrameNumber},
                            {"CameraFrames", s.m_CameraFrames},    {"GrabberFrames", s.m_GrabberFrames},
                            {"DroppedFrames", s.m_DroppedFrames},  {"DroppedFiles", s.m_DroppedFiles},
                            {"DataClockCount", s.m_DataClockCount}};
            // Each error counter becomes a key of its own, named from kErrorCounterTable, next to
            // the fixed counters above.
            for (int i = 0; i < kErrorCounterCount; ++i)
                summary[kErrorCounterTable[i].m_Name] = s.m_Errors[i];
            summary["saved_frames"] = s.GetSavedFrames();
            // null when the summary state is not "complete", because the counters were not
            // compared with the files then; otherwise true or false.
            summary["matches_files"] = check.m_Summary.m_State != "complete"
                                           ? Json(nullptr)
                                           : Json(thread.m_SummaryProblems.empty());
            t["run_summary"] = summary;
        } else {
            t["run_summary"] = nullptr;
        }
        Json threadProblems = Json::array();
        for (const std::string& line : DescribeThreadProblems(check, thread)) threadProblems.push_back(line);
        t["problems"] = threadProblems;
        threads.push_back(t);
    }
    root["threads"] = threads;
    root["images"] = check.m_Images;
    // File names may hold bytes that are not UTF-8: they are replaced rather than refused.
    return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
