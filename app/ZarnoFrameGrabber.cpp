// ZarnoFrameGrabber: records a camera's frame stream from digital-input cards into FITS files.
//
// The main program: output set-up and help, command-line parameters, then the run. Every failed
// start-up step raises a TevError that ends the run with a one-line report; both the normal and the
// error path end with the exit prompt and exit code 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/monitor_hookup.h"
#include "app/parameters.h"
#include "app/program_data.h"
#include "app/root_folder.h"
#include "app/run_summary.h"
#include "app/status_screen.h"
#include "app/stopping.h"
#include "base/file_names.h"
#include "base/folders.h"
#include "base/messages.h"
#include "cards/acquisition_card.h"
#include "cards/card_library.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/keyboard.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "storage/fits_file_buffer.h"

namespace {

constexpr const char* kSourceFileName = "ZarnoFrameGrabber.cpp";

// Ends the start-up with the error report; the line before it said what failed and why.
[[noreturn]] void Raise(int line) { throw TevError(kSourceFileName, line, 0); }

// The settings, in the order they are read. Integers are whole decimal numbers: "24MB" or "12abc" is
// refused rather than read as 24 or 12.
struct TextSetting {
    const char* name;
    std::string* value;
};
struct IntegerSetting {
    const char* name;
    std::int32_t* value;
};

}  // namespace

int main(int argumentCount, char** argumentVector) {
    // Output switches: console on, debug and log file off, level bits 0 to 10.
    EnableConsoleOutput(1);
    EnableDebugOutput(0);
    EnableLogFileOutput(0);
    EnableOutputLevels(0x2AA);
    EnableOutputLevels(0x554);

    platform::install_stop_signals();
    platform::keyboard_open();
    // From here on only this thread writes to the console; the others queue their messages for it.
    platform::console_open();
    // A stop signal at any time from here on ends the run: one that arrives during start-up ends it before
    // the root folder is touched, or as soon as it has started.
    const int signalsAtStart = platform::stop_signal_count();
    const auto stopRequested = [signalsAtStart] { return platform::stop_signal_count() != signalsAtStart; };

    try {
        ConsoleOutput()("\n");
        ShowHelp();
        ConsoleOutput()("\n");

        ParameterList commandArgs;
        if (!commandArgs.ParseCommandLine(argumentCount, argumentVector)) {
            ConsoleOutput()("The command line cannot be read: give settings as Name=Value\n");
            Raise(__LINE__);
        }

        std::string rootFolderSetting = platform::kDefaultRootFolder;
        std::string sequenceName = "Image";
        std::string fileExtension = "fits";
        std::int32_t framesPerFile = 10;
        std::int32_t maxFrameCount = 0;
        std::int32_t frameBufferBytes = 24 * 1024 * 1024;
        std::int32_t fileBufferBytes = -1;  // FrameBufferBytes unless given
        std::int32_t pixelClockHz = 0;
        std::int32_t fitsStandardKeys = 0;
        const TextSetting textSettings[] = {{"RootFolder", &rootFolderSetting},
                                            {"SequenceName", &sequenceName},
                                            {"FileExtension", &fileExtension}};
        const IntegerSetting integerSettings[] = {
            {"FramesPerFile", &framesPerFile},       {"MaxFrameCount", &maxFrameCount},
            {"FrameBufferBytes", &frameBufferBytes}, {"FileBufferBytes", &fileBufferBytes},
            {"PixelClockHz", &pixelClockHz},         {"FitsStandardKeys", &fitsStandardKeys}};
        // A misspelt name would otherwise leave its default in force without a word.
        for (int i = 0; i < commandArgs.GetParameterCount(); ++i) {
            const Parameter* parameter = commandArgs.GetParameter(i);
            bool known = false;
            for (const TextSetting& setting : textSettings) known = known || parameter->Matches(setting.name);
            for (const IntegerSetting& setting : integerSettings)
                known = known || parameter->Matches(setting.name);
            known = known || IsMonitorSetting(*parameter);
            if (!known)
                ConsoleOutput()("Unknown setting %s ignored\n", ShownText(parameter->GetName()).c_str());
        }
        for (const std::string& warning : ParameterWarnings(argumentCount, argumentVector))
            ConsoleOutput()("%s\n", warning.c_str());
        for (const TextSetting& setting : textSettings) {
            if (const Parameter* found = commandArgs.Find(setting.name, -1); found->IsValid()) {
                *setting.value = found->GetValue();
            }
        }
        for (const IntegerSetting& setting : integerSettings) {
            if (const Parameter* found = commandArgs.Find(setting.name, -1);
                found->IsValid() && !found->ScanInteger(*setting.value)) {
                ConsoleOutput()(
                    "Setting %s=%s refused: the value must be a whole number (bytes, frames or Hz) "
                    "from -2147483648 to 2147483647\n",
                    setting.name, found->GetValue());
                Raise(__LINE__);
            }
        }
        if (fileBufferBytes == -1 && !commandArgs.Find("FileBufferBytes", -1)->IsValid()) {
            fileBufferBytes = frameBufferBytes;
        }

        // The card library comes first: without one nothing can be recorded, so nothing is deleted either.
        if (const platform::Status problem = SelectCardLibrary(); !problem) {
            ConsoleOutput()("%s\n", problem.text().c_str());
            Raise(__LINE__);
        }

        // Every setting is checked before the root folder is touched, so a refused one ends the run with the
        // folder as it was. The root folder is held open from here (it stays open until the savers' writers
        // have stopped: declared before the program data, it is closed after them), and every check is made
        // on the folder that is open. The run uses the folder's absolute path, which the prompt shows.
        RootFolderCheck root;
        if (const platform::Status problem = CheckRootFolder(rootFolderSetting.c_str(), root); !problem) {
            ConsoleOutput()("%s\n", problem.text().c_str());
            Raise(__LINE__);
        }
        const std::string rootFolder = root.Resolved;
        if (frameBufferBytes < 1) {
            ConsoleOutput()("FrameBufferBytes=%d refused: at least 1\n", frameBufferBytes);
            Raise(__LINE__);
        }
        // The savers' settings, checked here and applied to every saver in one step further down.
        FrameSaver::Settings saverSettings;
        saverSettings.FileBufferBytes = fileBufferBytes;
        saverSettings.FramesPerFile = framesPerFile;
        saverSettings.MaxFrameCount = maxFrameCount;
        saverSettings.RootFolder = rootFolder.c_str();
        saverSettings.SequenceName = sequenceName.c_str();
        saverSettings.FileExtension = fileExtension.c_str();
        if (fitsStandardKeys != 0 && fitsStandardKeys != 1) {
            ConsoleOutput()("FitsStandardKeys=%d refused: 0 (off) or 1 (on)\n", fitsStandardKeys);
            Raise(__LINE__);
        }
        saverSettings.StandardKeys = fitsStandardKeys == 1;
        if (const std::string problem = FrameSaver::CheckSettings(saverSettings); !problem.empty()) {
            ConsoleOutput()("%s\n", problem.c_str());
            Raise(__LINE__);
        }
        // A name the system cannot store (on Windows "M31?", "CON.x" or an extension "fits.") would fail at
        // every file.
        if (const platform::Status problem =
                CheckFileNameSettings(sequenceName.c_str(), fileExtension.c_str());
            !problem) {
            ConsoleOutput()("%s\n", problem.text().c_str());
            Raise(__LINE__);
        }

        MonitorSettings monitorSettings;
        if (std::string problem; !CheckMonitorSettings(commandArgs, monitorSettings, problem)) {
            ConsoleOutput()("%s\n", problem.c_str());
            Raise(__LINE__);
        }

        const std::int32_t cardCount = CountCards();
        if (cardCount == 0) {
            ConsoleOutput()("no PCI-7300A card found (card library: %s)\n", CardLibraryInUse());
            Raise(__LINE__);
        }
        const std::int32_t threadsPerCard = SavingFrameGrabber::kThreadsPerCard;
        // The longest name and path the run can make must fit, or its frames could never become files.
        if (const std::size_t longest = LongestFileNameLength(sequenceName.c_str(), cardCount);
            longest > static_cast<std::size_t>(TevFITSFileBuffer::kMaxFileName)) {
            ConsoleOutput()(
                "SequenceName %s refused: file names would have %llu characters, at most %d fit\n",
                sequenceName.c_str(), static_cast<unsigned long long>(longest),
                TevFITSFileBuffer::kMaxFileName);
            Raise(__LINE__);
        }
        const std::size_t longestPath =
            LongestFilePathLength(rootFolder.c_str(), sequenceName.c_str(), fileExtension.c_str(), cardCount);
        // The writer's temporary name (".name.part") must also fit the system's own path limit.
        const std::size_t pathLimit = std::min(
            static_cast<std::size_t>(TevFITSFileBuffer::kMaxPath),
            static_cast<std::size_t>(platform::kMaxPathLength) - std::char_traits<char>::length("..part"));
        if (longestPath > pathLimit) {
            ConsoleOutput()(
                "RootFolder %s refused: file paths would have %llu characters, at most %llu fit\n",
                ShownText(rootFolder).c_str(), static_cast<unsigned long long>(longestPath),
                static_cast<unsigned long long>(pathLimit));
            Raise(__LINE__);
        }
        // Memory: a request the machine cannot give ends here, not in the out-of-memory killer later.
        const std::int64_t bytesNeeded =
            std::int64_t{cardCount} * threadsPerCard *
                (2 * (std::int64_t{fileBufferBytes} + 8192) + std::int64_t{frameBufferBytes}) +
            FrameGrabber::kSampleBufferBytes;
        if (const std::int64_t available = platform::available_memory_bytes();
            available >= 0 && bytesNeeded > available) {
            ConsoleOutput()(
                "Not enough memory: FileBufferBytes=%d and FrameBufferBytes=%d need %lld MiB for %d "
                "card(s), the machine has %lld MiB available\n",
                fileBufferBytes, frameBufferBytes, static_cast<long long>(bytesNeeded >> 20), cardCount,
                static_cast<long long>(available >> 20));
            Raise(__LINE__);
        }

        platform::OpenFolder& rootFolderHandle = root.Folder;
        saverSettings.OutputFolder = &rootFolderHandle;
        SavingFrameGrabber programData(cardCount);

        // Cards, buffers and writers are made before the prompt: whatever fails here leaves the folder as
        // it was.
        if (!programData.Open(cardCount, threadsPerCard, frameBufferBytes)) {
            ConsoleOutput()("The cards cannot be opened: %s\n", programData.GetOpenError());
            Raise(__LINE__);
        }
        if (!programData.SetFrameCallback(FrameEventHandler, &programData)) {
            ConsoleOutput()("The frame event handler cannot be registered\n");
            Raise(__LINE__);
        }
        programData.SetPixelClockHz(pixelClockHz);

        for (std::int32_t card = 0; card < cardCount; ++card) {
            for (std::int32_t thread = 0; thread < threadsPerCard; ++thread) {
                FrameSaver* saver = programData.GetSaver(card, thread);
                if (saver == nullptr) {
                    ConsoleOutput()("Card %d thread %d has no frame saver\n", card, thread);
                    Raise(__LINE__);
                }
                if (std::string problem; !saver->Configure(saverSettings, problem)) {
                    ConsoleOutput()("Card %d thread %d: %s\n", card, thread, problem.c_str());
                    Raise(__LINE__);
                }
            }
        }
        if (stopRequested()) {
            ConsoleOutput()("Stopped by a signal before recording; RootFolder %s is untouched\n",
                            ShownText(rootFolder).c_str());
            Raise(__LINE__);
        }

        // The root folder: made when missing and locked, so that a second copy of the program can never
        // empty it or write into it while this run records; a folder that was there is emptied only when the
        // user agrees.
        if (!ReadyRootFolder(root, stopRequested)) Raise(__LINE__);

        ConsoleOutput()("\n");
        ConsoleOutput()("Frame grabber opened\n");
        ConsoleOutput()("\n");
        ConsoleOutput()("CardCount        = %d\n", cardCount);
        ConsoleOutput()("CardLibrary      = %s\n", CardLibraryInUse());
        ConsoleOutput()("ThreadsPerCard   = %d\n", threadsPerCard);
        ConsoleOutput()("FrameBufferBytes = %d\n", frameBufferBytes);
        ConsoleOutput()("FileBufferBytes  = %d\n", fileBufferBytes);
        ConsoleOutput()("RootFolder       = %s\n", ShownText(rootFolder).c_str());
        ConsoleOutput()("SequenceName     = %s\n", sequenceName.c_str());
        ConsoleOutput()("FileExtension    = %s\n", fileExtension.c_str());
        ConsoleOutput()("FramesPerFile    = %d\n", framesPerFile);
        ConsoleOutput()("MaxFrameCount    = %d\n", maxFrameCount);
        if (fitsStandardKeys != 0) ConsoleOutput()("FitsStandardKeys = %d\n", fitsStandardKeys);
        // Not a setting: the free space of the root folder's file system, known before the start.
        char freeSpaceText[32];
        FormatBytes(platform::free_disk_bytes(rootFolder.c_str()), freeSpaceText, sizeof freeSpaceText);
        ConsoleOutput()("FreeDiskSpace    = %s\n", freeSpaceText);
        PrintMonitorSettings(monitorSettings);

        Monitor monitor;
        StartMonitor(monitorSettings, programData, rootFolder, monitor);

        // The run summary is there from the start of the recording, its space reserved.
        const RunSettings settings{rootFolder,    sequenceName,     fileExtension,     framesPerFile,
                                   maxFrameCount, frameBufferBytes, fileBufferBytes,   pixelClockHz,
                                   cardCount,     threadsPerCard,   CardLibraryInUse()};
        const std::uint64_t startTime = platform::file_time_now();
        RunSummaryKeeper summary;
        if (std::string problem, warning; !summary.Begin(
                rootFolderHandle,
                FormatRunSummary(settings, CollectRunRecord("recording", startTime, 0), programData), problem,
                warning))
            ConsoleOutput()("The run summary %s could not be written: %s\n", kRunSummaryName,
                            problem.c_str());
        else if (!warning.empty())
            ConsoleOutput()("The run summary %s: %s\n", kRunSummaryName, warning.c_str());

        // The run goes on whatever the start returns; a card that did not start shows no frames.
        if (!programData.Start()) {
            ConsoleOutput()("\nThe frame grabber did not start on every card\n");
        }

        ConsoleOutput()("\n");
        ConsoleOutput()("Frame grabber started\n");
        ConsoleOutput()("\n");

        StatusScreen screen;
        screen.Layout(cardCount, threadsPerCard);

        // Refresh loop: one key at most per pass; ESC or a stop signal ends it. About once a second the
        // disk line below the blocks shows the free space and the time it lasts at the recent write rate.
        DiskSpaceMonitor diskSpace;
        std::uint64_t nextDiskSampleNs = 0;
        std::uint64_t nextSummaryNs = platform::monotonic_ns() + kRunSummaryRefreshMs * 1'000'000ULL;
        int screenChanges = platform::screen_change_count();
        for (;;) {
            // After a change of the window's width (the terminal may rewrap what it shows) or a stop and
            // continue (the shell wrote below the blocks), the recorded rows no longer match the screen:
            // the blocks are laid out afresh below the cursor.
            if (const int changes = platform::screen_change_count(); changes != screenChanges) {
                screenChanges = changes;
                if (platform::console_is_terminal()) {
                    screen.Layout(cardCount, threadsPerCard);
                    nextDiskSampleNs = 0;
                }
            }
            if (const std::uint64_t now = platform::monotonic_ns(); now >= nextDiskSampleNs) {
                nextDiskSampleNs = now + 1'000'000'000ULL;
                diskSpace.Sample(now, TevFITSFileBuffer::GetBytesWritten(),
                                 platform::free_disk_bytes(rootFolder.c_str()));
                char diskLine[kStatusTextSize];
                FormatDiskLine(diskSpace.GetFreeBytes(), diskSpace.GetWriteRate(), diskSpace.GetSecondsLeft(),
                               TevFITSFileBuffer::GetFilesNotWritten(), diskLine);
                screen.ShowDiskLine(diskLine);
            }
            if (const std::uint64_t now = platform::monotonic_ns(); now >= nextSummaryNs) {
                nextSummaryNs = now + kRunSummaryRefreshMs * 1'000'000ULL;
                summary.Post(
                    FormatRunSummary(settings, CollectRunRecord("recording", startTime, 0), programData));
            }
            if (platform::stop_signal_count() != signalsAtStart) break;
            if (platform::key_waiting()) {
                const int key = platform::read_key();
                if (key == platform::kKeyEsc || key == platform::kKeyInterrupted) break;
                if (key == 'H' || key == 'h' || key == '?') ShowHelp();
            }
            screen.Refresh(programData);
            // Keys and signals are looked at every 20 ms between refreshes, so that a stop shows at once.
            for (int slice = 0; slice < 5 && !platform::key_waiting() && !stopRequested(); ++slice)
                platform::sleep_ms(20);
        }

        const StopReport stopReport = StopRecording(
            programData, cardCount, platform::stop_signal_count(),
            [&] {
                summary.Post(
                    FormatRunSummary(settings, CollectRunRecord("recording", startTime, 0), programData));
            },
            kRunSummaryRefreshMs);
        const std::uint64_t stopTime = platform::file_time_now();
        screen.Refresh(programData);
        ConsoleOutput()("\n");
        ConsoleOutput()("Frame grabber stopped\n");
        ConsoleOutput()("The stop took %.1f s%s\n", stopReport.Seconds,
                        stopReport.Abandoned ? "; it was abandoned" : "");
        if (stopReport.Abandoned)
            ConsoleOutput()("Frames abandoned at the stop (counted in DroppedFiles) = %lld\n",
                            static_cast<long long>(stopReport.FramesAbandoned));
        // The full blocks stay on a terminal, with the repeat counts below them; else every block is printed.
        if (platform::console_is_terminal() && !screen.IsCompact())
            screen.PrintRepeats(programData);
        else
            screen.PrintFinal(programData);
        PrintStuckCalls(stopReport);
        RunRecord record =
            CollectRunRecord(stopReport.Abandoned ? "abandoned" : "complete", startTime, stopTime);
        for (const StuckDiskCall& call : stopReport.StuckCalls)
            record.InFlight.push_back({call.Path, call.Stage, call.Frames});
        PrintRunLosses(record, programData, cardCount, threadsPerCard);
        // A disk that did not answer at the stop gets little more time for the summary.
        if (std::string problem;
            !summary.Finish(FormatRunSummary(settings, record, programData),
                            stopReport.GaveUpDisk ? kSummaryAfterGiveUpMs : 30000, problem))
            ConsoleOutput()("The run summary %s could not be finished: %s\n", kRunSummaryName,
                            problem.c_str());
        StopMonitor(monitor);
        programData.Close();
    } catch (TevError error) {
        LevelOutput()(2, "Error thrown in %s at line %d.\n", error.GetFile(),
                      static_cast<int>(error.GetLine()));
    }

    // After SIGTERM or SIGHUP nobody is there to answer the exit prompt: the program ends at once.
    if (!platform::exit_signal_received()) {
        ConsoleOutput()("\nPress any key to exit\n");
        platform::read_key();
    }
    platform::console_close();
    platform::keyboard_close();
    return 0;
}
