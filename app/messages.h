#pragma once
// Message channels, output switches and TevError.
//
// Every text the program prints (except the in-place status screen) goes through a channel: a small
// stateless object made at the point of use and called with a printf-style format:
//
//     ConsoleOutput()("Frame grabber opened\n");
//     LevelOutput()(2, "Error thrown in %s at line %d.\n", Error.GetFile(), Error.GetLine());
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
    ConsoleOutput& operator()(const char* Format, ...) ZFG_PRINTF_FORMAT(2, 3);
};

// Writes to the debug sink, which shows nothing (used for the card library trace).
class DebugOutput {
public:
    DebugOutput& operator()(const char* Format, ...) ZFG_PRINTF_FORMAT(2, 3);
};

// Writes to the log file when one is open (IsLogFileOpen), whatever the log-file switch says.
class LogFileOutput {
public:
    LogFileOutput& operator()(const char* Format, ...) ZFG_PRINTF_FORMAT(2, 3);
};

// Writes to every enabled sink: console, then debug, then log file (when open).
class MessageOutput {
public:
    MessageOutput& operator()(const char* Format, ...) ZFG_PRINTF_FORMAT(2, 3);
};

// Writes to every enabled sink when Level shares at least one bit with OutputLevelMask; otherwise
// nothing is formatted or written.
class LevelOutput {
public:
    LevelOutput& operator()(std::uint32_t Level, const char* Format, ...) ZFG_PRINTF_FORMAT(3, 4);
};

// Switches: a non-zero argument turns the sink on, 0 turns it off. All start off.
void EnableConsoleOutput(int Enable);
void EnableDebugOutput(int Enable);
void EnableLogFileOutput(int Enable);
// OutputLevelMask |= Levels. The mask starts as 0x2AB; nothing clears bits.
void EnableOutputLevels(std::uint32_t Levels);

// The log file: nothing in the program opens one. SetLogFileHandle installs a file opened for writing by
// the caller, who keeps ownership and keeps it open while messages may be written (null = no log file).
// The file is written without a lock: install it before other threads exist and write from one thread.
void SetLogFileHandle(platform::File* Handle);
bool IsLogFileOpen();

// Writes Length bytes of Text to the log file, each line feed as carriage return + line feed, in writes
// of at most 1000 staged bytes. Does nothing when no log file is open. Write results are ignored.
void WriteLogFile(const char* Text, std::size_t Length);

// The staging of WriteLogFile with the destination given: Write is called once per staged chunk
// (1 to 1000 bytes), in order. WriteLogFile is this with the log file as destination.
using LogChunkWriter = void (*)(void* Context, const char* Chunk, std::size_t Length);
void WriteLogFileChunks(const char* Text, std::size_t Length, LogChunkWriter Write, void* Context);

// For tests only: Hook receives every text that reaches the debug sink (Length bytes, also null-terminated),
// from whichever thread wrote it; null (the start) shows nothing again. The program never sets it.
using DebugSinkHook = void (*)(const char* Text, std::size_t Length);
void SetDebugSinkHook(DebugSinkHook Hook);

// The one exception type: raised and caught only by the main program, at a start-up step that failed.
// A plain value; File is a string constant of the program and is not owned.
class TevError {
public:
    TevError(const char* File, std::int32_t Line, std::int32_t Value)
        : m_File(File), m_Line(Line), m_Value(Value) {}
    const char* GetFile() const { return m_File; }
    std::int32_t GetLine() const { return m_Line; }
    std::int32_t GetValue() const { return m_Value; }

private:
    const char* m_File;
    std::int32_t m_Line;
    std::int32_t m_Value;
};
