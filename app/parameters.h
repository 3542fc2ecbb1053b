#pragma once
// Name=Value parameters from the command line (or a parameter file).
//
// Grammar: words are separated by white space (tab, LF, VT, FF, CR, blank). A name is the single word
// right before an "="; its value runs from the first word after the "=" up to the word before the next
// name (or the end of the text), its words joined by single blanks: "A=1 2 3 B=4" gives A "1 2 3" and
// B "4". "!", "#" and ";" start a comment that runs to the next line feed (on a command line, to the end
// of all arguments). Words before the first name are ignored. A value cannot contain "=", "!", "#" or
// ";"; there is no quoting. Refused: "=" right after "=", "=" without a name before it, "=" without a
// value before the end of the text.
//
// Lookups compare names without regard to the case of A to Z; the first of several equal names wins.
//
// A ParameterList owns one text buffer and the Parameter array that points into it; the pointers stay
// valid until the list is parsed again, cleared or destroyed. A list is used by one thread at a time.
#include <cstdint>
#include <string>
#include <vector>

class Parameter {
  public:
    constexpr Parameter() = default;
    constexpr Parameter(const char* name, const char* value) : m_Name(name), m_Value(value) {}

    // True when name and this parameter's name are both non-null and equal, ignoring the case of A to Z.
    bool Matches(const char* name) const;
    // True when both name and value are set; false for NotFoundParameter.
    bool IsValid() const { return m_Name != nullptr && m_Value != nullptr; }
    const char* GetName() const { return m_Name; }
    const char* GetValue() const { return m_Value; }
    // One decimal conversion of the value into out, as scanf's "%d": leading white space is skipped, then
    // an optional sign and at least one digit; whatever follows the number is ignored ("20 frames" gives
    // 20, "0x10" gives 0). The format must be "%d%" or "%d"; any other format is refused. A value that does
    // not begin with a number, or whose number lies outside the signed 32-bit range, is refused;
    // out is written only on success.
    bool Scan(const char* format, std::int32_t& out) const;
    // The strict reading of a number setting: true only when the whole value is one decimal integer in
    // the signed 32-bit range: optional white space, an optional sign, digits, optional white space and
    // nothing else. "24MB", "12abc", "0x10", "1 2" and "" are refused; out is written only on success.
    bool ScanInteger(std::int32_t& out) const;

  private:
    const char* m_Name = nullptr;   // NUL-terminated, inside the owning list's text
    const char* m_Value = nullptr;  // NUL-terminated, inside the owning list's text
};

// Returned by every lookup that finds nothing, so lookups never return null.
extern const Parameter NotFoundParameter;

class ParameterList {
  public:
    ParameterList() = default;
    ~ParameterList() { Clear(); }
    ParameterList(const ParameterList&) = delete;
    ParameterList& operator=(const ParameterList&) = delete;

    // Every parse first clears the list; a failed parse (syntax error, allocation failure) leaves it empty.
    // Results: 1 on success, 0 on failure; nothing is printed.

    // Joins argv[1] to argv[argumentCount - 1] with single blanks and parses the result; how the shell
    // split or quoted the arguments has no effect. No arguments (or only empty ones) is success.
    int ParseCommandLine(int argumentCount, const char* const* argumentVector);
    // Parses a NUL-terminated text; null is success with an empty list.
    int Parse(const char* text);
    // Reads a whole file and parses it (a NUL in the file ends the text); null is success with an
    // empty list. Fails when the file cannot be opened or read whole.
    int ParseFile(const char* path);

    // The index-th parameter (0 = first) whose name matches; an index below 0 means the first.
    // NotFoundParameter when there is none.
    const Parameter* Find(const char* name, int index) const;
    // Number of parameters whose name matches.
    int CountOf(const char* name) const;
    int GetParameterCount() const { return m_ParameterCount; }
    // The index-th parameter in the order of the text (0 = first), whatever its name, e.g. to name the
    // parameters no setting uses. NotFoundParameter when index is outside 0 to GetParameterCount() - 1.
    const Parameter* GetParameter(int index) const;

    void Clear();

  private:
    int Allocate(std::int64_t parameterCount, std::int64_t textBytes);

    Parameter* m_Parameters = nullptr;  // in the order in which their values appear
    std::int32_t m_ParameterCount = 0;
    char* m_Text = nullptr;  // all names and values, each NUL-terminated
    std::int32_t m_TextBytes = 0;
};

// Warnings about settings the user may not have meant, one text per warning: a value cut short by a comment
// character inside it ("RootFolder=/data/night#2" gives /data/night), a blank inside RootFolder, SequenceName
// or FileExtension (the words of a value are joined by one blank), a name given more than once (the first
// counts). Values are shown with their control characters escaped. Empty when the command line does not
// parse (that is refused on its own).
std::vector<std::string> ParameterWarnings(int argumentCount, const char* const* argumentVector);

// Prints the help text (every setting of SettingTable with its default, and the keyboard commands) on the
// console.
void ShowHelp();

// The monitor's two settings (README, "Watching from a browser"): MonitorPort, the TCP port of the page (0 or
// absent: no monitor), and MonitorAddress, the numeric address it listens on (the loopback address unless
// given). Names compared as every setting's.
constexpr const char* kMonitorPortName = "MonitorPort";
constexpr const char* kMonitorAddressName = "MonitorAddress";
// True for the name of one of the two.
bool IsMonitorSetting(const Parameter& parameter);
// Reads both from list into port and address (left as they are when absent). False with the reason in
// problem: a port that is not a whole number from 0 to 65535, an address that is empty or holds a blank,
// or an address without a port. Whether the address is a numeric one the server can listen on is checked
// when it starts.
bool ReadMonitorSettings(const ParameterList& list, std::int32_t& port, std::string& address,
                         std::string& problem);
