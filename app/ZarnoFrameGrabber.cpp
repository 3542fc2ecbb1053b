// ZarnoFrameGrabber: records a camera's frame stream from digital-input cards into FITS files.
//
// The main program: output set-up and help, command-line parameters, then the run. Every failed
// start-up step raises a TevError that ends the run with a one-line report; both the normal and the
// error path end with the exit prompt and exit code 0.
#include <cstdint>
#include <string>

#include "app/messages.h"
#include "app/parameters.h"
#include "platform/keyboard.h"
#include "platform/signals.h"

namespace {

constexpr const char* SourceFileName = "ZarnoFrameGrabber.cpp";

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

    try {
        ConsoleOutput()("\n");
        ShowHelp();
        ConsoleOutput()("\n");

        ParameterList CommandArgs;
        if (!CommandArgs.ParseCommandLine(ArgumentCount, ArgumentVector)) {
            throw TevError(SourceFileName, __LINE__, 0);
        }

        std::string RootFolder = "ZarnoFrameGrabber";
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

        // ---- The run continues here: the root folder prompt and ReplaceFolder, the program data,
        // opening and configuring the frame grabber and savers, the settings printout, start, the status
        // screen until ESC, stop and close. Everything made here is destroyed when this block ends.
    } catch (TevError Error) {
        LevelOutput()(2, "Error thrown in %s at line %d.\n", Error.GetFile(), static_cast<int>(Error.GetLine()));
    }

    ConsoleOutput()("\nPress any key to exit\n");
    platform::read_key();
    platform::keyboard_close();
    return 0;
}
