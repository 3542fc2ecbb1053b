#pragma once
// The two forms of a run check's result: a short report for people (one block per data thread, its
// problems first) and one JSON object for programs.
#include <string>

#include "tools/folder_check.h"

std::string FormatReport(const RunCheck& check);
std::string FormatJson(const RunCheck& check);

// Milliseconds since 1970 UTC as "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string FormatUtcMs(std::int64_t ms);
