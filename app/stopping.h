#pragma once
// The end of a recording: every card's input stops at once, then the savers of all cards write what they
// hold, together, while a progress line per card shows what is left: frames still to decode in the card's
// ring, frames and files still to write, and the rate at which files leave. Without a second request the
// stop writes everything, however long the disk takes. A second ESC or Ctrl-C, or a stop signal (SIGTERM,
// SIGINT, SIGHUP) while stopping, abandons what is not yet written: files not begun are not written (no
// temporary file stays behind), frames still arriving are refused, and all of them count in DroppedFiles.
// Writes in progress get kAbandonGraceMs to finish; then the stop gives up on the disk
// (TevFITSFileBuffer::GiveUpDisk): the files still in a disk call that has not returned are abandoned and
// counted, and their threads are left behind. So the program ends within about a second of the second
// request, whatever the disk does.
//
// Main thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/main_thread.h"
#include "monitor/monitor_snapshot.h"

class SavingFrameGrabber;

struct StuckDiskCall {
    std::string Path;   // the file
    std::string Stage;  // the call: "creating", "writing", "cutting", "syncing", "renaming"
    std::int32_t Frames = 0;
};

struct StopReport {
    double Seconds = 0.0;                   // from the stop request to the end of the last write
    bool Abandoned = false;                 // the user abandoned the rest
    std::int64_t FramesAbandoned = 0;       // frames counted in DroppedFiles since the abandon
    bool Stopped = true;                    // every card stopped as asked
    bool GaveUpDisk = false;                // disk calls had not returned kAbandonGraceMs after the abandon
    std::vector<StuckDiskCall> StuckCalls;  // the files given up then
    bool DispatchLeft = false;              // a card's dispatch had not ended kGiveUpWaitMs after giving up
};

// Progress every kStopProgressMs; keys and signals are looked at as often.
constexpr int kStopProgressMs = 50;
// After the second request: the time writes in progress get to finish; once the disk is given up, the time
// the cards' dispatch runs get to decode what their rings still hold (work for the processors, not the
// disk), and the time the disk threads whose calls return get to remove what they were writing; and the
// time the final run summary gets then.
constexpr int kAbandonGraceMs = 300;
constexpr int kGiveUpWaitMs = 1000;
constexpr int kCleanupWaitMs = 300;
constexpr int kSummaryAfterGiveUpMs = 200;

// What one card still has to do at a stop, as the progress line shows it.
struct StopProgress {
    std::int64_t FramesToDecode = 0;  // estimated from the samples waiting in the card's ring
    std::int64_t FramesToWrite = 0;
    std::int64_t FilesToWrite = 0;
    double FilesPerSecond = 0.0;  // files settled per second over the last second; < 0 unknown
};

// The progress text of one card: "Card 0: 2800 frames to decode, 163 frames in 28 files still to write,
// 40 files/s", padded with blanks.
void FormatStopProgress(std::int32_t card, const StopProgress& progress, char* text, std::size_t size);

// Stops the grabber's acquisition as above. signalsAtStop: platform::stop_signal_count() when the stop
// begins; a later signal counts as the second request. refresh (may be empty) is called every refreshMs
// while the stop lasts (the run summary's update); it must not block.
StopReport StopRecording(SavingFrameGrabber& grabber, std::int32_t cardCount, int signalsAtStop,
                         const std::function<void()>& refresh = {}, int refreshMs = 0) REQUIRES(g_MainThread);

// The final lines about a stop whose disk calls were given up: one per file, naming the call and the file.
void PrintStuckCalls(const StopReport& report) REQUIRES(g_MainThread);

// The stop's phase, for other threads (the monitor): Recording until StopRecording begins, then Stopping,
// Abandoning after a second request, Stopped when it has ended. Any thread.
MonitorRunState GetStopPhase();
