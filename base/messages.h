#pragma once
// Message channels, output switches and TevError.
//
// Every text the program prints (except the in-place status screen) goes through a channel: a small
// stateless object made at the point of use and called with a printf-style format:
//
//     ConsoleOutput()("Frame grabber opened\n");
//     LevelOutput()(2, "Error thrown in %s at line %d.\n", error.GetFile(), error.GetLine());
//
// A call formats into a 1000-byte buffer local to the call and hands the text to its sinks; messages of
// 1000 characters or more are cut at 999. Each call returns the channel, so calls may be chained. Nothing
// reports success or failure; output errors are ignored.
//
// Sinks: the console (platform::console_write, one write per message, unbuffered), the debug sink
// (shows nothing; tests may read it, SetDebugSinkHook) and the log file (LogFileHandle, line feeds written
// as CR LF). Each sink has a switch; LevelOutput is filtered by OutputLevelMask.
//
// Threads: channels may be called from any thread. The switches, the mask and the log-file handle are
// set once at start-up, before other threads exist, and only read afterwards.
//
// The format attribute makes the compiler check every call's arguments; an empty format literal is
// refused by -Wformat-zero-length, so write ("%s", "") where a message may be empty.
#include <cstddef>
#include <cstdint>

namespace platform {
class File;
}

#define ZFG_PRINTF_FORMAT(FormatIndex, FirstArg) __attribute__((format(printf, FormatIndex, FirstArg)))

// Writes to the console, whatever the console switch says.
class ConsoleOutput {
  public:
    ConsoleOutput& operator()(const char* format, ...) ZFG_PRINTF_FORMAT(2, 3);
};

// Writes to the debug sink, which shows nothing (used for the card library trace).
class DebugOutput {
  public:
    DebugOutput& operator()(const char* format, ...) ZFG_PRINTF_FORMAT(2, 3);
};

// Writes to the log file when one is open (IsLogFileOpen), whatever the log-file switch says.
class LogFileOutput {
  public:
    LogFileOutput& operator()(const char* format, ...) ZFG_PRINTF_FORMAT(2, 3);
};

// Writes to every enabled sink: console, then debug, then log file (when open).
class MessageOutput {
  public:
    MessageOutput& operator()(const char* format, ...) ZFG_PRINTF_FORMAT(2, 3);
};

// Writes to every enabled sink when level shares at least one bit with OutputLevelMask; otherwise
// nothing is formatted or written.
class LevelOutput {
  public:
    LevelOutput& operator()(std::uint32_t level, const char* format, ...) ZFG_PRINTF_FORMAT(3, 4);
};

// Switches: a non-zero argument turns the sink on, 0 turns it off. All start off.
void EnableConsoleOutput(int enable);
void EnableDebugOutput(int enable);
void EnableLogFileOutput(int enable);
// OutputLevelMask |= levels. The mask starts as 0x2AB; nothing clears bits.
void EnableOutputLevels(std::uint32_t levels);

// The log file: nothing in the program opens one. SetLogFileHandle installs a file opened for writing by
// the caller, who keeps ownership and keeps it open while messages may be written (null = no log file).
// The file is written without a lock: install it before other threads exist and write from one thread.
void SetLogFileHandle(platform::File* handle);
bool IsLogFileOpen();

// Writes length bytes of text to the log file, each line feed as carriage return + line feed, in writes
// of at most 1000 staged bytes. Does nothing when no log file is open. Write results are ignored.
void WriteLogFile(const char* text, std::size_t length);

// The staging of WriteLogFile with the destination given: write is called once per staged chunk
// (1 to 1000 bytes), in order. WriteLogFile is this with the log file as destination.
using LogChunkWriter = void (*)(void* context, const char* chunk, std::size_t length);
void WriteLogFileChunks(const char* text, std::size_t length, LogChunkWriter write, void* context);

// For tests only: hook receives every text that reaches the debug sink (length bytes, also null-terminated),
// from whichever thread wrote it; null (the start) shows nothing again. The program never sets it.
using DebugSinkHook = void (*)(const char* text, std::size_t length);
void SetDebugSinkHook(DebugSinkHook hook);

// The one exception type: raised and caught only by the main program, at a start-up step that failed.
// A plain value; File is a string constant of the program and is not owned.
class TevError {
  public:
    TevError(const char* file, std::int32_t line, std::int32_t value)
        : m_File(file), m_Line(line), m_Value(value) {}
    const char* GetFile() const { return m_File; }
    std::int32_t GetLine() const { return m_Line; }
    std::int32_t GetValue() const { return m_Value; }

  private:
    const char* m_File;
    std::int32_t m_Line;
    std::int32_t m_Value;
};
