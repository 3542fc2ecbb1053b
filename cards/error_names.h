#pragma once
// Names of the card library's error codes, written to the silent debug channel when a call fails.
//
// The table covers the codes -1 to -48, -50, -60 to -65 and -201 to -216; every other status has no name.
// Both functions may be called from any thread; the table is constant.
#include <cstdint>

// The message of a listed error code: its name followed by "\n", e.g. "ErrorUnknownCardType\n" for -1.
// Null for a status the table does not list (0, positive values and the gaps between the ranges included).
const char* GetErrorMessage(std::int16_t status);

// Writes the message of a listed error code to DebugOutput; writes nothing for any other status.
// At most one line per call.
void PrintErrorName(std::int16_t status);
