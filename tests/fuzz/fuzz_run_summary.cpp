// Fuzz target of zfg-verify's run summary reader: the input is the text of ZarnoFrameGrabber-run.json.
// Whatever the text, the reader must end without a fault (ASan, UBSan); a summary it accepts must hold
// values within the recorder's ranges, and the report and JSON of a check with that summary (no files)
// must be made without a fault, so that every count is used once in arithmetic under UBSan.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "tools/folder_check.h"
#include "tools/run_summary_reader.h"
#include "tools/verify_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    RunSummary summary;
    std::string problem;
    if (!ParseRunSummary(text, summary, problem)) {
        FUZZ_CHECK(!problem.empty(), "refused without a reason");
        return 0;
    }
    FUZZ_CHECK(summary.m_FramesPerFile >= 1 && summary.m_FramesPerFile <= kMaxIndex, "FramesPerFile %lld",
               static_cast<long long>(summary.m_FramesPerFile));
    FUZZ_CHECK(summary.m_StopMs < 0 || summary.m_StartMs <= summary.m_StopMs, "start after stop");
    FUZZ_CHECK(summary.m_FilesNotWritten >= 0, "files_not_written %lld",
               static_cast<long long>(summary.m_FilesNotWritten));
    RunCheck check;
    check.m_Folder = "fuzz";
    check.m_HasSummary = true;
    check.m_Summary = summary;
    check.m_SequenceName = summary.m_SequenceName;
    check.m_Extension = summary.m_FileExtension;
    check.m_FramesPerFile = summary.m_FramesPerFile;
    for (const SummaryThread& t : summary.m_Threads) {
        FUZZ_CHECK(t.m_CameraFrames >= 0 && t.m_GrabberFrames >= 0 && t.m_DroppedFiles >= 0,
                   "negative count");
        ThreadCheck& thread = check.m_Threads.emplace_back(t.m_Card, t.m_Thread, summary.m_FramesPerFile);
        thread.m_InSummary = true;
        thread.m_Summary = t;
        const LatestFrame latest = t.GetLatest();
        thread.m_Ledger.Finish(&latest);
        const std::string consistent = t.CheckConsistent();
        if (!consistent.empty()) thread.m_SummaryProblems.push_back(consistent);
        if (check.m_Threads.size() >= 16) break;
    }
    const std::string report = FormatReport(check);
    const std::string json = FormatJson(check);
    FUZZ_CHECK(!report.empty() && !json.empty(), "empty report");
    return 0;
}
