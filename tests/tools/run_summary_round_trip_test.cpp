// The run summary between its writer (app/run_summary.h, the recorder) and its reader
// (tools/run_summary_reader.h, zfg-verify), which keep their field lists apart. One summary of two cards,
// every value distinct, is written and read back. The table below names every field the writer emits and
// what the reader does with it; the test fails when the writer emits a field the table does not name (or
// leaves out one it names), when a field the reader takes comes back different or is taken from elsewhere,
// and when the reader's source names a field the writer never writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "acquisition/error_counters.h"
#include "app/run_summary.h"
#include "platform/clock.h"
#include "tools/run_summary_reader.h"

namespace {

using Json = nlohmann::json;

// What the reader does with a field.
enum class Use {
    Read,     // kept in RunSummary / SummaryThread: Value gives it back
    Checked,  // required and checked, not kept (the program's name, the format's version)
    Ignored,  // written for people and other readers; zfg-verify does not need it
};

// A field by its path: "state", "settings.RootFolder", "threads[].CCDNumber" (in every thread's entry),
// "in_flight_at_stop[].file". An object whose keys are data ("files_not_written_by_reason") is one field.
struct Field {
    std::string Path;
    Use How;
    // The value the reader kept, as JSON (Read only): Summary for the fields outside "threads", Thread for
    // those of a thread's entry.
    std::function<Json(const RunSummary&)> Summary;
    std::function<Json(const SummaryThread&)> Thread;
};

std::vector<Field> Fields() {
    const auto top = [](std::string path, std::function<Json(const RunSummary&)> value) {
        return Field{std::move(path), Use::Read, std::move(value), nullptr};
    };
    const auto thread = [](std::string path, std::function<Json(const SummaryThread&)> value) {
        return Field{"threads[]." + std::move(path), Use::Read, nullptr, std::move(value)};
    };
    const auto other = [](std::string path, Use how) {
        return Field{std::move(path), how, nullptr, nullptr};
    };
    std::vector<Field> fields = {
        other("program", Use::Checked),
        other("summary_version", Use::Checked),
        top("state", [](const RunSummary& s) { return Json(s.m_State); }),
        top("settings.RootFolder", [](const RunSummary& s) { return Json(s.m_RootFolder); }),
        top("settings.SequenceName", [](const RunSummary& s) { return Json(s.m_SequenceName); }),
        top("settings.FileExtension", [](const RunSummary& s) { return Json(s.m_FileExtension); }),
        top("settings.FramesPerFile", [](const RunSummary& s) { return Json(s.m_FramesPerFile); }),
        top("settings.MaxFrameCount", [](const RunSummary& s) { return Json(s.m_MaxFrameCount); }),
        top("settings.FrameBufferBytes", [](const RunSummary& s) { return Json(s.m_FrameBufferBytes); }),
        top("settings.FileBufferBytes", [](const RunSummary& s) { return Json(s.m_FileBufferBytes); }),
        top("settings.PixelClockHz", [](const RunSummary& s) { return Json(s.m_PixelClockHz); }),
        top("settings.CardCount", [](const RunSummary& s) { return Json(s.m_CardCount); }),
        top("settings.ThreadsPerCard", [](const RunSummary& s) { return Json(s.m_ThreadsPerCard); }),
        top("settings.CardLibrary", [](const RunSummary& s) { return Json(s.m_CardLibrary); }),
        top("start_time", [](const RunSummary& s) { return Json(s.m_StartTime); }),
        top("stop_time", [](const RunSummary& s) { return Json(s.m_StopTime); }),
        top("updated_time", [](const RunSummary& s) { return Json(s.m_UpdatedTime); }),
        thread("card", [](const SummaryThread& t) { return Json(t.m_Card); }),
        thread("thread", [](const SummaryThread& t) { return Json(t.m_Thread); }),
        thread("CCDNumber", [](const SummaryThread& t) { return Json(t.m_CcdNumber); }),
        thread("FrameNumber", [](const SummaryThread& t) { return Json(t.m_FrameNumber); }),
        thread("CameraFrames", [](const SummaryThread& t) { return Json(t.m_CameraFrames); }),
        thread("GrabberFrames", [](const SummaryThread& t) { return Json(t.m_GrabberFrames); }),
        thread("DroppedFrames", [](const SummaryThread& t) { return Json(t.m_DroppedFrames); }),
        thread("DroppedFiles", [](const SummaryThread& t) { return Json(t.m_DroppedFiles); }),
        thread("DataClockCount", [](const SummaryThread& t) { return Json(t.m_DataClockCount); }),
        other("threads[].RepeatedBuffers", Use::Ignored),
        other("threads[].RepeatedFrames", Use::Ignored),
        other("threads[].FramesLostAtStop", Use::Ignored),
        other("threads[].FramesBeforeFirstFrame", Use::Ignored),
        top("files_not_written", [](const RunSummary& s) { return Json(s.m_FilesNotWritten); }),
        top("files_not_written_reasons",
            [](const RunSummary& s) { return Json(s.m_FilesNotWrittenReasons); }),
        other("files_not_written_by_reason", Use::Ignored),
        other("in_flight_at_stop[].file", Use::Ignored),
        other("in_flight_at_stop[].call", Use::Ignored),
        other("in_flight_at_stop[].frames", Use::Ignored),
    };
    // The seven error counters: writer and reader both take their names from kErrorCounterTable.
    for (int i = 0; i < kErrorCounterCount; ++i)
        fields.push_back(thread(kErrorCounterTable[i].m_Name,
                                [i](const SummaryThread& t) { return Json(t.m_Errors[i]); }));
    return fields;
}

// Texts in the reader's source that are values, not field names.
const std::set<std::string> kReaderValueTexts = {"ZarnoFrameGrabber", "recording", "complete", "abandoned"};

// Fields whose value is an object of data, not of fields.
const std::set<std::string> kDataObjects = {"files_not_written_by_reason"};

// The paths of every field of a written summary (objects and lists of objects walked into).
void CollectPaths(const Json& object, const std::string& prefix, std::set<std::string>& paths) {
    for (const auto& [key, value] : object.items()) {
        const std::string path = prefix + key;
        if (value.is_object() && !kDataObjects.contains(path)) {
            CollectPaths(value, path + ".", paths);
        } else if (value.is_array() && !value.empty() && value.front().is_object()) {
            for (const Json& entry : value) CollectPaths(entry, path + "[].", paths);
        } else {
            paths.insert(path);
        }
    }
}

// The value at a path outside the lists of objects ("settings.RootFolder"); null when absent.
Json At(const Json& root, const std::string& path) {
    const Json* at = &root;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = path.find('.', begin);
        const std::string key =
            path.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
        if (!at->is_object() || !at->contains(key)) return nullptr;
        at = &(*at)[key];
        if (dot == std::string::npos) return *at;
        begin = dot + 1;
    }
}

// Removes a field from the summary (from every entry of its list).
void Drop(Json& root, const std::string& path) {
    if (const std::size_t list = path.find("[]."); list != std::string::npos) {
        for (Json& entry : root[path.substr(0, list)]) entry.erase(path.substr(list + 3));
        return;
    }
    Json* at = &root;
    std::size_t begin = 0;
    for (std::size_t dot; (dot = path.find('.', begin)) != std::string::npos; begin = dot + 1)
        at = &(*at)[path.substr(begin, dot - begin)];
    at->erase(path.substr(begin));
}

bool IsThreadField(const Field& field) { return field.Path.rfind("threads[].", 0) == 0; }

std::uint64_t FileTime(std::int64_t unixMs) {
    return platform::kFileTimeUnixEpoch + static_cast<std::uint64_t>(unixMs) * 10'000ULL;
}

constexpr std::int32_t kCards = 2;
// The format does not tie the list to the program's two data threads per card: three make CardCount and
// ThreadsPerCard distinct values.
constexpr std::int32_t kThreads = 3;
constexpr std::int64_t kStartMs = 1797345180123;  // 2026-12-15T14:33:00.123Z

// A summary of two cards with every value distinct (but the entries' card and thread numbers).
std::string WriteSummary() {
    RunSettings settings;
    settings.m_RootFolder =
        "/data/\xc5\x81\xc3\xb3"
        "d\xc5\xba \"night\" \\ one";
    settings.m_SequenceName = "M31";
    settings.m_FileExtension = "fits";
    settings.m_FramesPerFile = 101;
    settings.m_MaxFrameCount = 102;
    settings.m_FrameBufferBytes = 103'000;
    settings.m_FileBufferBytes = 104'000;
    settings.m_PixelClockHz = 105;
    settings.m_CardCount = kCards;
    settings.m_ThreadsPerCard = kThreads;
    settings.m_CardLibrary = "libpci_dask.so";
    RunRecord record;
    record.State = "abandoned";  // not the reader's default ("complete")
    record.StartTime = FileTime(kStartMs);
    record.UpdateTime = FileTime(kStartMs + 60'500);
    record.StopTime = FileTime(kStartMs + 61'250);
    record.FilesNotWritten = 7;
    record.Failures = {"/data/M31_1.fits: no space left", "/data/M31_2.fits: no space left",
                       "/data/M31_3.fits: name too long"};
    record.FailureCounts = {{"no space left", 5}, {"name too long", 2}};
    record.InFlight = {{"/data/.M31_4.fits", "writing", 11}, {"/data/.M31_5.fits", "syncing", 12}};
    std::vector<RunThreadValues> threads;
    for (std::int32_t c = 0; c < kCards; ++c) {
        for (std::int32_t t = 0; t < kThreads; ++t) {
            RunThreadValues& values = threads.emplace_back();
            values.Card = c;
            values.Thread = t;
            const std::int64_t base = 1'000'000 * (c + 1) + 10'000 * (t + 1);
            for (int i = 0; i < kStatusLineCount; ++i) values.Status[i] = base + 100 + i;
            for (int i = 0; i < kRepeatCount; ++i) values.Repeats[i] = base + 200 + i;
            values.FramesBeforeFirstFrame = base + 300;
        }
    }
    return FormatRunSummary(settings, record, threads);
}

// The fields of path the reader kept that differ from the written ones ("" when all agree).
std::string Differences(const Field& field, const Json& written, const RunSummary& read) {
    std::string out;
    if (!IsThreadField(field)) {
        const Json value = field.Summary(read);
        if (value != At(written, field.Path)) out += " read " + value.dump();
        return out;
    }
    const std::string key = field.Path.substr(10);
    for (const Json& entry : written["threads"]) {
        const SummaryThread* thread = read.FindThread(entry.value("card", -1), entry.value("thread", -1));
        const Json value = thread != nullptr ? field.Thread(*thread) : Json();
        if (value != entry.value(key, Json())) out += " read " + value.dump() + " for " + entry[key].dump();
    }
    return out;
}

TEST(RunSummaryRoundTrip, EveryFieldTheWriterEmitsIsNamedAndReadBackEqual) {
    const std::string text = WriteSummary();
    const Json written = Json::parse(text);
    const std::vector<Field> fields = Fields();

    std::set<std::string> emitted;
    CollectPaths(written, "", emitted);
    std::set<std::string> named;
    for (const Field& field : fields) named.insert(field.Path);
    for (const std::string& path : emitted)
        EXPECT_TRUE(named.contains(path)) << path << ": written, but not in this test's table of fields";
    for (const std::string& path : named)
        EXPECT_TRUE(emitted.contains(path)) << path << ": in this test's table, but not written";

    // Distinct values, so that a field read from another one's place cannot come back equal.
    std::set<std::string> seen;
    for (const Field& field : fields) {
        if (field.How != Use::Read || field.Path == "threads[].card" || field.Path == "threads[].thread")
            continue;
        if (IsThreadField(field)) {
            for (const Json& entry : written["threads"])
                EXPECT_TRUE(seen.insert(entry[field.Path.substr(10)].dump()).second) << field.Path;
        } else {
            EXPECT_TRUE(seen.insert(At(written, field.Path).dump()).second) << field.Path;
        }
    }

    RunSummary read;
    std::string problem;
    ASSERT_TRUE(ParseRunSummary(text, read, problem)) << problem << "\n" << text;
    EXPECT_EQ(read.m_Threads.size(), static_cast<std::size_t>(kCards * kThreads));
    for (const Field& field : fields) {
        if (field.How != Use::Read) continue;
        EXPECT_EQ(Differences(field, written, read), "") << field.Path;
    }
    // The times, also as numbers.
    EXPECT_EQ(read.m_StartMs, kStartMs);
    EXPECT_EQ(read.m_StopMs, kStartMs + 61'250);
}

TEST(RunSummaryRoundTrip, TheReaderTakesEachFieldFromItsOwnPlaceOnly) {
    const Json written = Json::parse(WriteSummary());
    for (const Field& field : Fields()) {
        Json damaged = written;
        Drop(damaged, field.Path);
        RunSummary read;
        std::string problem;
        const bool parsed = ParseRunSummary(damaged.dump(), read, problem);
        switch (field.How) {
            case Use::Read:
                // Refused, or read back without the value: the reader takes it from this field.
                if (parsed) {
                    EXPECT_NE(Differences(field, written, read), "")
                        << field.Path << ": not missed when left out";
                }
                break;
            case Use::Checked:
                EXPECT_FALSE(parsed) << field.Path << ": not missed when left out";
                break;
            case Use::Ignored:
                EXPECT_TRUE(parsed) << field.Path << ": left out, refused: " << problem;
                break;
        }
    }
}

TEST(RunSummaryRoundTrip, TheReaderNamesNoFieldTheWriterNeverWrites) {
    std::set<std::string> known = kReaderValueTexts;
    for (const Field& field : Fields()) {
        std::size_t begin = 0;
        for (std::size_t end = 0; end != std::string::npos; begin = end + 1) {
            end = field.Path.find('.', begin);
            std::string part =
                field.Path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            if (part.ends_with("[]")) part.resize(part.size() - 2);
            known.insert(part);
        }
    }
    std::ifstream in(std::string(ZFG_SOURCE_DIR) + "/tools/run_summary_reader.cpp");
    ASSERT_TRUE(in) << "tools/run_summary_reader.cpp not found under " << ZFG_SOURCE_DIR;
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every text in quotes that could be a field's name.
    const std::regex name("\"([A-Za-z_][A-Za-z0-9_]*)\"");
    int names = 0;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), name); it != std::sregex_iterator();
         ++it) {
        ++names;
        EXPECT_TRUE(known.contains((*it)[1].str()))
            << "tools/run_summary_reader.cpp names \"" << (*it)[1].str()
            << "\", which the writer never writes (or add it to this test's table)";
    }
    EXPECT_GT(names, 0) << "no field names found in tools/run_summary_reader.cpp";
}

}  // namespace
