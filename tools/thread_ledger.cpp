/*
 * Turns one data thread's frames, fed in FRAMINDX order, into counts of lost, refused and missing
 * frames, missing file ranges, a rate histogram and problem texts. AddFrame first runs CheckStory
 * against the previous frame, then Step compares index differences from the previous frame, or
 * from a start mark whose indices are all -1, to the new one. Finish takes one more step, to a
 * mark just past the run summary's latest frame. Damaged files queued by AddDamagedFile between
 * frames tell Step which files in a gap are in the folder. Every list is capped, while the totals
 * keep counting.
 */
#include "tools/thread_ledger.h"

#include <algorithm>

namespace {

// Once these sets are full, new CCD numbers or frame sizes are no longer recorded.
constexpr std::size_t kMaxCcdNumbers = 64;
constexpr std::size_t kMaxFrameSizes = 16;

std::string IndicesText(const FrameKeys& frame) {
    return "FRAMINDX " + std::to_string(frame.m_FrameIndex) + " GRABINDX " +
           std::to_string(frame.m_GrabIndex) + " SAVEINDX " + std::to_string(frame.m_SaveIndex);
}

}  // namespace

// The total always grows. Past kMaxRanges the last range keeps its first index and stretches its
// last: a range 10..12 of 3 frames joined by 40..41 of 2 becomes 10..41 of 5.
void RangeList::Add(std::int64_t first, std::int64_t last, std::int64_t frames) {
    m_Frames += frames;
    if (m_Ranges.size() < kMaxRanges) {
        m_Ranges.push_back({first, last, frames});
        return;
    }
    m_Ranges.back().m_Last = last;
    m_Ranges.back().m_Frames += frames;
    m_Folded = true;
}

void RateHistogram::Add(std::int64_t timeMs, const Bin& counts) {
    // The first call fixes the start that every bin offset is measured from.
    if (m_Bins.empty()) m_StartMs = timeMs;
    // A frame stamped before the first one (the system clock was set back) counts in the first bin.
    const std::int64_t offset = std::max<std::int64_t>(0, timeMs - m_StartMs);
    // When the offset is past the last allowed bin, pairs of bins merge (bin i into i / 2) and the
    // width doubles until it fits. With 1 ms bins, an offset of 600 ms merges once, to 2 ms bins,
    // and lands in bin 300.
    while (offset / m_BinMs >= static_cast<std::int64_t>(kMaxBins)) {
        for (std::size_t i = 0; i < m_Bins.size(); ++i) {
            Bin& to = m_Bins[i / 2];
            const Bin from = m_Bins[i];
            // Target i / 2 is at most i, so it was already read as a source and an even i may
            // clear it before adding. For i = 0 the source was copied first.
            if (i % 2 == 0) to = Bin{};
            to.m_Frames += from.m_Frames;
            to.m_Lost += from.m_Lost;
            to.m_Refused += from.m_Refused;
            to.m_Missing += from.m_Missing;
        }
        m_Bins.resize((m_Bins.size() + 1) / 2);
        m_BinMs *= 2;
    }
    const auto index = static_cast<std::size_t>(offset / m_BinMs);
    // Growing fills any skipped bins with zero counts.
    if (index >= m_Bins.size()) m_Bins.resize(index + 1);
    Bin& bin = m_Bins[index];
    bin.m_Frames += counts.m_Frames;
    bin.m_Lost += counts.m_Lost;
    bin.m_Refused += counts.m_Refused;
    bin.m_Missing += counts.m_Missing;
}

// These are kept only until the next frame, whose Step uses them as files known to be in the
// folder; AddFrame then clears them.
void ThreadLedger::AddDamagedFile(std::int64_t fileIndex) { m_DamagedSinceLast.push_back(fileIndex); }

void ThreadLedger::SetTimeWindow(std::int64_t startMs, std::int64_t stopMs) {
    m_HasWindow = true;
    m_StartMs = startMs;
    m_StopMs = stopMs;
}

std::string ThreadLedger::FileName(std::int64_t fileIndex, std::int64_t ccd) const {
    return m_Namer ? m_Namer(fileIndex, ccd) : "file index " + std::to_string(fileIndex);
}

std::string ThreadLedger::FrameText(const FrameKeys& frame, std::int64_t fileCcd) const {
    return FileName(FileOf(frame.m_FrameIndex), fileCcd) + " HDU " + std::to_string(frame.m_Hdu) +
           " (FRAMINDX " + std::to_string(frame.m_FrameIndex) + ")";
}

void ThreadLedger::CheckStory(const FrameKeys& frame, std::int64_t fileCcd) {
    // Every value was range-checked when read (fits_scan.h), so the differences below cannot overflow.
    const auto where = [&] { return FrameText(frame, fileCcd) + ": "; };
    // The window applies only after SetTimeWindow. A stop of -1 means unknown, so then only the
    // start is checked.
    if (m_HasWindow) {
        if (frame.m_TimeMs < m_StartMs - kTimeMarginMs)
            AddProblem(where() + "FRAMTIME " + std::to_string(frame.m_TimeMs) + " is " +
                       std::to_string(m_StartMs - frame.m_TimeMs) +
                       " ms before the run summary's start_time (a frame of another run?)");
        else if (m_StopMs >= 0 && frame.m_TimeMs > m_StopMs + kTimeMarginMs)
            AddProblem(where() + "FRAMTIME " + std::to_string(frame.m_TimeMs) + " is " +
                       std::to_string(frame.m_TimeMs - m_StopMs) +
                       " ms after the run summary's stop_time (a frame of another run?)");
    }
    // The first frame has nothing before it to compare with.
    if (m_Frames == 0) return;
    const std::string before = FrameText(m_Last, m_LastCcd);
    // FRAMENUM must grow strictly; an equal value marks the same camera frame found twice.
    if (frame.m_FrameNumber <= m_Last.m_FrameNumber)
        AddProblem(where() + "FRAMENUM " + std::to_string(frame.m_FrameNumber) + " does not follow " +
                   std::to_string(m_Last.m_FrameNumber) + " of " + before +
                   (frame.m_FrameNumber == m_Last.m_FrameNumber ? " (a camera frame saved twice)" : ""));
    if (frame.m_TimeMs < m_Last.m_TimeMs)
        AddProblem(where() + "FRAMTIME " + std::to_string(frame.m_TimeMs) + " is " +
                   std::to_string(m_Last.m_TimeMs - frame.m_TimeMs) + " ms before that of " + before);
    if (frame.m_DataClock < m_Last.m_DataClock)
        AddProblem(where() + "DATCLOCK " + std::to_string(frame.m_DataClock) + " goes back from " +
                   std::to_string(m_Last.m_DataClock) + " of " + before);
    // Each frame is compared with the series' first frame, so a single change is reported again on
    // every frame after it.
    if (frame.m_CcdNumber != m_First.m_CcdNumber || frame.m_Width != m_First.m_Width ||
        frame.m_Height != m_First.m_Height)
        AddProblem(where() + "CCDNUM " + std::to_string(frame.m_CcdNumber) + " NAXIS1 " +
                   std::to_string(frame.m_Width) + " NAXIS2 " + std::to_string(frame.m_Height) +
                   ", the series' first frame " + FrameText(m_First, m_FirstCcd) + " has CCDNUM " +
                   std::to_string(m_First.m_CcdNumber) + " NAXIS1 " + std::to_string(m_First.m_Width) +
                   " NAXIS2 " + std::to_string(m_First.m_Height));
}

void ThreadLedger::AddFrame(const FrameKeys& frame, std::int64_t fileCcd) {
    const std::int64_t file = FileOf(frame.m_FrameIndex);
    // CheckStory runs before m_Last is replaced, so it compares against the previous frame.
    CheckStory(frame, fileCcd);
    if (m_Frames == 0) {
        FrameKeys start;
        // The start mark lets Step count frames before the first one: a first frame with FRAMINDX
        // 5, GRABINDX 3, SAVEINDX 1 gives 6 frames, 4 grabs and 2 saves, so 2 lost, 2 refused and
        // 1 missing.
        start.m_FrameIndex = start.m_GrabIndex = start.m_SaveIndex = -1;
        m_LastCcd = fileCcd;  // names the files missing before the first one
        Step(start, -1, frame, file, frame.m_TimeMs, true);
        m_First = frame;
        m_FirstCcd = fileCcd;
    } else {
        Step(m_Last, m_LastFile, frame, file, frame.m_TimeMs, true);
        const std::int64_t pause = frame.m_TimeMs - m_Last.m_TimeMs;
        // While m_PauseAfter is below 0, the first pause is taken whatever its length, even zero
        // or negative; after that, only a longer one replaces it.
        if (m_PauseAfter < 0 || pause > m_LongestPauseMs) {
            m_LongestPauseMs = pause;
            m_PauseAfter = m_Last.m_FrameIndex;
        }
    }
    ++m_Frames;
    m_Last = frame;
    m_LastFile = file;
    m_LastCcd = fileCcd;
    // Damaged files before this frame were consumed by the Step above.
    m_DamagedSinceLast.clear();
    if (m_CcdNumbers.size() < kMaxCcdNumbers) m_CcdNumbers.insert(frame.m_CcdNumber);
    if (m_FrameSizes.size() < kMaxFrameSizes) m_FrameSizes.insert({frame.m_Width, frame.m_Height});
}

void ThreadLedger::Finish(const LatestFrame* latest) {
    // Without the run summary's latest frame, nothing past the last file can be counted.
    if (latest == nullptr) return;
    FrameKeys end;
    // The end mark sits one past the latest frame in every index, so a last file frame equal to
    // the latest one steps by exactly 1 and counts nothing.
    end.m_FrameIndex = latest->m_FrameIndex + 1;
    end.m_GrabIndex = latest->m_GrabIndex + 1;
    end.m_SaveIndex = latest->m_SaveIndex + 1;
    // A file frame past the summary's latest frame would give steps below 1, so only the problem
    // is kept and no step is taken.
    if (m_Frames > 0 &&
        (latest->m_FrameIndex < m_Last.m_FrameIndex || latest->m_GrabIndex < m_Last.m_GrabIndex ||
         latest->m_SaveIndex < m_Last.m_SaveIndex)) {
        AddProblem(FrameText(m_Last, m_LastCcd) + " (" + IndicesText(m_Last) +
                   ") comes after the run summary's latest frame (FRAMINDX " +
                   std::to_string(latest->m_FrameIndex) + " GRABINDX " + std::to_string(latest->m_GrabIndex) +
                   " SAVEINDX " + std::to_string(latest->m_SaveIndex) + ")");
        return;
    }
    // With no frames at all, the whole thread from the start mark to the end mark is counted, and
    // missing files take the summary's CCD number. Step adds no histogram bin here.
    if (m_Frames == 0) {
        FrameKeys start;
        start.m_FrameIndex = start.m_GrabIndex = start.m_SaveIndex = -1;
        m_LastCcd = latest->m_CcdNumber;
        Step(start, -1, end, -1, 0, false);
        return;
    }
    // Counts after the last file go into the last frame's time bin. File -1 for the end mark keeps
    // it out of the files present.
    Step(m_Last, m_LastFile, end, -1, m_Last.m_TimeMs, false);
    // Only when the summary's latest frame is the last frame found can its other values be
    // compared.
    if (latest->m_FrameIndex != m_Last.m_FrameIndex) return;
    // The summary's latest frame is the last one in the files: its other values must be the same.
    if (latest->m_CcdNumber != m_Last.m_CcdNumber || latest->m_FrameNumber != m_Last.m_FrameNumber ||
        latest->m_DataClock != m_Last.m_DataClock)
        AddProblem("the run summary's latest frame (CCDNumber " + std::to_string(latest->m_CcdNumber) +
                   ", FrameNumber " + std::to_string(latest->m_FrameNumber) + ", DataClockCount " +
                   std::to_string(latest->m_DataClock) + ") differs from FRAMINDX " +
                   std::to_string(m_Last.m_FrameIndex) + " in the files (CCDNUM " +
                   std::to_string(m_Last.m_CcdNumber) + ", FRAMENUM " + std::to_string(m_Last.m_FrameNumber) +
                   ", DATCLOCK " + std::to_string(m_Last.m_DataClock) + ")");
}

void ThreadLedger::Step(const FrameKeys& a, std::int64_t aFile, const FrameKeys& b, std::int64_t bFile,
                        std::int64_t timeMs, bool bIsFrame) {
    // Each difference includes b itself. From a (F 10, G 10, S 10) to b (F 15, G 13, S 12) there
    // are 5 frames, 3 grabs and 2 saves, so 2 lost, 1 refused and 1 missing in the gap 11..14.
    std::int64_t frames = b.m_FrameIndex - a.m_FrameIndex;
    std::int64_t grabs = b.m_GrabIndex - a.m_GrabIndex;
    std::int64_t saves = b.m_SaveIndex - a.m_SaveIndex;
    // Each index must grow by at least one up to b, and no stage can pass on more frames than it
    // received.
    if (frames < 1 || grabs < 1 || saves < 1 || grabs > frames || saves > grabs) {
        AddProblem("indices do not follow from " +
                   (a.m_FrameIndex < 0 ? std::string("the start") : IndicesText(a)) + " to " +
                   (bIsFrame ? IndicesText(b) : "the run summary's latest frame"));
        // Count what still can be counted.
        frames = std::max<std::int64_t>(frames, 1);
        // After clamping, lost, refused and missing are never negative.
        grabs = std::clamp<std::int64_t>(grabs, 1, frames);
        saves = std::clamp<std::int64_t>(saves, 1, grabs);
    }
    const std::int64_t lost = frames - grabs;
    const std::int64_t refused = grabs - saves;
    const std::int64_t missing = saves - 1;
    const std::int64_t gapFirst = a.m_FrameIndex + 1;
    // This is b's FRAMINDX - 1 unless clamping changed frames. Since missing > 0 needs at least 2
    // frames, gapFirst <= gapLast whenever files are matched below.
    const std::int64_t gapLast = gapFirst + frames - 2;
    if (lost > 0) m_Lost.Add(gapFirst, gapLast, lost);
    if (refused > 0) m_Refused.Add(gapFirst, gapLast, refused);
    if (missing > 0) {
        m_MissingFrames += missing;
        // The files in the folder that the gap's frames would be in: the two beside it and the damaged
        // ones between them.
        std::vector<std::int64_t> present = m_DamagedSinceLast;
        // A start or end mark has file -1 and adds no file.
        if (aFile >= 0) present.push_back(aFile);
        if (bFile >= 0) present.push_back(bFile);
        std::sort(present.begin(), present.end());
        const std::int64_t low = FileOf(gapFirst);
        const std::int64_t high = FileOf(gapLast);
        std::int64_t next = low;
        std::int64_t absent = 0;
        bool damagedInGap = false;
        // When the gap also lost or refused frames, the saved ones may lie in fewer files, so not
        // every absent file surely held frames.
        const bool certain = lost == 0 && refused == 0;
        const auto addAbsent = [&](std::int64_t first, std::int64_t last) {
            absent += last - first + 1;
            AddMissingFiles(first, last, missing, gapFirst, gapLast, certain);
        };
        // Sorted present files split low..high into absent runs. Files below next (a's file before
        // the gap, or a repeat when a and b share a file) or past high are skipped. With 100
        // frames per file, a at 150 and b at 420, files 1 and 4 are present and 2..3 are missing.
        for (const std::int64_t file : present) {
            if (file < next || file > high) continue;
            if (file != aFile && file != bFile) damagedInGap = true;
            if (file > next) addAbsent(next, file - 1);
            next = file + 1;
        }
        if (next <= high) addAbsent(next, high);
        // Nothing is absent and no damaged file lies in the gap, so every file that could hold the
        // missing frames is there and sound.
        if (absent == 0 && !damagedInGap) {
            m_FramesInNoFile.Add(gapFirst, gapLast, missing);
            // The files that should hold them are there: name them (a file cut at an HDU boundary shows
            // this way, its last frames gone).
            std::string files = FileName(low, low == aFile || bFile < 0 ? m_LastCcd : b.m_CcdNumber);
            if (high != low) files += " to " + FileName(high, bFile == high ? b.m_CcdNumber : m_LastCcd);
            AddProblem(std::to_string(missing) + " saved frame(s) between FRAMINDX " +
                       std::to_string(a.m_FrameIndex) + " and " +
                       (bIsFrame ? std::to_string(b.m_FrameIndex) : "the run summary's latest frame") +
                       " are in no file, though " + files + (high != low ? " are" : " is") +
                       " there (frames cut from the file's end, or left out)");
        }
    }
    // The start-to-end step of a thread without frames adds no bin. Otherwise a frame counts 1 in
    // the bin alongside the step's losses.
    if (m_Frames > 0 || bIsFrame) m_Histogram.Add(timeMs, {bIsFrame ? 1 : 0, lost, refused, missing});
}

void ThreadLedger::AddMissingFiles(std::int64_t first, std::int64_t last, std::int64_t savedFrames,
                                   std::int64_t gapFirst, std::int64_t gapLast, bool certain) {
    // The count covers every file, even past the entry limit.
    m_MissingFileCount += last - first + 1;
    if (m_MissingFiles.size() < kMaxMissingEntries) {
        m_MissingFiles.push_back({first, last, m_LastCcd, savedFrames, gapFirst, gapLast, certain});
        return;
    }
    // Past the limit the last entry grows to cover the rest.
    MissingFiles& back = m_MissingFiles.back();
    back.m_Last = last;
    // One gap may yield several absent runs, each carrying the gap's whole saved count, so the
    // count grows only when a new gap is folded in. Certainty holds only if it held for everything
    // folded.
    if (back.m_GapLast != gapLast) back.m_SavedFrames += savedFrames;
    back.m_GapLast = gapLast;
    back.m_Certain = back.m_Certain && certain;
}

void ThreadLedger::AddProblem(const std::string& text) {
    // Every problem is counted, but only the first kMaxProblems texts are kept.
    ++m_ProblemCount;
    if (m_Problems.size() < kMaxProblems) m_Problems.push_back(text);
}
