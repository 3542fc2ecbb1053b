/*
 * Gives the length of the longest file name and file path a sequence can produce, so buffers can
 * be sized before any file is named.
 */
#include "app/file_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

std::size_t LongestFileNameLength(const char* SequenceName, std::int32_t CardCount) {
    // A null buffer makes snprintf only count; name "s" with 4 cards formats "s_3_1_99_999999999",
    // 18 characters.
    const int Length = std::snprintf(nullptr, 0, "%s_%d_%d_%02d_%09d", SequenceName != nullptr ? SequenceName : "",
                                     std::max(CardCount - 1, 0), 1, 99, 999999999);
    return Length < 0 ? 0 : static_cast<std::size_t>(Length);
}

std::size_t LongestFilePathLength(const char* RootFolder, const char* SequenceName, const char* FileExtension,
                                  std::int32_t CardCount) {
    return std::strlen(RootFolder != nullptr ? RootFolder : "") + 1 + LongestFileNameLength(SequenceName, CardCount) +
           1 + std::strlen(FileExtension != nullptr ? FileExtension : "");
}
