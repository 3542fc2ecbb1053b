// Error names of the card library's status codes.
#include "cards/error_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "cards/pcidask.h"
#include "tests/cards/debug_capture.h"

namespace {

// The macro below sets Code from each listed identifier's value and Name from its spelling.
struct NamedCode {
    I16 Code;
    const char* Name;
};

// Every named code, from the card library's list of status codes.
const NamedCode NamedCodes[] = {
#define NAMED(name, code) {name, #name},
    PCIDASK_STATUS_CODES(NAMED)
#undef NAMED
};

TEST(ErrorNames, EveryNamedCodeWritesItsNameAndALineEnd) {
    for (const NamedCode& entry : NamedCodes) {
        SCOPED_TRACE(entry.Name);
        const std::string expected = std::string(entry.Name) + "\n";
        // Checking for null first keeps the comparison below from reading through a null pointer.
        ASSERT_NE(GetErrorMessage(entry.Code), nullptr);
        EXPECT_EQ(GetErrorMessage(entry.Code), expected);
        // A new capture for each entry starts from empty text, so the check sees only this entry's
        // output.
        DebugCapture capture;
        PrintErrorName(entry.Code);
        EXPECT_EQ(capture.Text(), expected);
    }
}

// Spot checks of single codes, with the line end written into each expected name.
TEST(ErrorNames, NamedCodesFromTheDescription) {
    const NamedCode cases[] = {
        {-1, "ErrorUnknownCardType\n"},      {-48, "ErrorInvalidTriggerType\n"},
        {-50, "ErrorInvalidCounterValue\n"}, {-60, "ErrorInvalidEventHandle\n"},
        {-65, "ErrorInvalidBufferID\n"},     {-201, "ErrorConfigIoctl\n"},
        {-216, "ErrorCalIoctl\n"},
    };
    for (const NamedCode& entry : cases) {
        DebugCapture capture;
        PrintErrorName(entry.Code);
        EXPECT_EQ(capture.Text(), entry.Name) << entry.Code;
    }
}

// The one-line form: the name without its line end and the code; an unlisted status as its number.
TEST(ErrorNames, FormatErrorStatusGivesNameAndCodeOrTheNumber) {
    for (const NamedCode& entry : NamedCodes) {
        char text[64];
        // FormatErrorStatus must hand back the buffer it was given.
        EXPECT_EQ(FormatErrorStatus(entry.Code, text, sizeof text), text);
        EXPECT_EQ(std::string(text), std::string(entry.Name) + " (" + std::to_string(entry.Code) + ")");
    }
    struct Case {
        std::int16_t Status;
        std::size_t Size;
        const char* Text;
    };
    // Unlisted statuses print as their number. A short size cuts the text and keeps the
    // terminator: size 10 holds "ErrorConf" (9 characters) plus the terminator, and size 1 holds
    // only the terminator.
    const Case cases[] = {
        {-35, 64, "ErrorConfigFailed (-35)"},
        {-49, 64, "-49"},
        {-66, 64, "-66"},
        {0, 64, "0"},
        {12, 64, "12"},
        {-32768, 64, "-32768"},
        {-35, 10, "ErrorConf"},  // cut short to the buffer, terminated
        {-49, 3, "-4"},
        {-35, 1, ""},
    };
    for (const Case& c : cases) {
        char text[64];
        // With the buffer prefilled with 'x', a result left without a terminator would not match
        // its expected text.
        std::memset(text, 'x', sizeof text);
        FormatErrorStatus(c.Status, text, c.Size);
        EXPECT_EQ(std::string(text), c.Text) << c.Status << " in " << c.Size << " bytes";
    }
    char untouched[2] = {'x', 0};
    // A size of 0 must leave the buffer untouched, and a null buffer must give back null.
    FormatErrorStatus(-35, untouched, 0);
    EXPECT_EQ(std::string(untouched), "x");
    EXPECT_EQ(FormatErrorStatus(-35, nullptr, 8), nullptr);
}

TEST(ErrorNames, EveryOtherStatusHasNoNameAndWritesNothing) {
    std::set<int> named;
    for (const NamedCode& entry : NamedCodes) named.insert(entry.Code);
    DebugCapture capture;
    // Every int16 value outside the named set must have no message and print nothing, so one
    // capture over the whole loop must stay empty.
    for (int status = -32768; status <= 32767; ++status) {
        if (named.count(status) != 0) continue;
        EXPECT_EQ(GetErrorMessage(static_cast<std::int16_t>(status)), nullptr) << status;
        PrintErrorName(static_cast<std::int16_t>(status));
    }
    EXPECT_EQ(capture.Text(), "");
}

}  // namespace
