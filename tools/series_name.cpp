/*
 * Reads series file names back by splitting off the last four underscore-separated numbers before
 * a dot, and accepts a split only when formatting those parts again gives the same name exactly.
 * Formatting goes through FormatFileName in two calls: one to measure the length, then one to
 * write into a buffer of that size.
 */
#include "tools/series_name.h"

#include <charconv>
#include <vector>

#include "base/file_names.h"

namespace {

// The non-negative decimal number text[from, to) fits in 32 bits.
bool ReadNumber(const std::string& text, std::size_t from, std::size_t to, std::int32_t& value) {
    // An empty field, as between two adjacent underscores, is no number.
    if (from >= to) return false;
    // Checking for digits first keeps out a leading '-', which from_chars accepts for a signed
    // type; from_chars then fails on values beyond 32 bits.
    for (std::size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    const auto result = std::from_chars(text.data() + from, text.data() + to, value);
    return result.ec == std::errc() && result.ptr == text.data() + to;
}

// Reads stem as SequenceName_Card_Thread_CCD_FileIndex.
bool ParseStem(const std::string& stem, SeriesName& out) {
    std::size_t end = stem.size();
    std::int32_t numbers[4];
    // Fields are read from the right, each pass finding the underscore before end:
    // "Run_1_2_3_000000004" fills numbers[3] = 4, [2] = 3, [1] = 2, [0] = 1 and leaves "Run".
    for (int field = 3; field >= 0; --field) {
        const std::size_t underscore = stem.rfind('_', end == 0 ? 0 : end - 1);
        // An underscore at position 0 would leave an empty sequence name, so it is rejected like
        // no underscore at all.
        if (underscore == std::string::npos || underscore == 0) return false;
        if (!ReadNumber(stem, underscore + 1, end, numbers[field])) return false;
        end = underscore;
    }
    out.m_SequenceName = stem.substr(0, end);
    out.m_Card = numbers[0];
    out.m_Thread = numbers[1];
    out.m_Ccd = numbers[2];
    out.m_FileIndex = numbers[3];
    return true;
}

}  // namespace

bool ParseSeriesName(const std::string& name, SeriesName& out) {
    // Temporary files (".name.part") and hidden files are never series files.
    if (name.empty() || name[0] == '.') return false;
    // Each dot is tried from the left, because a sequence name may itself hold dots. A trailing
    // dot, which would give an empty extension, is skipped, and the first dot whose stem parses
    // and round-trips wins.
    for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
        SeriesName parsed;
        if (dot + 1 >= name.size() || !ParseStem(name.substr(0, dot), parsed)) continue;
        parsed.m_Extension = name.substr(dot + 1);
        if (FormatSeriesName(parsed.m_SequenceName, parsed.m_Card, parsed.m_Thread, parsed.m_Ccd,
                             parsed.m_FileIndex, parsed.m_Extension) != name)
            continue;
        out = parsed;
        return true;
    }
    return false;
}

std::string FormatSeriesName(const std::string& sequenceName, std::int32_t card, std::int32_t thread,
                             std::int32_t ccd, std::int32_t fileIndex, const std::string& extension) {
    // The first call, with no buffer, only measures. The buffer gets one more byte for the
    // terminator, which the returned string leaves out. A negative length gives an empty string,
    // which no name that ParseSeriesName accepts can equal.
    const int length = FormatFileName(nullptr, 0, sequenceName.c_str(), card, thread, ccd, fileIndex);
    if (length < 0) return {};
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    FormatFileName(text.data(), text.size(), sequenceName.c_str(), card, thread, ccd, fileIndex);
    return std::string(text.data(), static_cast<std::size_t>(length)) + "." + extension;
}
