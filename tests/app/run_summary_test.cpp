// The run summary's texts: UTC times and JSON strings, which zfg-verify and other readers parse.
#include "app/run_summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/program_data.h"
#include "app/settings.h"
#include "platform/clock.h"
#include "platform/folder.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace {

// Converts Unix seconds plus milliseconds to file-time ticks of 100 ns counted from
// platform::kFileTimeUnixEpoch; for example, 1 s and 1 ms add 10,000,000 + 10,000 ticks. Every
// case below passes non-negative seconds.
std::uint64_t FileTime(std::int64_t unixSeconds, int millis) {
    return platform::kFileTimeUnixEpoch + static_cast<std::uint64_t>(unixSeconds) * 10'000'000ULL +
           static_cast<std::uint64_t>(millis) * 10'000ULL;
}

// The cases cover the epoch, 2000-02-29 (a century year that is a leap year), the day after it,
// the last millisecond of a leap day, and 2100-01-01 (a century year that is not a leap year).
TEST(RunSummary, TimesAreIsoUtcWithMilliseconds) {
    struct Case {
        std::int64_t unixSeconds;
        int millis;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00.000Z"},
        {951782400, 1, "2000-02-29T00:00:00.001Z"},  // a leap day of a century year
        {951868800, 0, "2000-03-01T00:00:00.000Z"},
        {1709251199, 999, "2024-02-29T23:59:59.999Z"},  // the last moment of a leap day
        {1797345180, 123, "2026-12-15T14:33:00.123Z"},
        {4102444800, 0, "2100-01-01T00:00:00.000Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatUtcTime(FileTime(c.unixSeconds, c.millis)), c.text);
}

TEST(RunSummary, StringsAreEscapedForJson) {
    struct Case {
        std::string text;
        const char* json;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"C:\\Data\\\"night\"", "\"C:\\\\Data\\\\\\\"night\\\"\""},
        {std::string("tab\there\nline\x01", 14), "\"tab\\u0009here\\u000aline\\u0001\""},
        {"caf\xe9", "\"caf\\u00e9\""},
        // UTF-8 stays as it is; a broken or overlong sequence is bytes.
        {"C:\\\xc5\x81\xc3\xb3"
         "d\xc5\xba\\\xe6\x95\xb0",
         "\"C:\\\\\xc5\x81\xc3\xb3"
         "d\xc5\xba\\\\\xe6\x95\xb0\""},
        {"\xc5x\xc0\xaf", "\"\\u00c5x\\u00c0\\u00af\""},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.text;
}

// The summary's settings are the table's summary entries in its order, then the program's three counts.
TEST(RunSummary, SettingsFollowTheSettingsTable) {
    RunSettings settings;
    // Only the SettingValues base takes the defaults. The fields set after it override single
    // entries.
    static_cast<SettingValues&>(settings) = DefaultSettings();
    settings.m_RootFolder = "/data/\"night\"";
    settings.m_FileBufferBytes = 2000;
    settings.m_PixelClockHz = -5;
    // Set to a nonzero value so that its absence from the expected text shows it is left out.
    settings.m_FitsStandardKeys = 1;  // not in the summary
    settings.m_CardCount = 0;
    settings.m_ThreadsPerCard = 2;
    settings.m_CardLibrary = "sim";
    SavingFrameGrabber grabber(0);
    const std::string text = FormatRunSummary(settings, RunRecord{}, grabber);
    // find rather than equality, so the rest of the summary cannot affect the result. The root
    // folder's quotes come out escaped, and the unset entries show DefaultSettings values.
    EXPECT_NE(
        text.find("\"settings\": {\"RootFolder\": \"/data/\\\"night\\\"\", \"SequenceName\": \"Image\", "
                  "\"FileExtension\": \"fits\", \"FramesPerFile\": 10, \"MaxFrameCount\": 0, "
                  "\"FrameBufferBytes\": 25165824, \"FileBufferBytes\": 2000, \"PixelClockHz\": -5, "
                  "\"CardCount\": 0, \"ThreadsPerCard\": 2, \"CardLibrary\": \"sim\"},\n"),
        std::string::npos)
        << text;
}

// Binary mode keeps the bytes as written. A file that fails to open yields an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text, then blanks to the reserved size.
void ExpectReserved(const std::string& path, const std::string& text) {
    const std::string content = ReadText(path);
    // The file must be exactly the reserved size, whatever the length of the text.
    ASSERT_EQ(content.size(), kRunSummaryReservedBytes) << path;
    EXPECT_EQ(content.substr(0, text.size()), text) << path;
    // npos also covers text that fills the reserved size exactly, with no blanks after it.
    EXPECT_EQ(content.find_first_not_of(' ', text.size()), std::string::npos) << path;
}

TEST(RunSummaryKeeper, KeepsTheNewestTextInReservedSpaceAndDropsTheSpareAtTheEnd) {
    zfg_test::TempFolder folder;
    platform::OpenFolder open;
    ASSERT_TRUE(open.open(folder.Path().c_str()));
    const std::string summary = folder / kRunSummaryName;
    const std::string spare = folder / kRunSummarySpareName;
    {
        RunSummaryKeeper keeper;
        std::string problem, warning;
        // Begin writes the first text into both the summary and the spare, each padded to the
        // reserved size.
        ASSERT_TRUE(keeper.Begin(open, "{\"state\": \"recording\", \"n\": 0}\n", problem, warning))
            << problem;
        EXPECT_EQ(warning, "");
        ExpectReserved(summary, "{\"state\": \"recording\", \"n\": 0}\n");
        ExpectReserved(spare, "{\"state\": \"recording\", \"n\": 0}\n");
        // Twenty quick Posts that Finish must take over. Only the final text is checked.
        for (int n = 1; n <= 20; ++n)
            keeper.Post("{\"state\": \"recording\", \"n\": " + std::to_string(n) + "}\n");
        // The timeout in milliseconds is scaled so that slower builds get more time.
        ASSERT_TRUE(keeper.Finish("{\"state\": \"complete\"}\n", 10000 * zfg_test::TimeoutScale(), problem))
            << problem;
        ExpectReserved(summary, "{\"state\": \"complete\"}\n");
        // The spare outlives Finish and is removed only when the keeper is destroyed at the end of
        // this block.
        EXPECT_TRUE(std::filesystem::exists(spare));
    }
    ExpectReserved(summary, "{\"state\": \"complete\"}\n");
    EXPECT_FALSE(std::filesystem::exists(spare));
}

// A second write replaces the whole file. The shorter text leaves no trace of the first, and no
// padding is added.
TEST(RunSummaryKeeper, APlainSummaryReplacesTheOldOneWhole) {
    zfg_test::TempFolder folder;
    platform::OpenFolder open;
    ASSERT_TRUE(open.open(folder.Path().c_str()));
    std::string problem, warning;
    ASSERT_TRUE(WriteRunSummary(open, "{\"a\": 1}\n", problem, warning)) << problem;
    ASSERT_TRUE(WriteRunSummary(open, "{}\n", problem, warning)) << problem;
    EXPECT_EQ(ReadText(folder / kRunSummaryName), "{}\n");
    EXPECT_EQ(warning, "");
    // The temporary ".part" file must be gone once the write returns.
    EXPECT_FALSE(std::filesystem::exists(folder / (std::string(".") + kRunSummaryName + ".part")));
}

}  // namespace
