#pragma once
// ThreadLedger: what one data thread's files show about its frames, built frame by frame in FRAMINDX order
// without keeping the frames (memory stays the same however long the run).
//
// Every frame carries three counts: FRAMINDX (camera frames since the run's first), GRABINDX (frames this
// data thread decoded) and SAVEINDX (frames its saver took). Between two frames found next to each other,
// A and B, the camera sent B.F - A.F - 1 frames that are not in the files:
//   lost before decoding = (B.F - A.F) - (B.G - A.G)   the decoder never completed them
//   refused by the saver = (B.G - A.G) - (B.S - A.S)   decoded, but the saver could not take them
//   missing              = (B.S - A.S) - 1             saved, yet in no sound file
// The thread's start counts as a frame before the first with every index -1, and the run summary's latest
// frame (F, G, S) as one after the last with indices F + 1, G + 1, S + 1, so the frames before the first
// file and after the last one count the same way.
//
// Missing frames are matched to file indices: the files that would hold the frames between A and B and
// that are not in the folder are missing files; a file that is in the folder but damaged accounts for its
// own frames. Saved frames that neither can account for (their file is there and sound) are reported as
// frames in no file.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/fits_scan.h"

// A run of camera frames (FRAMINDX first..last) in which `frames` frames were lost in one way.
struct IndexRange {
    std::int64_t m_First = 0;
    std::int64_t m_Last = 0;
    std::int64_t m_Frames = 0;
};

// Ranges in FRAMINDX order, at most kMaxRanges: past that the last range grows to cover the new ones.
class RangeList {
  public:
    static constexpr std::size_t kMaxRanges = 1000;
    void Add(std::int64_t first, std::int64_t last, std::int64_t frames);
    std::int64_t GetFrames() const { return m_Frames; }
    const std::vector<IndexRange>& GetRanges() const { return m_Ranges; }
    // Ranges past the limit were folded into the last one.
    bool IsFolded() const { return m_Folded; }

  private:
    std::vector<IndexRange> m_Ranges;
    std::int64_t m_Frames = 0;
    bool m_Folded = false;
};

// File indices first..last of one data thread that should be in the folder and are not.
struct MissingFiles {
    std::int64_t m_First = 0;
    std::int64_t m_Last = 0;
    std::int64_t m_Ccd = 0;          // the CCD number of the nearest file before them (after, at the start)
    std::int64_t m_SavedFrames = 0;  // saved frames of the gap they lie in
    std::int64_t m_GapFirst = 0;     // that gap's FRAMINDX range
    std::int64_t m_GapLast = 0;
    bool m_Certain = true;  // the gap lost no frame otherwise, so every one of these files held frames
};

// Frames found and lost per time bin, for the rate plot: at most kMaxBins bins from the first frame's
// time, each twice as wide whenever the run outgrows them.
class RateHistogram {
  public:
    static constexpr std::size_t kMaxBins = 512;
    struct Bin {
        std::int64_t m_Frames = 0;  // frames found
        std::int64_t m_Lost = 0;
        std::int64_t m_Refused = 0;
        std::int64_t m_Missing = 0;
    };
    void Add(std::int64_t timeMs, const Bin& counts);
    std::int64_t GetStartMs() const { return m_StartMs; }
    std::int64_t GetBinMs() const { return m_BinMs; }
    const std::vector<Bin>& GetBins() const { return m_Bins; }

  private:
    std::int64_t m_StartMs = 0;
    std::int64_t m_BinMs = 1;
    std::vector<Bin> m_Bins;
};

// The run summary's latest frame of a data thread.
struct LatestFrame {
    std::int64_t m_FrameIndex = -1;  // CameraFrames - 1
    std::int64_t m_GrabIndex = -1;   // GrabberFrames - 1
    std::int64_t m_SaveIndex = -1;   // GrabberFrames - 1 - DroppedFiles
    std::int64_t m_CcdNumber = 0;
    std::int64_t m_FrameNumber = 0;
    std::int64_t m_DataClock = 0;
};

class ThreadLedger {
  public:
    static constexpr std::size_t kMaxProblems = 100;
    static constexpr std::size_t kMaxMissingEntries = 1000;

    // Frames may be stamped this much outside the run summary's start and stop (clock steps, the time a
    // card buffer waits to be decoded).
    static constexpr std::int64_t kTimeMarginMs = 5000;

    explicit ThreadLedger(std::int64_t framesPerFile)
        : m_FramesPerFile(framesPerFile > 0 ? framesPerFile : 1) {}

    // The run's start and stop from the run summary (stopMs -1: not known yet), before the first frame.
    void SetTimeWindow(std::int64_t startMs, std::int64_t stopMs);
    // Makes the name of the file with this file index and CCD number, for the problems' texts; without it
    // they name the file index.
    void SetFileNamer(std::function<std::string(std::int64_t fileIndex, std::int64_t ccd)> namer) {
        m_Namer = std::move(namer);
    }

    // Files in file index order: a damaged file is there but none of its frames count; each frame of a
    // sound file, in order, with the CCD number its file's name gives.
    void AddDamagedFile(std::int64_t fileIndex);
    void AddFrame(const FrameKeys& frame, std::int64_t fileCcd);
    // The end of the thread: the run summary's latest frame when there is one (null: the files alone,
    // where nothing after the last file can be seen).
    void Finish(const LatestFrame* latest);

    std::int64_t GetFrames() const { return m_Frames; }
    bool HasFrames() const { return m_Frames > 0; }
    const FrameKeys& GetFirst() const { return m_First; }
    const FrameKeys& GetLast() const { return m_Last; }
    const RangeList& GetLost() const { return m_Lost; }
    const RangeList& GetRefused() const { return m_Refused; }
    // Saved frames not in any sound file: those of missing and of damaged files, and those in no file.
    std::int64_t GetMissingFrames() const { return m_MissingFrames; }
    const RangeList& GetFramesInNoFile() const { return m_FramesInNoFile; }
    const std::vector<MissingFiles>& GetMissingFiles() const { return m_MissingFiles; }
    std::int64_t GetMissingFileCount() const { return m_MissingFileCount; }
    std::int64_t GetLongestPauseMs() const { return m_LongestPauseMs; }
    // FRAMINDX of the frame before the longest pause (-1 when fewer than two frames).
    std::int64_t GetPauseAfter() const { return m_PauseAfter; }
    const std::set<std::int64_t>& GetCcdNumbers() const { return m_CcdNumbers; }
    const std::set<std::pair<std::int64_t, std::int64_t>>& GetFrameSizes() const { return m_FrameSizes; }
    const RateHistogram& GetHistogram() const { return m_Histogram; }
    // Inconsistencies between frames, or with the run summary's latest frame.
    const std::vector<std::string>& GetProblems() const { return m_Problems; }
    std::int64_t GetProblemCount() const { return m_ProblemCount; }

  private:
    // The step from frame a to frame b (either may be the start or end mark); b's time is timeMs.
    void Step(const FrameKeys& a, std::int64_t aFile, const FrameKeys& b, std::int64_t bFile,
              std::int64_t timeMs, bool bIsFrame);
    void AddMissingFiles(std::int64_t first, std::int64_t last, std::int64_t savedFrames,
                         std::int64_t gapFirst, std::int64_t gapLast, bool certain);
    void AddProblem(const std::string& text);
    // The story checks of frame against the frames before it.
    void CheckStory(const FrameKeys& frame, std::int64_t fileCcd);
    std::string FileName(std::int64_t fileIndex, std::int64_t ccd) const;
    std::string FrameText(const FrameKeys& frame, std::int64_t fileCcd) const;
    std::int64_t FileOf(std::int64_t frameIndex) const { return frameIndex / m_FramesPerFile; }

    std::int64_t m_FramesPerFile;
    std::int64_t m_Frames = 0;
    FrameKeys m_First;
    FrameKeys m_Last;
    std::int64_t m_LastFile = -1;  // file index of m_Last (-1 before the first frame)
    std::int64_t m_LastCcd = -1;   // CCD number in the name of m_Last's file
    std::int64_t m_FirstCcd = -1;
    // Damaged files since the last frame, in order: they are in the folder, so never missing.
    std::vector<std::int64_t> m_DamagedSinceLast;
    RangeList m_Lost;
    RangeList m_Refused;
    RangeList m_FramesInNoFile;
    std::int64_t m_MissingFrames = 0;
    std::vector<MissingFiles> m_MissingFiles;
    std::int64_t m_MissingFileCount = 0;
    std::int64_t m_LongestPauseMs = 0;
    std::int64_t m_PauseAfter = -1;
    std::set<std::int64_t> m_CcdNumbers;
    std::set<std::pair<std::int64_t, std::int64_t>> m_FrameSizes;
    RateHistogram m_Histogram;
    std::vector<std::string> m_Problems;
    std::int64_t m_ProblemCount = 0;
    bool m_HasWindow = false;
    std::int64_t m_StartMs = 0;
    std::int64_t m_StopMs = -1;
    std::function<std::string(std::int64_t, std::int64_t)> m_Namer;
};
