/*
 * Maps a card-library status code to its symbolic name through PCIDASK_STATUS_CODES, then formats
 * or prints that name. Names end in a line feed, which FormatErrorStatus strips. An unknown code
 * gives nullptr, a bare number, or no output.
 */
#include "cards/error_names.h"

#include <cstdio>
#include <cstring>

#include "base/messages.h"
#include "cards/pcidask_library.h"

const char* GetErrorMessage(std::int16_t status) {
    switch (status) {
#define PCIDASK_STATUS_MESSAGE(name, code) \
    case code:                             \
        return #name "\n";
        PCIDASK_STATUS_CODES(PCIDASK_STATUS_MESSAGE)
#undef PCIDASK_STATUS_MESSAGE
        default:
            return nullptr;
    }
}

const char* FormatErrorStatus(std::int16_t status, char* text, std::size_t size) {
    // With no buffer or no room for a terminator, returns text unwritten.
    if (text == nullptr || size == 0) return text;
    const char* message = GetErrorMessage(status);
    if (message == nullptr) {
        std::snprintf(text, size, "%d", status);
    } else {
        // The message without its line end.
        const int nameLength = static_cast<int>(std::strlen(message)) - 1;
        std::snprintf(text, size, "%.*s (%d)", nameLength, message, status);
    }
    return text;
}

void PrintErrorName(std::int16_t status) {
    if (const char* message = GetErrorMessage(status)) DebugOutput()("%s", message);
}
