#pragma once
// The live status screen: a block of 14 status lines per card and data thread, laid out once and then
// rewritten in place, without moving the cursor, at every refresh of the main loop.
//
// Each block takes 17 rows: lines 0-1, a blank row, lines 2-6, a blank row, lines 7-13, a blank row.
// Positions are logical console positions (platform/console.h), so a refresh writes only rows that are
// still on the visible screen. When standard output is no terminal nothing is rewritten; PrintFinal()
// then prints the last values once, so logs keep the final counters.
//
// Used by the main thread only.
#include <cstdint>
#include <vector>

#include "platform/console.h"

class FrameGrabber;
struct ThreadStatus;

constexpr int kStatusLineCount = 14;
constexpr int kStatusTextSize = 200;

// Formats the 14 status lines of one data thread; a null status gives all values 0.
void FormatStatusLines(const ThreadStatus* status, char lines[kStatusLineCount][kStatusTextSize]);

class StatusScreen {
public:
    // Prints the blocks of cardCount x threadsPerCard data threads, recording each line's position.
    void Layout(std::int32_t cardCount, std::int32_t threadsPerCard);
    // Rewrites every block from the grabber's latest status of each data thread.
    void Refresh(FrameGrabber& grabber);
    // Prints "Card %d thread %d\n" and the 14 lines of every data thread once (for non-terminal output).
    void PrintFinal(FrameGrabber& grabber);

private:
    std::int32_t m_CardCount = 0;
    std::int32_t m_ThreadsPerCard = 0;
    std::vector<platform::ConsolePosition> m_ScreenCursorPosition;  // by card, thread and line
};
