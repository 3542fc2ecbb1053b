/*
 * Runs the end of a recording: StopRecording publishes the stop phase, asks the grabber to stop
 * and polls until it has, showing each card's backlog through ProgressLines. A second ESC, Ctrl-C
 * or stop signal escalates in steps. First the unwritten files are abandoned and the stop is
 * hurried; after kAbandonGraceMs the disk is given up and its stuck calls are collected; and after
 * kGiveUpWaitMs more the wait ends without the cards. The returned StopReport carries these
 * outcomes for PrintStuckCalls, and other threads read the phase through GetStopPhase.
 */
#include "app/stopping.h"

#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/program_data.h"
#include "app/status_screen.h"
#include "base/messages.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "storage/file_syncer.h"
#include "storage/fits_file_buffer.h"

namespace {

constexpr int kCtrlC = 3;

// The phase is stored and loaded with relaxed ordering, so it carries no ordering for other data.
std::atomic<MonitorRunState> g_StopPhase{MonitorRunState::Recording};
// Without a terminal the progress is printed once a second (a log keeps every line).
constexpr std::uint64_t kLogIntervalNs = 1'000'000'000ULL;

// Frames counted in DroppedFiles over every data thread.
std::int64_t DroppedFiles(SavingFrameGrabber& grabber, std::int32_t cardCount) {
    std::int64_t sum = 0;
    std::int64_t values[kStatusLineCount];
    for (std::int32_t c = 0; c < cardCount; ++c) {
        for (std::int32_t t = 0; t < grabber.GetThreadsPerCard(); ++t) {
            GetThreadValues(grabber, c, t, values);
            // Slot 5 is DroppedFiles; StopRecording takes this sum at the abandon and at the end,
            // and the difference is FramesAbandoned.
            sum += values[5];
        }
    }
    return sum;
}

// True when the user asks a second time: ESC, Ctrl-C (as a key or a signal), or a stop signal.
bool SecondRequest(int signalsAtStop) {
    // signalsAtStop is the signal count when the stop began, so any signal after that counts as
    // the second request.
    if (platform::stop_signal_count() != signalsAtStop) return true;
    // Every waiting key is consumed: other keys are discarded, and kKeyEnd ends the scan early.
    while (platform::key_waiting()) {
        const int key = platform::read_key();
        if (key == platform::kKeyEsc || key == kCtrlC || key == platform::kKeyInterrupted) return true;
        if (key == platform::kKeyEnd) break;
    }
    return false;
}

class ProgressLines {
  public:
    explicit ProgressLines(std::int32_t cardCount) : m_CardCount(cardCount) {
        m_Terminal = platform::console_is_terminal();
        // Rate windows exist for every card even without a terminal, because Show samples them
        // either way; a negative count gives none.
        m_Rates.assign(static_cast<std::size_t>(cardCount > 0 ? cardCount : 0), RateWindow{});
        if (!m_Terminal) return;
        for (std::int32_t c = 0; c < m_CardCount; ++c) {
            // One row per card, with its position taken before the newline so that it points at
            // that row's start.
            m_Positions.push_back(platform::console_cursor());
            ConsoleOutput()("\n");
        }
    }

    void Show(SavingFrameGrabber& grabber, bool last) {
        const std::uint64_t now = platform::monotonic_ns();
        // The drain rate of every card is sampled at every look, also when nothing is printed.
        std::vector<StopProgress> progress(static_cast<std::size_t>(m_CardCount > 0 ? m_CardCount : 0));
        for (std::int32_t c = 0; c < m_CardCount; ++c) {
            const SavingFrameGrabber::Backlog backlog = grabber.GetBacklog(c);
            StopProgress& p = progress[static_cast<std::size_t>(c)];
            p.FramesToDecode = backlog.FramesToDecode;
            p.FramesToWrite = backlog.Frames;
            p.FilesToWrite = backlog.Files;
            // Sampling on every call keeps each window spanning about a second even when the log
            // skips printing.
            p.FilesPerSecond = m_Rates[static_cast<std::size_t>(c)].Sample(now, backlog.FilesSettled);
        }
        // Without a terminal only the first call, the last call and calls at least a second apart
        // print; on a terminal every call rewrites the rows.
        if (!m_Terminal && !last && m_Printed && now - m_LastPrintNs < kLogIntervalNs) return;
        m_Printed = true;
        m_LastPrintNs = now;
        char text[kStatusTextSize];
        for (std::int32_t c = 0; c < m_CardCount; ++c) {
            FormatStopProgress(c, progress[static_cast<std::size_t>(c)], text, sizeof text);
            if (m_Terminal)
                platform::console_write_at(m_Positions[static_cast<std::size_t>(c)], text, std::strlen(text));
            else
                ConsoleOutput()("%s\n", text);
        }
    }

  private:
    // Files settled per second over about the last second.
    struct RateWindow {
        static constexpr int kSamples = 24;  // at kStopProgressMs, a little more than a second
        std::uint64_t Times[kSamples] = {};
        std::int64_t Files[kSamples] = {};
        int Count = 0;
        int Next = 0;
        double Sample(std::uint64_t now, std::int64_t files) {
            Times[Next] = now;
            Files[Next] = files;
            Next = (Next + 1) % kSamples;
            if (Count < kSamples) ++Count;
            // The rate is -1 until two samples exist or when time did not advance. Example: 100
            // files settled at time t and 130 at t + 1.2 s give 25 files/s.
            const int oldest = (Next - Count + kSamples) % kSamples;
            const int newest = (Next - 1 + kSamples) % kSamples;
            if (Count < 2 || Times[newest] <= Times[oldest]) return -1.0;
            return static_cast<double>(Files[newest] - Files[oldest]) * 1e9 /
                   static_cast<double>(Times[newest] - Times[oldest]);
        }
    };

    std::int32_t m_CardCount;
    bool m_Terminal = false;
    bool m_Printed = false;
    std::uint64_t m_LastPrintNs = 0;
    std::vector<platform::ConsolePosition> m_Positions;
    std::vector<RateWindow> m_Rates;
};

}  // namespace

void FormatStopProgress(std::int32_t card, const StopProgress& progress, char* text, std::size_t size) {
    // A negative rate keeps the "- files/s" text; the empty %-20s argument below appends 20
    // blanks.
    char rate[32] = "- files/s";
    if (progress.FilesPerSecond >= 0.0)
        std::snprintf(rate, sizeof rate, "%.0f files/s", progress.FilesPerSecond);
    // Padded, so that a shorter text overwrites a longer one on the terminal.
    std::snprintf(text, size,
                  "Card %d: %" PRId64 " frames to decode, %" PRId64 " frames in %" PRId64
                  " files still to write, %s%-20s",
                  card, progress.FramesToDecode, progress.FramesToWrite, progress.FilesToWrite, rate, "");
}

MonitorRunState GetStopPhase() { return g_StopPhase.load(std::memory_order_relaxed); }

StopReport StopRecording(SavingFrameGrabber& grabber, std::int32_t cardCount, int signalsAtStop,
                         const std::function<void()>& refresh, int refreshMs) {
    StopReport report;
    // The phase changes first, so readers of GetStopPhase see Stopping while the cards are still
    // being asked to stop.
    g_StopPhase.store(MonitorRunState::Stopping, std::memory_order_relaxed);
    const std::uint64_t start = platform::monotonic_ns();
    ConsoleOutput()(
        "\nStopping: the cards' input ends, the savers write what they hold. ESC or Ctrl-C again "
        "abandons what is not yet written.\n");
    ProgressLines progress(cardCount);
    // The first Show, before BeginStop, gives each rate window its first sample and prints the
    // backlog at once.
    progress.Show(grabber, false);
    // Stopped starts as the result of BeginStop and is combined with StopSucceeded after the wait,
    // unless the wait was left early.
    report.Stopped = grabber.BeginStop();
    std::int64_t droppedAtAbandon = 0;
    std::uint64_t abandonNs = 0;
    std::uint64_t giveUpNs = 0;
    std::uint64_t nextRefreshNs = start + static_cast<std::uint64_t>(refreshMs) * 1'000'000ULL;
    // Every wait here is bounded once the user asked twice: kAbandonGraceMs for the writes in progress,
    // then kGiveUpWaitMs for the cards' dispatch runs after the disk was given up.
    while (!grabber.WaitStopped(kStopProgressMs)) {
        progress.Show(grabber, false);
        const std::uint64_t now = platform::monotonic_ns();
        // The caller's refresh runs at most once per refreshMs between waits; an empty function or
        // a refreshMs of 0 turns it off.
        if (refresh && refreshMs > 0 && now >= nextRefreshNs) {
            nextRefreshNs = now + static_cast<std::uint64_t>(refreshMs) * 1'000'000ULL;
            refresh();
        }
        // Only the first second request acts; droppedAtAbandon is taken before the writes are
        // abandoned, so any later growth of DroppedFiles counts as FramesAbandoned.
        if (!report.Abandoned && SecondRequest(signalsAtStop)) {
            report.Abandoned = true;
            abandonNs = now;
            g_StopPhase.store(MonitorRunState::Abandoning, std::memory_order_relaxed);
            droppedAtAbandon = DroppedFiles(grabber, cardCount);
            TevFITSFileBuffer::AbandonWrites(true);
            grabber.HurryStop();
            ConsoleOutput()("\nAbandoning what is not yet written\n");
        }
        // Once the grace has passed, each file that GiveUpDisk returns is recorded with its path,
        // stage and frame count.
        if (report.Abandoned && !report.GaveUpDisk && now - abandonNs >= kAbandonGraceMs * 1'000'000ULL) {
            report.GaveUpDisk = true;
            giveUpNs = now;
            for (const TevFITSFileBuffer::StuckFile& file : TevFITSFileBuffer::GiveUpDisk())
                report.StuckCalls.push_back({file.Path, file.Stage, file.Frames});
        }
        if (report.GaveUpDisk && now - giveUpNs >= kGiveUpWaitMs * 1'000'000ULL) {
            // Leaving the loop here marks the stop as failed, and StopSucceeded is then not asked.
            report.DispatchLeft = true;
            report.Stopped = false;
            break;
        }
    }
    if (!report.DispatchLeft) report.Stopped = report.Stopped && grabber.StopSucceeded();
    // Disk threads whose calls return after the give-up remove their files; a disk that answers slowly
    // gets that little time, one that does not answer gets nothing more.
    for (const std::uint64_t until = platform::monotonic_ns() + kCleanupWaitMs * 1'000'000ULL;
         report.GaveUpDisk && DiskTickets::OpenCount() > 0 && platform::monotonic_ns() < until;)
        platform::sleep_ms(10);
    // With last set, this final look prints even in a log within the one-second interval.
    progress.Show(grabber, true);
    if (report.Abandoned) {
        report.FramesAbandoned = DroppedFiles(grabber, cardCount) - droppedAtAbandon;
        // AbandonWrites(true) is undone once the abandoned frames have been counted.
        TevFITSFileBuffer::AbandonWrites(false);
    }
    report.Seconds = static_cast<double>(platform::monotonic_ns() - start) / 1e9;
    g_StopPhase.store(MonitorRunState::Stopped, std::memory_order_relaxed);
    return report;
}

void PrintStuckCalls(const StopReport& report) {
    // Nothing is printed for a stop that had no stuck calls and did not leave a card behind.
    if (report.StuckCalls.empty() && !report.DispatchLeft) return;
    // The first few by name; the run summary lists them all.
    constexpr std::size_t kShown = 5;
    for (std::size_t i = 0; i < report.StuckCalls.size() && i < kShown; ++i) {
        const StuckDiskCall& call = report.StuckCalls[i];
        ConsoleOutput()(
            "A disk call was still stuck at the end (%s %s, %d frames): the file is abandoned, "
            "its frames count in DroppedFiles\n",
            call.Stage.c_str(), call.Path.c_str(), static_cast<int>(call.Frames));
    }
    // Example: 8 stuck files print 5 named lines and then "... and 3 more files".
    if (report.StuckCalls.size() > kShown)
        ConsoleOutput()(
            "... and %llu more files in stuck disk calls, abandoned the same way (the run summary "
            "lists them)\n",
            static_cast<unsigned long long>(report.StuckCalls.size() - kShown));
    if (report.DispatchLeft)
        ConsoleOutput()(
            "A card had not finished its stop %d ms after the disk was given up; the program ends "
            "without it\n",
            kGiveUpWaitMs);
}
