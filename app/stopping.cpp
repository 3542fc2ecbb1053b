#include "app/stopping.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/program_data.h"
#include "app/status_screen.h"
#include "output/messages.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "storage/fits_file_buffer.h"

namespace {

constexpr int kCtrlC = 3;
// Without a terminal the progress is printed once a second (a log keeps every line).
constexpr std::uint64_t kLogIntervalNs = 1'000'000'000ULL;

// Frames counted in DroppedFiles over every data thread.
std::int64_t DroppedFiles(SavingFrameGrabber& grabber, std::int32_t cardCount) {
    std::int64_t sum = 0;
    std::int64_t values[kStatusLineCount];
    for (std::int32_t c = 0; c < cardCount; ++c) {
        for (std::int32_t t = 0; t < grabber.GetThreadsPerCard(); ++t) {
            GetThreadValues(grabber, c, t, values);
            sum += values[5];
        }
    }
    return sum;
}

// True when the user asks a second time: ESC, Ctrl-C (as a key or a signal), or a stop signal.
bool SecondRequest(int signalsAtStop) {
    if (platform::stop_signal_count() != signalsAtStop) return true;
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
        if (!m_Terminal) return;
        for (std::int32_t c = 0; c < m_CardCount; ++c) {
            m_Positions.push_back(platform::console_cursor());
            ConsoleOutput()("\n");
        }
    }

    void Show(SavingFrameGrabber& grabber, bool last) {
        const std::uint64_t now = platform::monotonic_ns();
        if (!m_Terminal && !last && m_Printed && now - m_LastPrintNs < kLogIntervalNs) return;
        m_Printed = true;
        m_LastPrintNs = now;
        char text[kStatusTextSize];
        for (std::int32_t c = 0; c < m_CardCount; ++c) {
            const SavingFrameGrabber::Backlog backlog = grabber.GetBacklog(c);
            FormatStopProgress(c, backlog.Frames, backlog.Files, text, sizeof text);
            if (m_Terminal)
                platform::console_write_at(m_Positions[static_cast<std::size_t>(c)], text, std::strlen(text));
            else
                ConsoleOutput()("%s\n", text);
        }
    }

  private:
    std::int32_t m_CardCount;
    bool m_Terminal = false;
    bool m_Printed = false;
    std::uint64_t m_LastPrintNs = 0;
    std::vector<platform::ConsolePosition> m_Positions;
};

}  // namespace

void FormatStopProgress(std::int32_t card, std::int64_t frames, std::int64_t files, char* text,
                        std::size_t size) {
    // Padded, so that a shorter text overwrites a longer one on the terminal.
    std::snprintf(text, size, "Card %d: %" PRId64 " frames in %" PRId64 " files still to write%-20s", card,
                  frames, files, "");
}

StopReport StopRecording(SavingFrameGrabber& grabber, std::int32_t cardCount, int signalsAtStop) {
    StopReport report;
    const std::uint64_t start = platform::monotonic_ns();
    ConsoleOutput()(
        "\nStopping: the cards' input ends, the savers write what they hold. ESC or Ctrl-C again "
        "abandons what is not yet written.\n");
    ProgressLines progress(cardCount);
    progress.Show(grabber, false);
    report.Stopped = grabber.BeginStop();
    std::int64_t droppedAtAbandon = 0;
    while (!grabber.WaitStopped(kStopProgressMs)) {
        progress.Show(grabber, false);
        if (!report.Abandoned && SecondRequest(signalsAtStop)) {
            report.Abandoned = true;
            droppedAtAbandon = DroppedFiles(grabber, cardCount);
            TevFITSFileBuffer::AbandonWrites(true);
            grabber.HurryStop();
            ConsoleOutput()("\nAbandoning what is not yet written\n");
        }
    }
    progress.Show(grabber, true);
    if (report.Abandoned) {
        report.FramesAbandoned = DroppedFiles(grabber, cardCount) - droppedAtAbandon;
        TevFITSFileBuffer::AbandonWrites(false);
    }
    report.Seconds = static_cast<double>(platform::monotonic_ns() - start) / 1e9;
    return report;
}
