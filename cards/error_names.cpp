#include "cards/error_names.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "output/messages.h"

namespace {

// Codes -1 to -48, in order.
const char* const kFirstRange[] = {
    "ErrorUnknownCardType\n",
    "ErrorInvalidCardNumber\n",
    "ErrorTooManyCardRegistered\n",
    "ErrorCardNotRegistered\n",
    "ErrorFuncNotSupport\n",
    "ErrorInvalidIoChannel\n",
    "ErrorInvalidAdRange\n",
    "ErrorContIoNotAllowed\n",
    "ErrorDiffRangeNotSupport\n",
    "ErrorLastChannelNotZero\n",
    "ErrorChannelNotDescending\n",
    "ErrorChannelNotAscending\n",
    "ErrorOpenDriverFailed\n",
    "ErrorOpenEventFailed\n",
    "ErrorTransferCountTooLarge\n",
    "ErrorNotDoubleBufferMode\n",
    "ErrorInvalidSampleRate\n",
    "ErrorInvalidCounterMode\n",
    "ErrorInvalidCounter\n",
    "ErrorInvalidCounterState\n",
    "ErrorInvalidBinBcdParam\n",
    "ErrorBadCardType\n",
    "ErrorInvalidDaRefVoltage\n",
    "ErrorAdTimeOut\n",
    "ErrorNoAsyncAI\n",
    "ErrorNoAsyncAO\n",
    "ErrorNoAsyncDI\n",
    "ErrorNoAsyncDO\n",
    "ErrorNotInputPort\n",
    "ErrorNotOutputPort\n",
    "ErrorInvalidDioPort\n",
    "ErrorInvalidDioLine\n",
    "ErrorContIoActive\n",
    "ErrorDblBufModeNotAllowed\n",
    "ErrorConfigFailed\n",
    "ErrorInvalidPortDirection\n",
    "ErrorBeginThreadError\n",
    "ErrorInvalidPortWidth\n",
    "ErrorInvalidCtrSource\n",
    "ErrorOpenFile\n",
    "ErrorAllocateMemory\n",
    "ErrorDaVoltageOutOfRange\n",
    "ErrorDaExtRefNotAllowed\n",
    "ErrorDIODataWidthError\n",
    "ErrorTaskCodeError\n",
    "ErrorTriggerCountError\n",
    "ErrorInvalidTriggerMode\n",
    "ErrorInvalidTriggerType\n",
};

// Codes -60 to -65, in order.
const char* const kSecondRange[] = {
    "ErrorInvalidEventHandle\n", "ErrorNoMessageAvailable\n", "ErrorEventMessgaeNotAdded\n",
    "ErrorCalibrationTimeOut\n", "ErrorUndefinedParameter\n", "ErrorInvalidBufferID\n",
};

// Codes -201 to -216, in order.
const char* const kIoctlRange[] = {
    "ErrorConfigIoctl\n",     "ErrorAsyncSetIoctl\n",   "ErrorDBSetIoctl\n",     "ErrorDBHalfReadyIoctl\n",
    "ErrorContOPIoctl\n",     "ErrorContStatusIoctl\n", "ErrorPIOIoctl\n",       "ErrorDIntSetIoctl\n",
    "ErrorWaitEvtIoctl\n",    "ErrorOpenEvtIoctl\n",    "ErrorCOSIntSetIoctl\n", "ErrorMemMapIoctl\n",
    "ErrorMemUMapSetIoctl\n", "ErrorCTRIoctl\n",        "ErrorGetResIoctl\n",    "ErrorCalIoctl\n",
};

static_assert(std::size(kFirstRange) == 48 && std::size(kSecondRange) == 6 && std::size(kIoctlRange) == 16);

// The message at position (first - status) of a range that starts at code `first`, or null outside it.
template <std::size_t N>
const char* FromRange(int status, int first, const char* const (&range)[N]) {
    const int position = first - status;
    return position >= 0 && position < static_cast<int>(N) ? range[position] : nullptr;
}

}  // namespace

const char* GetErrorMessage(std::int16_t status) {
    if (const char* message = FromRange(status, -1, kFirstRange)) return message;
    if (status == -50) return "ErrorInvalidCounterValue\n";
    if (const char* message = FromRange(status, -60, kSecondRange)) return message;
    return FromRange(status, -201, kIoctlRange);
}

const char* FormatErrorStatus(std::int16_t status, char* text, std::size_t size) {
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
