/*
 * Turns each data thread's status into 14 values and shows them either as a 14-line block or as
 * one compact table row, with a disk-space line below that can wrap over up to four rows.
 * StatusScreen::Layout prints blank rows and records the console position of every line before any
 * value is written. Refresh and ShowDiskLine therefore depend on Layout having run, and afterwards
 * they only overwrite those positions. Refresh reads values through GetThreadValues and calls
 * Layout again when a change in window size changes which form fits. DiskSpaceMonitor keeps a ring
 * of samples, and the difference between its oldest and newest sample gives the write rate shown
 * on the disk line.
 */
#include "app/status_screen.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "acquisition/acquisition_thread.h"
#include "acquisition/error_counters.h"
#include "acquisition/frame_grabber.h"
#include "app/program_data.h"
#include "base/messages.h"
#include "cards/acquisition_card.h"
#include "platform/clock.h"

// The seven frame labels come first, then one label per entry of ZFG_ERROR_COUNTERS, made from the
// entry's name by the X-macro.
const char* const kStatusNames[kStatusLineCount] = {"CCDNumber",
                                                    "FrameNumber",
                                                    "CameraFrames",
                                                    "GrabberFrames",
                                                    "DroppedFrames",
                                                    "DroppedFiles",
                                                    "DataClockCount",
#define ZFG_ERROR_COUNTER_NAME(Name) #Name,
                                                    ZFG_ERROR_COUNTERS(ZFG_ERROR_COUNTER_NAME)
#undef ZFG_ERROR_COUNTER_NAME
};

void GetStatusValues(const ThreadStatus* status, std::int64_t values[kStatusLineCount],
                     std::int64_t framesNotWritten) {
    // Indices 0-6 hold the frame values and 7 onward the error counters; the assert ties this
    // layout to kStatusLineCount and kErrorCounterCount.
    static_assert(kStatusLineCount == 7 + kErrorCounterCount);
    // Every slot is zeroed first, so a null status or one without a frame leaves no slot unset.
    for (int i = 0; i < kStatusLineCount; ++i) values[i] = 0;
    if (status == nullptr) return;
    // The counters count from the run's start; the frame values only once a frame has completed.
    const ErrorCounters& counters = *status;
    // Each table entry is a pointer to an ErrorCounters member, read from the status through its
    // ErrorCounters view bound above.
    for (int i = 0; i < kErrorCounterCount; ++i) values[7 + i] = counters.*kErrorCounterTable[i].m_Field;
    if (!status->HasFrame()) return;
    values[0] = status->m_CcdNumber;
    values[1] = status->m_FrameNumber;
    // The indices count from zero, so a latest frame index of 1040 shows as 1041 frames; widening
    // before adding keeps the +1 in 64 bits.
    values[2] = std::int64_t{status->m_FrameIndex} + 1;
    values[3] = std::int64_t{status->m_GrabIndex} + 1;
    // Frames that took a save index but reached no file are added to both drop counts.
    values[4] = status->GetLostFrames() + framesNotWritten;
    values[5] = status->GetDroppedBySaver() + framesNotWritten;
    values[6] = status->m_DataClockCount;
}

const char* const kRepeatNames[kRepeatCount] = {"RepeatedBuffers", "RepeatedFrames", "FramesLostAtStop"};

void GetRepeatValues(SavingFrameGrabber& grabber, std::int32_t c, std::int32_t t,
                     std::int64_t values[kRepeatCount]) {
    const AcquisitionCard* card = grabber.GetCard(c);
    // A missing card or thread gives 0 instead of failing, so callers can loop over every index.
    values[0] = card != nullptr ? card->GetRepeatedBuffers() : 0;
    const ThreadStatus* status = grabber.GetThreadStatus(c, t);
    values[1] = status != nullptr ? status->m_RepeatedFrames : 0;
    values[2] = status != nullptr ? status->m_FramesLostAtStop : 0;
}

void GetThreadValues(SavingFrameGrabber& grabber, std::int32_t c, std::int32_t t,
                     std::int64_t values[kStatusLineCount]) {
    GetStatusValues(grabber.GetThreadStatus(c, t), values, grabber.GetFramesNotWritten(c, t));
}

void FormatStatusLines(const ThreadStatus* status, char lines[kStatusLineCount][kStatusTextSize]) {
    std::int64_t values[kStatusLineCount];
    GetStatusValues(status, values);
    FormatStatusLines(values, lines);
}

void FormatStatusLines(const std::int64_t values[kStatusLineCount],
                       char lines[kStatusLineCount][kStatusTextSize]) {
    // Labels padded so that the values of lines 0-6 and of lines 7-13 start in one column; the 32-bit
    // values are shown as such.
    for (int i = 0; i < kStatusLineCount; ++i) {
        // FrameNumber (1) and DataClockCount (6) print in full 64 bits; every other value is cut
        // to int32 for %d. Labels are padded to 15 characters and values to 10, so "CCDNumber" and
        // 3 give "CCDNumber      = 3" followed by blanks.
        const bool wide = i == 1 || i == 6;
        if (i < 7 && wide) {
            std::snprintf(lines[i], kStatusTextSize, "%-15s= %-10" PRId64, kStatusNames[i], values[i]);
        } else if (i < 7) {
            std::snprintf(lines[i], kStatusTextSize, "%-15s= %-10d", kStatusNames[i],
                          static_cast<std::int32_t>(values[i]));
        } else {
            std::snprintf(lines[i], kStatusTextSize, "%-26s= %-10d", kStatusNames[i],
                          static_cast<std::int32_t>(values[i]));
        }
    }
}

namespace {

// Rows the disk line needs at a width: the widest values it can show.
int DiskLineRows(int columns) {
    char line[kStatusTextSize];
    // The arguments stand for the widest values, as 1<<62 bytes formats as "4194304.00 TiB"; the
    // rows counted this way are what Layout reserves, and ShowDiskLine writes no more rows than
    // were reserved.
    FormatDiskLine(std::int64_t{1} << 62, 1e18, 999999999, 9999999999, line);
    char rows[kDiskLineRows][kStatusTextSize];
    return SplitDiskLine(line, columns, rows);
}

}  // namespace

void FormatCompactHeader(char text[kStatusTextSize]) {
    // The header is padded to kCompactRowWidth like every row, so both share one width.
    std::snprintf(text, kStatusTextSize, "%-*s", kCompactRowWidth,
                  "Card Thr   CCD CameraFrames GrabberFrames DroppedFrames DroppedFiles  Errors");
}

void FormatCompactRow(std::int32_t card, std::int32_t thread, const std::int64_t values[kStatusLineCount],
                      bool errorsMoved, char text[kStatusTextSize]) {
    std::int64_t errors = 0;
    // The error column is the sum of slots 7-13, the same sum Refresh compares to decide the "*"
    // mark.
    for (int i = 7; i < kStatusLineCount; ++i) errors += values[i];
    const int n = std::snprintf(
        text, kStatusTextSize,
        "%4d %3d %5" PRId64 " %12" PRId64 " %13" PRId64 " %13" PRId64 " %12" PRId64 " %7" PRId64 " %s", card,
        thread, values[0], values[2], values[3], values[4], values[5], errors, errorsMoved ? "*" : " ");
    // snprintf returns the length it produced, so a 76-character row gets three blanks to reach
    // 79; a negative return starts the blanks at 0, and the loop never touches the buffer's last
    // byte.
    for (int i = n < 0 ? 0 : n; i < kCompactRowWidth && i < kStatusTextSize - 1; ++i) text[i] = ' ';
    // The terminator goes at the longer of the printed length and 79, capped at the buffer's last
    // byte, so a row longer than 79 keeps its tail.
    text[std::min(std::max(n, kCompactRowWidth), kStatusTextSize - 1)] = '\0';
}

int SplitDiskLine(const char* text, int columns, char rows[kDiskLineRows][kStatusTextSize]) {
    static constexpr char kSeparator[] = "   ";
    // FormatDiskLine pads its text with blanks to 199 characters; trimming them keeps that padding
    // out of the last field.
    const std::string line = [&] {
        std::string t(text);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
    }();
    // A columns value of 0 or less means no wrapping, and the width becomes the whole buffer.
    const std::size_t width =
        columns > 0 ? std::min<std::size_t>(columns, kStatusTextSize - 1) : kStatusTextSize - 1;
    // Whole fields (separated by three blanks) go into a row while they fit; a field wider than a row is
    // cut at the row's end.
    std::string current;
    int count = 0;
    const auto emit = [&](const std::string& row) {
        if (count == kDiskLineRows) return;
        const std::size_t n = std::min(row.size(), width);
        // With wrapping, each row is padded to the window width to blank older text; without it,
        // to the original text's full padded length, so the single row covers as much as before.
        const std::size_t padded = columns > 0 ? width : std::max(n, std::strlen(text));
        std::memcpy(rows[count], row.data(), n);
        for (std::size_t i = n; i < padded && i < kStatusTextSize - 1; ++i) rows[count][i] = ' ';
        rows[count][std::min<std::size_t>(padded, kStatusTextSize - 1)] = '\0';
        ++count;
    };
    std::size_t at = 0;
    while (at <= line.size()) {
        std::size_t next = line.find(kSeparator, at);
        if (next == std::string::npos) next = line.size();
        const std::string field = line.substr(at, next - at);
        // A field starts a new row only when the current row is non-empty, so a field wider than
        // the row goes in alone and emit cuts it. Example at 60 columns: fields of 26, 24, 18 and
        // 19 characters give rows of 26+3+24 = 53 and 18+3+19 = 40, because 53+3+18 exceeds 60;
        // the two blanks in "FreeDiskSpace  =" are no separator.
        if (!current.empty() && current.size() + 3 + field.size() > width) {
            emit(current);
            current.clear();
        }
        current += (current.empty() ? "" : kSeparator) + field;
        at = next + 3;
    }
    // The last row is emitted even when empty, so any text gives at least one row unless four were
    // already made.
    emit(current);
    return count;
}

int FullLayoutRows(std::int32_t threads, int columns) {
    // Each block takes 14 lines plus 3 blank rows, and one more row is left for the cursor.
    // Example: 4 threads and a one-row disk line need 4*17 + 1 + 1 = 70 rows.
    return threads * (kStatusLineCount + 3) + DiskLineRows(columns) + 1;
}

bool StatusScreen::WantsCompact() const {
    // Without a terminal, or when the row count is unknown (0 or less), the full form is kept.
    if (!platform::console_is_terminal()) return false;
    const int rows = platform::console_rows();
    return rows > 0 && FullLayoutRows(m_CardCount * m_ThreadsPerCard, platform::console_columns()) > rows;
}

void StatusScreen::Layout(std::int32_t cardCount, std::int32_t threadsPerCard) {
    // Negative counts become 0, which leaves a layout made of the disk rows only.
    m_CardCount = cardCount > 0 ? cardCount : 0;
    m_ThreadsPerCard = threadsPerCard > 0 ? threadsPerCard : 0;
    m_Compact = WantsCompact();
    m_LayoutColumns = platform::console_columns();
    const std::size_t threads = static_cast<std::size_t>(m_CardCount) * m_ThreadsPerCard;
    // One slot per thread in the compact form and 14 per thread otherwise, filled in the
    // card-then-thread order that Refresh walks with k.
    m_ScreenCursorPosition.assign(threads * (m_Compact ? 1 : kStatusLineCount), platform::ConsolePosition{});
    // The sums restart at 0, so a thread that already has errors is marked again at the next
    // Refresh.
    m_ErrorSums.assign(threads, 0);
    m_ErrorMovedNs.assign(threads, 0);
    std::size_t k = 0;
    if (m_Compact) {
        char header[kStatusTextSize];
        FormatCompactHeader(header);
        ConsoleOutput()("%s\n", header);
        for (std::size_t i = 0; i < threads; ++i) {
            // The position is taken before the newline, so it points at the start of the blank row
            // that the newline leaves behind.
            m_ScreenCursorPosition[k++] = platform::console_cursor();
            ConsoleOutput()("\n");
        }
        ConsoleOutput()("\n");
    } else {
        for (std::size_t i = 0; i < threads; ++i) {
            for (int line = 0; line < kStatusLineCount; ++line) {
                m_ScreenCursorPosition[k++] = platform::console_cursor();
                ConsoleOutput()("\n");
                // These newlines make the blank rows after FrameNumber and DataClockCount; no
                // position is stored for them.
                if (line == 1 || line == 6) ConsoleOutput()("\n");
            }
            ConsoleOutput()("\n");
        }
    }
    m_DiskLinePositions.clear();
    // The number of rows the widest disk line needs at this width.
    for (int row = DiskLineRows(m_LayoutColumns); row > 0; --row) {
        m_DiskLinePositions.push_back(platform::console_cursor());
        ConsoleOutput()("\n");
    }
    m_HasDiskLine = true;
    // The line shown before the new layout is written again at the new rows; the stored buffer
    // itself is passed.
    if (!m_DiskText.empty()) ShowDiskLine(m_DiskText.data());
}

void StatusScreen::ShowDiskLine(const char* text) {
    if (!m_HasDiskLine || text == nullptr) return;
    // The text is saved with its terminator before the terminal check; when Layout passes the
    // saved buffer back, it is not copied onto itself.
    if (text != m_DiskText.data()) m_DiskText.assign(text, text + std::strlen(text) + 1);
    if (!platform::console_is_terminal()) return;
    char rows[kDiskLineRows][kStatusTextSize];
    // The text is split at the width the rows were reserved for, and no more rows are written than
    // there are positions.
    const int count = SplitDiskLine(text, m_LayoutColumns, rows);
    for (int i = 0; i < count && i < static_cast<int>(m_DiskLinePositions.size()); ++i)
        platform::console_write_at(m_DiskLinePositions[static_cast<std::size_t>(i)], rows[i],
                                   std::strlen(rows[i]));
}

void StatusScreen::Refresh(SavingFrameGrabber& grabber) {
    // The messages of the recording threads go out here, as far as the console takes them at once.
    platform::console_flush(0);
    // Without a terminal nothing is rewritten; PrintFinal prints the values instead.
    if (!platform::console_is_terminal()) return;
    // A window that grew or shrank so that the other form fits gets the screen laid out afresh.
    if (WantsCompact() != m_Compact) Layout(m_CardCount, m_ThreadsPerCard);
    char lines[kStatusLineCount][kStatusTextSize];
    std::int64_t values[kStatusLineCount];
    // One timestamp serves the whole pass, so every row's mark is judged against the same moment.
    const std::uint64_t now = platform::monotonic_ns();
    std::size_t k = 0;
    std::size_t index = 0;
    for (std::int32_t c = 0; c < m_CardCount; ++c) {
        for (std::int32_t t = 0; t < m_ThreadsPerCard; ++t, ++index) {
            GetThreadValues(grabber, c, t, values);
            if (m_Compact) {
                std::int64_t errors = 0;
                for (int i = 7; i < kStatusLineCount; ++i) errors += values[i];
                // A sum that differs from the previous refresh stamps the time, and the row stays
                // marked while fewer than kErrorMarkSeconds (5e9 ns) have passed; a stamp of 0
                // means the sum never moved.
                if (errors != m_ErrorSums[index]) {
                    m_ErrorSums[index] = errors;
                    m_ErrorMovedNs[index] = now;
                }
                const bool moved = m_ErrorMovedNs[index] != 0 &&
                                   now - m_ErrorMovedNs[index] < kErrorMarkSeconds * 1'000'000'000ULL;
                char row[kStatusTextSize];
                FormatCompactRow(c, t, values, moved, row);
                // There is one position per thread in the compact form, so k advances once here
                // and 14 times below.
                platform::console_write_at(m_ScreenCursorPosition[k++], row, std::strlen(row));
                continue;
            }
            FormatStatusLines(values, lines);
            for (int i = 0; i < kStatusLineCount; ++i, ++k)
                platform::console_write_at(m_ScreenCursorPosition[k], lines[i], std::strlen(lines[i]));
        }
    }
}

void StatusScreen::PrintFinal(SavingFrameGrabber& grabber) {
    // This skips only when the full blocks are on a terminal, where the last refresh already shows
    // the values; output that is no terminal, and the compact table, get the full lines printed.
    if (platform::console_is_terminal() && !m_Compact) return;
    char lines[kStatusLineCount][kStatusTextSize];
    std::int64_t values[kStatusLineCount];
    for (std::int32_t c = 0; c < m_CardCount; ++c) {
        for (std::int32_t t = 0; t < m_ThreadsPerCard; ++t) {
            GetThreadValues(grabber, c, t, values);
            FormatStatusLines(values, lines);
            ConsoleOutput()("Card %d thread %d\n", c, t);
            for (int i = 0; i < kStatusLineCount; ++i) ConsoleOutput()("%s\n", lines[i]);
            std::int64_t repeats[kRepeatCount];
            GetRepeatValues(grabber, c, t, repeats);
            for (int i = 0; i < kRepeatCount; ++i)
                ConsoleOutput()("%-26s= %-10" PRId64 "\n", kRepeatNames[i], repeats[i]);
        }
    }
}

void StatusScreen::PrintRepeats(SavingFrameGrabber& grabber) {
    for (std::int32_t c = 0; c < m_CardCount; ++c) {
        for (std::int32_t t = 0; t < m_ThreadsPerCard; ++t) {
            std::int64_t repeats[kRepeatCount];
            GetRepeatValues(grabber, c, t, repeats);
            ConsoleOutput()("Card %d thread %d: %s = %" PRId64 ", %s = %" PRId64 ", %s = %" PRId64 "\n", c, t,
                            kRepeatNames[0], repeats[0], kRepeatNames[1], repeats[1], kRepeatNames[2],
                            repeats[2]);
        }
    }
}

void DiskSpaceMonitor::Sample(std::uint64_t nowNs, std::int64_t bytesWritten, std::int64_t freeBytes) {
    m_FreeBytes = freeBytes;
    m_Times[m_Next] = nowNs;
    m_Bytes[m_Next] = bytesWritten;
    // The samples form a ring: m_Next wraps to 0 after slot 10 and m_Count stops at 11, so each
    // new sample overwrites the oldest one.
    m_Next = (m_Next + 1) % kWindowSamples;
    if (m_Count < kWindowSamples) ++m_Count;
}

double DiskSpaceMonitor::GetWriteRate() const {
    if (m_Count < 2) return 0.0;
    const int newest = (m_Next + kWindowSamples - 1) % kWindowSamples;
    // The oldest sample sits m_Count slots before m_Next. Example: after 13 samples m_Next is 2
    // and m_Count is 11, so the newest is slot 1 (sample 12) and the oldest is slot 2 (sample 2):
    // ten intervals.
    const int oldest = (m_Next + kWindowSamples - m_Count) % kWindowSamples;
    // If time did not advance or the byte count did not grow, the rate is 0, which also keeps the
    // divisor positive.
    if (m_Times[newest] <= m_Times[oldest] || m_Bytes[newest] <= m_Bytes[oldest]) return 0.0;
    return static_cast<double>(m_Bytes[newest] - m_Bytes[oldest]) * 1e9 /
           static_cast<double>(m_Times[newest] - m_Times[oldest]);
}

std::int64_t DiskSpaceMonitor::GetSecondsLeft() const {
    const double rate = GetWriteRate();
    if (m_FreeBytes < 0 || rate <= 0.0) return -1;
    // The result is truncated to whole seconds. Example: 71.52 GiB free at 150.30 MiB/s gives 487
    // s, shown as 0:08:07.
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
    // The value is divided by 1024 until it falls below 1024 or reaches TiB. Example: 1536 gives
    // "1.50 KiB", while 1023 prints exactly as "1023 B".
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
    // A rate of 0 or below shows as 0 B/s; fractions of a byte per second are dropped.
    FormatBytes(bytesPerSecond > 0.0 ? static_cast<std::int64_t>(bytesPerSecond) : 0, rate, sizeof rate);
    // Hours are not wrapped at 24. Example: 3725 s shows as 1:02:05.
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
    // The last byte is set even when snprintf truncated, so the text always ends at its full
    // padded length.
    text[kStatusTextSize - 1] = '\0';
}
