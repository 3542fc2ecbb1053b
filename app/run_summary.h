#pragma once
// The run summary: one JSON file in the root folder, written at the end of every run that started, so that
// a recording can be checked later from the folder alone (zfg-verify reconciles it with the files).
//
//   {"program": "ZarnoFrameGrabber", "summary_version": 1,
//    "settings": {"RootFolder": ..., "SequenceName": ..., "FileExtension": ..., "FramesPerFile": ...,
//                 "MaxFrameCount": ..., "FrameBufferBytes": ..., "FileBufferBytes": ..., "PixelClockHz": ...,
//                 "CardCount": ..., "ThreadsPerCard": ..., "CardLibrary": ...},
//    "start_time": "2026-12-15T14:33:00.123Z", "stop_time": ...,
//    "threads": [{"card": 0, "thread": 0, "CCDNumber": ..., ... the 14 status values ..., "RepeatedBuffers":
//    ...,
//                 "RepeatedFrames": ...}, ...],
//    "files_not_written": 0, "files_not_written_reasons": ["path: reason", ...]}
//
// Its name, ZarnoFrameGrabber-run.json, has no "_", so it can never be a series file's name. It is written
// like the series files: under a temporary name, flushed, then renamed.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class OpenFolder;
}
class SavingFrameGrabber;

inline constexpr const char kRunSummaryName[] = "ZarnoFrameGrabber-run.json";

struct RunSettings {
    std::string m_RootFolder;
    std::string m_SequenceName;
    std::string m_FileExtension;
    std::int32_t m_FramesPerFile = 0;
    std::int32_t m_MaxFrameCount = 0;
    std::int32_t m_FrameBufferBytes = 0;
    std::int32_t m_FileBufferBytes = 0;
    std::int32_t m_PixelClockHz = 0;
    std::int32_t m_CardCount = 0;
    std::int32_t m_ThreadsPerCard = 0;
    std::string m_CardLibrary;
};

// A file time (100 ns units since 1601, UTC) as "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string FormatUtcTime(std::uint64_t fileTime);
// Text as a JSON string, quotes included: quote, backslash and control characters escaped; bytes above
// 0x7F (paths in the system's code page) as \u00XX of their byte value.
std::string JsonString(const std::string& text);

// The summary's text from the settings, the times, the grabber's final status of every data thread and
// the writers' failures.
std::string FormatRunSummary(const RunSettings& settings, std::uint64_t startTime, std::uint64_t stopTime,
                             SavingFrameGrabber& grabber, std::int64_t filesNotWritten,
                             const std::vector<std::string>& failures);

// Writes text as kRunSummaryName into the open folder, atomically. False with the system's reason in
// problem when it could not be written.
bool WriteRunSummary(const platform::OpenFolder& folder, const std::string& text, std::string& problem);
