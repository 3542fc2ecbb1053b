/*
 * Formats each channel call into a buffer on the stack and routes the text to the console, the
 * debug hook or the log file. The switches, the level mask, the log handle and the hook are
 * atomics, read at every call. EnabledSinks applies the switches in a fixed order: console, debug,
 * log file. Log-file text is staged through WriteLogFileChunks, which turns each line feed into CR
 * LF.
 */
#include "app/messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/console.h"
#include "platform/file.h"

namespace {

constexpr int BufferBytes = 1000;
constexpr std::size_t LogFileBufferBytes = 1000;

// Written at start-up only; atomics keep later reads from other threads well defined.
std::atomic<int> ConsoleSwitch{0};
std::atomic<int> DebugSwitch{0};
std::atomic<int> LogFileSwitch{0};
// Bits set here are on from the start and EnableOutputLevels can only add more; level 2, used for
// the error report, passes: 0x2AB & 2 = 2.
std::atomic<std::uint32_t> OutputLevelMask{0x2AB};
std::atomic<platform::File*> LogFileHandle{nullptr};
std::atomic<DebugSinkHook> DebugHook{nullptr};

// One formatted message; the text is cut at 999 characters so the terminator always fits.
struct Message {
    char Buffer[BufferBytes];
    std::size_t Length = 0;

    Message(const char* Format, va_list Args) {
        // vsnprintf returns the length the whole text would need: a 1500-character message gives
        // Count 1500 and Length 999, the bytes actually kept. A negative count, a format error,
        // leaves an empty message.
        int Count = std::vsnprintf(Buffer, sizeof Buffer, Format, Args);
        if (Count < 0) {
            Buffer[0] = 0;
            Count = 0;
        }
        Length = Count < BufferBytes ? static_cast<std::size_t>(Count) : BufferBytes - 1;
    }
};

void ConsoleSink(const char* Text, std::size_t Length) {
    if (Length > 0) {
        platform::console_write(Text, Length);
    }
}

void DebugSink(const char* Text, std::size_t Length) {
    if (DebugSinkHook Hook = DebugHook.load()) {
        Hook(Text, Length);
    }
}

void EnabledSinks(const Message& Text) {
    if (ConsoleSwitch.load(std::memory_order_relaxed)) {
        ConsoleSink(Text.Buffer, Text.Length);
    }
    if (DebugSwitch.load(std::memory_order_relaxed)) {
        DebugSink(Text.Buffer, Text.Length);
    }
    // The switch alone is not enough: without an open file nothing is written.
    if (LogFileSwitch.load(std::memory_order_relaxed) && IsLogFileOpen()) {
        WriteLogFile(Text.Buffer, Text.Length);
    }
}

// Context is the platform::File that WriteLogFile hands to the chunk writer.
void WriteToLogFile(void* Context, const char* Chunk, std::size_t Length) {
    static_cast<platform::File*>(Context)->write(Chunk, Length);
}

}  // namespace

ConsoleOutput& ConsoleOutput::operator()(const char* Format, ...) {
    va_list Args;
    va_start(Args, Format);
    Message Text(Format, Args);
    va_end(Args);
    ConsoleSink(Text.Buffer, Text.Length);
    return *this;
}

DebugOutput& DebugOutput::operator()(const char* Format, ...) {
    va_list Args;
    va_start(Args, Format);
    Message Text(Format, Args);
    va_end(Args);
    DebugSink(Text.Buffer, Text.Length);
    return *this;
}

LogFileOutput& LogFileOutput::operator()(const char* Format, ...) {
    if (!IsLogFileOpen()) {
        return *this;
    }
    va_list Args;
    va_start(Args, Format);
    Message Text(Format, Args);
    va_end(Args);
    WriteLogFile(Text.Buffer, Text.Length);
    return *this;
}

MessageOutput& MessageOutput::operator()(const char* Format, ...) {
    va_list Args;
    va_start(Args, Format);
    Message Text(Format, Args);
    va_end(Args);
    EnabledSinks(Text);
    return *this;
}

LevelOutput& LevelOutput::operator()(std::uint32_t Level, const char* Format, ...) {
    // Checked before formatting, so a filtered message costs no vsnprintf.
    if ((Level & OutputLevelMask.load(std::memory_order_relaxed)) == 0) {
        return *this;
    }
    va_list Args;
    va_start(Args, Format);
    Message Text(Format, Args);
    va_end(Args);
    EnabledSinks(Text);
    return *this;
}

void EnableConsoleOutput(int Enable) { ConsoleSwitch.store(Enable != 0 ? 1 : 0); }
void EnableDebugOutput(int Enable) { DebugSwitch.store(Enable != 0 ? 1 : 0); }
void EnableLogFileOutput(int Enable) { LogFileSwitch.store(Enable != 0 ? 1 : 0); }
void EnableOutputLevels(std::uint32_t Levels) { OutputLevelMask.fetch_or(Levels); }

void SetLogFileHandle(platform::File* Handle) { LogFileHandle.store(Handle); }
void SetDebugSinkHook(DebugSinkHook Hook) { DebugHook.store(Hook); }

bool IsLogFileOpen() {
    platform::File* Handle = LogFileHandle.load();
    return Handle != nullptr && Handle->is_open();
}

void WriteLogFile(const char* Text, std::size_t Length) {
    platform::File* Handle = LogFileHandle.load();
    if (Handle == nullptr || !Handle->is_open()) {
        return;
    }
    WriteLogFileChunks(Text, Length, WriteToLogFile, Handle);
}

void WriteLogFileChunks(const char* Text, std::size_t Length, LogChunkWriter Write, void* Context) {
    char LogFileBuffer[LogFileBufferBytes];
    std::size_t Staged = 0;
    // Flushes exactly when the buffer fills, so an inserted CR and its LF can land in different
    // chunks; 1000 bytes without line feeds make one write of 1000 and nothing more.
    auto Append = [&](char Byte) {
        LogFileBuffer[Staged++] = Byte;
        if (Staged == LogFileBufferBytes) {
            Write(Context, LogFileBuffer, Staged);
            Staged = 0;
        }
    };
    for (std::size_t Index = 0; Index < Length; ++Index) {
        // The CR is staged before the LF itself: "a\n" becomes the three bytes a, CR, LF.
        if (Text[Index] == '\n') {
            Append('\r');
        }
        Append(Text[Index]);
    }
    // The remainder, 1 to 999 bytes; an empty text makes no call at all.
    if (Staged > 0) {
        Write(Context, LogFileBuffer, Staged);
    }
}
