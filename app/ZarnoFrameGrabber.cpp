// ZarnoFrameGrabber: records a camera's frame stream from digital-input cards into FITS files.
//
// The main program: the run's steps in order (app/startup.h). A start-up step that fails returns its
// reason; the reason is printed and a TevError raised here ends the run with a one-line report naming this
// file and the line of the step. Both the normal and the error path end with exit code 0, after the exit
// prompt unless a SIGTERM or SIGHUP ended the run (CloseConsole).
#include <functional>

#include "app/main_thread.h"
#include "app/program_data.h"
#include "app/startup.h"
#include "base/messages.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "platform/status.h"

namespace {

constexpr const char* kSourceFileName = "ZarnoFrameGrabber.cpp";

// Ends the start-up when a step failed: its reason on the console, then the error report.
void Require(const platform::Status& status, int line) {
    if (status.ok()) return;
    ConsoleOutput()("%s\n", status.text().c_str());
    throw TevError(kSourceFileName, line, 0);
}

}  // namespace

int main(int argumentCount, char** argumentVector) {
    g_MainThread.assert_held();
    OpenConsole();
    // A stop signal at any time from here on ends the run: one that arrives during start-up ends it before
    // the root folder is touched, or as soon as it has started.
    const int signalsAtStart = platform::stop_signal_count();
    const std::function<bool()> stopRequested = [signalsAtStart] {
        return platform::stop_signal_count() != signalsAtStart;
    };

    try {
        ShowStartHelp();
        // Every setting is checked before the root folder is touched, so a refused one ends the run with
        // the folder as it was. The plan, declared before the program data, holds the root folder open
        // until the savers' writers have stopped.
        StartPlan plan;
        Require(ParseSettings(argumentCount, argumentVector, plan), __LINE__);
        Require(CheckSettings(plan), __LINE__);
        Require(CheckMemory(plan, platform::available_memory_bytes()), __LINE__);

        SavingFrameGrabber programData(plan.CardCount);
        Require(OpenCards(plan, programData), __LINE__);
        Require(ReserveFileBuffers(plan, programData), __LINE__);
        Require(PrepareRootFolder(plan, stopRequested), __LINE__);
        PrintSettings(plan);

        Recording recording;
        StartRecording(plan, programData, recording);
        WatchRecording(plan, programData, recording, signalsAtStart);
        const StopReport stopReport = StopRun(plan, programData, recording);
        ReportRun(plan, programData, recording, stopReport);
        CloseRecording(programData, recording);
    } catch (TevError error) {
        LevelOutput()(2, "Error thrown in %s at line %d.\n", error.GetFile(),
                      static_cast<int>(error.GetLine()));
    }

    CloseConsole();
    return 0;
}
