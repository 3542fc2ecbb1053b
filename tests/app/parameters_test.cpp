/*
 * Tests for parsing settings into a ParameterList, which can read a command line, a text or a file
 * and turns it into an ordered list of name and value pairs. Each case parses into a list, and the
 * checks either confirm that the text is refused and the list is left empty, or look the pairs up
 * by case-folded name and ordinal. Further tests cover reading a Parameter's value as a 32-bit
 * number, the warnings given about settings that may not say what was meant, and the reading of
 * the monitor port and address. A fixture writes parameter files into a temporary folder so that
 * ParseFile can be tested against real files.
 */
#include "app/parameters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Checks that the list holds exactly the expected parameters: for each name, its values in order.
void ExpectParameters(const ParameterList& List, const Pairs& Expected) {
    EXPECT_EQ(List.GetParameterCount(), static_cast<int>(Expected.size()));
    // Each expected pair is looked up by its name plus how many earlier pairs share that exact
    // name. For example, in {{"A","1"},{"B","2"},{"A","3"}} the third pair is looked up as
    // Find("A", 1), so repeated names must be spelled the same in the expected list.
    for (std::size_t Index = 0; Index < Expected.size(); ++Index) {
        const std::string& Name = Expected[Index].first;
        int Ordinal = 0;
        for (std::size_t Earlier = 0; Earlier < Index; ++Earlier) {
            Ordinal += Expected[Earlier].first == Name ? 1 : 0;
        }
        const Parameter* Found = List.Find(Name.c_str(), Ordinal);
        // Find returns the NotFoundParameter object rather than null when nothing matches, so
        // calling IsValid on the result is always possible. This ASSERT leaves only this helper,
        // not the calling test.
        ASSERT_TRUE(Found->IsValid()) << Name << " #" << Ordinal;
        EXPECT_EQ(std::string(Found->GetValue()), Expected[Index].second) << Name << " #" << Ordinal;
    }
}

struct CommandLineCase {
    const char* Label;
    std::vector<const char*> Arguments;  // after the program name
    // Accepted means ParseCommandLine must return 1. Expected is checked only for accepted cases,
    // and refused cases must leave zero parameters.
    bool Accepted;
    Pairs Expected;
};

TEST(ParameterList, CommandLinesAcceptedAndRefused) {
    // The accepted cases show the command-line grammar. Arguments are joined by blanks and runs of
    // white space shrink to one blank. A value runs until the next name=value word or the end of
    // the line. "#", ";" and "!" start a comment that runs to the end, because a command line has
    // no line feeds.
    const std::vector<CommandLineCase> Cases = {
        {"no arguments", {}, true, {}},
        {"only empty arguments", {"", ""}, true, {}},
        {"name without regard to case", {"framesperfile=5"}, true, {{"FramesPerFile", "5"}}},
        {"repeated name keeps both, first found first",
         {"FramesPerFile=5", "FramesPerFile=7"},
         true,
         {{"FramesPerFile", "5"}, {"FramesPerFile", "7"}}},
        {"blanks around the equals sign",
         {"RootFolder", "=", "D:\\Data"},
         true,
         {{"RootFolder", "D:\\Data"}}},
        {"value of several arguments",
         {"SequenceName=my", "night", "run", "FramesPerFile=5"},
         true,
         {{"SequenceName", "my night run"}, {"FramesPerFile", "5"}}},
        {"white space runs become one blank",
         {"SequenceName=my   night\t\t run  "},
         true,
         {{"SequenceName", "my night run"}}},
        {"words after a value belong to it", {"A=1 2 3 B=4"}, true, {{"A", "1 2 3"}, {"B", "4"}}},
        {"last value runs to the end", {"A=1", "B"}, true, {{"A", "1 B"}}},
        {"words before the first name are ignored", {"junk", "words", "A=1"}, true, {{"A", "1"}}},
        {"comment argument runs to the end",
         {"FramesPerFile=5", "#", "comment", "B=2"},
         true,
         {{"FramesPerFile", "5"}}},
        {"comment glued to a parameter",
         {"FramesPerFile=5", ";FrameBufferBytes=1"},
         true,
         {{"FramesPerFile", "5"}}},
        {"comment right after a value", {"A=1!B=2"}, true, {{"A", "1"}}},
        {"a single word", {"word"}, true, {}},
        {"only a comment", {"!", "A=1"}, true, {}},
        {"bytes above 127 are ordinary",
         {"A=\xe9t\xe9", "\xff=1"},
         true,
         {{"A", "\xe9t\xe9"}, {"\xff", "1"}}},
        {"empty argument between parameters", {"A=1", "", "B=2"}, true, {{"A", "1"}, {"B", "2"}}},
        {"name with nothing after the equals sign", {"A="}, false, {}},
        {"equals sign at the start", {"=5"}, false, {}},
        {"equals sign alone", {"="}, false, {}},
        {"two equals signs", {"A==5"}, false, {}},
        {"second equals sign after a value", {"A=1=2"}, false, {}},
        {"equals sign in the next argument", {"A=1", "=2"}, false, {}},
        {"equals sign then a comment to the end", {"A=", "#comment"}, false, {}},
        {"equals sign then blanks only", {"A", "=", " "}, false, {}},
    };
    for (const CommandLineCase& Case : Cases) {
        SCOPED_TRACE(Case.Label);
        // A real argv starts with the program name, so one is put first here. It is a bare word
        // before any name, so it could not become a parameter in any case.
        std::vector<const char*> Vector = {"ZarnoFrameGrabber"};
        Vector.insert(Vector.end(), Case.Arguments.begin(), Case.Arguments.end());
        ParameterList List;
        // A list that held something before: a refused text must leave it empty.
        ASSERT_EQ(List.Parse("Stale=1"), 1);
        EXPECT_EQ(List.ParseCommandLine(static_cast<int>(Vector.size()), Vector.data()),
                  Case.Accepted ? 1 : 0);
        if (Case.Accepted) {
            ExpectParameters(List, Case.Expected);
        } else {
            EXPECT_EQ(List.GetParameterCount(), 0);
        }
        // Whether the text is accepted or refused, the "Stale" parameter must be gone, which shows
        // that each parse replaces the list's contents instead of adding to them.
        EXPECT_FALSE(List.Find("Stale", -1)->IsValid());
    }
}

struct TextCase {
    const char* Label;
    const char* Text;
    bool Accepted;
    Pairs Expected;
};

// Texts with line feeds, as a parameter file holds them: comments end at a line feed.
TEST(ParameterList, TextsWithLinesAcceptedAndRefused) {
    // Unlike on a command line, a line feed ends a comment here, so a name, its equals sign and
    // its value may be split by comment lines. A null text is accepted as if it were empty.
    const std::vector<TextCase> Cases = {
        {"null text", nullptr, true, {}},
        {"empty text", "", true, {}},
        {"comment ends at the line feed", "A=1 # c\nB=2\n", true, {{"A", "1"}, {"B", "2"}}},
        {"value on the line after the equals sign", "A=\n5", true, {{"A", "5"}}},
        {"comment between equals sign and value", "A= ! c\n 5", true, {{"A", "5"}}},
        {"comment between name and equals sign", "A ; c\n = 5", true, {{"A", "5"}}},
        {"carriage returns are white space", "A=1\r\nB=2\r\n", true, {{"A", "1"}, {"B", "2"}}},
        {"comment after equals sign to the end", "A=\n# only a comment", false, {}},
        {"equals after a comment line", "A=1\n# c\n=2", false, {}},
    };
    for (const TextCase& Case : Cases) {
        SCOPED_TRACE(Case.Label);
        ParameterList List;
        EXPECT_EQ(List.Parse(Case.Text), Case.Accepted ? 1 : 0);
        // For refused cases Expected is empty, so this call checks that the parameter count is
        // zero.
        ExpectParameters(List, Case.Expected);
    }
}

TEST(ParameterList, FindAndCountOf) {
    ParameterList List;
    // Names are stored as written ("a") but found regardless of case. Ordinal 1 of "A" is the
    // third parameter, "A=3". Ordinal 2 does not exist and gives the shared NotFoundParameter
    // object, as does a null name.
    ASSERT_EQ(List.Parse("a=1 B=2 A=3"), 1);
    EXPECT_EQ(std::string(List.Find("A", -1)->GetValue()), "1");
    EXPECT_EQ(std::string(List.Find("A", 1)->GetValue()), "3");
    EXPECT_EQ(List.Find("A", 2), &NotFoundParameter);
    EXPECT_EQ(List.Find("C", -1), &NotFoundParameter);
    EXPECT_EQ(List.Find(nullptr, -1), &NotFoundParameter);
    EXPECT_EQ(List.CountOf("a"), 2);
    EXPECT_EQ(List.CountOf("b"), 1);
    // The whole name must match, so "AB" counts no parameter even though "A" is its prefix.
    EXPECT_EQ(List.CountOf("AB"), 0);
}

TEST(Parameter, MatchesFoldsOnlyAsciiLetters) {
    struct Case {
        const char* Name;
        const char* Given;
        bool Matches;
    };
    // The last three pairs differ only in bit 0x20, the same bit that separates ASCII upper and
    // lower case. They must still not match, because only the letters A to Z are folded.
    const std::vector<Case> Cases = {
        {"FramesPerFile", "framesperfile", true},
        {"FramesPerFile", "FRAMESPERFILE", true},
        {"FramesPerFile", "FramesPerFil", false},
        {"FramesPerFil", "FramesPerFile", false},
        {"A", nullptr, false},
        {"\xc9", "\xe9", false},
        {"[", "{", false},
        {"@", "`", false},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(Parameter(C.Name, "v").Matches(C.Given), C.Matches)
            << C.Name << " / " << (C.Given ? C.Given : "null");
    }
    // The not-found object matches no name and reports itself invalid.
    EXPECT_FALSE(NotFoundParameter.Matches("A"));
    EXPECT_FALSE(NotFoundParameter.IsValid());
}

TEST(Parameter, ScanReadsOneSigned32BitDecimalNumber) {
    struct Case {
        const char* Value;
        bool Accepted;
        std::int32_t Number;
    };
    // Scan with "%d%" reads a leading number and ignores what follows. "12abc" gives 12, and
    // "0x10" gives 0 because reading stops at the x. Values outside the signed 32-bit range are
    // refused rather than wrapped; for example 4294967296 is 2^32 and would wrap to 0. The sign
    // must touch the digits, so "- 5" is refused.
    const std::vector<Case> Cases = {
        {"20", true, 20},
        {"12abc", true, 12},
        {"20 frames", true, 20},
        {"0x10", true, 0},
        {"-5", true, -5},
        {"+7", true, 7},
        {" \t42", true, 42},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"abc", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+x", false, 0},
        {"- 5", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const Case& C : Cases) {
        // 12345 is a marker: every refused case must leave the output unchanged.
        std::int32_t Out = 12345;
        EXPECT_EQ(Parameter("N", C.Value).Scan("%d%", Out), C.Accepted) << C.Value;
        EXPECT_EQ(Out, C.Accepted ? C.Number : 12345) << C.Value;
    }
    std::int32_t Out = 0;
    EXPECT_FALSE(NotFoundParameter.Scan("%d%", Out));
    // Only the "%d%" format is shown being accepted; "%x" is refused even for a plain number.
    EXPECT_FALSE(Parameter("N", "5").Scan("%x", Out));
}

// Number settings are read whole: a number followed by a unit or other text is refused, not cut short.
TEST(Parameter, ScanIntegerAcceptsOnlyAWholeSigned32BitNumber) {
    struct Case {
        const char* Value;
        bool Accepted;
        std::int32_t Number;
    };
    // White space, including line feeds and carriage returns, is allowed on either side of the
    // number. Any other character refuses the whole value, so "24MB" does not give 24. "-0" gives
    // 0.
    const std::vector<Case> Cases = {
        {"20", true, 20},
        {"-5", true, -5},
        {"+7", true, 7},
        {"007", true, 7},
        {"-0", true, 0},
        {" \t42", true, 42},
        {"42 ", true, 42},
        {"\n 42 \r\n", true, 42},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"24MB", false, 0},
        {"12abc", false, 0},
        {"0x10", false, 0},
        {"1 2", false, 0},
        {"20 frames", false, 0},
        {"1.5", false, 0},
        {"1e3", false, 0},
        {"5-", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"- 5", false, 0},
        {"--5", false, 0},
        {"abc", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const Case& C : Cases) {
        std::int32_t Out = 12345;
        EXPECT_EQ(Parameter("N", C.Value).ScanInteger(Out), C.Accepted) << "'" << C.Value << "'";
        EXPECT_EQ(Out, C.Accepted ? C.Number : 12345) << "'" << C.Value << "'";
    }
    std::int32_t Out = 12345;
    EXPECT_FALSE(NotFoundParameter.ScanInteger(Out));
    // The not-found object is refused without writing to the output.
    EXPECT_EQ(Out, 12345);
}

TEST(ParameterList, GetParameterWalksEveryParameterInTextOrder) {
    ParameterList List;
    EXPECT_EQ(List.GetParameter(0), &NotFoundParameter);
    // Index order is text order, and it includes unknown and repeated names. "Unknown=2 3" shows
    // that the two words joined by a blank form one value.
    ASSERT_EQ(List.Parse("a=1 Unknown=2 3 A=4"), 1);
    const Pairs Expected = {{"a", "1"}, {"Unknown", "2 3"}, {"A", "4"}};
    for (int Index = 0; Index < static_cast<int>(Expected.size()); ++Index) {
        const Parameter* Found = List.GetParameter(Index);
        ASSERT_TRUE(Found->IsValid()) << Index;
        EXPECT_EQ(std::string(Found->GetName()), Expected[Index].first) << Index;
        EXPECT_EQ(std::string(Found->GetValue()), Expected[Index].second) << Index;
    }
    EXPECT_EQ(List.GetParameter(3), &NotFoundParameter);
    // Negative and past-the-end indexes give the not-found object rather than failing.
    EXPECT_EQ(List.GetParameter(-1), &NotFoundParameter);
    List.Clear();
    EXPECT_EQ(List.GetParameter(0), &NotFoundParameter);
}

class ParameterFile : public ::testing::Test {
  protected:
    void Write(const std::string& Text) {
        // Binary mode writes each line feed exactly as given, so the file's bytes match the text
        // under test on every platform.
        std::FILE* Out = std::fopen(m_Path.c_str(), "wb");
        ASSERT_NE(Out, nullptr);
        std::fwrite(Text.data(), 1, Text.size(), Out);
        std::fclose(Out);
    }
    zfg_test::TempFolder m_Folder;
    // m_Folder is declared before m_Path, so it is built first; members are initialised in
    // declaration order, and this line needs the folder.
    std::string m_Path = m_Folder / "parameters.txt";
};

TEST_F(ParameterFile, ReadsParametersAcrossLines) {
    // The "#" line is skipped, and "FileExtension=" takes its value "fit" from the next line, as
    // in the multi-line text cases.
    Write("FramesPerFile=3\n# FileExtension=no, a comment line\nFileExtension=\nfit\n");
    ParameterList List;
    ASSERT_EQ(List.ParseFile(m_Path.c_str()), 1);
    ExpectParameters(List, {{"FramesPerFile", "3"}, {"FileExtension", "fit"}});
}

TEST_F(ParameterFile, RefusedTextEmptyFileAndMissingFile) {
    ParameterList List;
    Write("A=1\nB=\n");
    // The trailing "B=" has no value, so the whole file is refused and "A=1" is not kept either.
    EXPECT_EQ(List.ParseFile(m_Path.c_str()), 0);
    EXPECT_EQ(List.GetParameterCount(), 0);

    Write("");
    EXPECT_EQ(List.ParseFile(m_Path.c_str()), 1);
    EXPECT_EQ(List.GetParameterCount(), 0);

    ASSERT_EQ(List.Parse("A=1"), 1);
    // A missing file is refused and also clears the "A=1" parsed just before.
    EXPECT_EQ(List.ParseFile((m_Path + ".missing").c_str()), 0);
    EXPECT_EQ(List.GetParameterCount(), 0);

    // A null path is accepted, returning 1, as a null text is.
    EXPECT_EQ(List.ParseFile(nullptr), 1);
}

// What the user is told about settings that may not say what was meant; the grammar itself stays.
TEST(ParameterWarnings, NameWhatTheGrammarDidToTheSettings) {
    struct Case {
        std::vector<const char*> Arguments;
        std::vector<std::string> Warnings;  // the start of each warning, in order
    };
    // Each expected warning is only the start of the message. Warnings cover a comment character
    // glued to a value, a blank inside a single-word setting, and a setting given more than once,
    // where the first counts. A control byte appears escaped, as "\x1B", and a comment set off by
    // a blank gives no warning. Warnings need not follow argument order: the SequenceName warning
    // comes before the FileExtension one.
    const std::vector<Case> Cases = {
        {{"RootFolder=/data/night1", "FramesPerFile=5"}, {}},
        {{"RootFolder=/data/night#2"},
         {"Warning: RootFolder=/data/night is cut short: \"#\" starts a comment, so \"#2\" and everything "
          "after it "
          "is ignored"}},
        {{"SequenceName=M31!b", "FramesPerFile=5"},
         {"Warning: SequenceName=M31 is cut short: \"!\" starts a comment, so \"!b FramesPerFile=5\""}},
        {{"RootFolder=/data/obs", "run;x"},
         {"Warning: RootFolder=/data/obs run is cut short: \";\"",
          "Warning: RootFolder=/data/obs run holds a blank"}},
        // A comment after a blank is plainly meant: no warning.
        {{"RootFolder=/data/night", "#", "a note"}, {}},
        {{"RootFolder=/data/obs  run"}, {"Warning: RootFolder=/data/obs run holds a blank"}},
        {{"FileExtension=fi ts", "SequenceName=a\tb"},
         {"Warning: SequenceName=a b holds a blank", "Warning: FileExtension=fi ts holds a blank"}},
        {{"RootFolder=/a", "rootfolder=/b", "ROOTFOLDER=/c"},
         {"Warning: RootFolder is given 3 times; the first counts: RootFolder=/a"}},
        {{"RootFolder=/a\x1b[2J"}, {}},
        {{"RootFolder=/a\x1b[2J", "RootFolder=/b"},
         {"Warning: RootFolder is given 2 times; the first counts: RootFolder=/a\\x1B[2J"}},
        {{"RootFolder="}, {}},  // refused by the parser itself
    };
    for (const Case& C : Cases) {
        std::vector<const char*> Argv = {"ZarnoFrameGrabber"};
        Argv.insert(Argv.end(), C.Arguments.begin(), C.Arguments.end());
        const std::vector<std::string> Warnings =
            ParameterWarnings(static_cast<int>(Argv.size()), Argv.data());
        std::string Label;
        for (const char* A : C.Arguments) Label += std::string(A) + " ";
        // When the counts differ, the first warning is printed so the failure shows what was
        // actually said.
        ASSERT_EQ(Warnings.size(), C.Warnings.size()) << Label << (Warnings.empty() ? "" : Warnings[0]);
        for (std::size_t I = 0; I < Warnings.size(); ++I) {
            // rfind with start position 0 returns 0 only if the warning begins with the expected
            // text, so this is a starts-with test.
            EXPECT_EQ(Warnings[I].rfind(C.Warnings[I], 0), 0u) << Label << "\n" << Warnings[I];
        }
    }
}

TEST(MonitorSettings, ReadFromTheCommandLineOrRefused) {
    struct Case {
        const char* text;
        bool accepted;
        std::int32_t port;
        const char* address;
    };
    // The port must lie in 0 to 65535 and be a whole number. The address is a single word.
    // MonitorAddress without MonitorPort is refused, while an empty text is accepted.
    const Case cases[] = {
        {"", true, 0, "127.0.0.1"},
        {"MonitorPort=8080", true, 8080, "127.0.0.1"},
        {"monitorport=0", true, 0, "127.0.0.1"},
        {"MonitorPort=65535 MonitorAddress=0.0.0.0", true, 65535, "0.0.0.0"},
        {"MonitorAddress=::1 MonitorPort=1", true, 1, "::1"},
        {"MonitorPort=65536", false, 0, ""},
        {"MonitorPort=-1", false, 0, ""},
        {"MonitorPort=80a", false, 0, ""},
        {"MonitorPort=8080 MonitorAddress=1.2.3.4 5.6.7.8", false, 0, ""},
        {"MonitorAddress=127.0.0.1", false, 0, ""},  // an address without a port is a forgotten port
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParameterList list;
        // Every text here parses cleanly, so each refusal comes from ReadMonitorSettings and not
        // from the grammar.
        ASSERT_EQ(list.Parse(c.text), 1);
        std::int32_t port = 0;
        // Accepted cases that give no MonitorAddress expect this starting value back.
        std::string address = "127.0.0.1";
        std::string problem;
        EXPECT_EQ(ReadMonitorSettings(list, port, address, problem), c.accepted) << problem;
        if (c.accepted) {
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(problem, "");
        } else {
            // On refusal the problem text must contain "refused". On success it must be empty.
            EXPECT_NE(problem.find("refused"), std::string::npos) << problem;
        }
        // Every parameter in these texts is a monitor setting, so IsMonitorSetting must accept
        // each one, in any letter case.
        for (int i = 0; i < list.GetParameterCount(); ++i)
            EXPECT_TRUE(IsMonitorSetting(*list.GetParameter(i)));
    }
}

}  // namespace
