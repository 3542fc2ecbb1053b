#include "app/status_screen.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "acquisition/frame_grabber.h"
#include "acquisition/acquisition_thread.h"
#include "app/messages.h"

void FormatStatusLines(const ThreadStatus* status, char lines[kStatusLineCount][kStatusTextSize]) {
    std::int32_t ccd = 0, cameraFrames = 0, grabberFrames = 0, droppedFrames = 0, droppedFiles = 0;
    std::int64_t frameNumber = 0, dataClock = 0;
    std::int32_t counters[7] = {};
    if (status != nullptr) {
        ccd = status->m_CcdNumber;
        frameNumber = status->m_FrameNumber;
        cameraFrames = status->m_FrameIndex + 1;
        grabberFrames = status->m_GrabIndex + 1;
        droppedFrames = status->GetLostFrames();
        droppedFiles = status->GetDroppedBySaver();
        dataClock = status->m_DataClockCount;
        counters[0] = status->m_BadCCDNumbers;
        counters[1] = status->m_BadFrameNumbers;
        counters[2] = status->m_NonZeroStartLineNumbers;
        counters[3] = status->m_NonConsecutiveLineNumbers;
        counters[4] = status->m_BadLineLengths;
        counters[5] = status->m_BadFrameSizes;
        counters[6] = status->m_FrameProcessingErrors;
    }
    std::snprintf(lines[0], kStatusTextSize, "CCDNumber      = %-10d", ccd);
    std::snprintf(lines[1], kStatusTextSize, "FrameNumber    = %-10" PRId64, frameNumber);
    std::snprintf(lines[2], kStatusTextSize, "CameraFrames   = %-10d", cameraFrames);
    std::snprintf(lines[3], kStatusTextSize, "GrabberFrames  = %-10d", grabberFrames);
    std::snprintf(lines[4], kStatusTextSize, "DroppedFrames  = %-10d", droppedFrames);
    std::snprintf(lines[5], kStatusTextSize, "DroppedFiles   = %-10d", droppedFiles);
    std::snprintf(lines[6], kStatusTextSize, "DataClockCount = %-10" PRId64, dataClock);
    static const char* const kCounterFormats[7] = {
        "BadCCDNumbers             = %-10d", "BadFrameNumbers           = %-10d",
        "NonZeroStartLineNumbers   = %-10d", "NonConsecutiveLineNumbers = %-10d",
        "BadLineLengths            = %-10d", "BadFrameSizes             = %-10d",
        "FrameProcessingErrors     = %-10d",
    };
    for (int i = 0; i < 7; ++i) std::snprintf(lines[7 + i], kStatusTextSize, kCounterFormats[i], counters[i]);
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
