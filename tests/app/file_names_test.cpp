// The longest file name and path a run makes, as checked at start-up against the 99 and 399 character limits.
#include "app/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FileNames, LongestNameAndPathGrowWithTheCardIndex) {
    struct Case {
        int SequenceLength;
        int CardCount;
        std::size_t Name;  // SequenceName + "_" card "_1_99_999999999"
    };
    const Case Cases[] = {
        {82, 0, 99},  // no card: counted as card 0, so the run can still name its error
        {82, 1, 99}, {82, 10, 99}, {82, 11, 100}, {83, 1, 100}, {1, 32, 19},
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

}  // namespace
