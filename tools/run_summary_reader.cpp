/*
 * Reads the run summary: ReadRunSummary opens the entry through RunFile, reads it in 64 KiB chunks
 * up to a size limit, and ParseRunSummary checks the JSON field by field into a RunSummary.
 * Integer, String and Member throw std::runtime_error naming the failing field; the single catch
 * in ParseRunSummary turns that into problem text. The result is built in a local copy and moved
 * into summary only when every check passed. ParseUtcTime turns the start and stop times into
 * milliseconds since 1970 with DaysFromCivil.
 */
#include "tools/run_summary_reader.h"

#include <nlohmann/json.hpp>

#include "tools/run_file.h"

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kMaxSummaryBytes = 64 << 20;  // a real summary has a few KB per data thread
constexpr std::size_t kMaxReasons = 100;

// The seven error counters are added up for the report: each below 2^59, so that the sum fits.
constexpr std::int64_t kMaxErrorCount = std::int64_t{1} << 59;

// Field name of object as an integer within low..high / a string; throws std::runtime_error naming the field
// otherwise. An unsigned value above the signed range is out of range, never read as a negative one.
std::int64_t Integer(const Json& object, const char* name, const std::string& where, std::int64_t low = 0,
                     std::int64_t high = kMaxCount) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer())
        throw std::runtime_error(where + name + " missing or not a whole number");
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(high))
        throw std::runtime_error(where + name + " " + std::to_string(it->get<std::uint64_t>()) +
                                 " is out of range");
    const std::int64_t value = it->get<std::int64_t>();
    // low is 0 unless the caller passes another bound, so counts and indices read this way are
    // never negative.
    if (value < low || value > high)
        throw std::runtime_error(where + name + " " + std::to_string(value) + " is out of range (" +
                                 std::to_string(low) + ".." + std::to_string(high) + ")");
    return value;
}

// Days from 1970-01-01 to the given date, with January and February counted at the end of the
// previous year. Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4
// x 146097 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string String(const Json& object, const char* name, const std::string& where) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        throw std::runtime_error(where + name + " missing or not a text");
    return it->get<std::string>();
}

// array chooses whether a list or an object is required; the reference points into object and
// lives as long as it does.
const Json& Member(const Json& object, const char* name, bool array) {
    const auto it = object.find(name);
    if (it == object.end() || (array ? !it->is_array() : !it->is_object()))
        throw std::runtime_error(std::string(name) +
                                 (array ? " missing or not a list" : " missing or not an object"));
    return *it;
}

}  // namespace

bool ParseUtcTime(const std::string& text, std::int64_t& ms) {
    // Digits at fixed places: 2026-12-15T14:33:00.123Z
    const auto digits = [&](std::size_t at, std::size_t count, std::int64_t& out) {
        out = 0;
        if (at + count > text.size()) return false;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    // Only two lengths pass: without milliseconds (20 characters) or with exactly three digits of
    // them (24).
    if (text.size() != 20 && text.size() != 24) return false;
    if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' ||
        !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second))
        return false;
    if (text.size() == 24 && (text[19] != '.' || !digits(20, 3, milli))) return false;
    // Each field is range-checked on its own; second may be 60 for a leap second.
    if (text.back() != 'Z' || year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60)
        return false;
    // Milliseconds since 1970-01-01T00:00:00Z: "1970-01-02T00:00:01.500Z" gives ((1 x 24 + 0) x 60
    // + 0) x 60000 + 1 x 1000 + 500 = 86,401,500.
    ms = ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milli;
    return true;
}

LatestFrame SummaryThread::GetLatest() const {
    LatestFrame latest;
    // Indices count from 0, so each is a count minus one, and -1 when the count is 0. CameraFrames
    // 100, GrabberFrames 95 and DroppedFiles 2 give frame 99, grab 94 and save 92.
    latest.m_FrameIndex = m_CameraFrames - 1;
    latest.m_GrabIndex = m_GrabberFrames - 1;
    latest.m_SaveIndex = m_GrabberFrames - 1 - m_DroppedFiles;
    latest.m_CcdNumber = m_CcdNumber;
    latest.m_FrameNumber = m_FrameNumber;
    latest.m_DataClock = m_DataClockCount;
    return latest;
}

std::string SummaryThread::CheckConsistent() const {
    // Empty text means consistent. CameraFrames 100, GrabberFrames 95, DroppedFrames 7 and
    // DroppedFiles 2 pass, since 7 - 2 = 100 - 95.
    if (m_DroppedFrames - m_DroppedFiles == m_CameraFrames - m_GrabberFrames && m_DroppedFiles >= 0 &&
        m_GrabberFrames <= m_CameraFrames && m_GrabberFrames >= 0)
        return {};
    return "the run summary's values do not fit together (CameraFrames " + std::to_string(m_CameraFrames) +
           ", GrabberFrames " + std::to_string(m_GrabberFrames) + ", DroppedFrames " +
           std::to_string(m_DroppedFrames) + ", DroppedFiles " + std::to_string(m_DroppedFiles) +
           "; DroppedFrames - DroppedFiles must equal CameraFrames - GrabberFrames)";
}

// Linear search; the first entry with both card and thread, or null when none matches.
const SummaryThread* RunSummary::FindThread(std::int32_t card, std::int32_t thread) const {
    for (const SummaryThread& t : m_Threads)
        if (t.m_Card == card && t.m_Thread == thread) return &t;
    return nullptr;
}

bool ParseRunSummary(const std::string& text, RunSummary& summary, std::string& problem) {
    // With exceptions off, nlohmann's parse returns a discarded value on a syntax error instead of
    // throwing.
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        problem = "not a JSON object";
        return false;
    }
    try {
        // Checks run in order and the first failure ends the parse.
        if (String(root, "program", "") != "ZarnoFrameGrabber")
            throw std::runtime_error("program is not ZarnoFrameGrabber");
        const std::int64_t version = Integer(root, "summary_version", "");
        if (version != 1)
            throw std::runtime_error("summary_version " + std::to_string(version) +
                                     ", this zfg-verify reads 1");
        // Filled here and moved into summary only at the end, so a failed parse leaves summary as
        // it was.
        RunSummary out;
        const Json& settings = Member(root, "settings", false);
        const std::string s = "settings.";
        out.m_RootFolder = String(settings, "RootFolder", s);
        out.m_SequenceName = String(settings, "SequenceName", s);
        out.m_FileExtension = String(settings, "FileExtension", s);
        // FramesPerFile must be at least 1; the other settings read here may be 0.
        out.m_FramesPerFile = Integer(settings, "FramesPerFile", s, 1, kMaxIndex);
        out.m_MaxFrameCount = Integer(settings, "MaxFrameCount", s, 0, kMaxIndex);
        out.m_FrameBufferBytes = Integer(settings, "FrameBufferBytes", s);
        out.m_FileBufferBytes = Integer(settings, "FileBufferBytes", s);
        out.m_PixelClockHz = Integer(settings, "PixelClockHz", s, 0, kMaxIndex);
        out.m_CardCount = Integer(settings, "CardCount", s, 0, kMaxIndex);
        out.m_ThreadsPerCard = Integer(settings, "ThreadsPerCard", s, 0, kMaxIndex);
        out.m_CardLibrary = String(settings, "CardLibrary", s);
        // String accepts empty text; these two names may not be empty.
        if (out.m_SequenceName.empty()) throw std::runtime_error("settings.SequenceName is empty");
        if (out.m_FileExtension.empty()) throw std::runtime_error("settings.FileExtension is empty");
        const auto state = root.find("state");
        // state is optional, but when present only the three listed texts are accepted.
        if (state != root.end()) {
            if (!state->is_string() ||
                (*state != "recording" && *state != "complete" && *state != "abandoned"))
                throw std::runtime_error("state is not \"recording\", \"complete\" or \"abandoned\"");
            out.m_State = state->get<std::string>();
        }
        out.m_StartTime = String(root, "start_time", "");
        // A run still recording, or abandoned, may have no stop time yet.
        const auto stop = root.find("stop_time");
        // stop_time is required for a complete run and read whenever present and not null;
        // otherwise m_StopTime is left as out had it.
        if (out.m_State == "complete" || (stop != root.end() && !stop->is_null()))
            out.m_StopTime = String(root, "stop_time", "");
        if (!ParseUtcTime(out.m_StartTime, out.m_StartMs))
            throw std::runtime_error("start_time \"" + out.m_StartTime + "\" is not a UTC time");
        if (!ParseUtcTime(out.m_StopTime, out.m_StopMs)) {
            if (out.m_State == "complete")
                throw std::runtime_error("stop_time \"" + out.m_StopTime + "\" is not a UTC time");
            // For a run that is not complete, a stop time that is absent or not a UTC time is
            // recorded as -1.
            out.m_StopMs = -1;  // a run still recording, or abandoned, may not have one yet
        }
        // Only tested when a stop time was read; -1 skips it.
        if (out.m_StopMs >= 0 && out.m_StopMs < out.m_StartMs)
            throw std::runtime_error("stop_time " + out.m_StopTime + " is before start_time " +
                                     out.m_StartTime);
        // updated_time is optional, but when present it must be text.
        if (root.contains("updated_time")) out.m_UpdatedTime = String(root, "updated_time", "");
        for (const Json& entry : Member(root, "threads", true)) {
            if (!entry.is_object()) throw std::runtime_error("threads holds a value that is not an object");
            SummaryThread t;
            const std::int64_t card = Integer(entry, "card", "threads[].", 0, kMaxIndex);
            const std::int64_t thread = Integer(entry, "thread", "threads[].", 0, kMaxIndex);
            t.m_Card = static_cast<std::int32_t>(card);
            t.m_Thread = static_cast<std::int32_t>(thread);
            const std::string where =
                "threads[card " + std::to_string(card) + " thread " + std::to_string(thread) + "].";
            // CameraFrames is FRAMINDX + 1 of the latest frame: up to 2^31, as are the counts within it.
            t.m_CcdNumber = Integer(entry, "CCDNumber", where, 0, kMaxIndex);
            t.m_FrameNumber = Integer(entry, "FrameNumber", where);
            t.m_CameraFrames = Integer(entry, "CameraFrames", where, 0, kMaxIndex + 1);
            t.m_GrabberFrames = Integer(entry, "GrabberFrames", where, 0, kMaxIndex + 1);
            t.m_DroppedFrames = Integer(entry, "DroppedFrames", where, 0, kMaxIndex + 1);
            t.m_DroppedFiles = Integer(entry, "DroppedFiles", where, 0, kMaxIndex + 1);
            t.m_DataClockCount = Integer(entry, "DataClockCount", where);
            for (int i = 0; i < kErrorCounterCount; ++i)
                t.m_Errors[i] = Integer(entry, kErrorCounterTable[i].m_Name, where, 0, kMaxErrorCount);
            // Each card and thread pair may appear once; the search over the threads already taken
            // makes this loop quadratic in the thread count.
            if (out.FindThread(t.m_Card, t.m_Thread) != nullptr)
                throw std::runtime_error(where + " listed twice");
            out.m_Threads.push_back(t);
        }
        out.m_FilesNotWritten = Integer(root, "files_not_written", "");
        for (const Json& reason : Member(root, "files_not_written_reasons", true)) {
            // Only the first kMaxReasons are kept and the rest are dropped; a reason that is not
            // text is kept as its JSON text.
            if (out.m_FilesNotWrittenReasons.size() >= kMaxReasons) break;
            out.m_FilesNotWrittenReasons.push_back(reason.is_string() ? reason.get<std::string>()
                                                                      : reason.dump());
        }
        summary = std::move(out);
    } catch (const std::exception& e) {
        problem = e.what();
        return false;
    }
    return true;
}

SummaryRead ReadRunSummary(const platform::OpenFolder& folder, const std::string& name, RunSummary& summary,
                           std::string& problem) {
    RunFile run;
    // Open has already put the reason for NotRegular or Unreadable into problem.
    switch (run.Open(folder, name, problem)) {
        case RunFile::Opened::Yes:
            break;
        case RunFile::Opened::NotRegular:
            return SummaryRead::NotRegular;
        case RunFile::Opened::Unreadable:
            return SummaryRead::Unreadable;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        // A negative count is a read error; the platform's text for it becomes the problem.
        const std::int64_t got = run.GetFile().read(chunk, sizeof chunk);
        if (got < 0) {
            problem = LastFileErrorText();
            return SummaryRead::Unreadable;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        // Checked after each chunk, so at most kMaxSummaryBytes plus one chunk is held before
        // giving up.
        if (static_cast<std::int64_t>(text.size()) > kMaxSummaryBytes) {
            problem = "larger than a run summary can be";
            return SummaryRead::Unusable;
        }
    }
    // A summary that reads but does not parse is Unusable, with the parser's reason in problem.
    return ParseRunSummary(text, summary, problem) ? SummaryRead::Ok : SummaryRead::Unusable;
}
