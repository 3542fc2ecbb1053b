#include "app/status_screen.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "acquisition/acquisition_thread.h"
#include "acquisition/error_counters.h"
#include "acquisition/frame_grabber.h"
#include "app/messages.h"

void FormatStatusLines(const ThreadStatus* status, char lines[kStatusLineCount][kStatusTextSize]) {
    std::int32_t ccd = 0, cameraFrames = 0, grabberFrames = 0, droppedFrames = 0, droppedFiles = 0;
    std::int64_t frameNumber = 0, dataClock = 0;
    ErrorCounters counters;
    if (status != nullptr) counters = *status;
    if (status != nullptr && status->HasFrame()) {
        ccd = status->m_CcdNumber;
        frameNumber = status->m_FrameNumber;
        cameraFrames = status->m_FrameIndex + 1;
        grabberFrames = status->m_GrabIndex + 1;
        droppedFrames = status->GetLostFrames();
        droppedFiles = status->GetDroppedBySaver();
        dataClock = status->m_DataClockCount;
    }
    std::snprintf(lines[0], kStatusTextSize, "CCDNumber      = %-10d", ccd);
    std::snprintf(lines[1], kStatusTextSize, "FrameNumber    = %-10" PRId64, frameNumber);
    std::snprintf(lines[2], kStatusTextSize, "CameraFrames   = %-10d", cameraFrames);
    std::snprintf(lines[3], kStatusTextSize, "GrabberFrames  = %-10d", grabberFrames);
    std::snprintf(lines[4], kStatusTextSize, "DroppedFrames  = %-10d", droppedFrames);
    std::snprintf(lines[5], kStatusTextSize, "DroppedFiles   = %-10d", droppedFiles);
    std::snprintf(lines[6], kStatusTextSize, "DataClockCount = %-10" PRId64, dataClock);
    // The counters' labels padded to the longest one (NonConsecutiveLineNumbers) and a blank.
    static_assert(kStatusLineCount == 7 + kErrorCounterCount);
    for (int i = 0; i < kErrorCounterCount; ++i) {
        const ErrorCounterEntry& counter = kErrorCounterTable[i];
        std::snprintf(lines[7 + i], kStatusTextSize, "%-26s= %-10d", counter.m_Name,
                      counters.*counter.m_Field);
    }
}

void StatusScreen::Layout(std::int32_t cardCount, std::int32_t threadsPerCard) {
    m_CardCount = cardCount > 0 ? cardCount : 0;
    m_ThreadsPerCard = threadsPerCard > 0 ? threadsPerCard : 0;
    m_ScreenCursorPosition.assign(static_cast<std::size_t>(m_CardCount) * m_ThreadsPerCard * kStatusLineCount,
                                  platform::ConsolePosition{});
    std::size_t k = 0;
    for (std::int32_t c = 0; c < m_CardCount; ++c) {
        for (std::int32_t t = 0; t < m_ThreadsPerCard; ++t) {
            for (int i = 0; i < kStatusLineCount; ++i) {
                m_ScreenCursorPosition[k++] = platform::console_cursor();
                ConsoleOutput()("\n");
                if (i == 1 || i == 6) ConsoleOutput()("\n");
            }
            ConsoleOutput()("\n");
        }
    }
    m_DiskLinePosition = platform::console_cursor();
    m_HasDiskLine = true;
    ConsoleOutput()("\n");
}

void StatusScreen::ShowDiskLine(const char* text) {
    if (!m_HasDiskLine || text == nullptr || !platform::console_is_terminal()) return;
    platform::console_write_at(m_DiskLinePosition, text, std::strlen(text));
}

void StatusScreen::Refresh(FrameGrabber& grabber) {
    if (!platform::console_is_terminal()) return;
    char lines[kStatusLineCount][kStatusTextSize];
    std::size_t k = 0;
    for (std::int32_t c = 0; c < m_CardCount; ++c) {
        for (std::int32_t t = 0; t < m_ThreadsPerCard; ++t) {
            FormatStatusLines(grabber.GetThreadStatus(c, t), lines);
            for (int i = 0; i < kStatusLineCount; ++i, ++k)
                platform::console_write_at(m_ScreenCursorPosition[k], lines[i], std::strlen(lines[i]));
        }
    }
}

void StatusScreen::PrintFinal(FrameGrabber& grabber) {
    char lines[kStatusLineCount][kStatusTextSize];
    for (std::int32_t c = 0; c < m_CardCount; ++c) {
        for (std::int32_t t = 0; t < m_ThreadsPerCard; ++t) {
            FormatStatusLines(grabber.GetThreadStatus(c, t), lines);
            ConsoleOutput()("Card %d thread %d\n", c, t);
            for (int i = 0; i < kStatusLineCount; ++i) ConsoleOutput()("%s\n", lines[i]);
        }
    }
}

void DiskSpaceMonitor::Sample(std::uint64_t nowNs, std::int64_t bytesWritten, std::int64_t freeBytes) {
    m_FreeBytes = freeBytes;
    m_Times[m_Next] = nowNs;
    m_Bytes[m_Next] = bytesWritten;
    m_Next = (m_Next + 1) % kWindowSamples;
    if (m_Count < kWindowSamples) ++m_Count;
}

double DiskSpaceMonitor::GetWriteRate() const {
    if (m_Count < 2) return 0.0;
    const int newest = (m_Next + kWindowSamples - 1) % kWindowSamples;
    const int oldest = (m_Next + kWindowSamples - m_Count) % kWindowSamples;
    if (m_Times[newest] <= m_Times[oldest] || m_Bytes[newest] <= m_Bytes[oldest]) return 0.0;
    return static_cast<double>(m_Bytes[newest] - m_Bytes[oldest]) * 1e9 /
           static_cast<double>(m_Times[newest] - m_Times[oldest]);
}

std::int64_t DiskSpaceMonitor::GetSecondsLeft() const {
    const double rate = GetWriteRate();
    if (m_FreeBytes < 0 || rate <= 0.0) return -1;
    return static_cast<std::int64_t>(static_cast<double>(m_FreeBytes) / rate);
}

void FormatBytes(std::int64_t bytes, char* text, std::size_t size) {
    if (bytes < 0) {
        std::snprintf(text, size, "unknown");
        return;
    }
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0)
        std::snprintf(text, size, "%" PRId64 " B", bytes);
    else
        std::snprintf(text, size, "%.2f %s", value, kUnits[unit]);
}

void FormatDiskLine(std::int64_t freeBytes, double bytesPerSecond, std::int64_t secondsLeft,
                    std::int64_t filesNotWritten, char text[kStatusTextSize]) {
    char space[32], rate[32], left[32];
    FormatBytes(freeBytes, space, sizeof space);
    FormatBytes(bytesPerSecond > 0.0 ? static_cast<std::int64_t>(bytesPerSecond) : 0, rate, sizeof rate);
    if (secondsLeft < 0)
        std::snprintf(left, sizeof left, "-");
    else
        std::snprintf(left, sizeof left, "%" PRId64 ":%02d:%02d", secondsLeft / 3600,
                      static_cast<int>(secondsLeft / 60 % 60), static_cast<int>(secondsLeft % 60));
    const int n =
        std::snprintf(text, kStatusTextSize,
                      "FreeDiskSpace  = %s   WriteRate = %s/s   TimeLeft = %s   FilesNotWritten = %" PRId64,
                      space, rate, left, filesNotWritten);
    // Blank the rest, so a shorter text overwrites a longer one.
    for (int i = n < 0 ? 0 : n; i < kStatusTextSize - 1; ++i) text[i] = ' ';
    text[kStatusTextSize - 1] = '\0';
}
