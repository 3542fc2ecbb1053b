/*
 * Builds series file names and paths with snprintf, measures the longest name and path a run can
 * make, and checks that the sequence name and extension give names the system accepts. Measuring
 * calls pass a null buffer with size 0, which snprintf allows: nothing is written and the length
 * it would write is returned. LongestFilePathLength measures through FormatFilePath, the same
 * format the save path uses, so the measured and saved path lengths cannot drift apart.
 */
#include "base/file_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"

int FormatFileName(char* out, std::size_t size, const char* sequenceName, std::int32_t cardIndex,
                   std::int32_t threadIndex, std::int32_t ccdNumber, std::int32_t fileIndex) {
    return std::snprintf(out, size, "%s_%d_%d_%02d_%09d", sequenceName != nullptr ? sequenceName : "",
                         cardIndex, threadIndex, ccdNumber, fileIndex);
}

std::size_t LongestFileNameLength(const char* sequenceName, std::int32_t cardCount) {
    // cardCount 0 or below gives card index 0. With "M31" and 2 cards the longest name is
    // "M31_1_1_16383_999999999": 23 characters, with the CCD number taking five digits.
    const int length =
        FormatFileName(nullptr, 0, sequenceName, std::max(cardCount - 1, 0), 1, kLargestCcdNumber, 999999999);
    return length < 0 ? 0 : static_cast<std::size_t>(length);
}

int FormatFilePath(char* out, std::size_t size, const char* folder, const char* name, const char* extension) {
    return std::snprintf(out, size, "%s%s%s.%s", folder != nullptr ? folder : "", platform::kPathSeparator,
                         name != nullptr ? name : "", extension != nullptr ? extension : "");
}

std::size_t LongestFilePathLength(const char* rootFolder, const char* sequenceName, const char* fileExtension,
                                  std::int32_t cardCount) {
    // Only the name's length changes the path's length, so a string of 'x' as long as the longest
    // name is measured.
    const std::string longest(LongestFileNameLength(sequenceName, cardCount), 'x');
    const int length = FormatFilePath(nullptr, 0, rootFolder, longest.c_str(), fileExtension);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

platform::Status CheckFileNameSettings(const char* sequenceName, const char* fileExtension) {
    const char* sequence = sequenceName != nullptr ? sequenceName : "";
    const char* extension = fileExtension != nullptr ? fileExtension : "";
    // Card, thread, CCD and index are all zero here because the digits and underscores they add do
    // not change whether the system accepts the name; only the sequence text is being checked.
    const int length = FormatFileName(nullptr, 0, sequence, 0, 0, 0, 0);
    std::string name(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // size + 1 lets snprintf write its terminator into the null that std::string keeps past
    // size().
    FormatFileName(name.data(), name.size() + 1, sequence, 0, 0, 0, 0);
    if (const std::string problem = platform::file_name_problem(name.c_str()); !problem.empty()) {
        return platform::Status::error(platform::Status::Kind::Invalid,
                                       std::string("SequenceName ") + sequence + " refused: " + problem);
    }
    // The extension is checked only after the bare name passes, so a refusal here is blamed on
    // FileExtension alone.
    name = name + "." + extension;
    if (const std::string problem = platform::file_name_problem(name.c_str()); !problem.empty()) {
        return platform::Status::error(platform::Status::Kind::Invalid,
                                       std::string("FileExtension ") + extension + " refused: " + problem);
    }
    return {};
}
