#include "app/parameters.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "base/folders.h"
#include "base/messages.h"
#include "platform/file.h"
#include "platform/paths.h"

constinit const Parameter NotFoundParameter;

namespace {

enum ParseState {
    StateWhiteSpace = 0,
    StateAfterEquals = 1,
    StateInWord = 2,
    StateInComment = 3,
    StateEnd = 4
};
enum CharClass { ClassWhiteSpace, ClassCommentStart, ClassAssignment, ClassEndOfText, ClassOther };

CharClass Classify(unsigned char byte) {
    switch (byte) {
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
        case 32:
            return ClassWhiteSpace;
        case '!':
        case '#':
        case ';':
            return ClassCommentStart;
        case '=':
            return ClassAssignment;
        case 0:
            return ClassEndOfText;
        default:
            return ClassOther;
    }
}

char FoldCase(char byte) { return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte; }

bool IsScanWhiteSpace(char byte) { return byte == ' ' || (byte >= 9 && byte <= 13); }

constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int32_t>::max();

// Reads one decimal number at position: white space, an optional sign, at least one digit. On success
// stores the number, leaves position just after its last digit and returns true; false (number and
// position unchanged) when no digit comes or the number lies outside the signed 32-bit range.
bool ReadDecimal(const char*& position, std::int32_t& number) {
    const char* at = position;
    while (IsScanWhiteSpace(*at)) {
        ++at;
    }
    bool negative = false;
    if (*at == '+' || *at == '-') {
        negative = *at == '-';
        ++at;
    }
    if (*at < '0' || *at > '9') {
        return false;
    }
    // Accumulate the magnitude; anything beyond 2^31 is out of range whatever the sign.
    std::int64_t magnitude = 0;
    const std::int64_t limit = std::int64_t{1} << 31;
    for (; *at >= '0' && *at <= '9'; ++at) {
        magnitude = magnitude * 10 + (*at - '0');
        if (magnitude > limit) {
            return false;
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    number = static_cast<std::int32_t>(value);
    position = at;
    return true;
}

// Walks a parameter text through its grammar and tells `sink` what each byte is:
//   WordStart(byte)   the first byte of a word, which may become a name;
//   ValueStart(byte)  the first byte of a value, whose name is the latest word;
//   WordByte(byte)    a further byte of a word or value;
//   WordEnd()         the byte just after a word or value;
//   CommentStart(at, inWord)  a comment starts at `at`; inWord when it cut a word or value short (no white
//                     space before the comment character).
// Returns false on a syntax error: a value without a name, or text ending after "=".
template <typename Sink>
bool ScanParameters(const unsigned char* text, Sink& sink) {
    bool wordSeen = false;  // a word (a possible name) since the latest value began
    ParseState state = StateWhiteSpace;
    ParseState stateAfterComment = StateWhiteSpace;
    for (const unsigned char* byte = text; state != StateEnd; ++byte) {
        if (state == StateInComment) {
            if (*byte == 10) {
                state = stateAfterComment;
            } else if (*byte == 0) {
                if (stateAfterComment == StateAfterEquals) {
                    return false;
                }
                state = StateEnd;
            }
            continue;
        }
        const CharClass charClass = Classify(*byte);
        if (state == StateInWord) {
            if (charClass == ClassOther) {
                sink.WordByte(*byte);
                continue;
            }
            sink.WordEnd();
            state = StateWhiteSpace;  // the byte then acts as after a blank
        }
        switch (charClass) {
            case ClassWhiteSpace:
                break;
            case ClassCommentStart:
                sink.CommentStart(
                    byte, state == StateWhiteSpace && byte != text && Classify(byte[-1]) == ClassOther);
                stateAfterComment = state;
                state = StateInComment;
                break;
            case ClassAssignment:
                if (state == StateAfterEquals) {
                    return false;
                }
                state = StateAfterEquals;
                break;
            case ClassEndOfText:
                if (state == StateAfterEquals) {
                    return false;
                }
                state = StateEnd;
                break;
            case ClassOther:
                if (state == StateAfterEquals) {
                    if (!wordSeen) {
                        return false;
                    }
                    sink.ValueStart(*byte);
                    wordSeen = false;
                } else {
                    sink.WordStart(*byte);
                    wordSeen = true;
                }
                state = StateInWord;
                break;
        }
    }
    return true;
}

}  // namespace

bool Parameter::Matches(const char* name) const {
    if (name == nullptr || m_Name == nullptr) {
        return false;
    }
    const char* other = m_Name;
    while (*name != 0 && FoldCase(*name) == FoldCase(*other)) {
        ++name;
        ++other;
    }
    return *name == 0 && *other == 0;
}

bool Parameter::Scan(const char* format, std::int32_t& out) const {
    if (m_Value == nullptr || format == nullptr ||
        (std::strcmp(format, "%d%") != 0 && std::strcmp(format, "%d") != 0)) {
        return false;
    }
    const char* position = m_Value;
    return ReadDecimal(position, out);
}

bool Parameter::ScanInteger(std::int32_t& out) const {
    if (m_Value == nullptr) {
        return false;
    }
    const char* position = m_Value;
    std::int32_t number = 0;
    if (!ReadDecimal(position, number)) {
        return false;
    }
    while (IsScanWhiteSpace(*position)) {
        ++position;
    }
    if (*position != 0) {
        return false;  // trailing text, a unit or a second number
    }
    out = number;
    return true;
}

void ParameterList::Clear() {
    delete[] m_Parameters;
    delete[] m_Text;
    m_Parameters = nullptr;
    m_ParameterCount = 0;
    m_Text = nullptr;
    m_TextBytes = 0;
}

int ParameterList::Allocate(std::int64_t parameterCount, std::int64_t textBytes) {
    if (parameterCount <= 0 || textBytes <= 0 || parameterCount > kMaxBytes || textBytes > kMaxBytes) {
        return 0;
    }
    Clear();
    m_Parameters = new (std::nothrow) Parameter[static_cast<std::size_t>(parameterCount)];
    m_Text = new (std::nothrow) char[static_cast<std::size_t>(textBytes)];
    if (m_Parameters == nullptr || m_Text == nullptr) {
        Clear();
        return 0;
    }
    m_ParameterCount = static_cast<std::int32_t>(parameterCount);
    m_TextBytes = static_cast<std::int32_t>(textBytes);
    return 1;
}

int ParameterList::Parse(const char* source) {
    Clear();
    if (source == nullptr) {
        return 1;
    }
    const auto* text = reinterpret_cast<const unsigned char*>(source);

    // Measuring pass: checks the syntax and counts the parameters and the text bytes they need.
    struct Measure {
        std::int64_t textBytes = 0;
        std::int64_t parameterCount = 0;
        void WordStart(unsigned char) { ++textBytes; }
        void ValueStart(unsigned char) {
            ++parameterCount;
            ++textBytes;
        }
        void WordByte(unsigned char) { ++textBytes; }
        void WordEnd() { ++textBytes; }
        void CommentStart(const unsigned char*, bool) {}
    } measure;
    if (!ScanParameters(text, measure)) {
        return 0;
    }
    if (measure.parameterCount == 0) {
        return 1;
    }
    if (!Allocate(measure.parameterCount, measure.textBytes)) {
        return 0;
    }

    // Filling pass: copies each word followed by one blank; when a value begins, the blank before its
    // name and the blank after it become terminators and a Parameter is made.
    struct Fill {
        char* text;
        Parameter* parameters;
        std::int64_t write = 0;       // next write position in text
        std::int32_t next = 0;        // next Parameter
        std::int64_t wordStart = -1;  // where the latest word began, -1 for none
        void WordStart(unsigned char byte) {
            wordStart = write;
            text[write++] = static_cast<char>(byte);
        }
        void ValueStart(unsigned char byte) {
            if (wordStart > 0) {
                text[wordStart - 1] = 0;
            }
            text[write - 1] = 0;
            parameters[next++] = Parameter(text + wordStart, text + write);
            wordStart = -1;
            text[write++] = static_cast<char>(byte);
        }
        void WordByte(unsigned char byte) { text[write++] = static_cast<char>(byte); }
        void WordEnd() { text[write++] = ' '; }
        void CommentStart(const unsigned char*, bool) {}
    } fill{m_Text, m_Parameters};
    if (!ScanParameters(text, fill)) {
        Clear();  // refused by the measuring pass already
        return 0;
    }
    if (fill.write > 0) {
        m_Text[fill.write - 1] = 0;
    }
    return 1;
}

int ParameterList::ParseCommandLine(int argumentCount, const char* const* argumentVector) {
    Clear();
    if (argumentVector == nullptr || argumentCount < 2) {
        return 1;
    }
    std::size_t sum = 0;
    for (int index = 1; index < argumentCount; ++index) {
        if (argumentVector[index] != nullptr) {
            sum += std::strlen(argumentVector[index]);
        }
    }
    if (sum == 0) {
        return 1;
    }
    // The arguments, a blank between each two, and the terminator.
    char* joined = new (std::nothrow) char[static_cast<std::size_t>(argumentCount) + sum];
    if (joined == nullptr) {
        return 0;
    }
    char* end = joined;
    for (int index = 1; index < argumentCount; ++index) {
        if (index > 1) {
            *end++ = ' ';
        }
        if (argumentVector[index] != nullptr) {
            const std::size_t length = std::strlen(argumentVector[index]);
            std::memcpy(end, argumentVector[index], length);
            end += length;
        }
    }
    *end = 0;
    const int result = Parse(joined);
    delete[] joined;
    return result;
}

int ParameterList::ParseFile(const char* path) {
    Clear();
    if (path == nullptr) {
        return 1;
    }
    platform::File input;
    if (!input.open(path, platform::FileMode::ReadExisting)) {
        return 0;
    }
    const std::int64_t size = input.size();
    if (size < 0 || size >= kMaxBytes) {
        return 0;
    }
    char* buffer = new (std::nothrow) char[static_cast<std::size_t>(size) + 1];
    if (buffer == nullptr) {
        return 0;
    }
    int result = 0;
    if (input.read(buffer, static_cast<std::size_t>(size)) == size) {
        buffer[size] = 0;
        result = Parse(buffer);
    }
    delete[] buffer;
    return result;
}

const Parameter* ParameterList::Find(const char* name, int index) const {
    int matched = 0;
    for (std::int32_t entry = 0; entry < m_ParameterCount; ++entry) {
        if (m_Parameters[entry].Matches(name)) {
            if (index < 0 || matched == index) {
                return &m_Parameters[entry];
            }
            ++matched;
        }
    }
    return &NotFoundParameter;
}

const Parameter* ParameterList::GetParameter(int index) const {
    return index >= 0 && index < m_ParameterCount ? &m_Parameters[index] : &NotFoundParameter;
}

int ParameterList::CountOf(const char* name) const {
    int count = 0;
    for (std::int32_t entry = 0; entry < m_ParameterCount; ++entry) {
        if (m_Parameters[entry].Matches(name)) {
            ++count;
        }
    }
    return count;
}

namespace {

// The arguments joined as ParseCommandLine joins them.
std::string JoinArguments(int argumentCount, const char* const* argumentVector) {
    std::string joined;
    for (int index = 1; argumentVector != nullptr && index < argumentCount; ++index) {
        if (index > 1) joined += ' ';
        if (argumentVector[index] != nullptr) joined += argumentVector[index];
    }
    return joined;
}

// Finds the comments that cut a value short ("RootFolder=/data/night#2"), naming the setting and the
// text that was dropped.
struct CommentCuts {
    std::string latestWord;
    std::string name;   // the setting whose value is being read, "" before the first
    std::string value;  // its words so far
    bool inValueWord = false;
    std::vector<std::string> warnings;

    void WordStart(unsigned char byte) {
        latestWord.assign(1, static_cast<char>(byte));
        inValueWord = false;
    }
    void ValueStart(unsigned char byte) {
        name = latestWord;
        value.assign(1, static_cast<char>(byte));
        latestWord.clear();
        inValueWord = true;
    }
    void WordByte(unsigned char byte) {
        if (inValueWord) value += static_cast<char>(byte);
        latestWord += static_cast<char>(byte);
    }
    void WordEnd() {
        if (!inValueWord && !name.empty())
            value += ' ' + latestWord;  // a further word of the value, or a name
        inValueWord = false;
    }
    void CommentStart(const unsigned char* at, bool inWord) {
        if (!inWord || name.empty()) return;
        const unsigned char* end = at;
        while (*end != 0 && *end != 10) ++end;
        std::string dropped(reinterpret_cast<const char*>(at), static_cast<std::size_t>(end - at));
        if (dropped.size() > 40) dropped = dropped.substr(0, 40) + "...";
        warnings.push_back("Warning: " + ShownText(name) + "=" + ShownText(value) + " is cut short: \"" +
                           std::string(1, static_cast<char>(*at)) + "\" starts a comment, so \"" +
                           ShownText(dropped) + "\" and everything after it is ignored");
    }
};

}  // namespace

std::vector<std::string> ParameterWarnings(int argumentCount, const char* const* argumentVector) {
    const std::string joined = JoinArguments(argumentCount, argumentVector);
    CommentCuts cuts;
    if (!ScanParameters(reinterpret_cast<const unsigned char*>(joined.c_str()), cuts)) return {};
    std::vector<std::string> warnings = std::move(cuts.warnings);
    ParameterList list;
    if (!list.Parse(joined.c_str())) return warnings;
    // Text settings become paths and names, where a blank is seldom meant.
    for (const SettingEntry& setting : SettingTable()) {
        if (setting.Text == nullptr) continue;
        const Parameter* found = list.Find(setting.Name, -1);
        if (found->IsValid() && std::strchr(found->GetValue(), ' ') != nullptr) {
            warnings.push_back(std::string("Warning: ") + setting.Name + "=" + ShownText(found->GetValue()) +
                               " holds a blank: the words of a value are joined by one blank, whatever stood "
                               "between them (no quoting)");
        }
    }
    for (int i = 0; i < list.GetParameterCount(); ++i) {
        const Parameter* parameter = list.GetParameter(i);
        if (list.Find(parameter->GetName(), -1) != parameter) continue;  // named once per name
        if (const int count = list.CountOf(parameter->GetName()); count > 1) {
            warnings.push_back("Warning: " + ShownText(parameter->GetName()) + " is given " +
                               std::to_string(count) + " times; the first counts: " +
                               ShownText(parameter->GetName()) + "=" + ShownText(parameter->GetValue()));
        }
    }
    return warnings;
}

void ShowHelp() {
    ConsoleOutput()("ZarnoFrameGrabber: command line arguments:\n");
    ConsoleOutput()("\n");
    for (const SettingEntry& entry : SettingTable()) ConsoleOutput()("%s\n", HelpLine(entry).c_str());
    ConsoleOutput()("\n");
    ConsoleOutput()("Keyboard commands:\n");
    ConsoleOutput()("H/h/? = show help\n");
    ConsoleOutput()("ESC   = exit\n");
    ConsoleOutput()("\n");
    ConsoleOutput()("Frames stored in series of uncompressed FITS files\n");
    ConsoleOutput()("\n");
    ConsoleOutput()(
        "File path = RootFolder%sSequenceName_CardIndex_ThreadIndex_CCDNumber_FileIndex.FileExtension\n",
        platform::kPathSeparator);
    ConsoleOutput()("\n");
    ConsoleOutput()("where FileIndex = FrameIndex / FramesPerFile\n");
}

bool IsMonitorSetting(const Parameter& parameter) {
    return parameter.Matches(kMonitorPortName) || parameter.Matches(kMonitorAddressName);
}

bool ReadMonitorSettings(const ParameterList& list, std::int32_t& port, std::string& address,
                         std::string& problem) {
    if (const Parameter* found = list.Find(kMonitorPortName, -1); found->IsValid()) {
        std::int32_t value = 0;
        if (!found->ScanInteger(value) || value < 0 || value > 65535) {
            problem = std::string("Setting ") + kMonitorPortName + "=" + found->GetValue() +
                      " refused: the port must be a whole number from 1 to 65535, or 0 for no monitor";
            return false;
        }
        port = value;
    }
    if (const Parameter* found = list.Find(kMonitorAddressName, -1); found->IsValid()) {
        const std::string value = found->GetValue();
        if (value.empty() || value.find(' ') != std::string::npos) {
            problem = std::string("Setting ") + kMonitorAddressName + "=" + value +
                      " refused: give one numeric address, such as 127.0.0.1 or 0.0.0.0";
            return false;
        }
        if (port == 0) {
            problem = std::string("Setting ") + kMonitorAddressName + "=" + value + " refused: it needs " +
                      kMonitorPortName + " (the monitor is off without a port)";
            return false;
        }
        address = value;
    }
    return true;
}
