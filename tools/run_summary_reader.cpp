#include "tools/run_summary_reader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kMaxSummaryBytes = 64 << 20;  // a real summary has a few KB per data thread
constexpr std::size_t kMaxReasons = 100;

// Field name of object as an integer / string; throws std::runtime_error naming the field otherwise.
std::int64_t Integer(const Json& object, const char* name, const std::string& where) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer())
        throw std::runtime_error(where + name + " missing or not a whole number");
    return it->get<std::int64_t>();
}

std::string String(const Json& object, const char* name, const std::string& where) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        throw std::runtime_error(where + name + " missing or not a text");
    return it->get<std::string>();
}

const Json& Member(const Json& object, const char* name, bool array) {
    const auto it = object.find(name);
    if (it == object.end() || (array ? !it->is_array() : !it->is_object()))
        throw std::runtime_error(std::string(name) +
                                 (array ? " missing or not a list" : " missing or not an object"));
    return *it;
}

}  // namespace

LatestFrame SummaryThread::GetLatest() const {
    LatestFrame latest;
    latest.m_FrameIndex = m_CameraFrames - 1;
    latest.m_GrabIndex = m_GrabberFrames - 1;
    latest.m_SaveIndex = m_GrabberFrames - 1 - m_DroppedFiles;
    latest.m_CcdNumber = m_CcdNumber;
    latest.m_FrameNumber = m_FrameNumber;
    latest.m_DataClock = m_DataClockCount;
    return latest;
}

std::string SummaryThread::CheckConsistent() const {
    if (m_DroppedFrames - m_DroppedFiles == m_CameraFrames - m_GrabberFrames && m_DroppedFiles >= 0 &&
        m_GrabberFrames <= m_CameraFrames && m_GrabberFrames >= 0)
        return {};
    return "the run summary's values do not fit together (CameraFrames " + std::to_string(m_CameraFrames) +
           ", GrabberFrames " + std::to_string(m_GrabberFrames) + ", DroppedFrames " +
           std::to_string(m_DroppedFrames) + ", DroppedFiles " + std::to_string(m_DroppedFiles) +
           "; DroppedFrames - DroppedFiles must equal CameraFrames - GrabberFrames)";
}

const SummaryThread* RunSummary::FindThread(std::int32_t card, std::int32_t thread) const {
    for (const SummaryThread& t : m_Threads)
        if (t.m_Card == card && t.m_Thread == thread) return &t;
    return nullptr;
}

bool ParseRunSummary(const std::string& text, RunSummary& summary, std::string& problem) {
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        problem = "not a JSON object";
        return false;
    }
    try {
        if (String(root, "program", "") != "ZarnoFrameGrabber")
            throw std::runtime_error("program is not ZarnoFrameGrabber");
        const std::int64_t version = Integer(root, "summary_version", "");
        if (version != 1)
            throw std::runtime_error("summary_version " + std::to_string(version) +
                                     ", this zfg-verify reads 1");
        RunSummary out;
        const Json& settings = Member(root, "settings", false);
        const std::string s = "settings.";
        out.m_RootFolder = String(settings, "RootFolder", s);
        out.m_SequenceName = String(settings, "SequenceName", s);
        out.m_FileExtension = String(settings, "FileExtension", s);
        out.m_FramesPerFile = Integer(settings, "FramesPerFile", s);
        out.m_MaxFrameCount = Integer(settings, "MaxFrameCount", s);
        out.m_FrameBufferBytes = Integer(settings, "FrameBufferBytes", s);
        out.m_FileBufferBytes = Integer(settings, "FileBufferBytes", s);
        out.m_PixelClockHz = Integer(settings, "PixelClockHz", s);
        out.m_CardCount = Integer(settings, "CardCount", s);
        out.m_ThreadsPerCard = Integer(settings, "ThreadsPerCard", s);
        out.m_CardLibrary = String(settings, "CardLibrary", s);
        if (out.m_FramesPerFile <= 0) throw std::runtime_error("settings.FramesPerFile is not positive");
        out.m_StartTime = String(root, "start_time", "");
        out.m_StopTime = String(root, "stop_time", "");
        if (root.contains("state")) out.m_State = String(root, "state", "");
        if (root.contains("updated_time")) out.m_UpdatedTime = String(root, "updated_time", "");
        if (out.m_State != "complete" && out.m_State != "abandoned" && out.m_State != "recording")
            throw std::runtime_error("state " + out.m_State + " is none of complete, abandoned, recording");
        for (const Json& entry : Member(root, "threads", true)) {
            if (!entry.is_object()) throw std::runtime_error("threads holds a value that is not an object");
            SummaryThread t;
            const std::int64_t card = Integer(entry, "card", "threads[].");
            const std::int64_t thread = Integer(entry, "thread", "threads[].");
            if (card < 0 || card > INT32_MAX || thread < 0 || thread > INT32_MAX)
                throw std::runtime_error("threads[]: card or thread out of range");
            t.m_Card = static_cast<std::int32_t>(card);
            t.m_Thread = static_cast<std::int32_t>(thread);
            const std::string where =
                "threads[card " + std::to_string(card) + " thread " + std::to_string(thread) + "].";
            t.m_CcdNumber = Integer(entry, "CCDNumber", where);
            t.m_FrameNumber = Integer(entry, "FrameNumber", where);
            t.m_CameraFrames = Integer(entry, "CameraFrames", where);
            t.m_GrabberFrames = Integer(entry, "GrabberFrames", where);
            t.m_DroppedFrames = Integer(entry, "DroppedFrames", where);
            t.m_DroppedFiles = Integer(entry, "DroppedFiles", where);
            t.m_DataClockCount = Integer(entry, "DataClockCount", where);
            for (int i = 0; i < kErrorCounterCount; ++i)
                t.m_Errors[i] = Integer(entry, kErrorCounterTable[i].m_Name, where);
            if (out.FindThread(t.m_Card, t.m_Thread) != nullptr)
                throw std::runtime_error(where + " listed twice");
            out.m_Threads.push_back(t);
        }
        out.m_FilesNotWritten = Integer(root, "files_not_written", "");
        for (const Json& reason : Member(root, "files_not_written_reasons", true)) {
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

bool ReadRunSummary(const std::string& path, RunSummary& summary, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    std::string text;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (static_cast<std::int64_t>(text.size()) > kMaxSummaryBytes) {
            problem = "larger than a run summary can be";
            return false;
        }
    }
    return ParseRunSummary(text, summary, problem);
}
