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
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/main_thread.h"
#include "platform/console.h"

class SavingFrameGrabber;
struct ThreadStatus;

constexpr int kStatusLineCount = 14;
constexpr int kStatusTextSize = 200;

// The labels of the 14 status values, in screen order: CCDNumber, FrameNumber, CameraFrames, GrabberFrames,
// DroppedFrames, DroppedFiles, DataClockCount, then the seven error counters.
extern const char* const kStatusNames[kStatusLineCount];
// The 14 values of one data thread as the screen shows them; a null status gives all values 0. A status
// without a frame (ThreadStatus::HasFrame false: only error counters published so far) gives its counters
// and 0 for the seven frame values. framesNotWritten: frames that took a save index but are in no file
// (their file could not be written or was abandoned); they count in DroppedFiles and DroppedFrames, so that
// frames in the files = GrabberFrames - DroppedFiles.
void GetStatusValues(const ThreadStatus* status, std::int64_t values[kStatusLineCount],
                     std::int64_t framesNotWritten = 0);
// The values of card c, data thread t of the program's grabber, its savers' unwritten frames included.
void GetThreadValues(SavingFrameGrabber& grabber, std::int32_t c, std::int32_t t,
                     std::int64_t values[kStatusLineCount]);
// Beside the 14 values, what was refused as already received: the reports of card c that named a buffer
// the card had not refilled (RepeatedBuffers, the card's count, shown with each of its data threads) and
// the frames of data thread t whose number it had received already (RepeatedFrames); and the frames the
// camera sent in the samples the card took at the end of its input but never handed on, estimated from
// the card's count and the frame size (FramesLostAtStop). Never part of CameraFrames, GrabberFrames or
// DroppedFrames.
constexpr int kRepeatCount = 3;
extern const char* const kRepeatNames[kRepeatCount];
void GetRepeatValues(SavingFrameGrabber& grabber, std::int32_t c, std::int32_t t,
                     std::int64_t values[kRepeatCount]);
// Formats the 14 status lines from the values of one data thread.
void FormatStatusLines(const std::int64_t values[kStatusLineCount],
                       char lines[kStatusLineCount][kStatusTextSize]);
// Formats the 14 status lines of one data thread; a null status gives all values 0.
void FormatStatusLines(const ThreadStatus* status, char lines[kStatusLineCount][kStatusTextSize]);

// Free space of the root folder's file system and how long it lasts at the recent write rate of the file
// writers. The main thread takes a sample about once a second (a statvfs and one atomic load); worker and
// writer threads are never involved beyond the writers' byte counter.
class DiskSpaceMonitor {
  public:
    static constexpr int kWindowSamples = 11;  // the rate is taken over the last 10 sample intervals

    // A sample: monotonic time in ns, bytes all writers have written so far, free bytes (-1: unknown).
    void Sample(std::uint64_t nowNs, std::int64_t bytesWritten, std::int64_t freeBytes);
    std::int64_t GetFreeBytes() const { return m_FreeBytes; }
    // Bytes per second between the oldest and the newest sample of the window; 0 before two samples.
    double GetWriteRate() const;
    // Seconds until the free space is used up at that rate; -1 when the rate is 0 or the space unknown.
    std::int64_t GetSecondsLeft() const;

  private:
    std::uint64_t m_Times[kWindowSamples] = {};
    std::int64_t m_Bytes[kWindowSamples] = {};
    int m_Count = 0;  // samples in the window
    int m_Next = 0;   // slot of the next sample
    std::int64_t m_FreeBytes = -1;
};

// "1.50 GiB" style: bytes in B, KiB, MiB, GiB or TiB with two decimals; "unknown" for a negative value.
void FormatBytes(std::int64_t bytes, char* text, std::size_t size);
// The line below the status blocks, padded with blanks to kStatusTextSize - 1 characters so that it
// overwrites a longer previous text:
// "FreeDiskSpace  = 71.52 GiB   WriteRate = 150.30 MiB/s   TimeLeft = 0:08:07   FilesNotWritten = 0".
// TimeLeft shows "-" when secondsLeft is negative.
void FormatDiskLine(std::int64_t freeBytes, double bytesPerSecond, std::int64_t secondsLeft,
                    std::int64_t filesNotWritten, char text[kStatusTextSize]);

// The compact table, one row per card and data thread, for windows too small for the blocks:
// "Card Thr   CCD CameraFrames GrabberFrames DroppedFrames DroppedFiles  Errors", then rows such as
// "   0   1     3         1041          1041             0            0       2 *": Errors is the sum of the
// seven error counters, marked with "*" while it has moved within the last kErrorMarkSeconds. Rows are
// padded with blanks to kCompactRowWidth characters, so that a shorter row overwrites a longer one.
constexpr int kCompactRowWidth = 79;
constexpr int kErrorMarkSeconds = 5;
void FormatCompactHeader(char text[kStatusTextSize]);
void FormatCompactRow(std::int32_t card, std::int32_t thread, const std::int64_t values[kStatusLineCount],
                      bool errorsMoved, char text[kStatusTextSize]);
// The disk line cut into rows of at most `columns` characters at the blanks between its fields, each row
// padded with blanks to `columns` (all of it in one row when columns is 0 or it fits); returns the rows
// made, at most kDiskLineRows.
constexpr int kDiskLineRows = 4;
int SplitDiskLine(const char* text, int columns, char rows[kDiskLineRows][kStatusTextSize]);
// Rows the full blocks of `threads` data threads take on a terminal of `columns` columns, with the disk line
// below them and the row of the cursor.
int FullLayoutRows(std::int32_t threads, int columns);

class StatusScreen {
  public:
    // Prints the blocks of cardCount x threadsPerCard data threads, recording each line's position, and
    // the rows below them for the disk line. When the blocks do not fit the terminal's window, it prints
    // the compact table instead.
    void Layout(std::int32_t cardCount, std::int32_t threadsPerCard) REQUIRES(g_MainThread);
    // Rewrites the disk line below the blocks or the table (terminal only).
    void ShowDiskLine(const char* text) REQUIRES(g_MainThread);
    // Rewrites every block (or row of the table) from the grabber's latest status of each data thread.
    // When the window has grown or shrunk so that the other form fits it, lays the screen out afresh first.
    void Refresh(SavingFrameGrabber& grabber) REQUIRES(g_MainThread);
    // Prints "Card %d thread %d\n", the 14 lines and the kRepeatNames lines of every data thread once,
    // unless the full blocks are on a terminal already: without a terminal, and after the compact table.
    void PrintFinal(SavingFrameGrabber& grabber) REQUIRES(g_MainThread);
    bool IsCompact() const { return m_Compact; }
    // On a terminal, after the blocks' last refresh: one line per data thread with the kRepeatNames values
    // ("Card 0 thread 1: RepeatedBuffers = 0, RepeatedFrames = 0, FramesLostAtStop = 0").
    void PrintRepeats(SavingFrameGrabber& grabber) REQUIRES(g_MainThread);

  private:
    bool WantsCompact() const;

    std::int32_t m_CardCount = 0;
    std::int32_t m_ThreadsPerCard = 0;
    bool m_Compact = false;
    int m_LayoutColumns = 0;
    std::vector<platform::ConsolePosition> m_ScreenCursorPosition;  // by card, thread and line (or row)
    std::vector<std::int64_t> m_ErrorSums;                          // compact table: by card and thread
    std::vector<std::uint64_t> m_ErrorMovedNs;                      // when the sum last moved; 0: never
    std::vector<platform::ConsolePosition> m_DiskLinePositions;
    std::vector<char> m_DiskText;  // the last disk line shown, for a new layout
    bool m_HasDiskLine = false;
};
