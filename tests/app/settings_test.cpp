// The settings table and what reads it: the help's defaults, the command-line reading, the printout, and
// the limits the savers check with the same words.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/parameters.h"
#include "platform/paths.h"
#include "storage/frame_saver.h"

namespace {

// A number as the help shows it, read back: "24MB" is 24 MiB, "0Hz" is 0, "0 = no limit" is 0.
std::int64_t ReadHelpNumber(const std::string& text) {
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    return std::string(end).rfind("MB", 0) == 0 ? number * 1024 * 1024 : number;
}

TEST(SettingsTable, TheHelpShowsEveryDefaultTheReadingStartsFrom) {
    const SettingValues defaults = DefaultSettings();
    std::set<std::string> names;
    for (const SettingEntry& entry : SettingTable()) {
        SCOPED_TRACE(entry.Name);
        EXPECT_TRUE(names.insert(entry.Name).second) << "named twice";
        EXPECT_NE(entry.Text == nullptr, entry.Number == nullptr) << "a text or a number, not both";
        const std::string line = HelpLine(entry);
        const std::string shown = HelpDefault(entry);
        EXPECT_EQ(line.rfind(std::string(entry.Name) + " ", 0), 0U) << line;
        EXPECT_EQ(line.substr(16, 3), " = ") << line;
        ASSERT_GE(line.size(), shown.size() + 2);
        EXPECT_EQ(line.substr(line.size() - shown.size() - 2), "[" + shown + "]") << line;
        if (entry.DefaultFrom != nullptr) {
            const SettingEntry* source = FindSetting(entry.DefaultFrom);
            ASSERT_NE(source, nullptr);
            EXPECT_EQ(shown, source->Name);
            EXPECT_EQ(SettingText(entry, defaults), SettingText(*source, defaults));
        } else if (entry.Text != nullptr) {
            EXPECT_EQ(shown, defaults.*entry.Text);
        } else {
            EXPECT_EQ(ReadHelpNumber(shown), defaults.*entry.Number) << shown;
            EXPECT_GE(entry.Default, entry.Min);
            EXPECT_LE(entry.Default, entry.Max);
        }
    }
    EXPECT_EQ(HelpDefault(*FindSetting("RootFolder")), platform::kDefaultRootFolder);
}

TEST(SettingsTable, NamesAreFoundWhateverTheirCase) {
    for (const SettingEntry& entry : SettingTable()) {
        std::string lower = entry.Name;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        EXPECT_EQ(FindSetting(lower.c_str()), &entry);
    }
    EXPECT_EQ(FindSetting("RootFoler"), nullptr);
    EXPECT_EQ(FindSetting("MonitorPort"), nullptr);  // the monitor reads its own two
    EXPECT_EQ(FindSetting(nullptr), nullptr);
}

// What a command line gives each setting: a default parsed from the table is the printed one, and a
// setting whose default is another's follows the value that one was given.
TEST(SettingsTable, ACommandLineReadIsWhatThePrintoutShows) {
    const std::string root = platform::kDefaultRootFolder;
    struct Case {
        const char* commandLine;
        std::vector<std::string> printout;
    };
    const Case cases[] = {
        {"",
         {"FrameBufferBytes = 25165824", "FileBufferBytes  = 25165824", "RootFolder       = " + root,
          "SequenceName     = Image", "FileExtension    = fits", "FramesPerFile    = 10",
          "MaxFrameCount    = 0"}},
        {"framebufferbytes=1000 SequenceName=M31 FitsStandardKeys=1 PixelClockHz=20000000",
         {"FrameBufferBytes = 1000", "FileBufferBytes  = 1000", "RootFolder       = " + root,
          "SequenceName     = M31", "FileExtension    = fits", "FramesPerFile    = 10",
          "MaxFrameCount    = 0", "FitsStandardKeys = 1"}},
        // Given, even as -1, FileBufferBytes keeps its own value; the check refuses it later.
        {"FileBufferBytes=-1 FrameBufferBytes=7 RootFolder=/data/a\x1b[2Jb MaxFrameCount=5 FramesPerFile=3",
         {"FrameBufferBytes = 7", "FileBufferBytes  = -1", "RootFolder       = /data/a\\x1B[2Jb",
          "SequenceName     = Image", "FileExtension    = fits", "FramesPerFile    = 3",
          "MaxFrameCount    = 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        ParameterList list;
        ASSERT_TRUE(list.Parse(c.commandLine));
        SettingValues values = DefaultSettings();
        std::string problem;
        ASSERT_TRUE(ReadSettings(list, values, problem)) << problem;
        EXPECT_EQ(SettingPrintout(values), c.printout);
    }
}

TEST(SettingsTable, ANumberThatIsNotWholeIsRefusedByName) {
    ParameterList list;
    ASSERT_TRUE(list.Parse("FramesPerFile=8 pixelclockhz=5MHz FrameBufferBytes=x"));
    SettingValues values = DefaultSettings();
    std::string problem;
    EXPECT_FALSE(ReadSettings(list, values, problem));
    // The first refused in the table's order, named as the table spells it.
    EXPECT_EQ(
        problem,
        "Setting FrameBufferBytes=x refused: the value must be a whole number (bytes, frames or Hz) from "
        "-2147483648 to 2147483647");
}

// The limits the program checks itself, and those the savers check: both in the table's words.
TEST(SettingsTable, LimitsRefuseInTheTablesWordsAsTheSaversDo) {
    struct Own {
        const char* name;
        std::int32_t value;
        const char* refusal;  // "" when accepted
    };
    const Own own[] = {
        {"FrameBufferBytes", 0, "FrameBufferBytes=0 refused: at least 1"},
        {"FrameBufferBytes", 1, ""},
        {"FitsStandardKeys", 2, "FitsStandardKeys=2 refused: 0 (off) or 1 (on)"},
        {"FitsStandardKeys", -1, "FitsStandardKeys=-1 refused: 0 (off) or 1 (on)"},
        {"FitsStandardKeys", 1, ""},
        {"PixelClockHz", -2147483647 - 1, ""},
    };
    for (const Own& c : own) {
        SettingValues values = DefaultSettings();
        const SettingEntry& entry = *FindSetting(c.name);
        values.*entry.Number = c.value;
        EXPECT_EQ(CheckSettingLimit(entry, values), c.refusal) << c.name << "=" << c.value;
    }

    // The savers refuse below the table's lower limit with the table's text, and take the limit itself.
    struct SaverField {
        const char* name;
        std::int32_t FrameSaver::Settings::*field;
    };
    const SaverField saverFields[] = {{"FramesPerFile", &FrameSaver::Settings::FramesPerFile},
                                      {"MaxFrameCount", &FrameSaver::Settings::MaxFrameCount},
                                      {"FileBufferBytes", &FrameSaver::Settings::FileBufferBytes}};
    for (const SaverField& f : saverFields) {
        SCOPED_TRACE(f.name);
        const SettingEntry& entry = *FindSetting(f.name);
        for (const std::int32_t value : {entry.Min - 1, entry.Min}) {
            SettingValues values = DefaultSettings();
            values.*entry.Number = value;
            FrameSaver::Settings saver;
            saver.FramesPerFile = values.m_FramesPerFile;
            saver.MaxFrameCount = values.m_MaxFrameCount;
            saver.FileBufferBytes = values.m_FileBufferBytes;
            saver.RootFolder = "root";
            saver.SequenceName = values.m_SequenceName.c_str();
            saver.FileExtension = values.m_FileExtension.c_str();
            EXPECT_EQ(saver.*f.field, value);
            EXPECT_EQ(FrameSaver::CheckSettings(saver), CheckSettingLimit(entry, values)) << value;
        }
    }
}

}  // namespace
