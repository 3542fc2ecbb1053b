// ZarnoFrameGrabber: records a camera's frame stream from digital-input cards into FITS files.
//
// The main program: output set-up and help, command-line parameters, then the run. Every failed
// start-up step raises a TevError that ends the run with a one-line report; both the normal and the
// error path end with the exit prompt and exit code 0.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/file_names.h"
#include "app/folders.h"
#include "app/messages.h"
#include "app/parameters.h"
#include "app/program_data.h"
#include "app/status_screen.h"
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

constexpr const char* kSourceFileName = "ZarnoFrameGrabber.cpp";

// True when anything other than a folder stands at path (a file, a link, a device): it is replaced like a
// folder, so the user is asked first.
bool StandsAtPath(const char* path) {
    const platform::PathKind kind = platform::path_kind(path);
    return kind != platform::PathKind::Missing && kind != platform::PathKind::Error;
}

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
    // A stop signal at any time from here on ends the run: one that arrives during start-up stops it as
    // soon as it has started.
    const int signalsAtStart = platform::stop_signal_count();

    try {
        ConsoleOutput()("\n");
        ShowHelp();
        ConsoleOutput()("\n");

        ParameterList commandArgs;
        if (!commandArgs.ParseCommandLine(argumentCount, argumentVector)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }

        std::string rootFolder = platform::kDefaultRootFolder;
        if (const Parameter* found = commandArgs.Find("RootFolder", -1); found->IsValid()) {
            rootFolder = found->GetValue();
        }
        std::string sequenceName = "Image";
        if (const Parameter* found = commandArgs.Find("SequenceName", -1); found->IsValid()) {
            sequenceName = found->GetValue();
        }
        std::string fileExtension = "fits";
        if (const Parameter* found = commandArgs.Find("FileExtension", -1); found->IsValid()) {
            fileExtension = found->GetValue();
        }

        std::int32_t framesPerFile = 10;
        if (const Parameter* found = commandArgs.Find("FramesPerFile", -1);
            found->IsValid() && !found->Scan("%d%", framesPerFile)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }
        std::int32_t maxFrameCount = 0;
        if (const Parameter* found = commandArgs.Find("MaxFrameCount", -1);
            found->IsValid() && !found->Scan("%d%", maxFrameCount)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }
        std::int32_t frameBufferBytes = 24 * 1024 * 1024;
        if (const Parameter* found = commandArgs.Find("FrameBufferBytes", -1);
            found->IsValid() && !found->Scan("%d%", frameBufferBytes)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }
        std::int32_t fileBufferBytes = frameBufferBytes;
        if (const Parameter* found = commandArgs.Find("FileBufferBytes", -1);
            found->IsValid() && !found->Scan("%d%", fileBufferBytes)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }
        std::int32_t pixelClockHz = 0;
        if (const Parameter* found = commandArgs.Find("PixelClockHz", -1);
            found->IsValid() && !found->Scan("%d%", pixelClockHz)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }

        // The card library comes first: without one nothing can be recorded, so nothing is deleted either.
        if (std::string problem; !SelectCardLibrary(problem)) {
            ConsoleOutput()("%s\n", problem.c_str());
            throw TevError(kSourceFileName, __LINE__, 0);
        }

        // Every setting is checked before the root folder is touched, so a refused one ends the run with the
        // folder as it was. An unused saver refuses exactly what the run's savers would refuse.
        FrameSaver limits;
        if (!limits.SetRootFolder(rootFolder.c_str())) throw TevError(kSourceFileName, __LINE__, 0);
        if (ResolvesToFileSystemRoot(rootFolder.c_str())) throw TevError(kSourceFileName, __LINE__, 0);
        if (!limits.SetSequenceName(sequenceName.c_str())) throw TevError(kSourceFileName, __LINE__, 0);
        if (!limits.SetFileExtension(fileExtension.c_str())) throw TevError(kSourceFileName, __LINE__, 0);
        if (!limits.SetFramesPerFile(framesPerFile)) throw TevError(kSourceFileName, __LINE__, 0);
        if (!limits.SetMaxFrameCount(maxFrameCount)) throw TevError(kSourceFileName, __LINE__, 0);
        if (frameBufferBytes < 1) throw TevError(kSourceFileName, __LINE__, 0);
        if (fileBufferBytes < 1) throw TevError(kSourceFileName, __LINE__, 0);
        // The longest name and path the run can make must fit, or its frames could never become files.
        const std::int32_t cardCount = CountCards();
        if (LongestFileNameLength(sequenceName.c_str(), cardCount) >
            static_cast<std::size_t>(TevFITSFileBuffer::kMaxFileName)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }
        const std::size_t longestPath =
            LongestFilePathLength(rootFolder.c_str(), sequenceName.c_str(), fileExtension.c_str(), cardCount);
        if (longestPath > static_cast<std::size_t>(TevFITSFileBuffer::kMaxPath)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }
        // The writer's temporary name (".name.part") must also fit the system's own path limit.
        if (longestPath + std::char_traits<char>::length("..part") >
            static_cast<std::size_t>(platform::kMaxPathLength)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }

        // A folder (or anything else) at the root folder path is replaced only when the user agrees. The
        // path has at most 299 characters here, so the question is always printed whole.
        if (FolderExists(rootFolder.c_str()) || StandsAtPath(rootFolder.c_str())) {
            ConsoleOutput()("\n");
            ConsoleOutput()("OK to replace existing folder %s? (y/n) ", rootFolder.c_str());
            const int key = platform::read_key();
            ConsoleOutput()("\n");
            if (key != 'Y' && key != 'y') {
                throw TevError(kSourceFileName, __LINE__, 0);
            }
        }
        if (!ReplaceFolder(rootFolder.c_str())) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }

        SavingFrameGrabber programData;
        const std::int32_t threadsPerCard = SavingFrameGrabber::kThreadsPerCard;

        if (!programData.Open(cardCount, threadsPerCard, frameBufferBytes)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }
        if (!programData.SetFrameCallback(FrameEventHandler, &programData)) {
            throw TevError(kSourceFileName, __LINE__, 0);
        }
        programData.SetPixelClockHz(pixelClockHz);

        for (std::int32_t card = 0; card < cardCount; ++card) {
            for (std::int32_t thread = 0; thread < threadsPerCard; ++thread) {
                FrameSaver* saver = programData.GetSaver(card, thread);
                if (saver == nullptr) throw TevError(kSourceFileName, __LINE__, 0);
                if (!saver->AllocateBuffers(fileBufferBytes)) throw TevError(kSourceFileName, __LINE__, 0);
                if (!saver->StartWriters()) throw TevError(kSourceFileName, __LINE__, 0);
                if (!saver->SetFramesPerFile(framesPerFile)) throw TevError(kSourceFileName, __LINE__, 0);
                if (!saver->SetMaxFrameCount(maxFrameCount)) throw TevError(kSourceFileName, __LINE__, 0);
                if (!saver->SetRootFolder(rootFolder.c_str())) throw TevError(kSourceFileName, __LINE__, 0);
                if (!saver->SetSequenceName(sequenceName.c_str()))
                    throw TevError(kSourceFileName, __LINE__, 0);
                if (!saver->SetFileExtension(fileExtension.c_str()))
                    throw TevError(kSourceFileName, __LINE__, 0);
            }
        }

        ConsoleOutput()("\n");
        ConsoleOutput()("Frame grabber opened\n");
        ConsoleOutput()("\n");
        ConsoleOutput()("CardCount        = %d\n", cardCount);
        ConsoleOutput()("CardLibrary      = %s\n", CardLibraryInUse());
        ConsoleOutput()("ThreadsPerCard   = %d\n", threadsPerCard);
        ConsoleOutput()("FrameBufferBytes = %d\n", frameBufferBytes);
        ConsoleOutput()("FileBufferBytes  = %d\n", fileBufferBytes);
        ConsoleOutput()("RootFolder       = %s\n", rootFolder.c_str());
        ConsoleOutput()("SequenceName     = %s\n", sequenceName.c_str());
        ConsoleOutput()("FileExtension    = %s\n", fileExtension.c_str());
        ConsoleOutput()("FramesPerFile    = %d\n", framesPerFile);
        ConsoleOutput()("MaxFrameCount    = %d\n", maxFrameCount);
        // Not a setting: the free space of the root folder's file system, known before the start.
        char freeSpaceText[32];
        FormatBytes(platform::free_disk_bytes(rootFolder.c_str()), freeSpaceText, sizeof freeSpaceText);
        ConsoleOutput()("FreeDiskSpace    = %s\n", freeSpaceText);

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
            if (platform::stop_signal_count() != signalsAtStart) break;
            if (platform::key_waiting()) {
                const int key = platform::read_key();
                if (key == platform::kKeyEsc || key == platform::kKeyInterrupted) break;
                if (key == 'H' || key == 'h' || key == '?') ShowHelp();
            }
            screen.Refresh(programData);
            platform::sleep_ms(100);
        }

        programData.Stop();
        ConsoleOutput()("\n");
        ConsoleOutput()("Frame grabber stopped\n");
        if (!platform::console_is_terminal()) screen.PrintFinal(programData);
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
    platform::keyboard_close();
    return 0;
}
