#pragma once
// Names of the card library's error codes, written to the silent debug channel when a call fails.
//
// The names are those of the error codes listed in cards/pcidask_library.h (PCIDASK_STATUS_CODES): -1 to
// -48, -50, -60 to -65 and -201 to -216; every other status has no name.
// Both functions may be called from any thread; the table is constant.
#include <cstddef>
#include <cstdint>

// The message of a listed error code: its name followed by "\n", e.g. "ErrorUnknownCardType\n" for -1.
// Null for a status the table does not list (0, positive values and the gaps between the ranges included).
const char* GetErrorMessage(std::int16_t status);

// A status for a one-line message: "ErrorConfigFailed (-35)" for a listed code (its name and the code), the
// number alone ("-49") for any other status. Written into text (size bytes, cut short to fit, terminated
// when size > 0); returns text.
const char* FormatErrorStatus(std::int16_t status, char* text, std::size_t size);

// Writes the message of a listed error code to DebugOutput; writes nothing for any other status.
// At most one line per call.
void PrintErrorName(std::int16_t status);
