#pragma once
// The recorder's settings in one table: each setting's name, default, limits, help line and where it is
// shown. The command-line reading (ReadSettings), the help text (ShowHelp), the settings printout
// (PrintSettings) and the run summary (FormatRunSummary) all read it, so a default or a limit is stated
// once.
//
// Names are compared without regard to the case of A to Z, as every parameter name. Number settings are
// whole decimal numbers in the signed 32-bit range ("24MB" or "12abc" is refused rather than read as 24 or
// 12); the limits narrow that range and are checked by CheckSettingLimit (or, for the savers' own
// settings, by FrameSaver::CheckSettings with the same refusal text).
//
// The table is constant; SettingValues is a plain value used by one thread at a time.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class ParameterList;

// The settings' values, as the program uses them.
struct SettingValues {
    std::string m_RootFolder;
    std::string m_SequenceName;
    std::string m_FileExtension;
    std::int32_t m_FramesPerFile = 0;
    std::int32_t m_MaxFrameCount = 0;
    std::int32_t m_FrameBufferBytes = 0;
    std::int32_t m_FileBufferBytes = 0;
    std::int32_t m_PixelClockHz = 0;
    std::int32_t m_FitsStandardKeys = 0;
};

// How the help text shows a number default.
enum class SettingUnit {
    Plain,  // the number: "10"
    Bytes,  // in MiB when a whole number of them: "24MB"
    Hertz,  // "0Hz"
};

// One setting. Unset fields keep the values below, so each row names only what it has.
struct SettingEntry {
    const char* Name = nullptr;
    // Exactly one of the two is set: the value's place for a text setting or for a number setting.
    std::string SettingValues::*Text = nullptr;
    std::int32_t SettingValues::*Number = nullptr;
    const char* TextDefault = "";       // text settings
    std::int32_t Default = 0;           // number settings
    const char* DefaultFrom = nullptr;  // the setting whose value is the default when this one is not given
    std::int32_t Min = INT32_MIN;       // number settings: the limits, both included
    std::int32_t Max = INT32_MAX;
    const char* LimitText = "";             // the limits as a refusal names them: "at least 1"
    const char* Help = "";                  // the help line's description
    SettingUnit Unit = SettingUnit::Plain;  // how the help shows the default
    const char* ZeroMeans = nullptr;  // what a default of 0 means, shown after it in the help ("no limit")
    int PrintedAt = 0;                // place in the settings printout (1 = first), 0: not printed
    bool PrintedAtDefault = true;     // printed also when it holds its default
    bool PrintedEscaped = false;      // printed as ShownText shows it (a path may hold any byte)
    bool InSummary = true;            // written to the run summary's "settings"
};

// Every setting, in the order of the help text and the run summary.
std::span<const SettingEntry> SettingTable();
// The entry of name (compared as parameter names are), or null.
const SettingEntry* FindSetting(const char* name);

// Every setting at its default; a DefaultFrom setting holds its source's default.
SettingValues DefaultSettings();

// How the help text shows the entry's default: "Image", "24MB", "0 = no limit", "FrameBufferBytes".
std::string HelpDefault(const SettingEntry& entry);
// The entry's help line without its line feed: "FramesPerFile    = maximum number of frames per FITS file
// [10]".
std::string HelpLine(const SettingEntry& entry);

// Reads the table's settings from list into values, which start at DefaultSettings(): a setting that is not
// given keeps its default (a DefaultFrom setting takes its source's value). Unknown names are not looked at
// here. False with the refusal in problem for a number setting whose value is not a whole number in the
// 32-bit range; values is then partly read.
bool ReadSettings(const ParameterList& list, SettingValues& values, std::string& problem);

// "" when the number setting's value lies within its limits, else the refusal: "FrameBufferBytes=0 refused:
// at least 1".
std::string CheckSettingLimit(const SettingEntry& entry, const SettingValues& values);

// The printout's lines in order, without line feeds, for the settings with a place in it: "FramesPerFile
// = 10", the name padded as in the help. The run prints the resolved root folder: the caller puts it in
// values.
std::vector<std::string> SettingPrintout(const SettingValues& values);

// The value of a setting as text: a text setting's value, a number setting's decimal number.
std::string SettingText(const SettingEntry& entry, const SettingValues& values);
