/*
 * Checks the message channels by what they print: the console and debug channels, the debug sink's
 * test hook, the process-wide console, debug and log switches with the level mask, and the
 * log-file writer. CaptureStdout points descriptor 1 at a temporary file around each action, so
 * stdio writes and raw descriptor writes are both caught and compared as text. Log output is read
 * back in binary, where each line feed written through the log channels appears as a carriage
 * return and line feed. The switch test's steps run in order, and each relies on the state the
 * earlier steps left.
 */
#include "base/messages.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support/temp_folder.h"

namespace {

// Binary mode keeps carriage returns as written, so the log's CRLF pairs compare byte for byte.
std::string ReadWholeFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Runs Action with standard output sent to a temporary file and returns what it wrote.
std::string CaptureStdout(const std::function<void()>& Action) {
    const zfg_test::TempFolder Folder("stdout");
    const std::string Path = Folder / "stdout.txt";
    // Flushing first sends text already buffered to the real standard output rather than into the
    // capture.
    std::fflush(stdout);
    const int Saved = dup(STDOUT_FILENO);
    std::FILE* Capture = std::fopen(Path.c_str(), "wb");
    dup2(fileno(Capture), STDOUT_FILENO);
    Action();
    // This flush comes before descriptor 1 is restored; text still in the stdio buffer would
    // otherwise land on the console instead of the file.
    std::fflush(stdout);
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
    std::fclose(Capture);
    return ReadWholeFile(Path);
}

// Channels that ignore the switches.
TEST(Messages, ConsoleAndDebugChannels) {
    const std::string Long(5000, 'x');
    struct Case {
        const char* Label;
        std::function<void()> Action;
        std::string Expected;
    };
    // The cut keeps at most 999 characters. In the 999 case the trailing '!' is the 1000th
    // character and is dropped, while 998 characters plus a line feed make 999 and pass whole. The
    // debug channel prints nothing to standard output, even when chained.
    const std::vector<Case> Cases = {
        {"formatted", [] { ConsoleOutput()("a%db%s", 5, "c"); }, "a5bc"},
        {"empty text writes nothing", [] { ConsoleOutput()("%s", ""); }, ""},
        {"chained calls", [] { ConsoleOutput()("x")("%c", 'y'); }, "xy"},
        {"5000 characters cut at 999", [&] { ConsoleOutput()("%s", Long.c_str()); }, std::string(999, 'x')},
        {"999 characters kept whole", [&] { ConsoleOutput()("%.999s!", Long.c_str()); },
         std::string(999, 'x')},
        {"998 characters and a line feed", [&] { ConsoleOutput()("%.998s\n", Long.c_str()); },
         std::string(998, 'x') + "\n"},
        {"debug shows nothing", [] { DebugOutput()("hidden %d", 1)("%s", "too"); }, ""},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(CaptureStdout(C.Action), C.Expected) << C.Label;
    }
}

// The hook is a plain function with no context, so the text lives in a global, and each call
// appends so the pieces are seen in order.
std::string HookedText;
void RecordDebugText(const char* Text, std::size_t Length) { HookedText.append(Text, Length); }

// The debug sink's test hook sees each debug text whole, cut as the console's, and nothing once removed.
TEST(Messages, DebugSinkHookSeesTheDebugChannel) {
    const std::string Long(5000, 'z');
    SetDebugSinkHook(&RecordDebugText);
    // The chained call hands the hook two texts, "card 3: ok" then "|", which the recorder joins.
    DebugOutput()("card %d: %s", 3, "ok")("|");
    DebugOutput()("%s", Long.c_str());
    SetDebugSinkHook(nullptr);
    // This is written after the hook is cleared, so it must not appear in the recorded text.
    DebugOutput()("after");
    EXPECT_EQ(HookedText, "card 3: ok|" + std::string(999, 'z'));
}

// The switches, the level mask and the log-file handle are process-wide and only ever grow, so their
// whole history runs as one sequence of steps here.
TEST(Messages, SwitchesLevelsAndLogFile) {
    const zfg_test::TempFolder Folder;
    const std::string LogPath = Folder / "log.txt";
    platform::File Log;
    ASSERT_TRUE(Log.open(LogPath.c_str(), platform::FileMode::Create));
    const std::string Long(5000, 'y');

    struct Step {
        const char* Label;
        std::function<void()> Action;
        std::string Console;
    };
    // Each step's console text is checked on its own, but the log file's contents are checked only
    // once all steps have run and the handle is cleared.
    const std::vector<Step> Steps = {
        {"all sinks off",
         [] {
             MessageOutput()("m");
             LevelOutput()(2, "l");
         },
         ""},
        {"console on",
         [] {
             EnableConsoleOutput(7);
             MessageOutput()("m%d", 1);
         },
         "m1"},
        {"level outside the first mask 0x2AB", [] { LevelOutput()(0x4, "four"); }, ""},
        {"level inside the first mask", [] { LevelOutput()(0x2, "two"); }, "two"},
        {"mask grows to 0x7FF",
         [] {
             // 0x2AB | 0x2AA | 0x554 = 0x7FF. The later level 0x800 shares no bit with it, while
             // 0x801 shares bit 0x1.
             EnableOutputLevels(0x2AA);
             EnableOutputLevels(0x554);
             LevelOutput()(0x4, "four");
         },
         "four"},
        {"level 0x800 has no bit in the mask", [] { LevelOutput()(0x800, "big"); }, ""},
        {"level with one common bit", [] { LevelOutput()(0x801, "mixed"); }, "mixed"},
        {"debug sink on: still printed once",
         [] {
             // Turning the debug sink on adds no second copy on standard output.
             EnableDebugOutput(1);
             LevelOutput()(2, "once");
         },
         "once"},
        {"error report", [] { LevelOutput()(2, "Error thrown in %s at line %d.\n", "Main.cpp", 42); },
         "Error thrown in Main.cpp at line 42.\n"},
        {"log switch on without a log file",
         [] {
             // With the switch on but no handle, LevelOutput still prints and the log gets
             // nothing, so "a" never reaches the file.
             EnableLogFileOutput(1);
             LevelOutput()(2, "a\n");
         },
         "a\n"},
        {"log-file channel without a log file", [] { LogFileOutput()("lost"); }, ""},
        {"log file installed",
         [&] {
             // From here on, LevelOutput and MessageOutput also reach the log, with each line feed
             // written as CRLF.
             SetLogFileHandle(&Log);
             LevelOutput()(2, "b\n");
             MessageOutput()("c");
         },
         "b\nc"},
        {"log-file channel", [] { LogFileOutput()("d\n"); }, ""},
        {"long message to console and log", [&] { MessageOutput()("%s", Long.c_str()); },
         std::string(999, 'y')},
        {"console off",
         [] {
             // With the console off, LevelOutput still writes "e" to the log but not to standard
             // output. ConsoleOutput prints "f" regardless, yet never reaches the log.
             EnableConsoleOutput(0);
             LevelOutput()(2, "e");
             ConsoleOutput()("f");
         },
         "f"},
    };
    for (const Step& S : Steps) {
        EXPECT_EQ(CaptureStdout(S.Action), S.Console) << S.Label;
    }
    // The handle is cleared before Log is closed and goes out of scope, so the channels no longer
    // refer to it.
    SetLogFileHandle(nullptr);
    EXPECT_FALSE(IsLogFileOpen());
    ASSERT_TRUE(Log.close());
    // In order, the log holds b, c, d, the 999 kept characters of the long message and e. The
    // texts "a" and "lost" were written before the handle was set.
    EXPECT_EQ(ReadWholeFile(LogPath),
              "b\r\nc"
              "d\r\n" +
                  std::string(999, 'y') + "e");
}

// Context is the vector the test passes to WriteLogFileChunks, and each chunk becomes one element
// of it.
void RecordChunk(void* Context, const char* Chunk, std::size_t Length) {
    static_cast<std::vector<std::string>*>(Context)->emplace_back(Chunk, Length);
}

TEST(Messages, LogFileWriterStagesAtMost1000Bytes) {
    const std::string A999(999, 'a');
    struct Case {
        const char* Label;
        std::string Text;
        std::vector<std::string> Chunks;
    };
    // Line feeds become CRLF before the text is cut into chunks of at most 1000 bytes, and a pair
    // may straddle two chunks. With 999 bytes, the CR fills the first chunk and the LF starts the
    // next, while 998 bytes plus CRLF fit in one chunk. An existing CR is not paired with the LF,
    // so "x\r\ny" gains another CR. Empty text makes no callback.
    const std::vector<Case> Cases = {
        {"empty", "", {}},
        {"999 bytes and a line feed", A999 + "\n", {A999 + "\r", "\n"}},
        {"998 bytes and a line feed", std::string(998, 'a') + "\n", {std::string(998, 'a') + "\r\n"}},
        {"exactly 1000 bytes", std::string(1000, 'a'), {std::string(1000, 'a')}},
        {"1001 bytes", std::string(1001, 'a'), {std::string(1000, 'a'), "a"}},
        {"carriage return before line feed is kept", "x\r\ny", {"x\r\r\ny"}},
        {"2500 line feeds", std::string(2500, '\n'),
         std::vector<std::string>(5,
                                  [] {
                                      // 500 CRLF pairs are exactly 1000 bytes, so 2500 line feeds,
                                      // which become 5000 bytes, make five full chunks.
                                      std::string Pairs;
                                      for (int Index = 0; Index < 500; ++Index) Pairs += "\r\n";
                                      return Pairs;
                                  }())},
    };
    for (const Case& C : Cases) {
        std::vector<std::string> Chunks;
        WriteLogFileChunks(C.Text.data(), C.Text.size(), RecordChunk, &Chunks);
        EXPECT_EQ(Chunks, C.Chunks) << C.Label;
    }
}

// The whole path to a real file: a log file opened here, written by WriteLogFile.
TEST(Messages, LogFileWriterWritesToTheFile) {
    const zfg_test::TempFolder Folder;
    const std::string LogPath = Folder / "log.txt";
    platform::File Log;
    ASSERT_TRUE(Log.open(LogPath.c_str(), platform::FileMode::Create));
    SetLogFileHandle(&Log);
    ASSERT_TRUE(IsLogFileOpen());
    // 999 bytes and a line feed put a CRLF across the first chunk boundary. The 300 lines that
    // follow run over several more chunks.
    std::string Text = std::string(999, 'a') + "\n";
    std::string Expected = std::string(999, 'a') + "\r\n";
    for (int Line = 0; Line < 300; ++Line) {
        Text += "line " + std::to_string(Line) + "\n";
        Expected += "line " + std::to_string(Line) + "\r\n";
    }
    WriteLogFile(Text.data(), Text.size());
    SetLogFileHandle(nullptr);
    // With no handle set, this text goes nowhere, so the file ends where the expected text does.
    WriteLogFile("ignored\n", 8);
    ASSERT_TRUE(Log.close());
    EXPECT_EQ(ReadWholeFile(LogPath), Expected);
}

}  // namespace
