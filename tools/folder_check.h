#pragma once
// The check of one run folder: which files are series files, the run summary if there is one, every
// series file read (headers only) and checked, and one ThreadLedger per data thread fed with the frames of
// its sound files in order. Memory: one small record per series file (20 bytes, for the order) and the
// per-thread summaries; no frame is kept.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/run_summary_reader.h"
#include "tools/thread_ledger.h"

struct DamagedFile {
    std::string m_Name;
    std::string m_Reason;
};

// Where the frame for a quick-look image is: the last frame of the thread, or the one asked for.
struct LookFrame {
    bool m_Found = false;
    std::string m_Name;
    std::int32_t m_Hdu = 0;
    std::int64_t m_FrameIndex = -1;
};

struct ThreadCheck {
    static constexpr std::size_t kMaxDamagedListed = 1000;

    ThreadCheck(std::int32_t card, std::int32_t thread, std::int64_t framesPerFile)
        : m_Card(card), m_Thread(thread), m_Ledger(framesPerFile) {}

    std::int32_t m_Card;
    std::int32_t m_Thread;
    std::int64_t m_Files = 0;               // series files of this thread in the folder, sound or not
    std::int64_t m_DamagedCount = 0;        // of them damaged
    std::vector<DamagedFile> m_Damaged;     // the first kMaxDamagedListed
    std::int64_t m_UnreadableCount = 0;     // of them could not be read (no permission, ...): not damaged
    std::vector<DamagedFile> m_Unreadable;  // the first kMaxDamagedListed, with the system's reason
    ThreadLedger m_Ledger;
    bool m_InSummary = false;
    SummaryThread m_Summary;  // when m_InSummary
    // Disagreements with the run summary.
    std::vector<std::string> m_SummaryProblems;
    LookFrame m_Look;
};

struct RunCheck {
    static constexpr std::size_t kMaxNamesListed = 100;

    std::string m_Folder;
    bool m_HasSummary = false;  // a run summary was found and read
    RunSummary m_Summary;
    std::string m_SequenceName;
    std::string m_Extension;
    std::int64_t m_FramesPerFile = 0;
    std::string m_FramesPerFileFrom;  // "run summary", "FRAMEMAX", or "unknown"
    std::int64_t m_SeriesFiles = 0;
    std::vector<std::string> m_Ignored;  // other entries (the first kMaxNamesListed)
    std::int64_t m_IgnoredCount = 0;
    std::vector<std::string> m_Problems;  // of the run as a whole
    // Entries that could not be read (the system's reason): the check is incomplete (exit code 2).
    std::vector<std::string> m_Unreadable;
    std::int64_t m_UnreadableCount = 0;  // with the series files of every thread that could not be read
    std::vector<std::string> m_Notes;
    std::vector<ThreadCheck> m_Threads;  // by card, then thread
    std::vector<std::string> m_Images;   // quick-look images written (zfg-verify --images)

    // Nothing missing, damaged, inconsistent or unreadable anywhere.
    bool IsOk() const;
};

struct CheckOptions {
    // FRAMINDX of the frame for the quick-look images; -1: each data thread's last frame.
    std::int64_t m_LookFrameIndex = -1;
    // Called after each series file with the files done and the total; may be empty.
    std::function<void(std::int64_t done, std::int64_t total)> m_Progress;
};

// Checks the folder. False with the reason in error when it cannot be listed (not a folder, no access).
bool CheckRunFolder(const std::string& folder, const CheckOptions& options, RunCheck& check,
                    std::string& error);

// The problems of one data thread as lines of text, each naming its file or index range: missing files,
// damaged files, index problems, then disagreements with the run summary (at most limit lines; a last
// line says how many more there are).
std::vector<std::string> DescribeThreadProblems(const RunCheck& check, const ThreadCheck& thread,
                                                std::size_t limit = 100);
// Names of the files missing in one data thread, at most limit.
std::vector<std::string> MissingFileNames(const RunCheck& check, const ThreadCheck& thread,
                                          std::size_t limit);
