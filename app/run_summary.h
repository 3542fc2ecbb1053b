#pragma once
// The run summary: one JSON file in the root folder, there from the start of the recording to its end, so
// that a recording can be checked later from the folder alone (zfg-verify reconciles it with the files).
// It is created when the recording starts (state "recording"), rewritten every kRunSummaryRefreshMs with the
// counts so far, and finished at the end (state "complete", or "abandoned" when the user abandoned the
// stop). After a crash the folder holds the last state written, and "updated_time" says up to when its
// counts hold.
//
//   {"program": "ZarnoFrameGrabber", "summary_version": 1, "state": "recording",
//    "settings": {"RootFolder": ..., "SequenceName": ..., "FileExtension": ..., "FramesPerFile": ...,
//                 "MaxFrameCount": ..., "FrameBufferBytes": ..., "FileBufferBytes": ..., "PixelClockHz": ...,
//                 "CardCount": ..., "ThreadsPerCard": ..., "CardLibrary": ...},
//    "start_time": "2026-12-15T14:33:00.123Z", "stop_time": ... ("" while recording),
//    "updated_time": ...,
//    "threads": [{"card": 0, "thread": 0, "CCDNumber": ..., ... the 14 status values ...,
//                 "RepeatedBuffers": ..., "RepeatedFrames": ..., "FramesLostAtStop": ...,
//                 "FramesBeforeFirstFrame": ...}, ...],
//    "files_not_written": 0, "files_not_written_reasons": ["path: reason", ... the first 100],
//    "files_not_written_by_reason": {"reason": count, ...},
//    "in_flight_at_stop": [{"file": path, "call": "writing", "frames": n}, ...]}
//
// Its name, ZarnoFrameGrabber-run.json, has no "_", so it can never be a series file's name. Its disk space
// is reserved when the recording starts (RunSummaryKeeper), so that a full disk cannot refuse it later; the
// text is padded with blanks to the reserved size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/main_thread.h"
#include "app/settings.h"
#include "app/status_screen.h"

namespace platform {
class OpenFolder;
}
class SavingFrameGrabber;

inline constexpr const char kRunSummaryName[] = "ZarnoFrameGrabber-run.json";

// The settings of the run (RootFolder resolved) and what the program found: the summary's "settings" hold
// the entries of SettingTable marked InSummary, in the table's order, then the three counts below.
struct RunSettings : SettingValues {
    std::int32_t m_CardCount = 0;
    std::int32_t m_ThreadsPerCard = 0;
    std::string m_CardLibrary;
};

// A file time (100 ns units since 1601, UTC) as "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string FormatUtcTime(std::uint64_t fileTime);
// Text as a JSON string, quotes included: quote, backslash and control characters escaped; bytes above
// 0x7F (paths in the system's code page) as \u00XX of their byte value.
std::string JsonString(const std::string& text);

// Every kRunSummaryRefreshMs the recording's summary is rewritten with the counts so far.
inline constexpr int kRunSummaryRefreshMs = 2000;

// A file a disk call still held when the stop gave up on the disk.
struct InFlightFile {
    std::string Path;
    std::string Call;  // "creating", "writing", "cutting", "syncing", "renaming"
    std::int32_t Frames = 0;
};

// What the summary says besides the settings and the data threads' counters.
struct RunRecord {
    const char* State = "recording";  // "recording", "complete" or "abandoned"
    std::uint64_t StartTime = 0;      // file times (100 ns units since 1601, UTC)
    std::uint64_t UpdateTime = 0;     // when the counts were taken
    std::uint64_t StopTime = 0;       // 0 while recording
    std::int64_t FilesNotWritten = 0;
    std::vector<std::string> Failures;                                // the first ones, "path: reason"
    std::vector<std::pair<std::string, std::int64_t>> FailureCounts;  // files not written by reason
    std::vector<InFlightFile> InFlight;
};

// A record of the run so far from the file writers' accounts: files not written, their first reports and
// their count per reason. stopTime 0 while recording.
RunRecord CollectRunRecord(const char* state, std::uint64_t startTime, std::uint64_t stopTime);

// The final lines of a run about what is in no file: the files not written with their count per reason and
// the first reports, and the frames some data thread completed before the run's first frame.
void PrintRunLosses(const RunRecord& record, SavingFrameGrabber& grabber, std::int32_t cardCount,
                    std::int32_t threadsPerCard);

// One data thread's entry of the summary: its 14 status values (kStatusNames), its repeat counts
// (kRepeatNames) and the frames it completed before the run's first frame.
struct RunThreadValues {
    std::int32_t Card = 0;
    std::int32_t Thread = 0;
    std::int64_t Status[kStatusLineCount] = {};
    std::int64_t Repeats[kRepeatCount] = {};
    std::int64_t FramesBeforeFirstFrame = 0;
};
// The entries of the grabber's data threads, card by card.
std::vector<RunThreadValues> CollectThreadValues(SavingFrameGrabber& grabber, std::int32_t cardCount,
                                                 std::int32_t threadsPerCard);

// The summary's text from the settings, the record and the data threads' entries (from the grabber: those
// of settings' CardCount and ThreadsPerCard). At most kRunSummaryMaxTextBytes: failure reports that do not
// fit are left out (their counts stay).
std::string FormatRunSummary(const RunSettings& settings, const RunRecord& record,
                             const std::vector<RunThreadValues>& threads);
std::string FormatRunSummary(const RunSettings& settings, const RunRecord& record,
                             SavingFrameGrabber& grabber);
inline constexpr std::size_t kRunSummaryMaxTextBytes = 240 * 1024;

// Writes text as kRunSummaryName into the open folder, atomically (a temporary file, flushed, renamed).
// False with the system's reason in problem when it could not be written. A summary that stands under its
// name but whose folder could not be synced is written: true, with the reason in warning.
bool WriteRunSummary(const platform::OpenFolder& folder, const std::string& text, std::string& problem,
                     std::string& warning);

// Keeps the run summary on the disk from a thread of its own, so that a slow or stalled disk never holds
// the main thread. Begin reserves kRunSummaryReservedBytes for each of two files, the summary and a spare
// beside it (.ZarnoFrameGrabber-run.json.spare); every later text is written into the spare, flushed, and
// the two names are swapped atomically (platform::exchange_in), so an update needs no new disk space and a
// crash leaves one complete summary. Where the system cannot swap names, the spare is renamed and a new one
// reserved, and without a reservation each text is written as WriteRunSummary writes it.
//
// Main thread: Begin, Post, Finish; the keeper's thread does every disk call after Begin. A thread still in
// a disk call at destruction is left behind with its state (kept for the process).
class RunSummaryKeeper {
  public:
    RunSummaryKeeper() = default;
    ~RunSummaryKeeper();
    RunSummaryKeeper(const RunSummaryKeeper&) = delete;
    RunSummaryKeeper& operator=(const RunSummaryKeeper&) = delete;

    // Reserves the space, writes text as the first summary and starts the thread. False with the reason in
    // problem when the summary could not be written; a summary written without a reservation (the disk
    // refused the space) gives true with the reason in warning.
    bool Begin(const platform::OpenFolder& folder, const std::string& text, std::string& problem,
               std::string& warning) REQUIRES(g_MainThread);
    // Hands a newer text to the thread (the newest waiting one wins). Nothing before Begin.
    void Post(const std::string& text) REQUIRES(g_MainThread);
    // Posts the final text and waits up to timeoutMs until it is on the disk. False with the reason in
    // problem (the disk refused it, or did not answer in time: the folder then holds an earlier state).
    bool Finish(const std::string& text, int timeoutMs, std::string& problem) REQUIRES(g_MainThread);
    // The reason the last written text could not be written, "" when it was; for the console. Main thread.
    std::string TakeProblem() REQUIRES(g_MainThread);

    struct State;  // shared with the thread, private to run_summary.cpp

  private:
    std::shared_ptr<State> m_State;
};
inline constexpr std::size_t kRunSummaryReservedBytes = 256 * 1024;
inline constexpr const char kRunSummarySpareName[] = ".ZarnoFrameGrabber-run.json.spare";
