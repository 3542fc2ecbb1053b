#pragma once
// The end of a recording: every card's input stops at once, then the savers of all cards write what they
// hold, together, while a progress line per card shows the frames and files still to write. Without a
// second request the stop writes everything, however long the disk takes. A second ESC or Ctrl-C, or a
// stop signal (SIGTERM, SIGINT, SIGHUP) while stopping, abandons what is not yet written: files not begun
// are not written (no temporary file stays behind), frames still arriving are refused, and all of them
// count in DroppedFiles. The program then ends within about a second (one write in progress, and the file
// syncer's last batch, still finish).
//
// Main thread only.
#include <cstdint>

#include "monitor/monitor_snapshot.h"

class SavingFrameGrabber;

struct StopReport {
    double Seconds = 0.0;              // from the stop request to the end of the last write
    bool Abandoned = false;            // the user abandoned the rest
    std::int64_t FramesAbandoned = 0;  // frames counted in DroppedFiles since the abandon
    bool Stopped = true;               // every card stopped as asked
};

// Progress every kStopProgressMs; keys and signals are looked at as often.
constexpr int kStopProgressMs = 50;

// The progress text of one card: "Card 0: 12 frames in 3 files still to write".
void FormatStopProgress(std::int32_t card, std::int64_t frames, std::int64_t files, char* text,
                        std::size_t size);

// Stops the grabber's acquisition as above. signalsAtStart: platform::stop_signal_count() at the start of
// the run; a signal that ended the run does not count as the second request, a later one does.
StopReport StopRecording(SavingFrameGrabber& grabber, std::int32_t cardCount, int signalsAtStop);

// The stop's phase, for other threads (the monitor): Recording until StopRecording begins, then Stopping,
// Abandoning after a second request, Stopped when it has ended. Any thread.
MonitorRunState GetStopPhase();
