#pragma once
// A refusal the program finds itself, as the start-up steps return it: one line made from a printf format,
// without a system code (a system reason already stands in the line where the format puts it).
#include "base/messages.h"
#include "platform/status.h"

platform::Status Refusal(platform::Status::Kind kind, const char* format, ...) ZFG_PRINTF_FORMAT(2, 3);
