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
#include "storage/fits_file_buffer.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/keyboard.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace {

constexpr const char* SourceFileName = "ZarnoFrameGrabber.cpp";

// True when anything other than a folder stands at Path (a file, a link, a device): it is replaced like a
// folder, so the user is asked first.
bool StandsAtPath(const char* Path) {
    const platform::PathKind Kind = platform::path_kind(Path);
    return Kind != platform::PathKind::Missing && Kind != platform::PathKind::Error;
}

}  // namespace

int main(int ArgumentCount, char** ArgumentVector) {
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
    const int SignalsAtStart = platform::stop_signal_count();

    try {
        ConsoleOutput()("\n");
        ShowHelp();
        ConsoleOutput()("\n");

        ParameterList CommandArgs;
        if (!CommandArgs.ParseCommandLine(ArgumentCount, ArgumentVector)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }

        std::string RootFolder = platform::kDefaultRootFolder;
        if (const Parameter* Found = CommandArgs.Find("RootFolder", -1); Found->IsValid()) {
            RootFolder = Found->GetValue();
        }
        std::string SequenceName = "Image";
        if (const Parameter* Found = CommandArgs.Find("SequenceName", -1); Found->IsValid()) {
            SequenceName = Found->GetValue();
        }
        std::string FileExtension = "fits";
        if (const Parameter* Found = CommandArgs.Find("FileExtension", -1); Found->IsValid()) {
            FileExtension = Found->GetValue();
        }

        std::int32_t FramesPerFile = 10;
        if (const Parameter* Found = CommandArgs.Find("FramesPerFile", -1);
            Found->IsValid() && !Found->Scan("%d%", FramesPerFile)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }
        std::int32_t MaxFrameCount = 0;
        if (const Parameter* Found = CommandArgs.Find("MaxFrameCount", -1);
            Found->IsValid() && !Found->Scan("%d%", MaxFrameCount)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }
        std::int32_t FrameBufferBytes = 24 * 1024 * 1024;
        if (const Parameter* Found = CommandArgs.Find("FrameBufferBytes", -1);
            Found->IsValid() && !Found->Scan("%d%", FrameBufferBytes)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }
        std::int32_t FileBufferBytes = FrameBufferBytes;
        if (const Parameter* Found = CommandArgs.Find("FileBufferBytes", -1);
            Found->IsValid() && !Found->Scan("%d%", FileBufferBytes)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }
        std::int32_t PixelClockHz = 0;
        if (const Parameter* Found = CommandArgs.Find("PixelClockHz", -1);
            Found->IsValid() && !Found->Scan("%d%", PixelClockHz)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }

        // The card library comes first: without one nothing can be recorded, so nothing is deleted either.
        if (std::string Problem; !SelectCardLibrary(Problem)) {
            ConsoleOutput()("%s\n", Problem.c_str());
            throw TevError(SourceFileName, __LINE__, 0);
        }

        // Every setting is checked before the root folder is touched, so a refused one ends the run with the
        // folder as it was. An unused saver refuses exactly what the run's savers would refuse.
        FrameSaver Limits;
        if (!Limits.SetRootFolder(RootFolder.c_str())) throw TevError(SourceFileName, __LINE__, 0);
        if (ResolvesToFileSystemRoot(RootFolder.c_str())) throw TevError(SourceFileName, __LINE__, 0);
        if (!Limits.SetSequenceName(SequenceName.c_str())) throw TevError(SourceFileName, __LINE__, 0);
        if (!Limits.SetFileExtension(FileExtension.c_str())) throw TevError(SourceFileName, __LINE__, 0);
        if (!Limits.SetFramesPerFile(FramesPerFile)) throw TevError(SourceFileName, __LINE__, 0);
        if (!Limits.SetMaxFrameCount(MaxFrameCount)) throw TevError(SourceFileName, __LINE__, 0);
        if (FrameBufferBytes < 1) throw TevError(SourceFileName, __LINE__, 0);
        if (FileBufferBytes < 1) throw TevError(SourceFileName, __LINE__, 0);
        // The longest name and path the run can make must fit, or its frames could never become files.
        const std::int32_t CardCount = CountCards();
        if (LongestFileNameLength(SequenceName.c_str(), CardCount) >
            static_cast<std::size_t>(TevFITSFileBuffer::kMaxFileName)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }
        const std::size_t LongestPath =
            LongestFilePathLength(RootFolder.c_str(), SequenceName.c_str(), FileExtension.c_str(), CardCount);
        if (LongestPath > static_cast<std::size_t>(TevFITSFileBuffer::kMaxPath)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }
        // The writer's temporary name (".name.part") must also fit the system's own path limit.
        if (LongestPath + std::char_traits<char>::length("..part") > static_cast<std::size_t>(platform::kMaxPathLength)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }

        // A folder (or anything else) at the root folder path is replaced only when the user agrees. The
        // path has at most 299 characters here, so the question is always printed whole.
        if (FolderExists(RootFolder.c_str()) || StandsAtPath(RootFolder.c_str())) {
            ConsoleOutput()("\n");
            ConsoleOutput()("OK to replace existing folder %s? (y/n) ", RootFolder.c_str());
            const int Key = platform::read_key();
            ConsoleOutput()("\n");
            if (Key != 'Y' && Key != 'y') {
                throw TevError(SourceFileName, __LINE__, 0);
            }
        }
        if (!ReplaceFolder(RootFolder.c_str())) {
            throw TevError(SourceFileName, __LINE__, 0);
        }

        SavingFrameGrabber ProgramData;
        const std::int32_t ThreadsPerCard = SavingFrameGrabber::kThreadsPerCard;

        if (!ProgramData.Open(CardCount, ThreadsPerCard, FrameBufferBytes)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }
        if (!ProgramData.SetFrameCallback(FrameEventHandler, &ProgramData)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }
        ProgramData.SetPixelClockHz(PixelClockHz);

        for (std::int32_t Card = 0; Card < CardCount; ++Card) {
            for (std::int32_t Thread = 0; Thread < ThreadsPerCard; ++Thread) {
                FrameSaver* Saver = ProgramData.GetSaver(Card, Thread);
                if (Saver == nullptr) throw TevError(SourceFileName, __LINE__, 0);
                if (!Saver->AllocateBuffers(FileBufferBytes)) throw TevError(SourceFileName, __LINE__, 0);
                if (!Saver->StartWriters()) throw TevError(SourceFileName, __LINE__, 0);
                if (!Saver->SetFramesPerFile(FramesPerFile)) throw TevError(SourceFileName, __LINE__, 0);
                if (!Saver->SetMaxFrameCount(MaxFrameCount)) throw TevError(SourceFileName, __LINE__, 0);
                if (!Saver->SetRootFolder(RootFolder.c_str())) throw TevError(SourceFileName, __LINE__, 0);
                if (!Saver->SetSequenceName(SequenceName.c_str())) throw TevError(SourceFileName, __LINE__, 0);
                if (!Saver->SetFileExtension(FileExtension.c_str())) throw TevError(SourceFileName, __LINE__, 0);
            }
        }

        ConsoleOutput()("\n");
        ConsoleOutput()("Frame grabber opened\n");
        ConsoleOutput()("\n");
        ConsoleOutput()("CardCount        = %d\n", CardCount);
        ConsoleOutput()("CardLibrary      = %s\n", CardLibraryInUse());
        ConsoleOutput()("ThreadsPerCard   = %d\n", ThreadsPerCard);
        ConsoleOutput()("FrameBufferBytes = %d\n", FrameBufferBytes);
        ConsoleOutput()("FileBufferBytes  = %d\n", FileBufferBytes);
        ConsoleOutput()("RootFolder       = %s\n", RootFolder.c_str());
        ConsoleOutput()("SequenceName     = %s\n", SequenceName.c_str());
        ConsoleOutput()("FileExtension    = %s\n", FileExtension.c_str());
        ConsoleOutput()("FramesPerFile    = %d\n", FramesPerFile);
        ConsoleOutput()("MaxFrameCount    = %d\n", MaxFrameCount);
        // Not a setting: the free space of the root folder's file system, known before the start.
        char FreeSpaceText[32];
        FormatBytes(platform::free_disk_bytes(RootFolder.c_str()), FreeSpaceText, sizeof FreeSpaceText);
        ConsoleOutput()("FreeDiskSpace    = %s\n", FreeSpaceText);

        // The run goes on whatever the start returns; a card that did not start shows no frames.
        if (!ProgramData.Start()) {
            ConsoleOutput()("\nThe frame grabber did not start on every card\n");
        }

        ConsoleOutput()("\n");
        ConsoleOutput()("Frame grabber started\n");
        ConsoleOutput()("\n");

        StatusScreen Screen;
        Screen.Layout(CardCount, ThreadsPerCard);

        // Refresh loop: one key at most per pass; ESC or a stop signal ends it. About once a second the
        // disk line below the blocks shows the free space and the time it lasts at the recent write rate.
        DiskSpaceMonitor DiskSpace;
        std::uint64_t NextDiskSampleNs = 0;
        int ScreenChanges = platform::screen_change_count();
        for (;;) {
            // After a change of the window's width (the terminal may rewrap what it shows) or a stop and
            // continue (the shell wrote below the blocks), the recorded rows no longer match the screen:
            // the blocks are laid out afresh below the cursor.
            if (const int Changes = platform::screen_change_count(); Changes != ScreenChanges) {
                ScreenChanges = Changes;
                if (platform::console_is_terminal()) {
                    Screen.Layout(CardCount, ThreadsPerCard);
                    NextDiskSampleNs = 0;
                }
            }
            if (const std::uint64_t Now = platform::monotonic_ns(); Now >= NextDiskSampleNs) {
                NextDiskSampleNs = Now + 1'000'000'000ULL;
                DiskSpace.Sample(Now, TevFITSFileBuffer::GetBytesWritten(),
                                 platform::free_disk_bytes(RootFolder.c_str()));
                char DiskLine[kStatusTextSize];
                FormatDiskLine(DiskSpace.GetFreeBytes(), DiskSpace.GetWriteRate(), DiskSpace.GetSecondsLeft(),
                               TevFITSFileBuffer::GetFilesNotWritten(), DiskLine);
                Screen.ShowDiskLine(DiskLine);
            }
            if (platform::stop_signal_count() != SignalsAtStart) break;
            if (platform::key_waiting()) {
                const int Key = platform::read_key();
                if (Key == platform::kKeyEsc || Key == platform::kKeyInterrupted) break;
                if (Key == 'H' || Key == 'h' || Key == '?') ShowHelp();
            }
            Screen.Refresh(ProgramData);
            platform::sleep_ms(100);
        }

        ProgramData.Stop();
        ConsoleOutput()("\n");
        ConsoleOutput()("Frame grabber stopped\n");
        if (!platform::console_is_terminal()) Screen.PrintFinal(ProgramData);
        ProgramData.Close();
    } catch (TevError Error) {
        LevelOutput()(2, "Error thrown in %s at line %d.\n", Error.GetFile(), static_cast<int>(Error.GetLine()));
    }

    // After SIGTERM or SIGHUP nobody is there to answer the exit prompt: the program ends at once.
    if (!platform::exit_signal_received()) {
        ConsoleOutput()("\nPress any key to exit\n");
        platform::read_key();
    }
    platform::keyboard_close();
    return 0;
}
