// The logical cursor under both systems' rules: a terminal defers the wrap of a full row and shows a UTF-8
// sequence in one column; the Windows console wraps as soon as the last column is written and gives every
// byte a column. Both rule sets run here on any system.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/shared/internal.h"

namespace {

constexpr platform::shared::CursorRules kTerminal{true, true};
constexpr platform::shared::CursorRules kWindowsConsole{false, false};

struct CursorCase {
    const char* m_Name;
    platform::shared::CursorRules m_Rules;
    int m_Columns;
    std::string m_Text;
    std::int64_t m_Row;
    int m_Column;
};

TEST(CursorRules, MovesAsEachSystemPrints) {
    const CursorCase cases[] = {
        {"terminal: a full row waits for the next byte", kTerminal, 4, "abcd", 0, 4},
        {"terminal: the next byte wraps", kTerminal, 4, "abcde", 1, 1},
        {"terminal: a line feed after a full row is one row", kTerminal, 4, "abcd\n", 1, 0},
        {"console: the last column wraps at once", kWindowsConsole, 4, "abcd", 1, 0},
        {"console: a line feed after a full row is a second row", kWindowsConsole, 4, "abcd\n", 2, 0},
        {"terminal: a UTF-8 sequence takes one column", kTerminal, 0, "a\xC3\xA9z", 0, 3},
        {"console: every byte takes a column", kWindowsConsole, 0, "a\xC3\xA9z", 0, 4},
        {"tab to the next multiple of 8", kTerminal, 0, "ab\tc", 0, 9},
        {"tab held in the last column", kWindowsConsole, 10, "abcdefgh\t", 0, 9},
        {"backspace stops at the row start", kTerminal, 0, "a\b\b\bb", 0, 1},
        {"carriage return and other control bytes", kWindowsConsole, 0, "abc\r\x1b\x07x", 0, 1},
        {"no width: no wrap", kWindowsConsole, 0, std::string(300, 'x'), 0, 300},
    };
    for (const CursorCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        platform::ConsolePosition cursor;
        platform::shared::advance_cursor(cursor, c.m_Text.data(), c.m_Text.size(), c.m_Columns, c.m_Rules);
        EXPECT_EQ(cursor.row, c.m_Row);
        EXPECT_EQ(cursor.column, c.m_Column);
    }
}

}  // namespace
