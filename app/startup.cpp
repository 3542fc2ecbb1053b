#include "app/startup.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include "app/refusal.h"
#include "app/root_folder.h"
#include "base/file_names.h"
#include "base/messages.h"
#include "cards/acquisition_card.h"
#include "cards/card_library.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/keyboard.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "storage/fits_file_buffer.h"

namespace {

using Kind = platform::Status::Kind;

// A check that answers with a problem text ("" when there is none).
platform::Status Problem(Kind kind, const std::string& problem) {
    return problem.empty() ? platform::Status() : platform::Status::error(kind, problem);
}

platform::Status CheckLimit(const char* name, const SettingValues& values) {
    return Problem(Kind::Invalid, CheckSettingLimit(*FindSetting(name), values));
}

// The longest name and path the run can make must fit, or its frames could never become files.
platform::Status CheckNameLengths(const StartPlan& plan) {
    const SettingValues& s = plan.Settings;
    if (const std::size_t longest = LongestFileNameLength(s.m_SequenceName.c_str(), plan.CardCount);
        longest > static_cast<std::size_t>(TevFITSFileBuffer::kMaxFileName)) {
        return Refusal(Kind::Invalid,
                       "SequenceName %s refused: file names would have %llu characters, at most %d fit",
                       s.m_SequenceName.c_str(), static_cast<unsigned long long>(longest),
                       TevFITSFileBuffer::kMaxFileName);
    }
    const std::size_t longestPath = LongestFilePathLength(s.m_RootFolder.c_str(), s.m_SequenceName.c_str(),
                                                          s.m_FileExtension.c_str(), plan.CardCount);
    // The writer's temporary name (".name.part") must also fit the system's own path limit.
    const std::size_t pathLimit = std::min(
        static_cast<std::size_t>(TevFITSFileBuffer::kMaxPath),
        static_cast<std::size_t>(platform::kMaxPathLength) - std::char_traits<char>::length("..part"));
    if (longestPath > pathLimit) {
        return Refusal(Kind::Invalid,
                       "RootFolder %s refused: file paths would have %llu characters, at most %llu fit",
                       ShownText(s.m_RootFolder).c_str(), static_cast<unsigned long long>(longestPath),
                       static_cast<unsigned long long>(pathLimit));
    }
    return {};
}

}  // namespace

void OpenConsole() {
    // Output switches: console on, debug and log file off, level bits 0 to 10.
    EnableConsoleOutput(1);
    EnableDebugOutput(0);
    EnableLogFileOutput(0);
    EnableOutputLevels(0x2AA);
    EnableOutputLevels(0x554);

    platform::install_stop_signals();
    platform::keyboard_open();
    platform::console_open();
}

void CloseConsole() {
    if (!platform::exit_signal_received()) {
        ConsoleOutput()("\nPress any key to exit\n");
        platform::read_key();
    }
    platform::console_close();
    platform::keyboard_close();
}

void ShowStartHelp() {
    ConsoleOutput()("\n");
    ShowHelp();
    ConsoleOutput()("\n");
}

platform::Status ParseSettings(int argumentCount, const char* const* argumentVector, StartPlan& plan) {
    if (!plan.Arguments.ParseCommandLine(argumentCount, argumentVector))
        return platform::Status::error(Kind::Invalid,
                                       "The command line cannot be read: give settings as Name=Value");
    // A misspelt name would otherwise leave its default in force without a word.
    for (int i = 0; i < plan.Arguments.GetParameterCount(); ++i) {
        const Parameter* parameter = plan.Arguments.GetParameter(i);
        if (FindSetting(parameter->GetName()) == nullptr && !IsMonitorSetting(*parameter))
            ConsoleOutput()("Unknown setting %s ignored\n", ShownText(parameter->GetName()).c_str());
    }
    for (const std::string& warning : ParameterWarnings(argumentCount, argumentVector))
        ConsoleOutput()("%s\n", warning.c_str());
    plan.Settings = DefaultSettings();
    std::string problem;
    if (!ReadSettings(plan.Arguments, plan.Settings, problem))
        return platform::Status::error(Kind::Invalid, problem);
    return {};
}

void SetSaverSettings(StartPlan& plan) {
    const SettingValues& s = plan.Settings;
    plan.Saver.FileBufferBytes = s.m_FileBufferBytes;
    plan.Saver.FramesPerFile = s.m_FramesPerFile;
    plan.Saver.MaxFrameCount = s.m_MaxFrameCount;
    plan.Saver.RootFolder = s.m_RootFolder.c_str();
    plan.Saver.SequenceName = s.m_SequenceName.c_str();
    plan.Saver.FileExtension = s.m_FileExtension.c_str();
    plan.Saver.OutputFolder = &plan.Root.Folder;
    plan.Saver.StandardKeys = s.m_FitsStandardKeys == 1;
}

platform::Status CheckSettings(StartPlan& plan) {
    std::string problem;
    // The card library comes first: without one nothing can be recorded, so nothing is deleted either.
    if (platform::Status status = SelectCardLibrary(); !status) return status;
    // The root folder is opened and held from here; every later check is made on the folder that is open,
    // and the run uses its absolute path.
    SettingValues& s = plan.Settings;
    if (platform::Status status = CheckRootFolder(s.m_RootFolder.c_str(), plan.Root); !status) return status;
    s.m_RootFolder = plan.Root.Resolved;
    if (platform::Status status = CheckLimit("FrameBufferBytes", s); !status) return status;
    if (platform::Status status = CheckLimit("FitsStandardKeys", s); !status) return status;
    SetSaverSettings(plan);
    if (platform::Status status = Problem(Kind::Invalid, FrameSaver::CheckSettings(plan.Saver)); !status)
        return status;
    // A name the system cannot store (on Windows "M31?", "CON.x" or an extension "fits.") would fail at
    // every file.
    if (platform::Status status = CheckFileNameSettings(s.m_SequenceName.c_str(), s.m_FileExtension.c_str());
        !status)
        return status;
    if (!CheckMonitorSettings(plan.Arguments, plan.Monitor, problem))
        return platform::Status::error(Kind::Invalid, problem);

    plan.CardCount = CountCards();
    if (plan.CardCount == 0)
        return Refusal(Kind::NotFound, "no PCI-7300A card found (card library: %s)", CardLibraryInUse());
    return CheckNameLengths(plan);
}

std::int64_t MemoryNeeded(const StartPlan& plan) {
    return std::int64_t{plan.CardCount} * plan.ThreadsPerCard *
               (FrameSaver::BufferMemoryBytes(plan.Settings.m_FileBufferBytes) +
                std::int64_t{plan.Settings.m_FrameBufferBytes}) +
           FrameGrabber::kSampleBufferBytes;
}

platform::Status CheckMemory(const StartPlan& plan, std::int64_t available) {
    // A request the machine cannot give ends here, not in the out-of-memory killer later.
    const std::int64_t bytesNeeded = MemoryNeeded(plan);
    if (available < 0 || bytesNeeded <= available) return {};
    return Refusal(
        Kind::NoSpace,
        "Not enough memory: FileBufferBytes=%d and FrameBufferBytes=%d need %lld MiB for %d card(s), "
        "the machine has %lld MiB available",
        plan.Settings.m_FileBufferBytes, plan.Settings.m_FrameBufferBytes,
        static_cast<long long>(bytesNeeded >> 20), plan.CardCount, static_cast<long long>(available >> 20));
}

platform::Status OpenCards(const StartPlan& plan, SavingFrameGrabber& grabber) {
    // Cards, buffers and writers are made before the prompt: whatever fails here leaves the folder as it was.
    if (!grabber.Open(plan.CardCount, plan.ThreadsPerCard, plan.Settings.m_FrameBufferBytes))
        return platform::Status::error(Kind::Failed,
                                       std::string("The cards cannot be opened: ") + grabber.GetOpenError());
    if (!grabber.SetFrameCallback(FrameEventHandler, &grabber))
        return platform::Status::error(Kind::Failed, "The frame event handler cannot be registered");
    grabber.SetPixelClockHz(plan.Settings.m_PixelClockHz);
    return {};
}

platform::Status ReserveFileBuffers(const StartPlan& plan, SavingFrameGrabber& grabber) {
    for (std::int32_t card = 0; card < plan.CardCount; ++card) {
        for (std::int32_t thread = 0; thread < plan.ThreadsPerCard; ++thread) {
            FrameSaver* saver = grabber.GetSaver(card, thread);
            if (saver == nullptr)
                return Refusal(Kind::Failed, "Card %d thread %d has no frame saver", card, thread);
            if (std::string problem; !saver->Configure(plan.Saver, problem))
                return Refusal(Kind::Failed, "Card %d thread %d: %s", card, thread, problem.c_str());
        }
    }
    return {};
}

platform::Status PrepareRootFolder(StartPlan& plan, const std::function<bool()>& stopRequested) {
    if (stopRequested())
        return Refusal(Kind::Failed, "Stopped by a signal before recording; RootFolder %s is untouched",
                       ShownText(plan.Settings.m_RootFolder).c_str());
    // Made when missing and locked, so that a second copy of the program can never empty it or write into it
    // while this run records; a folder that was there is emptied only when the user agrees.
    return ReadyRootFolder(plan.Root, stopRequested);
}

void PrintSettings(const StartPlan& plan) {
    ConsoleOutput()("\n");
    ConsoleOutput()("Frame grabber opened\n");
    ConsoleOutput()("\n");
    ConsoleOutput()("CardCount        = %d\n", plan.CardCount);
    ConsoleOutput()("CardLibrary      = %s\n", CardLibraryInUse());
    ConsoleOutput()("ThreadsPerCard   = %d\n", plan.ThreadsPerCard);
    for (const std::string& line : SettingPrintout(plan.Settings)) ConsoleOutput()("%s\n", line.c_str());
    // Not a setting: the free space of the root folder's file system, known before the start.
    char freeSpaceText[32];
    FormatBytes(platform::free_disk_bytes(plan.Settings.m_RootFolder.c_str()), freeSpaceText,
                sizeof freeSpaceText);
    ConsoleOutput()("FreeDiskSpace    = %s\n", freeSpaceText);
    PrintMonitorSettings(plan.Monitor);
}

std::string Recording::SummaryText(const RunRecord& record, SavingFrameGrabber& grabber) const {
    return FormatRunSummary(Summary, record, grabber);
}

void Recording::PostSummary(SavingFrameGrabber& grabber) {
    SummaryKeeper.Post(SummaryText(CollectRunRecord("recording", StartTime, 0), grabber));
}

void StartRecording(const StartPlan& plan, SavingFrameGrabber& grabber, Recording& recording) {
    StartMonitor(plan.Monitor, grabber, plan.Settings.m_RootFolder, recording.Watcher);

    // The run summary is there from the start of the recording, its space reserved.
    static_cast<SettingValues&>(recording.Summary) = plan.Settings;
    recording.Summary.m_CardCount = plan.CardCount;
    recording.Summary.m_ThreadsPerCard = plan.ThreadsPerCard;
    recording.Summary.m_CardLibrary = CardLibraryInUse();
    recording.StartTime = platform::file_time_now();
    if (std::string problem, warning; !recording.SummaryKeeper.Begin(
            plan.Root.Folder,
            recording.SummaryText(CollectRunRecord("recording", recording.StartTime, 0), grabber), problem,
            warning))
        ConsoleOutput()("The run summary %s could not be written: %s\n", kRunSummaryName, problem.c_str());
    else if (!warning.empty())
        ConsoleOutput()("The run summary %s: %s\n", kRunSummaryName, warning.c_str());

    // The run goes on whatever the start returns; a card that did not start shows no frames.
    if (!grabber.Start()) ConsoleOutput()("\nThe frame grabber did not start on every card\n");

    ConsoleOutput()("\n");
    ConsoleOutput()("Frame grabber started\n");
    ConsoleOutput()("\n");
    recording.Screen.Layout(plan.CardCount, plan.ThreadsPerCard);
}

void WatchRecording(const StartPlan& plan, SavingFrameGrabber& grabber, Recording& recording,
                    int signalsAtStart) {
    const auto stopRequested = [signalsAtStart] { return platform::stop_signal_count() != signalsAtStart; };
    StatusScreen& screen = recording.Screen;
    const char* rootFolder = plan.Settings.m_RootFolder.c_str();
    // One key at most per pass; ESC or a stop signal ends it. About once a second the disk line below the
    // blocks shows the free space and the time it lasts at the recent write rate.
    DiskSpaceMonitor diskSpace;
    std::uint64_t nextDiskSampleNs = 0;
    std::uint64_t nextSummaryNs = platform::monotonic_ns() + kRunSummaryRefreshMs * 1'000'000ULL;
    int screenChanges = platform::screen_change_count();
    for (;;) {
        // After a change of the window's width (the terminal may rewrap what it shows) or a stop and
        // continue (the shell wrote below the blocks), the recorded rows no longer match the screen: the
        // blocks are laid out afresh below the cursor.
        if (const int changes = platform::screen_change_count(); changes != screenChanges) {
            screenChanges = changes;
            if (platform::console_is_terminal()) {
                screen.Layout(plan.CardCount, plan.ThreadsPerCard);
                nextDiskSampleNs = 0;
            }
        }
        if (const std::uint64_t now = platform::monotonic_ns(); now >= nextDiskSampleNs) {
            nextDiskSampleNs = now + 1'000'000'000ULL;
            diskSpace.Sample(now, TevFITSFileBuffer::GetBytesWritten(),
                             platform::free_disk_bytes(rootFolder));
            char diskLine[kStatusTextSize];
            FormatDiskLine(diskSpace.GetFreeBytes(), diskSpace.GetWriteRate(), diskSpace.GetSecondsLeft(),
                           TevFITSFileBuffer::GetFilesNotWritten(), diskLine);
            screen.ShowDiskLine(diskLine);
        }
        if (const std::uint64_t now = platform::monotonic_ns(); now >= nextSummaryNs) {
            nextSummaryNs = now + kRunSummaryRefreshMs * 1'000'000ULL;
            recording.PostSummary(grabber);
        }
        if (stopRequested()) break;
        if (platform::key_waiting()) {
            const int key = platform::read_key();
            if (key == platform::kKeyEsc || key == platform::kKeyInterrupted) break;
            if (key == 'H' || key == 'h' || key == '?') ShowHelp();
        }
        screen.Refresh(grabber);
        // Keys and signals are looked at every 20 ms between refreshes, so that a stop shows at once.
        for (int slice = 0; slice < 5 && !platform::key_waiting() && !stopRequested(); ++slice)
            platform::sleep_ms(20);
    }
}

StopReport StopRun(const StartPlan& plan, SavingFrameGrabber& grabber, Recording& recording) {
    // StopRecording calls the refresh on this thread, the main thread.
    StopReport report = StopRecording(
        grabber, plan.CardCount, platform::stop_signal_count(),
        [&]() REQUIRES(g_MainThread) { recording.PostSummary(grabber); }, kRunSummaryRefreshMs);
    recording.StopTime = platform::file_time_now();
    return report;
}

void ReportRun(const StartPlan& plan, SavingFrameGrabber& grabber, Recording& recording,
               const StopReport& stop) {
    StatusScreen& screen = recording.Screen;
    screen.Refresh(grabber);
    ConsoleOutput()("\n");
    ConsoleOutput()("Frame grabber stopped\n");
    ConsoleOutput()("The stop took %.1f s%s\n", stop.Seconds, stop.Abandoned ? "; it was abandoned" : "");
    if (stop.Abandoned)
        ConsoleOutput()("Frames abandoned at the stop (counted in DroppedFiles) = %lld\n",
                        static_cast<long long>(stop.FramesAbandoned));
    // The full blocks stay on a terminal, with the repeat counts below them; else every block is printed.
    if (platform::console_is_terminal() && !screen.IsCompact())
        screen.PrintRepeats(grabber);
    else
        screen.PrintFinal(grabber);
    PrintStuckCalls(stop);
    RunRecord record =
        CollectRunRecord(stop.Abandoned ? "abandoned" : "complete", recording.StartTime, recording.StopTime);
    for (const StuckDiskCall& call : stop.StuckCalls)
        record.InFlight.push_back({call.Path, call.Stage, call.Frames});
    PrintRunLosses(record, grabber, plan.CardCount, plan.ThreadsPerCard);
    // A disk that did not answer at the stop gets little more time for the summary.
    if (std::string problem; !recording.SummaryKeeper.Finish(
            recording.SummaryText(record, grabber), stop.GaveUpDisk ? kSummaryAfterGiveUpMs : 30000, problem))
        ConsoleOutput()("The run summary %s could not be finished: %s\n", kRunSummaryName, problem.c_str());
}

void CloseRecording(SavingFrameGrabber& grabber, Recording& recording) {
    StopMonitor(recording.Watcher);
    grabber.Close();
}
