/*
 * Keeps the settings table and derives from it each setting's default, help line, command-line
 * value, limit check and printout line. Each row points at its member of SettingValues through a
 * member pointer, so every function walks the same array and reads or writes values through the
 * row. The expected order is DefaultSettings, then ReadSettings over those values, then
 * CheckSettingLimit per row. Rows with DefaultFrom are resolved in a second pass, after every
 * other row holds its value. The array's order is the help order, while PrintedAt alone orders the
 * printout.
 */
#include "app/settings.h"

#include <cstdio>

#include "app/parameters.h"
#include "base/folders.h"
#include "platform/paths.h"

namespace {

// 24 * kMiB is 25165824, well inside the signed 32-bit range the number settings use.
constexpr std::int32_t kMiB = 1024 * 1024;

using V = SettingValues;
using U = SettingUnit;

// Designated initializers must follow SettingEntry's field order, so each row lists its fields in
// that order.
const SettingEntry kSettings[] = {
    {.Name = "RootFolder",
     .Text = &V::m_RootFolder,
     .TextDefault = platform::kDefaultRootFolder,
     .Help = "root folder path",
     .PrintedAt = 3,
     .PrintedEscaped = true},
    {.Name = "SequenceName",
     .Text = &V::m_SequenceName,
     .TextDefault = "Image",
     .Help = "sequence name",
     .PrintedAt = 4},
    {.Name = "FileExtension",
     .Text = &V::m_FileExtension,
     .TextDefault = "fits",
     .Help = "file extension",
     .PrintedAt = 5},
    {.Name = "FramesPerFile",
     .Number = &V::m_FramesPerFile,
     .Default = 10,
     .Min = 1,
     .LimitText = "at least 1",
     .Help = "maximum number of frames per FITS file",
     .PrintedAt = 6},
    {.Name = "MaxFrameCount",
     .Number = &V::m_MaxFrameCount,
     .Default = 0,
     .Min = 0,
     .LimitText = "0 (no limit) or more",
     .Help = "maximum number of frames to grab",
     .ZeroMeans = "no limit",
     .PrintedAt = 7},
    {.Name = "FrameBufferBytes",
     .Number = &V::m_FrameBufferBytes,
     .Default = 24 * kMiB,
     .Min = 1,
     .LimitText = "at least 1",
     .Help = "frame buffer size",
     .Unit = U::Bytes,
     .PrintedAt = 1},
    // The help line keeps a second blank before its default.
    {.Name = "FileBufferBytes",
     .Number = &V::m_FileBufferBytes,
     .DefaultFrom = "FrameBufferBytes",
     .Min = 1,
     .LimitText = "at least 1",
     .Help = "file buffer size ",
     .Unit = U::Bytes,
     .PrintedAt = 2},
    {.Name = "PixelClockHz",
     .Number = &V::m_PixelClockHz,
     .Default = 0,
     .Help = "pixel clock frequency",
     .Unit = U::Hertz},
    {.Name = "FitsStandardKeys",
     .Number = &V::m_FitsStandardKeys,
     .Default = 0,
     .Min = 0,
     .Max = 1,
     .LimitText = "0 (off) or 1 (on)",
     .Help = "1: DATE-OBS, TIMESYS, CHECKSUM, DATASUM in every HDU",
     .PrintedAt = 8,
     .PrintedAtDefault = false,
     .InSummary = false},
};

// Names are padded to the longest (FitsStandardKeys) in the help and the printout.
std::string Padded(const char* name) {
    // The buffer is far wider than 16 + 3 characters plus the terminator, so no name here is cut.
    char text[64];
    std::snprintf(text, sizeof text, "%-16s = ", name);
    return text;
}

}  // namespace

std::span<const SettingEntry> SettingTable() { return kSettings; }

// A throwaway Parameter is built only to reuse its name comparison; the first matching row wins.
const SettingEntry* FindSetting(const char* name) {
    for (const SettingEntry& entry : kSettings)
        if (Parameter(name, "").Matches(entry.Name)) return &entry;
    return nullptr;
}

// Two passes make a DefaultFrom row copy its source's final default whatever their order in the
// table. For example, FileBufferBytes gets 0 from its own Default, then 25165824 from
// FrameBufferBytes.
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

// A Bytes default of 0 skips the MiB form, giving "0" and not "0MB". A Hertz default of 0 shows
// "0Hz". MaxFrameCount's 0 becomes "0 = no limit".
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

// values is not reset here, so a setting not given keeps what the caller put in.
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
        // This runs after the first loop so that the source already holds its given value. A
        // setting that was given itself is left as read.
        if (entry.DefaultFrom == nullptr || list.Find(entry.Name, -1)->IsValid()) continue;
        const SettingEntry* source = FindSetting(entry.DefaultFrom);
        if (entry.Number != nullptr) values.*entry.Number = values.*source->Number;
        if (entry.Text != nullptr) values.*entry.Text = values.*source->Text;
    }
    return true;
}

// Text rows pass. Rows without limits keep Min and Max at the 32-bit extremes, so any value
// passes, for example PixelClockHz.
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

// Places are searched from 1 upward, and the first place that no row claims ends the printout, so
// a gap in PrintedAt hides every later place. Rows with PrintedAt 0 are never reached.
std::vector<std::string> SettingPrintout(const SettingValues& values) {
    std::vector<std::string> lines;
    for (int place = 1;; ++place) {
        const SettingEntry* at = nullptr;
        for (const SettingEntry& entry : kSettings)
            if (entry.PrintedAt == place) at = &entry;
        if (at == nullptr) return lines;
        const std::string text = SettingText(*at, values);
        // Text rows never count as at their default, so they are always printed. FitsStandardKeys
        // at 0 is skipped.
        const bool atDefault = at->Number != nullptr ? values.*at->Number == at->Default : false;
        if (atDefault && !at->PrintedAtDefault) continue;
        lines.push_back(Padded(at->Name) + (at->PrintedEscaped ? ShownText(text) : text));
    }
}
