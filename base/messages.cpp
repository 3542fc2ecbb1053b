/*
 * Formats printf-style messages into a fixed 1000-byte buffer and routes them to the console, a
 * debug hook and the log file. The switches, the level mask, the log file handle and the hook are
 * atomics set at start-up. MessageOutput sends to every sink whose switch is on. LevelOutput does
 * the same only when the level shares a bit with the mask. ConsoleOutput and DebugOutput write to
 * their one sink whatever its switch says. LogFileOutput writes only while a log file is open. Log
 * file text has each newline written as CR LF, in chunks of at most 1000 bytes.
 */
#include "base/messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/console.h"
#include "platform/file.h"

namespace {

constexpr int kBufferBytes = 1000;
constexpr std::size_t kLogFileBufferBytes = 1000;

// Written at start-up only; atomics keep later reads from other threads well defined.
std::atomic<int> ConsoleSwitch{0};
std::atomic<int> DebugSwitch{0};
std::atomic<int> LogFileSwitch{0};
std::atomic<std::uint32_t> OutputLevelMask{0x2AB};
std::atomic<platform::File*> LogFileHandle{nullptr};
std::atomic<DebugSinkHook> DebugHook{nullptr};

// One formatted message; the text is cut at 999 characters so the terminator always fits.
class Message {
  public:
    Message(const char* format, va_list args) {
        int count = std::vsnprintf(m_Buffer, sizeof m_Buffer, format, args);
        // vsnprintf returns a negative count on an encoding error; the message then becomes empty
        // instead of printing whatever the buffer holds.
        if (count < 0) {
            m_Buffer[0] = 0;
            count = 0;
        }
        // vsnprintf returns the length it would have written. A 1500-character message gives count
        // 1500, so the length is cut to 999 and the buffer holds those 999 characters and the
        // terminator.
        m_Length = count < kBufferBytes ? static_cast<std::size_t>(count) : kBufferBytes - 1;
    }
    const char* GetText() const { return m_Buffer; }
    std::size_t GetLength() const { return m_Length; }

  private:
    char m_Buffer[kBufferBytes];
    std::size_t m_Length = 0;
};

// Formats the arguments after `format` (the last named parameter of the calling variadic function) into
// one Message and hands it to `send`.
#define ZFG_SEND_FORMATTED(send, format)  \
    do {                                  \
        va_list args;                     \
        va_start(args, format);           \
        const Message text(format, args); \
        va_end(args);                     \
        send(text);                       \
    } while (false)

void ConsoleSink(const char* text, std::size_t length) {
    if (length > 0) {
        platform::console_write(text, length);
    }
}

void DebugSink(const char* text, std::size_t length) {
    // The hook is loaded once, so one that is cleared meanwhile is never called through a null
    // pointer.
    if (DebugSinkHook hook = DebugHook.load()) {
        hook(text, length);
    }
}

void ToConsole(const Message& text) { ConsoleSink(text.GetText(), text.GetLength()); }
void ToDebug(const Message& text) { DebugSink(text.GetText(), text.GetLength()); }
void ToLogFile(const Message& text) { WriteLogFile(text.GetText(), text.GetLength()); }

void ToEnabledSinks(const Message& text) {
    if (ConsoleSwitch.load(std::memory_order_relaxed)) {
        ToConsole(text);
    }
    if (DebugSwitch.load(std::memory_order_relaxed)) {
        ToDebug(text);
    }
    if (LogFileSwitch.load(std::memory_order_relaxed) && IsLogFileOpen()) {
        ToLogFile(text);
    }
}

void WriteToLogFile(void* context, const char* chunk, std::size_t length) {
    static_cast<platform::File*>(context)->write(chunk, length);
}

}  // namespace

ConsoleOutput& ConsoleOutput::operator()(const char* format, ...) {
    ZFG_SEND_FORMATTED(ToConsole, format);
    return *this;
}

DebugOutput& DebugOutput::operator()(const char* format, ...) {
    ZFG_SEND_FORMATTED(ToDebug, format);
    return *this;
}

LogFileOutput& LogFileOutput::operator()(const char* format, ...) {
    // The log file is tested before formatting, so no formatting work is done while no log file is
    // open.
    if (IsLogFileOpen()) {
        ZFG_SEND_FORMATTED(ToLogFile, format);
    }
    return *this;
}

MessageOutput& MessageOutput::operator()(const char* format, ...) {
    ZFG_SEND_FORMATTED(ToEnabledSinks, format);
    return *this;
}

LevelOutput& LevelOutput::operator()(std::uint32_t level, const char* format, ...) {
    // Any bit shared with the mask lets the message through; the sinks' switches still decide
    // where it goes.
    if ((level & OutputLevelMask.load(std::memory_order_relaxed)) != 0) {
        ZFG_SEND_FORMATTED(ToEnabledSinks, format);
    }
    return *this;
}

void EnableConsoleOutput(int enable) { ConsoleSwitch.store(enable != 0 ? 1 : 0); }
void EnableDebugOutput(int enable) { DebugSwitch.store(enable != 0 ? 1 : 0); }
void EnableLogFileOutput(int enable) { LogFileSwitch.store(enable != 0 ? 1 : 0); }
// Levels are only ORed into the mask, so no call here can turn a level off, including those set at
// start-up.
void EnableOutputLevels(std::uint32_t levels) { OutputLevelMask.fetch_or(levels); }

void SetLogFileHandle(platform::File* handle) { LogFileHandle.store(handle); }
void SetDebugSinkHook(DebugSinkHook hook) { DebugHook.store(hook); }

bool IsLogFileOpen() {
    platform::File* handle = LogFileHandle.load();
    return handle != nullptr && handle->is_open();
}

void WriteLogFile(const char* text, std::size_t length) {
    platform::File* handle = LogFileHandle.load();
    if (handle == nullptr || !handle->is_open()) {
        return;
    }
    WriteLogFileChunks(text, length, WriteToLogFile, handle);
}

void WriteLogFileChunks(const char* text, std::size_t length, LogChunkWriter write, void* context) {
    char logFileBuffer[kLogFileBufferBytes];
    std::size_t staged = 0;
    // When the buffer fills, it is written and staging starts again. A CR can therefore end one
    // chunk and its LF begin the next: with 999 bytes staged, a newline's CR fills the buffer and
    // flushes it, and the LF opens the next chunk.
    auto append = [&](char byte) {
        logFileBuffer[staged++] = byte;
        if (staged == kLogFileBufferBytes) {
            write(context, logFileBuffer, staged);
            staged = 0;
        }
    };
    for (std::size_t index = 0; index < length; ++index) {
        if (text[index] == '\n') {
            append('\r');
        }
        append(text[index]);
    }
    // The partly filled last chunk is written here; empty text makes no write call at all.
    if (staged > 0) {
        write(context, logFileBuffer, staged);
    }
}
