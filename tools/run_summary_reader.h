#pragma once
// The run summary the recorder writes into the root folder at the end of a run (kRunSummaryName,
// app/run_summary.h), read back:
//
//   {"program": "ZarnoFrameGrabber", "summary_version": 1,
//    "settings": {"RootFolder": str, "SequenceName": str, "FileExtension": str, "FramesPerFile": int,
//                 "MaxFrameCount": int, "FrameBufferBytes": int, "FileBufferBytes": int,
//                 "PixelClockHz": int, "CardCount": int, "ThreadsPerCard": int, "CardLibrary": str},
//    "start_time": "2026-12-15T14:33:00.123Z", "stop_time": "...",
//    "threads": [{"card": int, "thread": int, "CCDNumber": int, "FrameNumber": int, "CameraFrames": int,
//                 "GrabberFrames": int, "DroppedFrames": int, "DroppedFiles": int, "DataClockCount": int,
//                 and the seven error counters by name}, ...],
//    "files_not_written": int, "files_not_written_reasons": [str, ...]}
//
// A summary may also carry "state": "recording" while the run goes on, "complete" after a normal stop,
// "abandoned" when the run ended otherwise; a summary without it counts as complete. Every number is
// checked against the range the recorder can write (so that no count or difference overflows), the times
// must be UTC times of the form above with the start not after the stop.
//
// The thread values are those of each data thread's latest frame: CameraFrames = FRAMINDX + 1,
// GrabberFrames = GRABINDX + 1, DroppedFrames = FRAMINDX - SAVEINDX, DroppedFiles = GRABINDX - SAVEINDX.
#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/error_counters.h"
#include "app/run_summary.h"
#include "platform/folder.h"
#include "tools/thread_ledger.h"

struct SummaryThread {
    std::int32_t m_Card = 0;
    std::int32_t m_Thread = 0;
    std::int64_t m_CcdNumber = 0;
    std::int64_t m_FrameNumber = 0;
    std::int64_t m_CameraFrames = 0;
    std::int64_t m_GrabberFrames = 0;
    std::int64_t m_DroppedFrames = 0;
    std::int64_t m_DroppedFiles = 0;
    std::int64_t m_DataClockCount = 0;
    std::int64_t m_Errors[kErrorCounterCount] = {};  // in kErrorCounterTable's order

    // Frames that should be in the files: GrabberFrames - DroppedFiles.
    std::int64_t GetSavedFrames() const { return m_GrabberFrames - m_DroppedFiles; }
    // The latest frame's indices and values.
    LatestFrame GetLatest() const;
    // Empty when DroppedFrames - DroppedFiles = CameraFrames - GrabberFrames, as for any real frame.
    std::string CheckConsistent() const;
};

struct RunSummary {
    std::string m_RootFolder;
    std::string m_SequenceName;
    std::string m_FileExtension;
    std::string m_CardLibrary;
    std::int64_t m_FramesPerFile = 0;
    std::int64_t m_MaxFrameCount = 0;
    std::int64_t m_FrameBufferBytes = 0;
    std::int64_t m_FileBufferBytes = 0;
    std::int64_t m_PixelClockHz = 0;
    std::int64_t m_CardCount = 0;
    std::int64_t m_ThreadsPerCard = 0;
    std::string m_StartTime;
    std::string m_StopTime;
    std::int64_t m_StartMs = 0;  // the times as milliseconds since 1970 UTC
    std::int64_t m_StopMs = 0;
    // "complete", "abandoned" (the user abandoned the stop), or "recording": the run did not finish (a
    // crash or a kill), and its counts hold up to m_UpdatedTime only. A summary without a state is complete.
    std::string m_State = "complete";
    std::string m_UpdatedTime;
    bool IsFinished() const { return m_State == "complete" || m_State == "abandoned"; }
    std::vector<SummaryThread> m_Threads;
    std::int64_t m_FilesNotWritten = 0;
    std::vector<std::string> m_FilesNotWrittenReasons;

    const SummaryThread* FindThread(std::int32_t card, std::int32_t thread) const;
};

// Reads a run summary's text. False with the reason in problem when it is not JSON or lacks a field.
bool ParseRunSummary(const std::string& text, RunSummary& summary, std::string& problem);
// How reading the run summary ended.
enum class SummaryRead { Ok, Unusable, NotRegular, Unreadable };
// Reads the entry name of folder; the reason in problem unless Ok (the system's text when Unreadable).
SummaryRead ReadRunSummary(const platform::OpenFolder& folder, const std::string& name, RunSummary& summary,
                           std::string& problem);
// A UTC time "YYYY-MM-DDTHH:MM:SS.mmmZ" (the milliseconds optional) as milliseconds since 1970; false for any
// other text.
bool ParseUtcTime(const std::string& text, std::int64_t& ms);
