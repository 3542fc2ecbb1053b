// The longest file name and path a run can make (with any CCD number), as checked at start-up against the 99
// and 399 character limits, and the names the system cannot store, refused at start-up with the setting to
// blame (built for Linux and for the Windows suite).
#include "base/file_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/paths.h"

namespace {

TEST(FileNames, LongestNameAndPathGrowWithTheCardIndex) {
    struct Case {
        int SequenceLength;
        int CardCount;
        std::size_t Name;  // SequenceName + "_" card "_1_16383_999999999": the CCD number a frame can carry
    };
    const Case Cases[] = {
        {79, 0, 99},  // no card: counted as card 0, so the run can still name its error
        {79, 1, 99}, {79, 10, 99}, {79, 11, 100}, {80, 1, 100}, {1, 32, 22},
    };
    for (const Case& C : Cases) {
        const std::string Sequence(C.SequenceLength, 's');
        EXPECT_EQ(LongestFileNameLength(Sequence.c_str(), C.CardCount), C.Name)
            << C.SequenceLength << " characters, " << C.CardCount << " cards";
        // Folder, "/", name, ".", extension.
        EXPECT_EQ(LongestFilePathLength(std::string(295, 'r').c_str(), Sequence.c_str(), "fits", C.CardCount),
                  295 + 1 + C.Name + 1 + 4);
    }
}

// The settings a run's names are made of, refused only when the system cannot store those names: Windows
// refuses more than POSIX. The device name CON alone is fine there (the files are CON_0_0_...), but CON.x is
// not (the name before its first dot is CON), and the end of every name is the extension's.
TEST(FileNames, SettingsTheSystemCannotStoreAreRefusedWithTheirSetting) {
    const bool windows = platform::kPathSeparator[0] == '\\';
    struct Case {
        const char* sequence;
        const char* extension;
        const char* posix;    // "" when accepted
        const char* windows;  // "" when accepted
    };
    const Case cases[] = {
        {"Image", "fits", "", ""},
        {"CON", "fits", "", ""},
        {"M31.", "fits", "", ""},
        {"M31 ", "fits", "", ""},
        {"Image", "CON", "", ""},
        {"COM10.x", "fits", "", ""},
        {"M31?", "fits", "", "SequenceName M31? refused: Windows file names cannot contain ?"},
        {"a:b", "fits", "", "SequenceName a:b refused: Windows file names cannot contain :"},
        {"a|b", "fits", "", "SequenceName a|b refused: Windows file names cannot contain |"},
        {"tab\there", "fits", "",
         "SequenceName tab\there refused: Windows file names cannot contain control characters"},
        {"CON.x", "fits", "", "SequenceName CON.x refused: Windows keeps the name CON for a device"},
        {"lpt9.night", "fits", "",
         "SequenceName lpt9.night refused: Windows keeps the name lpt9 for a device"},
        {"nul .x", "fits", "", "SequenceName nul .x refused: Windows keeps the name nul for a device"},
        {"Image", "fits.", "", "FileExtension fits. refused: Windows file names cannot end in a dot"},
        {"Image", "fits ", "", "FileExtension fits  refused: Windows file names cannot end in a space"},
        {"Image", "f*", "", "FileExtension f* refused: Windows file names cannot contain *"},
        {"a/b", "fits", "SequenceName a/b refused: file names cannot contain /",
         "SequenceName a/b refused: Windows file names cannot contain /"},
        {"Image", "x/y", "FileExtension x/y refused: file names cannot contain /",
         "FileExtension x/y refused: Windows file names cannot contain /"},
    };
    for (const Case& c : cases) {
        const platform::Status checked = CheckFileNameSettings(c.sequence, c.extension);
        const std::string expected = windows ? c.windows : c.posix;
        EXPECT_EQ(checked.ok(), expected.empty());
        EXPECT_EQ(checked.ok() ? std::string() : checked.text(), expected)
            << "SequenceName=" << c.sequence << " FileExtension=" << c.extension;
    }
}

}  // namespace
