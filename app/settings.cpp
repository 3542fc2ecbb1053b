#include "app/settings.h"

#include <cstdio>
#include <limits>

#include "app/parameters.h"
#include "base/folders.h"
#include "platform/paths.h"

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMiB = 1024 * 1024;

using V = SettingValues;
using U = SettingUnit;

// clang-format off
const SettingEntry kSettings[] = {
    // Name, text place, number place, text default, default, default from, min, max, limit text, help, unit,
    // zero means, printed at, printed at default, printed escaped, in summary
    {"RootFolder", &V::m_RootFolder, nullptr, platform::kDefaultRootFolder, 0, nullptr, 0, 0, nullptr,
     "root folder path", U::Plain, nullptr, 3, true, true, true},
    {"SequenceName", &V::m_SequenceName, nullptr, "Image", 0, nullptr, 0, 0, nullptr,
     "sequence name", U::Plain, nullptr, 4, true, false, true},
    {"FileExtension", &V::m_FileExtension, nullptr, "fits", 0, nullptr, 0, 0, nullptr,
     "file extension", U::Plain, nullptr, 5, true, false, true},
    {"FramesPerFile", nullptr, &V::m_FramesPerFile, nullptr, 10, nullptr, 1, kMax, "at least 1",
     "maximum number of frames per FITS file", U::Plain, nullptr, 6, true, false, true},
    {"MaxFrameCount", nullptr, &V::m_MaxFrameCount, nullptr, 0, nullptr, 0, kMax, "0 (no limit) or more",
     "maximum number of frames to grab", U::Plain, "no limit", 7, true, false, true},
    {"FrameBufferBytes", nullptr, &V::m_FrameBufferBytes, nullptr, 24 * kMiB, nullptr, 1, kMax, "at least 1",
     "frame buffer size", U::Bytes, nullptr, 1, true, false, true},
    // The help line keeps a second blank before its default.
    {"FileBufferBytes", nullptr, &V::m_FileBufferBytes, nullptr, 0, "FrameBufferBytes", 1, kMax, "at least 1",
     "file buffer size ", U::Bytes, nullptr, 2, true, false, true},
    {"PixelClockHz", nullptr, &V::m_PixelClockHz, nullptr, 0, nullptr, kMin, kMax, nullptr,
     "pixel clock frequency", U::Hertz, nullptr, 0, true, false, true},
    {"FitsStandardKeys", nullptr, &V::m_FitsStandardKeys, nullptr, 0, nullptr, 0, 1, "0 (off) or 1 (on)",
     "1: DATE-OBS, TIMESYS, CHECKSUM, DATASUM in every HDU", U::Plain, nullptr, 8, false, false, false},
};
// clang-format on

// Names are padded to the longest (FitsStandardKeys) in the help and the printout.
std::string Padded(const char* name) {
    char text[64];
    std::snprintf(text, sizeof text, "%-16s = ", name);
    return text;
}

}  // namespace

std::span<const SettingEntry> SettingTable() { return kSettings; }

const SettingEntry* FindSetting(const char* name) {
    for (const SettingEntry& entry : kSettings)
        if (Parameter(name, "").Matches(entry.Name)) return &entry;
    return nullptr;
}

SettingValues DefaultSettings() {
    SettingValues values;
    for (const SettingEntry& entry : kSettings) {
        if (entry.Text != nullptr) values.*entry.Text = entry.TextDefault;
        if (entry.Number != nullptr) values.*entry.Number = entry.Default;
    }
    for (const SettingEntry& entry : kSettings) {
        if (entry.DefaultFrom == nullptr) continue;
        const SettingEntry* source = FindSetting(entry.DefaultFrom);
        if (entry.Number != nullptr) values.*entry.Number = values.*source->Number;
        if (entry.Text != nullptr) values.*entry.Text = values.*source->Text;
    }
    return values;
}

std::string HelpDefault(const SettingEntry& entry) {
    if (entry.DefaultFrom != nullptr) return entry.DefaultFrom;
    if (entry.Text != nullptr) return entry.TextDefault;
    std::string text;
    if (entry.Unit == SettingUnit::Bytes && entry.Default != 0 && entry.Default % kMiB == 0)
        text = std::to_string(entry.Default / kMiB) + "MB";
    else
        text = std::to_string(entry.Default) + (entry.Unit == SettingUnit::Hertz ? "Hz" : "");
    if (entry.Default == 0 && entry.ZeroMeans != nullptr) text += std::string(" = ") + entry.ZeroMeans;
    return text;
}

std::string HelpLine(const SettingEntry& entry) {
    return Padded(entry.Name) + entry.Help + " [" + HelpDefault(entry) + "]";
}

bool ReadSettings(const ParameterList& list, SettingValues& values, std::string& problem) {
    for (const SettingEntry& entry : kSettings) {
        const Parameter* found = list.Find(entry.Name, -1);
        if (!found->IsValid()) continue;
        if (entry.Text != nullptr) {
            values.*entry.Text = found->GetValue();
        } else if (!found->ScanInteger(values.*entry.Number)) {
            problem = std::string("Setting ") + entry.Name + "=" + found->GetValue() +
                      " refused: the value must be a whole number (bytes, frames or Hz) from -2147483648 to "
                      "2147483647";
            return false;
        }
    }
    // A setting whose default is another's follows the value that one was given.
    for (const SettingEntry& entry : kSettings) {
        if (entry.DefaultFrom == nullptr || list.Find(entry.Name, -1)->IsValid()) continue;
        const SettingEntry* source = FindSetting(entry.DefaultFrom);
        if (entry.Number != nullptr) values.*entry.Number = values.*source->Number;
        if (entry.Text != nullptr) values.*entry.Text = values.*source->Text;
    }
    return true;
}

std::string CheckSettingLimit(const SettingEntry& entry, const SettingValues& values) {
    if (entry.Number == nullptr) return "";
    const std::int32_t value = values.*entry.Number;
    if (value >= entry.Min && value <= entry.Max) return "";
    return std::string(entry.Name) + "=" + std::to_string(value) +
           " refused: " + (entry.LimitText != nullptr ? entry.LimitText : "");
}

std::string SettingText(const SettingEntry& entry, const SettingValues& values) {
    return entry.Text != nullptr ? values.*entry.Text : std::to_string(values.*entry.Number);
}

std::vector<std::string> SettingPrintout(const SettingValues& values) {
    std::vector<std::string> lines;
    for (int place = 1;; ++place) {
        const SettingEntry* at = nullptr;
        for (const SettingEntry& entry : kSettings)
            if (entry.PrintedAt == place) at = &entry;
        if (at == nullptr) return lines;
        const std::string text = SettingText(*at, values);
        const bool atDefault = at->Number != nullptr ? values.*at->Number == at->Default : false;
        if (atDefault && !at->PrintedAtDefault) continue;
        lines.push_back(Padded(at->Name) + (at->PrintedEscaped ? ShownText(text) : text));
    }
}
