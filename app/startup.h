#pragma once
// The recorder's run in named steps, in the order main takes them: read the settings, check them, check
// the memory, open the cards, reserve the file buffers, prepare the root folder, print the settings, start,
// watch, stop, report.
//
// Every start-up step returns its reason on failure as a platform::Status whose text is the one line the
// user sees; the step has printed whatever comes before that line (warnings, the list of what is in the
// way) and main prints the line and ends the run. Each step converts the failures of the calls it makes
// (a false result with a problem text, an open error, a card count of 0) into that Status where they
// happen. No step before PrepareRootFolder changes the root folder, so a refusal leaves it as it was.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "app/main_thread.h"
#include "app/monitor_hookup.h"
#include "app/parameters.h"
#include "app/program_data.h"
#include "app/run_summary.h"
#include "app/settings.h"
#include "app/status_screen.h"
#include "app/stopping.h"
#include "base/folders.h"
#include "platform/status.h"
#include "storage/frame_saver.h"

// What the checks found, from the command line to the card count. Filled in place by the steps (Saver
// points into Settings), so it is neither copied nor moved. The root folder is held open from
// CheckSettings on and stays open until the savers' writers have stopped: a plan declared before the
// program data is destroyed after it.
struct StartPlan {
    StartPlan() = default;
    StartPlan(const StartPlan&) = delete;
    StartPlan& operator=(const StartPlan&) = delete;

    ParameterList Arguments;
    SettingValues Settings;  // RootFolder becomes the resolved absolute path once it is checked
    RootFolderCheck Root;
    FrameSaver::Settings Saver;  // every saver's settings, applied in ReserveFileBuffers
    MonitorSettings Monitor;
    std::int32_t CardCount = 0;
    std::int32_t ThreadsPerCard = SavingFrameGrabber::kThreadsPerCard;
};

// Message switches, stop signals, keyboard and console; from here on only this thread writes to the
// console (the others queue their messages for it).
void OpenConsole();
// The exit prompt (skipped after SIGTERM or SIGHUP, when nobody is there to answer it), then the console
// and the keyboard are closed.
void CloseConsole();
// The help text between two empty lines, as every run begins.
void ShowStartHelp();

// Parses the command line: names no setting knows are reported ("Unknown setting X ignored"), then the
// warnings of ParameterWarnings, then the values are read from the settings table.
platform::Status ParseSettings(int argumentCount, const char* const* argumentVector, StartPlan& plan);
// The savers' settings from the plan's values (the root folder as it is in Settings, the open folder).
void SetSaverSettings(StartPlan& plan);
// The card library, the root folder (opened and held), every value's limits, the file names, the monitor's
// settings, the card count, and the longest name and path the run can make.
platform::Status CheckSettings(StartPlan& plan);
// The memory the run takes: per data thread its frame buffer and its saver's file buffers, and the card
// layer's sample buffer.
std::int64_t MemoryNeeded(const StartPlan& plan);
// Refuses a run that needs more than available bytes (below 0: unknown, nothing refused).
platform::Status CheckMemory(const StartPlan& plan, std::int64_t available);
// Opens the grabber with the plan's cards, data threads and frame buffers; registers the frame handler and
// sets the pixel clock.
platform::Status OpenCards(const StartPlan& plan, SavingFrameGrabber& grabber) REQUIRES(g_MainThread);
// Configures every saver: its two file buffers and writers and its settings.
platform::Status ReserveFileBuffers(const StartPlan& plan, SavingFrameGrabber& grabber)
    REQUIRES(g_MainThread);
// Refuses when a stop was requested during start-up, else makes the root folder ready (ReadyRootFolder).
platform::Status PrepareRootFolder(StartPlan& plan, const std::function<bool()>& stopRequested)
    REQUIRES(g_MainThread);

// "Frame grabber opened" and the settings printout: the counts, the settings table's printed entries, the
// free disk space and the monitor's settings.
void PrintSettings(const StartPlan& plan);

// The running recording: the monitor, the run summary and the status screen.
struct Recording {
    Recording() = default;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // The summary's settings and counts, and its text so far.
    std::string SummaryText(const RunRecord& record, SavingFrameGrabber& grabber) const;
    // Hands the counts so far to the summary's keeper.
    void PostSummary(SavingFrameGrabber& grabber) REQUIRES(g_MainThread);

    Monitor Watcher;
    RunSettings Summary;
    std::uint64_t StartTime = 0;  // file times
    std::uint64_t StopTime = 0;
    RunSummaryKeeper SummaryKeeper;
    StatusScreen Screen;
};

// Starts the monitor (when asked for), writes the first run summary and starts the grabber; a card that
// does not start is a console line and the run goes on. Then "Frame grabber started" and the status blocks.
void StartRecording(const StartPlan& plan, SavingFrameGrabber& grabber, Recording& recording)
    REQUIRES(g_MainThread);
// The status loop until ESC or a stop signal (counted from signalsAtStart).
void WatchRecording(const StartPlan& plan, SavingFrameGrabber& grabber, Recording& recording,
                    int signalsAtStart) REQUIRES(g_MainThread);
// Stops the acquisition (StopRecording), refreshing the run summary while the stop lasts.
StopReport StopRun(const StartPlan& plan, SavingFrameGrabber& grabber, Recording& recording)
    REQUIRES(g_MainThread);
// Reports the stop, the final blocks, the calls still stuck and the losses, and finishes the run summary.
void ReportRun(const StartPlan& plan, SavingFrameGrabber& grabber, Recording& recording,
               const StopReport& stop) REQUIRES(g_MainThread);
// Stops the monitor and closes the grabber.
void CloseRecording(SavingFrameGrabber& grabber, Recording& recording) REQUIRES(g_MainThread);
