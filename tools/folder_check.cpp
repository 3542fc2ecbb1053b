/*
 * Checks a run folder: lists its entries without opening any, reads the run summary if there is
 * one, picks one series (the summary's, else the one with the most files) and scans each of its
 * files in card, thread and file-index order. Frames of sound files go to their data thread's
 * ledger, and damaged, unreadable or non-regular files are recorded against it. Once every file is
 * seen, each thread's ledger is finished, and only for a summary in state "complete" are the
 * thread's counts reconciled with it. MissingFileNames and DescribeThreadProblems then turn a
 * finished ThreadCheck into capped lists of file names and report lines.
 */
#include "tools/folder_check.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "platform/folder.h"
#include "tools/fits_scan.h"
#include "tools/run_file.h"
#include "tools/series_name.h"

namespace {

// One series file, small enough to keep for every file of a long run; its name is made again from it.
struct SeriesEntry {
    // Index into the series vector built while listing. Entries of every series but the chosen one
    // are erased before any file is scanned.
    std::int32_t m_Series;  // index into the (sequence name, extension) pairs seen
    std::int32_t m_Card;
    std::int32_t m_Thread;
    std::int32_t m_Ccd;
    std::int32_t m_FileIndex;
};

using EntryKey = std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t>;
// The series index is part of the key, so the same card, thread, CCD and file index in another
// series is a different key in the notRegular set.
EntryKey KeyOf(const SeriesEntry& e) { return {e.m_Series, e.m_Card, e.m_Thread, e.m_Ccd, e.m_FileIndex}; }

// The recorder's temporary name of a file being written: "." + name + ".part".
bool IsPartName(const std::string& name) {
    // The length of ".part". The size must exceed 6, so there is at least one character between
    // the dot and the suffix: "..part" is rejected and ".a.part" accepted.
    constexpr std::size_t kSuffix = 5;
    return name.size() > 1 + kSuffix && name[0] == '.' &&
           name.compare(name.size() - kSuffix, kSuffix, ".part") == 0;
}

// Used only for entries of PathKind::Other in the shown code, to word the problem line.
const char* KindText(platform::PathKind kind) {
    switch (kind) {
        case platform::PathKind::Folder:
            return "a folder";
        case platform::PathKind::Link:
            return "a symbolic link";
        case platform::PathKind::Other:
            return "a FIFO, device or socket";
        default:
            return "of unknown kind";
    }
}

// The last element of a path written on Linux or Windows.
std::string LastElement(std::string path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    // Trailing separators were stripped first, so "/data/run1/" gives "run1" rather than an empty
    // string. A path with no separator is returned whole.
    const std::size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// Every ignored entry is counted, but names are kept only up to kMaxNamesListed.
void AddIgnored(RunCheck& check, const std::string& name) {
    ++check.m_IgnoredCount;
    if (check.m_Ignored.size() < RunCheck::kMaxNamesListed) check.m_Ignored.push_back(name);
}

std::string Text(std::int64_t value) { return std::to_string(value); }

// FramesPerFile from FRAMEMAX of up to three files (first, middle, last), the value most of them give.
std::int64_t InferFramesPerFile(const platform::OpenFolder& folder, const std::vector<SeriesEntry>& entries,
                                const std::string& sequence, const std::string& extension) {
    // No files gives 0, which the caller reports as "unknown".
    if (entries.empty()) return 0;
    std::map<std::int64_t, int> votes;
    // With one entry, all three indices are 0, so that file is read three times and gets three
    // votes. With two entries, the indices are 0, 1, 1.
    for (const std::size_t i : {std::size_t{0}, entries.size() / 2, entries.size() - 1}) {
        const SeriesEntry& e = entries[i];
        const std::int64_t value = ReadFramesPerFile(
            folder, FormatSeriesName(sequence, e.m_Card, e.m_Thread, e.m_Ccd, e.m_FileIndex, extension));
        // A file whose FRAMEMAX cannot be read (0) casts no vote.
        if (value > 0) ++votes[value];
    }
    std::int64_t best = 0;
    int most = 0;
    // The map runs in ascending order and only a strictly larger count replaces best. Votes {10:2,
    // 12:1} give 10, and a three-way tie {8:1, 10:1, 12:1} gives the smallest, 8.
    for (const auto& [value, count] : votes)
        if (count > most) best = value, most = count;
    return best;
}

// Compares a thread's files with its run summary entry. The counts are compared only when the indices
// follow from frame to frame: otherwise the counts derived from them are not the files' and the index
// problems already say what is wrong.
void ReconcileWithSummary(ThreadCheck& thread) {
    const SummaryThread& s = thread.m_Summary;
    const ThreadLedger& ledger = thread.m_Ledger;
    // Empty when the summary's own counts agree with each other; otherwise the text says why.
    const std::string inconsistent = s.CheckConsistent();
    if (!inconsistent.empty()) thread.m_SummaryProblems.push_back(inconsistent);
    if (ledger.GetProblemCount() > 0 || !inconsistent.empty()) return;
    // Frames in sound files and saved frames not in them (missing or damaged files, named above) together.
    const std::int64_t saved = ledger.GetFrames() + ledger.GetMissingFrames();
    // For example, 990 frames in sound files plus 10 saved frames attributed to missing or damaged
    // files make 1000, which must equal the summary's saved count.
    if (saved != s.GetSavedFrames())
        thread.m_SummaryProblems.push_back(
            Text(ledger.GetFrames()) + " frames in sound files and " + Text(ledger.GetMissingFrames()) +
            " saved frames not in them; the run summary says " + Text(s.GetSavedFrames()) +
            " were saved (GrabberFrames " + Text(s.m_GrabberFrames) + " - DroppedFiles " +
            Text(s.m_DroppedFiles) + ")");
    // Frames lost and frames refused by the saver together must equal DroppedFrames; refused
    // frames alone are compared with DroppedFiles below.
    const std::int64_t droppedFrames = ledger.GetLost().GetFrames() + ledger.GetRefused().GetFrames();
    if (droppedFrames != s.m_DroppedFrames)
        thread.m_SummaryProblems.push_back("the indices show " + Text(droppedFrames) +
                                           " frames not saved; the run summary's DroppedFrames is " +
                                           Text(s.m_DroppedFrames));
    if (ledger.GetRefused().GetFrames() != s.m_DroppedFiles)
        thread.m_SummaryProblems.push_back(
            "the indices show " + Text(ledger.GetRefused().GetFrames()) +
            " frames refused by the saver; the run summary's DroppedFiles is " + Text(s.m_DroppedFiles));
}

}  // namespace

// Notes never fail the check. Folder-level problems, any unreadable file, or any thread with
// damaged files, missing frames or files, index problems or summary mismatches do.
bool RunCheck::IsOk() const {
    if (!m_Problems.empty() || m_UnreadableCount > 0) return false;
    for (const ThreadCheck& t : m_Threads) {
        if (t.m_DamagedCount > 0 || t.m_Ledger.GetMissingFrames() > 0 ||
            t.m_Ledger.GetMissingFileCount() > 0 || t.m_Ledger.GetProblemCount() > 0 ||
            !t.m_SummaryProblems.empty())
            return false;
    }
    return true;
}

bool CheckRunFolder(const std::string& folder, const CheckOptions& options, RunCheck& check,
                    std::string& error) {
    // Reset so that a reused RunCheck keeps nothing from an earlier call.
    check = RunCheck{};
    check.m_Folder = folder;
    // Opened once; every entry is then opened through it. A link given as the folder itself is followed.
    platform::Status opened;
    // When resolve_path returns an empty path, the open is skipped and the error is taken from
    // resolve_path's status.
    const std::string resolved = platform::resolve_path(folder.c_str(), &opened);
    platform::OpenFolder open;
    if (!resolved.empty()) opened = open.open(resolved.c_str());
    if (!opened) {
        error = "cannot read folder " + folder + ": " + opened.reason();
        return false;
    }
    // Counts every unreadable entry; its text is listed only up to kMaxNamesListed.
    const auto addUnreadable = [&](const std::string& text) {
        ++check.m_UnreadableCount;
        if (check.m_Unreadable.size() < RunCheck::kMaxNamesListed) check.m_Unreadable.push_back(text);
    };

    // 1. The entries: series files (by name), the run summary, everything else. Nothing is opened here;
    // whatever is not a regular file is never opened at all.
    std::vector<std::pair<std::string, std::string>> series;  // (sequence name, extension) pairs seen
    std::vector<SeriesEntry> entries;
    // Parallel to series: the number of files seen for each pair, used to choose a series when
    // there is no summary.
    std::vector<std::int64_t> seriesFiles;
    std::set<EntryKey> notRegular;  // series names under which something other than a regular file stands
    bool summaryPresent = false;
    std::size_t otherEntries = 0, partEntries = 0;
    // The callback returns true for each entry, and it only sorts names by kind.
    const platform::Status listed =
        platform::list_folder(resolved.c_str(), [&](const std::string& name, platform::PathKind kind) {
            SeriesName parsed;
            // The summary name is tested first, so it is never taken for a series file.
            if (name == kRunSummaryName) {
                summaryPresent = true;
            } else if (ParseSeriesName(name, parsed)) {
                const auto key = std::make_pair(parsed.m_SequenceName, parsed.m_Extension);
                auto it = std::find(series.begin(), series.end(), key);
                if (it == series.end()) {
                    series.push_back(key);
                    seriesFiles.push_back(0);
                    it = series.end() - 1;
                }
                const auto index = static_cast<std::int32_t>(it - series.begin());
                ++seriesFiles[static_cast<std::size_t>(index)];
                entries.push_back({index, parsed.m_Card, parsed.m_Thread, parsed.m_Ccd, parsed.m_FileIndex});
                // A non-regular entry is remembered by key, so step 5 reports it without opening
                // it.
                if (kind != platform::PathKind::File) notRegular.insert(KeyOf(entries.back()));
            } else {
                // Named one by one up to kMaxNamesListed, then counted.
                if (kind == platform::PathKind::Other) {
                    // The counter keeps running past the limit, so the line after the listing can
                    // say how many more there were.
                    if (++otherEntries <= RunCheck::kMaxNamesListed)
                        check.m_Problems.push_back(name + ": not a regular file (" + KindText(kind) + ")");
                } else if (IsPartName(name) && ++partEntries <= RunCheck::kMaxNamesListed) {
                    check.m_Notes.push_back(name + ": unfinished file from an interrupted run");
                }
                // Every entry that is neither a series file nor the summary is counted as ignored,
                // including FIFOs and unfinished files.
                AddIgnored(check, name);
            }
            return true;
        });
    if (!listed) {
        error = "cannot read folder " + folder + ": " + listed.reason();
        return false;
    }
    if (otherEntries > RunCheck::kMaxNamesListed)
        check.m_Problems.push_back(Text(static_cast<std::int64_t>(otherEntries - RunCheck::kMaxNamesListed)) +
                                   " more FIFOs, devices or sockets not listed");
    if (partEntries > RunCheck::kMaxNamesListed)
        check.m_Notes.push_back(Text(static_cast<std::int64_t>(partEntries - RunCheck::kMaxNamesListed)) +
                                " more unfinished files from an interrupted run not listed");

    // 2. The run summary.
    if (summaryPresent) {
        std::string problem;
        // Only SummaryRead::Ok makes the summary's values usable below; any other result leaves
        // the files to be checked alone.
        const SummaryRead read = ReadRunSummary(open, kRunSummaryName, check.m_Summary, problem);
        check.m_HasSummary = read == SummaryRead::Ok;
        // The summary itself counts as an ignored entry, never as a series file.
        AddIgnored(check, kRunSummaryName);
        if (read == SummaryRead::Unreadable) {
            addUnreadable(std::string(kRunSummaryName) + ": " + problem);
        } else if (read != SummaryRead::Ok) {
            check.m_Problems.push_back(std::string("run summary ") + kRunSummaryName + " unusable (" +
                                       (read == SummaryRead::NotRegular ? "not a regular file" : problem) +
                                       "); checked the files alone");
        }
        // Only the last path element is compared, so a folder moved under the same name gives no
        // note.
        if (check.m_HasSummary && LastElement(check.m_Summary.m_RootFolder) != LastElement(resolved))
            check.m_Notes.push_back("the run summary's RootFolder " + check.m_Summary.m_RootFolder +
                                    " is not this folder by name (a moved or copied run folder?)");
        if (check.m_HasSummary && check.m_Summary.m_State == "abandoned")
            check.m_Notes.push_back(
                "the run summary's state is \"" + check.m_Summary.m_State +
                "\": the run did not end with a normal stop, so its counts are shown, not "
                "compared, and files missing after a data thread's last file cannot be seen");
    } else {
        check.m_Notes.push_back(
            std::string("no run summary (") + kRunSummaryName +
            ") in the folder: checked the files alone; files missing after the last file of "
            "a data thread cannot be seen without it");
    }

    // 3. The series: the summary's, else the one with the most files. Files of any other are ignored.
    std::int32_t chosen = -1;
    // With a summary, the series comes from it even when no file of that series is present. chosen
    // then stays -1, and every series file is ignored.
    if (check.m_HasSummary) {
        check.m_SequenceName = check.m_Summary.m_SequenceName;
        check.m_Extension = check.m_Summary.m_FileExtension;
        const auto it =
            std::find(series.begin(), series.end(), std::make_pair(check.m_SequenceName, check.m_Extension));
        if (it != series.end()) chosen = static_cast<std::int32_t>(it - series.begin());
    } else if (!series.empty()) {
        // max_element returns the first largest count, so a tie goes to the pair met first in
        // listing order.
        chosen = static_cast<std::int32_t>(std::max_element(seriesFiles.begin(), seriesFiles.end()) -
                                           seriesFiles.begin());
        check.m_SequenceName = series[static_cast<std::size_t>(chosen)].first;
        check.m_Extension = series[static_cast<std::size_t>(chosen)].second;
    }
    // One note per other series, with its file count.
    for (std::size_t i = 0; i < series.size(); ++i) {
        if (static_cast<std::int32_t>(i) == chosen) continue;
        check.m_Notes.push_back(Text(seriesFiles[i]) + " file(s) of another series (" + series[i].first +
                                "_*." + series[i].second + ") ignored");
    }
    // Ignored names are rebuilt from the entry, since entries keep no name text.
    std::erase_if(entries, [&](const SeriesEntry& e) {
        if (e.m_Series == chosen) return false;
        const auto& [sequence, extension] = series[static_cast<std::size_t>(e.m_Series)];
        AddIgnored(check,
                   FormatSeriesName(sequence, e.m_Card, e.m_Thread, e.m_Ccd, e.m_FileIndex, extension));
        return true;
    });
    // Card, thread, file index, then CCD: a thread's files are adjacent in file order, and two
    // files sharing a file index sit side by side. The duplicate test in step 5 relies on that
    // order.
    std::sort(entries.begin(), entries.end(), [](const SeriesEntry& a, const SeriesEntry& b) {
        return std::tie(a.m_Card, a.m_Thread, a.m_FileIndex, a.m_Ccd) <
               std::tie(b.m_Card, b.m_Thread, b.m_FileIndex, b.m_Ccd);
    });
    check.m_SeriesFiles = static_cast<std::int64_t>(entries.size());
    // With a summary, an empty folder is not a folder-level problem here; reconciliation reports
    // what the summary expected.
    if (entries.empty() && !check.m_HasSummary) check.m_Problems.push_back("no series files in the folder");

    // 4. FramesPerFile.
    if (check.m_HasSummary) {
        // Taken from the summary without reading any FRAMEMAX.
        check.m_FramesPerFile = check.m_Summary.m_FramesPerFile;
        check.m_FramesPerFileFrom = "run summary";
    } else {
        check.m_FramesPerFile = InferFramesPerFile(open, entries, check.m_SequenceName, check.m_Extension);
        check.m_FramesPerFileFrom = check.m_FramesPerFile > 0 ? "FRAMEMAX" : "unknown";
        // Only a problem when there are files to check.
        if (check.m_FramesPerFile == 0 && !entries.empty())
            check.m_Problems.push_back(
                "FramesPerFile unknown: no usable run summary, and FRAMEMAX unreadable in the files");
    }

    // 5. Every file in order, thread by thread.
    const auto threadOf = [&](std::int32_t card, std::int32_t thread) -> ThreadCheck& {
        // Linear search; a thread is created the first time a file or summary entry names it.
        for (ThreadCheck& t : check.m_Threads)
            if (t.m_Card == card && t.m_Thread == thread) return t;
        // Each ThreadCheck takes FramesPerFile on creation, so step 4 must run before the first
        // call.
        ThreadCheck& added = check.m_Threads.emplace_back(card, thread, check.m_FramesPerFile);
        if (check.m_HasSummary)
            added.m_Ledger.SetTimeWindow(check.m_Summary.m_StartMs, check.m_Summary.m_StopMs);
        // The namer captures check by reference and card and thread by value, so it stays correct
        // after m_Threads is sorted.
        added.m_Ledger.SetFileNamer([&check, card, thread](std::int64_t fileIndex, std::int64_t ccd) {
            return FormatSeriesName(check.m_SequenceName, card, thread, static_cast<std::int32_t>(ccd),
                                    static_cast<std::int32_t>(fileIndex), check.m_Extension);
        });
        // A reference into m_Threads: a later emplace_back may move the elements, so the loop uses
        // it only within one iteration.
        return added;
    };
    std::int64_t done = 0;
    // Points into entries, which is not changed during the loop.
    const SeriesEntry* previous = nullptr;
    for (const SeriesEntry& e : entries) {
        ThreadCheck& thread = threadOf(e.m_Card, e.m_Thread);
        ++thread.m_Files;
        const std::string name = FormatSeriesName(check.m_SequenceName, e.m_Card, e.m_Thread, e.m_Ccd,
                                                  e.m_FileIndex, check.m_Extension);
        // The expected name fields, rebuilt from the entry, are what the scan checks the headers
        // against.
        SeriesName parsed;
        parsed.m_SequenceName = check.m_SequenceName;
        parsed.m_Card = e.m_Card;
        parsed.m_Thread = e.m_Thread;
        parsed.m_Ccd = e.m_Ccd;
        parsed.m_FileIndex = e.m_FileIndex;
        parsed.m_Extension = check.m_Extension;
        FileScan scan;
        // Thanks to the sort, a second file with the same card, thread and file index follows the
        // first. It is marked damaged without being opened, and the first is scanned normally.
        if (previous != nullptr && previous->m_Card == e.m_Card && previous->m_Thread == e.m_Thread &&
            previous->m_FileIndex == e.m_FileIndex) {
            scan.m_Problem = "a second file with file index " + Text(e.m_FileIndex) + " (beside " +
                             FormatSeriesName(check.m_SequenceName, previous->m_Card, previous->m_Thread,
                                              previous->m_Ccd, previous->m_FileIndex, check.m_Extension) +
                             ")";
        } else if (notRegular.count(KeyOf(e)) > 0) {
            scan.m_NotRegular = true;
            scan.m_Problem = "not a regular file";
        } else {
            // Every other file is opened and checked against the known FramesPerFile (0 when
            // unknown).
            scan = ScanSeriesFile(open, name, parsed, check.m_FramesPerFile);
        }
        // An unreadable file is recorded in the ledger like a damaged one, but counted separately
        // and at folder level too.
        if (scan.m_Unreadable) {
            // Not damaged, just not seen: its frames count as in a file that is there.
            thread.m_Ledger.AddDamagedFile(e.m_FileIndex);
            ++thread.m_UnreadableCount;
            ++check.m_UnreadableCount;
            if (thread.m_Unreadable.size() < ThreadCheck::kMaxDamagedListed)
                thread.m_Unreadable.push_back({name, scan.m_Problem});
        } else if (scan.m_Sound) {
            for (const FrameKeys& frame : scan.m_Frames) {
                // Frames are added in HDU order, with the CCD taken from the file name.
                thread.m_Ledger.AddFrame(frame, e.m_Ccd);
                // With no frame asked for (negative), each frame replaces the last, so the thread
                // ends with the last frame of its last sound file. Otherwise the last frame with
                // that FRAMINDX wins.
                if (options.m_LookFrameIndex < 0 || frame.m_FrameIndex == options.m_LookFrameIndex)
                    thread.m_Look = {true, name, frame.m_Hdu, frame.m_FrameIndex};
            }
        } else {
            // Covers damaged scans, duplicate file indices and non-regular entries.
            thread.m_Ledger.AddDamagedFile(e.m_FileIndex);
            ++thread.m_DamagedCount;
            if (thread.m_Damaged.size() < ThreadCheck::kMaxDamagedListed)
                thread.m_Damaged.push_back({name, scan.m_Problem});
        }
        previous = &e;
        ++done;
        // Called after each file with the count done and the total of chosen series files.
        if (options.m_Progress) options.m_Progress(done, check.m_SeriesFiles);
    }

    // 6. Threads the summary lists without files, then the end of every thread and the reconciliation.
    // A summary of a run that did not finish holds counts up to its last update only: the files are then
    // checked alone.
    const bool unfinished = check.m_HasSummary && !check.m_Summary.IsFinished();
    if (unfinished)
        check.m_Problems.push_back("the run did not finish; its counts hold up to " +
                                   (check.m_Summary.m_UpdatedTime.empty() ? std::string("an unknown time")
                                                                          : check.m_Summary.m_UpdatedTime));
    if (check.m_HasSummary) {
        // Makes sure that threads listed in the summary but without any file exist too, so each
        // gets finished and compared.
        for (const SummaryThread& s : check.m_Summary.m_Threads) threadOf(s.m_Card, s.m_Thread);
        if (check.m_Summary.m_FilesNotWritten > 0) {
            std::string text =
                Text(check.m_Summary.m_FilesNotWritten) + " file(s) could not be written (run summary)";
            for (const std::string& reason : check.m_Summary.m_FilesNotWrittenReasons) text += "; " + reason;
            check.m_Problems.push_back(text);
        }
        // A note only: frames not saved by MaxFrameCount are not a problem in themselves.
        if (check.m_Summary.m_MaxFrameCount > 0)
            check.m_Notes.push_back(
                "MaxFrameCount " + Text(check.m_Summary.m_MaxFrameCount) +
                ": frames from that FRAMINDX on are not saved by design (they count as refused "
                "by the saver, as in DroppedFiles)");
    }
    // Sorted only after every thread has been added; no reference from threadOf is held past this
    // point.
    std::sort(check.m_Threads.begin(), check.m_Threads.end(), [](const ThreadCheck& a, const ThreadCheck& b) {
        return std::tie(a.m_Card, a.m_Thread) < std::tie(b.m_Card, b.m_Thread);
    });
    // Counts are compared only for state "complete". An unfinished run or an "abandoned" state
    // just shows them.
    const bool finalCounts = check.m_HasSummary && check.m_Summary.m_State == "complete";
    for (ThreadCheck& thread : check.m_Threads) {
        // Null when there is no usable summary or the run did not finish, and also for a thread
        // the summary does not list.
        const SummaryThread* s = check.m_HasSummary && !unfinished
                                     ? check.m_Summary.FindThread(thread.m_Card, thread.m_Thread)
                                     : nullptr;
        if (s == nullptr) {
            thread.m_Ledger.Finish(nullptr);
            // Reported only when a finished summary exists to list threads.
            if (check.m_HasSummary && !unfinished)
                thread.m_SummaryProblems.push_back(
                    "files of a data thread that the run summary does not list");
            continue;
        }
        thread.m_InSummary = true;
        thread.m_Summary = *s;
        if (!finalCounts) {
            // A summary of a run that did not stop normally holds the counts of some moment before its
            // end: they are shown, not compared, and nothing after a thread's last file can be seen.
            thread.m_Ledger.Finish(nullptr);
            continue;
        }
        // The summary's latest frame lets Finish see files missing after the thread's last file.
        const LatestFrame latest = s->GetLatest();
        thread.m_Ledger.Finish(&latest);
        ReconcileWithSummary(thread);
    }
    // Tells which threads with frames lack the requested FRAMINDX in any sound file.
    if (options.m_LookFrameIndex >= 0) {
        for (const ThreadCheck& thread : check.m_Threads)
            if (!thread.m_Look.m_Found && thread.m_Ledger.HasFrames())
                check.m_Notes.push_back("card " + Text(thread.m_Card) + " thread " + Text(thread.m_Thread) +
                                        ": FRAMINDX " + Text(options.m_LookFrameIndex) +
                                        " is in none of its sound files");
    }
    return true;
}

// Expands each missing-file range into names until limit is reached; a limit of 0 returns none.
std::vector<std::string> MissingFileNames(const RunCheck& check, const ThreadCheck& thread,
                                          std::size_t limit) {
    std::vector<std::string> names;
    for (const MissingFiles& m : thread.m_Ledger.GetMissingFiles()) {
        // Names use the range's own CCD, so each range is named as the files it stands for.
        for (std::int64_t i = m.m_First; i <= m.m_Last && names.size() < limit; ++i)
            names.push_back(FormatSeriesName(check.m_SequenceName, thread.m_Card, thread.m_Thread,
                                             static_cast<std::int32_t>(m.m_Ccd), static_cast<std::int32_t>(i),
                                             check.m_Extension));
        if (names.size() >= limit) break;
    }
    return names;
}

// Order of lines: missing files, the truncation notice, damaged and unreadable files, their
// overflow counts, ledger problems, then summary problems. Lines past limit are only counted.
std::vector<std::string> DescribeThreadProblems(const RunCheck& check, const ThreadCheck& thread,
                                                std::size_t limit) {
    std::vector<std::string> lines;
    std::int64_t more = 0;
    const auto add = [&](std::string text) {
        if (lines.size() < limit)
            lines.push_back(std::move(text));
        else
            ++more;
    };
    for (const MissingFiles& m : thread.m_Ledger.GetMissingFiles()) {
        const auto name = [&](std::int64_t index) {
            return FormatSeriesName(check.m_SequenceName, thread.m_Card, thread.m_Thread,
                                    static_cast<std::int32_t>(m.m_Ccd), static_cast<std::int32_t>(index),
                                    check.m_Extension);
        };
        // For example, m_First 5 and m_Last 7 give "missing files" with the names of index 5 to
        // index 7, then "(3 files)".
        std::string text = m.m_First == m.m_Last
                               ? "missing file " + name(m.m_First)
                               : "missing files " + name(m.m_First) + " to " + name(m.m_Last) + " (" +
                                     Text(m.m_Last - m.m_First + 1) + " files)";
        // An empty gap (m_GapFirst greater than m_GapLast) adds no frame text.
        text += m.m_GapFirst <= m.m_GapLast
                    ? ": " + Text(m.m_SavedFrames) + " saved frame(s) of FRAMINDX " + Text(m.m_GapFirst) +
                          " to " + Text(m.m_GapLast) + " are in no sound file"
                    : "";
        if (!m.m_Certain)
            text += " (frames were also lost there, so not every one of these files need have existed)";
        add(text);
    }
    // When the ledger holds its full number of missing-file entries, the last entry also stands
    // for later ones, so the total count is given here.
    if (thread.m_Ledger.GetMissingFileCount() > 0 &&
        static_cast<std::int64_t>(thread.m_Ledger.GetMissingFiles().size()) >=
            static_cast<std::int64_t>(ThreadLedger::kMaxMissingEntries))
        add("the last missing-file entry covers every later one: " +
            Text(thread.m_Ledger.GetMissingFileCount()) + " files missing in all");
    for (const DamagedFile& d : thread.m_Damaged) add("damaged file " + d.m_Name + ": " + d.m_Reason);
    for (const DamagedFile& d : thread.m_Unreadable) add("unreadable file " + d.m_Name + ": " + d.m_Reason);
    // m_Unreadable keeps at most kMaxDamagedListed names, so the rest are reported as a count.
    if (thread.m_UnreadableCount > static_cast<std::int64_t>(thread.m_Unreadable.size()))
        add(Text(thread.m_UnreadableCount - static_cast<std::int64_t>(thread.m_Unreadable.size())) +
            " more unreadable files not listed");
    if (thread.m_DamagedCount > static_cast<std::int64_t>(thread.m_Damaged.size()))
        add(Text(thread.m_DamagedCount - static_cast<std::int64_t>(thread.m_Damaged.size())) +
            " more damaged files not listed");
    for (const std::string& text : thread.m_Ledger.GetProblems()) add(text);
    // Problems the ledger counted but did not keep as text.
    const std::int64_t unlisted =
        thread.m_Ledger.GetProblemCount() - static_cast<std::int64_t>(thread.m_Ledger.GetProblems().size());
    if (unlisted > 0) add(Text(unlisted) + " more index problems not listed");
    for (const std::string& text : thread.m_SummaryProblems) add(text);
    // Appended directly, not through add, so the result can hold limit plus one lines.
    if (more > 0) lines.push_back(Text(more) + " more problems not listed");
    return lines;
}
