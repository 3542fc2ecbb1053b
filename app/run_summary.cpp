/*
 * Builds the run summary's JSON text and keeps it on disk while a recording runs. CollectRunRecord
 * and CollectThreadValues gather the writers' loss accounts and each data thread's counters, and
 * FormatRunSummary turns them, with the settings, into one JSON object no longer than
 * kRunSummaryMaxTextBytes. RunSummaryKeeper writes it from a thread of its own. Begin writes the
 * first text and reserves two full-size files, Post hands over newer texts, Finish waits for the
 * last one, and the destructor stops the thread. Each update goes into the spare file, which then
 * trades names with the summary, so no update needs new disk space.
 */
#include "app/run_summary.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "acquisition/frame_grabber.h"
#include "app/program_data.h"
#include "app/status_screen.h"
#include "base/messages.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "storage/fits_file_buffer.h"

std::string FormatUtcTime(std::uint64_t fileTime) {
    // Times before 1970 are clamped to 0, so a file time of 0 prints as 1970-01-01T00:00:00.000Z
    // rather than wrapping around.
    const std::uint64_t sinceEpoch =
        fileTime > platform::kFileTimeUnixEpoch ? fileTime - platform::kFileTimeUnixEpoch : 0;
    const std::int64_t seconds = static_cast<std::int64_t>(sinceEpoch / 10'000'000ULL);
    // File times count 100 ns units, so 10,000 make a millisecond and 10,000,000 make a second.
    const int millis = static_cast<int>(sinceEpoch / 10'000ULL % 1000);
    // Civil date from the day count (the C library's gmtime_r/gmtime_s differ between systems).
    std::int64_t days = seconds / 86400;
    const std::int64_t secondsOfDay = seconds % 86400;
    // Shifts the day count so that day 0 is 0000-03-01. Years then begin in March, and the leap
    // day falls last in its year. Eras of 400 years (146097 days) repeat the calendar exactly.
    days += 719468;
    const std::int64_t era = days / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // The year within the era, with leap days removed by the 1460-, 36524- and 146096-day
    // corrections. For the epoch, days = 719468 gives era 4, dayOfEra 135080 and yearOfEra (135080
    // - 92 + 3 - 0) / 365 = 369.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are counted from March (index 0) in runs of 153 days per five months. Epoch:
    // dayOfYear 306 gives monthIndex 10, day 1, month 1 and year 369 + 1600 + 1 = 1970.
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February belong to the next civil year, because the shifted year began in March.
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(secondsOfDay / 3600),
                  static_cast<int>(secondsOfDay / 60 % 60), static_cast<int>(secondsOfDay % 60), millis);
    return text;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[at] of two to four bytes; 0 when there is none.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at) {
    const auto byteAt = [&](std::size_t i) {
        // Reads past the end as 0, which is never a continuation byte, so a sequence cut off by
        // the end of the text gives 0.
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    };
    const unsigned lead = byteAt(at);
    // Lead bytes C0, C1 and F5 upward are rejected outright, since they could only start overlong
    // forms or code points above U+10FFFF.
    const std::size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    if (n == 0) return 0;
    const unsigned second = byteAt(at + 1);
    // Narrows the second byte's range per lead byte. E0 and F0 exclude overlong forms, ED excludes
    // the surrogates (up to 9F) and F4 stops at U+10FFFF (up to 8F). For example, "é" is C3 A9: n
    // is 2, A9 lies in 80..BF, so the result is 2.
    const unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((byteAt(at + i) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

// Paths and reasons are UTF-8 (on Windows too, through the program's manifest): their characters stay as
// they are; a byte that is no part of a UTF-8 character is written as the code point of its value.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char ch = text[at];
        const auto byte = static_cast<unsigned char>(ch);
        // Only bytes from 0x80 are tried as UTF-8. A valid sequence is copied whole and the loop
        // skips its remaining bytes.
        if (const std::size_t n = byte >= 0x80 ? Utf8SequenceLength(text, at) : 0; n > 0) {
            out.append(text, at, n);
            at += n - 1;
        } else if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20 || byte > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// Fills cardCount × threadsPerCard entries, card by card and thread by thread within a card. A
// count of zero or less gives an empty list.
std::vector<RunThreadValues> CollectThreadValues(SavingFrameGrabber& grabber, std::int32_t cardCount,
                                                 std::int32_t threadsPerCard) {
    std::vector<RunThreadValues> threads;
    for (std::int32_t c = 0; c < cardCount; ++c) {
        for (std::int32_t t = 0; t < threadsPerCard; ++t) {
            RunThreadValues& values = threads.emplace_back();
            values.Card = c;
            values.Thread = t;
            GetThreadValues(grabber, c, t, values.Status);
            GetRepeatValues(grabber, c, t, values.Repeats);
            values.FramesBeforeFirstFrame = grabber.GetFramesBeforeFirstFrame(c, t);
        }
    }
    return threads;
}

std::string FormatRunSummary(const RunSettings& settings, const RunRecord& record,
                             SavingFrameGrabber& grabber) {
    return FormatRunSummary(settings, record,
                            CollectThreadValues(grabber, settings.m_CardCount, settings.m_ThreadsPerCard));
}

std::string FormatRunSummary(const RunSettings& settings, const RunRecord& record,
                             const std::vector<RunThreadValues>& threads) {
    const auto number = [](std::int64_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "%" PRId64, value);
        return std::string(text);
    };
    std::string out = "{\"program\": \"ZarnoFrameGrabber\", \"summary_version\": 1, \"state\": " +
                      JsonString(record.State) + ",\n \"settings\": {";
    const char* separator = "";
    // Each setting is read through a pointer to a member: a string member when entry.Text is set,
    // the numeric member otherwise. The separator keeps the first entry free of a leading comma.
    for (const SettingEntry& entry : SettingTable()) {
        if (!entry.InSummary) continue;
        out += separator + JsonString(entry.Name) + ": " +
               (entry.Text != nullptr ? JsonString(settings.*entry.Text) : number(settings.*entry.Number));
        separator = ", ";
    }
    out += ", \"CardCount\": " + number(settings.m_CardCount);
    out += ", \"ThreadsPerCard\": " + number(settings.m_ThreadsPerCard);
    out += ", \"CardLibrary\": " + JsonString(settings.m_CardLibrary);
    out += "},\n \"start_time\": \"" + FormatUtcTime(record.StartTime) + "\", \"stop_time\": \"" +
           (record.StopTime != 0 ? FormatUtcTime(record.StopTime) : std::string()) +
           "\", \"updated_time\": \"" + FormatUtcTime(record.UpdateTime);
    out += "\",\n \"threads\": [";
    for (std::size_t n = 0; n < threads.size(); ++n) {
        const RunThreadValues& values = threads[n];
        out += n == 0 ? "\n  {" : ",\n  {";
        out += "\"card\": " + number(values.Card) + ", \"thread\": " + number(values.Thread);
        // Each thread object repeats the same names in the same order, taken from kStatusNames and
        // kRepeatNames.
        for (int i = 0; i < kStatusLineCount; ++i)
            out += ", \"" + std::string(kStatusNames[i]) + "\": " + number(values.Status[i]);
        for (int i = 0; i < kRepeatCount; ++i)
            out += ", \"" + std::string(kRepeatNames[i]) + "\": " + number(values.Repeats[i]);
        out += ", \"FramesBeforeFirstFrame\": " + number(values.FramesBeforeFirstFrame);
        out += "}";
    }
    out += "],\n \"files_not_written\": " + number(record.FilesNotWritten) +
           ",\n \"files_not_written_by_reason\": {";
    for (std::size_t i = 0; i < record.FailureCounts.size(); ++i)
        out += (i == 0 ? "" : ", ") + JsonString(record.FailureCounts[i].first) + ": " +
               number(record.FailureCounts[i].second);
    out += "},\n \"in_flight_at_stop\": [";
    for (std::size_t i = 0; i < record.InFlight.size(); ++i) {
        const InFlightFile& file = record.InFlight[i];
        out += (i == 0 ? "" : ", ") + std::string("{\"file\": ") + JsonString(file.Path) +
               ", \"call\": " + JsonString(file.Call) + ", \"frames\": " + number(file.Frames) + "}";
    }
    out += "],\n \"files_not_written_reasons\": [";
    // The reports fill what room is left; the counts above hold every file.
    constexpr std::size_t kEnd = 8;  // "]}\n"
    // Reports are added in order until one would push the text past the limit. The loop stops
    // there, so later, shorter reports are left out too and the list stays a prefix of Failures.
    for (std::size_t i = 0; i < record.Failures.size(); ++i) {
        const std::string item = (i == 0 ? "" : ", ") + JsonString(record.Failures[i]);
        if (out.size() + item.size() + kEnd > kRunSummaryMaxTextBytes) break;
        out += item;
    }
    out += "]}\n";
    return out;
}

// InFlight is left empty here. The times are stored as given, and UpdateTime is taken now.
RunRecord CollectRunRecord(const char* state, std::uint64_t startTime, std::uint64_t stopTime) {
    RunRecord record;
    record.State = state;
    record.StartTime = startTime;
    record.StopTime = stopTime;
    record.UpdateTime = platform::file_time_now();
    record.FilesNotWritten = TevFITSFileBuffer::GetFilesNotWritten();
    record.Failures = TevFITSFileBuffer::GetFileFailures();
    record.FailureCounts = TevFITSFileBuffer::GetFailureCounts();
    return record;
}

void PrintRunLosses(const RunRecord& record, SavingFrameGrabber& grabber, std::int32_t cardCount,
                    std::int32_t threadsPerCard) {
    // Files the writers could not write are never silent: their count and reasons end every run.
    if (record.FilesNotWritten > 0) {
        ConsoleOutput()("FilesNotWritten = %lld; their frames count in DroppedFiles\n",
                        static_cast<long long>(record.FilesNotWritten));
        for (const auto& [reason, count] : record.FailureCounts)
            ConsoleOutput()("  %lld file(s): %s\n", static_cast<long long>(count), reason.c_str());
        constexpr std::size_t kShown = 5;
        for (std::size_t i = 0; i < record.Failures.size() && i < kShown; ++i)
            ConsoleOutput()("  %s\n", record.Failures[i].c_str());
        // The pointer to the summary appears when more files failed than were shown. For example,
        // with 12 files not written and 3 reports, 12 > 3 prints it.
        if (record.FilesNotWritten > static_cast<std::int64_t>(std::min(record.Failures.size(), kShown)))
            ConsoleOutput()("  ... %s lists the first %d\n", kRunSummaryName,
                            TevFITSFileBuffer::kMaxFailureReports);
    }
    // Frames from before the first frame are listed per data thread, and only for those that had
    // any.
    for (std::int32_t c = 0; c < cardCount; ++c)
        for (std::int32_t t = 0; t < threadsPerCard; ++t)
            if (const std::int64_t before = grabber.GetFramesBeforeFirstFrame(c, t); before > 0)
                ConsoleOutput()(
                    "Card %d thread %d: %lld frame(s) came before the run's first frame; they are in no file "
                    "and "
                    "in no other count\n",
                    c, t, static_cast<long long>(before));
}

namespace {

// Writes text to the open file and flushes it, then closes it: the first failure, the file closed either way.
platform::Status WriteAndClose(platform::File& file, const std::string& text) {
    // The sync runs only after a successful write. The close always runs, and its failure is
    // returned only when the write and sync succeeded.
    platform::Status status = file.write(text.data(), text.size());
    if (status) status = file.sync();
    platform::Status closed = file.close();
    return status ? closed : status;
}

// Creates (or replaces) name in folder with text padded with blanks to kRunSummaryReservedBytes, flushed.
platform::Status WriteReserved(const platform::OpenFolder& folder, const char* name,
                               const std::string& text) {
    std::string padded = text;
    // Pads to at least the reserved size. A longer text is written whole, unpadded.
    padded.resize(std::max(kRunSummaryReservedBytes, text.size()), ' ');
    platform::File file;
    platform::Status status = file.create_in(folder, name, false);
    if (status) status = WriteAndClose(file, padded);
    // A file that failed at any step is removed so that no partial file is left under name.
    if (!status) platform::remove_in(folder, name);
    return status;
}

// Writes text over the reserved file name in place (its blocks stay allocated: no new space), flushed.
platform::Status OverwriteReserved(const platform::OpenFolder& folder, const char* name,
                                   const std::string& text) {
    // Larger texts are refused so that the file never grows past the blocks that Begin reserved.
    if (text.size() > kRunSummaryReservedBytes)
        return platform::Status::error(platform::Status::Kind::Invalid,
                                       "the text is larger than the space reserved");
    std::string padded = text;
    padded.resize(kRunSummaryReservedBytes, ' ');
    const std::string path = folder.path() + platform::kPathSeparator + name;
    platform::File file;
    // Opens the existing file without creating it; writing exactly kRunSummaryReservedBytes keeps
    // its size unchanged.
    platform::Status status = file.open(path.c_str(), platform::FileMode::WriteExisting);
    if (status) status = WriteAndClose(file, padded);
    return status;
}

}  // namespace

bool WriteRunSummary(const platform::OpenFolder& folder, const std::string& text, std::string& problem,
                     std::string& warning) {
    // The temporary file has a leading dot and a ".part" ending beside the summary. The summary
    // itself is replaced only by the rename.
    const std::string temporary = std::string(".") + kRunSummaryName + ".part";
    platform::File file;
    platform::Status status = file.create_in(folder, temporary.c_str(), false);
    if (status) status = WriteAndClose(file, text);
    bool renamed = false;
    if (status) status = platform::rename_in(folder, temporary.c_str(), kRunSummaryName, &renamed);
    // renamed reports that the rename took place even when the call failed afterwards, so a
    // failure at that point means the summary stands under its name.
    if (!status && renamed) {
        // The summary stands under its name; only the folder sync after the rename failed.
        warning = "the folder could not be synced after it was renamed (" + status.reason() +
                  "); it may not survive a power cut";
        return true;
    }
    if (!status) {
        problem = status.reason();
        // After a failure, the temporary file is removed; any earlier summary under
        // kRunSummaryName is left as it was.
        platform::remove_in(folder, temporary.c_str());
        return false;
    }
    return true;
}

// --- RunSummaryKeeper ---

struct RunSummaryKeeper::State {
    // Points at the caller's folder. The destructor keeps the state alive for the process when the
    // thread cannot be joined, so that the thread never reads a freed state.
    const platform::OpenFolder* Folder = nullptr;
    bool Reserved = false;  // the summary and the spare both hold kRunSummaryReservedBytes
    platform::Mutex Mutex;
    platform::CondVar Written;
    std::string Next GUARDED_BY(Mutex);          // the newest text posted and not yet taken
    std::uint64_t Posted GUARDED_BY(Mutex) = 0;  // texts posted, ever
    // Finish waits until Done reaches the Posted count of its own text. Done jumps past any texts
    // that were replaced before they were taken.
    std::uint64_t Done GUARDED_BY(Mutex) = 0;    // the last posted text written (or refused)
    std::string Problem GUARDED_BY(Mutex);       // why the last text could not be written; "" when it was
    bool Quit GUARDED_BY(Mutex) = false;
    bool FinalWritten = false;    // main thread: Finish wrote the last text (the disk answers)
    bool FinishTimedOut = false;  // main thread: Finish gave up waiting for the disk
    platform::Event Wake{platform::ResetMode::Auto, false};
    platform::Thread Thread;

    // Thread: one text onto the disk. The reserved path never needs new space.
    void Write(const std::string& text, std::string& problem) {
        std::string warning;
        // Texts up to the reserved size take the reserved path. Larger ones, or every text once
        // Reserved is false, go through WriteRunSummary, whose warning is dropped here.
        if (Reserved && text.size() <= kRunSummaryReservedBytes) {
            if (const platform::Status written = OverwriteReserved(*Folder, kRunSummarySpareName, text);
                !written) {
                problem = written.reason();
                return;
            }
            // After the swap, the old summary becomes the spare, still full size, ready for the
            // next text.
            if (platform::exchange_in(*Folder, kRunSummarySpareName, kRunSummaryName)) {
                if (const platform::Status synced = platform::sync_folder(*Folder); !synced)
                    ConsoleOutput()("The run summary %s is written, but its folder could not be synced: %s\n",
                                    kRunSummaryName, synced.reason().c_str());
                return;
            }
            // No swap on this system: the spare becomes the summary and a new spare is reserved.
            bool renamed = false;
            if (const platform::Status moved =
                    platform::rename_in(*Folder, kRunSummarySpareName, kRunSummaryName, &renamed);
                !moved && !renamed) {
                problem = moved.reason();
                return;
            }
            // If the new spare cannot be reserved, Reserved turns false and every later text is
            // written through WriteRunSummary.
            Reserved = WriteReserved(*Folder, kRunSummarySpareName, text).ok();
            return;
        }
        WriteRunSummary(*Folder, text, problem, warning);
    }
};

namespace {

int KeeperMain(const std::shared_ptr<RunSummaryKeeper::State>& state) {
    for (;;) {
        // Wake resets itself after each wait. The timeout makes the loop look at Posted and Quit
        // at least every kRunSummaryRefreshMs even when no set is missed.
        state->Wake.wait(kRunSummaryRefreshMs);
        std::string text;
        std::uint64_t taken = 0;
        {
            platform::MutexLock lock(state->Mutex);
            if (state->Posted > state->Done) {
                // Takes only the newest text. Texts posted in between are covered by taking
                // Posted, so a burst of posts costs one write.
                text.swap(state->Next);
                taken = state->Posted;
            } else if (state->Quit) {
                return 1;
            }
        }
        if (taken == 0) continue;
        std::string problem;
        // The disk call runs outside the lock, so Post and TakeProblem never wait for the disk.
        state->Write(text, problem);
        {
            platform::MutexLock lock(state->Mutex);
            state->Done = taken;
            state->Problem = problem;
        }
        // Wakes Finish, which checks Done against its target under the lock.
        state->Written.notify_all();
    }
}

}  // namespace

bool RunSummaryKeeper::Begin(const platform::OpenFolder& folder, const std::string& text,
                             std::string& problem, std::string& warning) {
    try {
        // The state is shared with the thread, which holds its own reference through the lambda's
        // copy below.
        m_State = std::make_shared<State>();
    } catch (...) {
        problem = "out of memory";
        return false;
    }
    m_State->Folder = &folder;
    // Both files hold their full size from the start: later texts only overwrite reserved blocks.
    platform::Status reserved = WriteReserved(folder, kRunSummarySpareName, text);
    bool renamed = false;
    if (reserved) {
        reserved = platform::rename_in(folder, kRunSummarySpareName, kRunSummaryName, &renamed);
        // A rename that took place but failed afterwards, for example at the folder sync, still
        // leaves the summary in place, so it counts as a success.
        if (!reserved && renamed) reserved = platform::Status();
        if (!reserved) platform::remove_in(folder, kRunSummarySpareName);
    }
    if (reserved) reserved = WriteReserved(folder, kRunSummarySpareName, text);
    m_State->Reserved = reserved.ok();
    if (!m_State->Reserved) {
        warning = "its disk space could not be reserved (" + reserved.reason() + ")";
        std::string ignored;
        // When the summary already stands under its name, only the reservation failed, so the text
        // is not written again. Otherwise it is written unreserved; if that fails too, the state
        // is dropped and Post and Finish see no summary.
        if (!renamed && !WriteRunSummary(folder, text, problem, ignored)) {
            m_State.reset();
            return false;
        }
    }
    const std::shared_ptr<State> state = m_State;
    // Without a thread every later text is written by Finish alone, on the caller's thread.
    if (m_State->Thread.create([state] { return KeeperMain(state); }, platform::Priority::Normal,
                               "zfg-summary"))
        m_State->Thread.resume();
    return true;
}

void RunSummaryKeeper::Post(const std::string& text) {
    if (m_State == nullptr) return;
    {
        platform::MutexLock lock(m_State->Mutex);
        // Replaces any text the thread has not yet taken; only the newest is written.
        m_State->Next = text;
        ++m_State->Posted;
    }
    m_State->Wake.set();
}

bool RunSummaryKeeper::Finish(const std::string& text, int timeoutMs, std::string& problem) {
    if (m_State == nullptr) {
        problem = "it was never begun";
        return false;
    }
    if (!m_State->Thread.exists()) {
        // Without a thread the write happens here, synchronously; timeoutMs plays no part.
        m_State->Write(text, problem);
        m_State->FinalWritten = problem.empty();
        return problem.empty();
    }
    Post(text);
    platform::MutexLock lock(m_State->Mutex);
    // Only the main thread posts, so this number is the final text's own count.
    const std::uint64_t target = m_State->Posted;
    if (!m_State->Written.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&]() REQUIRES(m_State->Mutex) { return m_State->Done >= target; })) {
        // The destructor then does not wait for the thread at all (a join of 0 ms).
        m_State->FinishTimedOut = true;
        problem = "the disk did not answer within " + std::to_string(timeoutMs) +
                  " ms; the folder holds an earlier state";
        return false;
    }
    // Problem is read but left in place, so TakeProblem can still return it afterwards.
    problem = m_State->Problem;
    m_State->FinalWritten = problem.empty();
    return problem.empty();
}

std::string RunSummaryKeeper::TakeProblem() {
    if (m_State == nullptr) return "";
    platform::MutexLock lock(m_State->Mutex);
    std::string problem;
    // Swapping clears the stored reason, so each reason is handed out once.
    problem.swap(m_State->Problem);
    return problem;
}

RunSummaryKeeper::~RunSummaryKeeper() {
    if (m_State == nullptr) return;
    if (m_State->Thread.exists()) {
        {
            platform::MutexLock lock(m_State->Mutex);
            m_State->Quit = true;
        }
        m_State->Wake.set();
        // A thread whose last text did not reach the disk is in a call that does not return: not waited for.
        constexpr int kEndWaitMs = 200;
        // Waits at most 200 ms, or not at all when Finish already timed out. If the join fails,
        // the thread is left running with its state kept alive.
        if (!m_State->Thread.join(m_State->FinishTimedOut ? 0 : kEndWaitMs)) {
            // Still in a disk call: the thread keeps its state (and the folder it names) for the process.
            platform::keep_for_process(std::shared_ptr<const void>(m_State));
            m_State->Thread.abandon("run summary writer");
            return;
        }
        // The spare is removed only when the reserved path was in use and Finish got the final
        // text onto the disk. Otherwise the spare is left in the folder.
        m_State->Thread.release();
    }
    // The spare's space is no longer needed once the summary is final.
    if (m_State->Reserved && m_State->FinalWritten)
        platform::remove_in(*m_State->Folder, kRunSummarySpareName);
}
