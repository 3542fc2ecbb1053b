#include "app/parameters.h"

#include <cstring>
#include <limits>
#include <new>

#include "app/messages.h"
#include "platform/file.h"
#include "platform/paths.h"

constinit const Parameter NotFoundParameter;

namespace {

enum ParseState { StateWhiteSpace = 0, StateAfterEquals = 1, StateInWord = 2, StateInComment = 3, StateEnd = 4 };
enum CharClass { ClassWhiteSpace, ClassCommentStart, ClassAssignment, ClassEndOfText, ClassOther };

CharClass Classify(unsigned char Byte) {
    switch (Byte) {
    case 9: case 10: case 11: case 12: case 13: case 32:
        return ClassWhiteSpace;
    case '!': case '#': case ';':
        return ClassCommentStart;
    case '=':
        return ClassAssignment;
    case 0:
        return ClassEndOfText;
    default:
        return ClassOther;
    }
}

char FoldCase(char Byte) { return (Byte >= 'A' && Byte <= 'Z') ? static_cast<char>(Byte - 'A' + 'a') : Byte; }

bool IsScanWhiteSpace(char Byte) { return Byte == ' ' || (Byte >= 9 && Byte <= 13); }

constexpr std::int64_t MaxBytes = std::numeric_limits<std::int32_t>::max();

}  // namespace

bool Parameter::Matches(const char* Name) const {
    if (Name == nullptr || m_Name == nullptr) {
        return false;
    }
    const char* Other = m_Name;
    while (*Name != 0 && FoldCase(*Name) == FoldCase(*Other)) {
        ++Name;
        ++Other;
    }
    return *Name == 0 && *Other == 0;
}

bool Parameter::Scan(const char* Format, std::int32_t& Out) const {
    if (m_Value == nullptr || Format == nullptr ||
        (std::strcmp(Format, "%d%") != 0 && std::strcmp(Format, "%d") != 0)) {
        return false;
    }
    const char* Position = m_Value;
    while (IsScanWhiteSpace(*Position)) {
        ++Position;
    }
    bool Negative = false;
    if (*Position == '+' || *Position == '-') {
        Negative = *Position == '-';
        ++Position;
    }
    if (*Position < '0' || *Position > '9') {
        return false;
    }
    // Accumulate the magnitude; anything beyond 2^31 is out of range whatever the sign.
    std::int64_t Magnitude = 0;
    const std::int64_t Limit = std::int64_t{1} << 31;
    for (; *Position >= '0' && *Position <= '9'; ++Position) {
        Magnitude = Magnitude * 10 + (*Position - '0');
        if (Magnitude > Limit) {
            return false;
        }
    }
    const std::int64_t Number = Negative ? -Magnitude : Magnitude;
    if (Number > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    Out = static_cast<std::int32_t>(Number);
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

int ParameterList::Allocate(std::int64_t ParameterCount, std::int64_t TextBytes) {
    if (ParameterCount <= 0 || TextBytes <= 0 || ParameterCount > MaxBytes || TextBytes > MaxBytes) {
        return 0;
    }
    Clear();
    m_Parameters = new (std::nothrow) Parameter[static_cast<std::size_t>(ParameterCount)];
    m_Text = new (std::nothrow) char[static_cast<std::size_t>(TextBytes)];
    if (m_Parameters == nullptr || m_Text == nullptr) {
        Clear();
        return 0;
    }
    m_ParameterCount = static_cast<std::int32_t>(ParameterCount);
    m_TextBytes = static_cast<std::int32_t>(TextBytes);
    return 1;
}

int ParameterList::Parse(const char* Source) {
    Clear();
    if (Source == nullptr) {
        return 1;
    }
    const auto* Text = reinterpret_cast<const unsigned char*>(Source);

    // Measuring pass: checks the syntax and counts the parameters and the text bytes they need.
    std::int64_t TextBytes = 0;
    std::int64_t ParameterCount = 0;
    bool WordSeen = false;  // a word (a possible name) since the latest value began
    ParseState State = StateWhiteSpace;
    ParseState StateAfterComment = StateWhiteSpace;
    for (const unsigned char* Byte = Text; State != StateEnd; ++Byte) {
        if (State == StateInComment) {
            if (*Byte == 10) {
                State = StateAfterComment;
            } else if (*Byte == 0) {
                if (StateAfterComment == StateAfterEquals) {
                    return 0;
                }
                State = StateEnd;
            }
            continue;
        }
        const CharClass Class = Classify(*Byte);
        switch (State) {
        case StateWhiteSpace:
            switch (Class) {
            case ClassWhiteSpace: break;
            case ClassCommentStart: StateAfterComment = StateWhiteSpace; State = StateInComment; break;
            case ClassAssignment: State = StateAfterEquals; break;
            case ClassEndOfText: State = StateEnd; break;
            case ClassOther: ++TextBytes; WordSeen = true; State = StateInWord; break;
            }
            break;
        case StateAfterEquals:
            switch (Class) {
            case ClassWhiteSpace: break;
            case ClassCommentStart: StateAfterComment = StateAfterEquals; State = StateInComment; break;
            case ClassAssignment: return 0;
            case ClassEndOfText: return 0;
            case ClassOther:
                if (!WordSeen) {
                    return 0;
                }
                ++ParameterCount;
                WordSeen = false;
                ++TextBytes;
                State = StateInWord;
                break;
            }
            break;
        case StateInWord:
            ++TextBytes;
            switch (Class) {
            case ClassWhiteSpace: State = StateWhiteSpace; break;
            case ClassCommentStart: StateAfterComment = StateWhiteSpace; State = StateInComment; break;
            case ClassAssignment: State = StateAfterEquals; break;
            case ClassEndOfText: State = StateEnd; break;
            case ClassOther: break;
            }
            break;
        default:
            return 0;
        }
    }
    if (ParameterCount == 0) {
        return 1;
    }
    if (!Allocate(ParameterCount, TextBytes)) {
        return 0;
    }

    // Filling pass: copies each word followed by one blank; when a value begins, the blank before its
    // name and the blank after it become terminators and a Parameter is made.
    std::int64_t Write = 0;       // next write position in m_Text
    std::int32_t Next = 0;        // next Parameter
    std::int64_t WordStart = -1;  // where the latest word began, -1 for none
    State = StateWhiteSpace;
    StateAfterComment = StateWhiteSpace;
    for (const unsigned char* Byte = Text; State != StateEnd; ++Byte) {
        if (State == StateInComment) {
            if (*Byte == 10) {
                State = StateAfterComment;
            } else if (*Byte == 0) {
                State = StateEnd;
            }
            continue;
        }
        const CharClass Class = Classify(*Byte);
        if (State == StateInWord && Class != ClassOther) {
            m_Text[Write++] = ' ';
            State = StateWhiteSpace;  // the byte then acts as in state 0
        }
        switch (State) {
        case StateWhiteSpace:
            switch (Class) {
            case ClassWhiteSpace: break;
            case ClassCommentStart: StateAfterComment = StateWhiteSpace; State = StateInComment; break;
            case ClassAssignment: State = StateAfterEquals; break;
            case ClassEndOfText: State = StateEnd; break;
            case ClassOther:
                WordStart = Write;
                m_Text[Write++] = static_cast<char>(*Byte);
                State = StateInWord;
                break;
            }
            break;
        case StateAfterEquals:
            switch (Class) {
            case ClassWhiteSpace: break;
            case ClassCommentStart: StateAfterComment = StateAfterEquals; State = StateInComment; break;
            case ClassAssignment:
            case ClassEndOfText:
                Clear();  // refused by the measuring pass already
                return 0;
            case ClassOther:
                if (WordStart > 0) {
                    m_Text[WordStart - 1] = 0;
                }
                m_Text[Write - 1] = 0;
                m_Parameters[Next++] = Parameter(m_Text + WordStart, m_Text + Write);
                WordStart = -1;
                m_Text[Write++] = static_cast<char>(*Byte);
                State = StateInWord;
                break;
            }
            break;
        case StateInWord:
            m_Text[Write++] = static_cast<char>(*Byte);
            break;
        default:
            Clear();
            return 0;
        }
    }
    if (Write > 0) {
        m_Text[Write - 1] = 0;
    }
    return 1;
}

int ParameterList::ParseCommandLine(int ArgumentCount, const char* const* ArgumentVector) {
    Clear();
    if (ArgumentVector == nullptr || ArgumentCount < 2) {
        return 1;
    }
    std::size_t Sum = 0;
    for (int Index = 1; Index < ArgumentCount; ++Index) {
        if (ArgumentVector[Index] != nullptr) {
            Sum += std::strlen(ArgumentVector[Index]);
        }
    }
    if (Sum == 0) {
        return 1;
    }
    // The arguments, a blank between each two, and the terminator.
    char* Joined = new (std::nothrow) char[static_cast<std::size_t>(ArgumentCount) + Sum];
    if (Joined == nullptr) {
        return 0;
    }
    char* End = Joined;
    for (int Index = 1; Index < ArgumentCount; ++Index) {
        if (Index > 1) {
            *End++ = ' ';
        }
        if (ArgumentVector[Index] != nullptr) {
            const std::size_t Length = std::strlen(ArgumentVector[Index]);
            std::memcpy(End, ArgumentVector[Index], Length);
            End += Length;
        }
    }
    *End = 0;
    const int Result = Parse(Joined);
    delete[] Joined;
    return Result;
}

int ParameterList::ParseFile(const char* Path) {
    Clear();
    if (Path == nullptr) {
        return 1;
    }
    platform::File Input;
    if (!Input.open(Path, platform::FileMode::ReadExisting)) {
        return 0;
    }
    const std::int64_t Size = Input.size();
    if (Size < 0 || Size >= MaxBytes) {
        return 0;
    }
    char* Buffer = new (std::nothrow) char[static_cast<std::size_t>(Size) + 1];
    if (Buffer == nullptr) {
        return 0;
    }
    int Result = 0;
    if (Input.read(Buffer, static_cast<std::size_t>(Size)) == Size) {
        Buffer[Size] = 0;
        Result = Parse(Buffer);
    }
    delete[] Buffer;
    return Result;
}

const Parameter* ParameterList::Find(const char* Name, int Index) const {
    int Matched = 0;
    for (std::int32_t Entry = 0; Entry < m_ParameterCount; ++Entry) {
        if (m_Parameters[Entry].Matches(Name)) {
            if (Index < 0 || Matched == Index) {
                return &m_Parameters[Entry];
            }
            ++Matched;
        }
    }
    return &NotFoundParameter;
}

int ParameterList::CountOf(const char* Name) const {
    int Count = 0;
    for (std::int32_t Entry = 0; Entry < m_ParameterCount; ++Entry) {
        if (m_Parameters[Entry].Matches(Name)) {
            ++Count;
        }
    }
    return Count;
}

void ShowHelp() {
    ConsoleOutput()("ZarnoFrameGrabber: command line arguments:\n");
    ConsoleOutput()("\n");
    ConsoleOutput()("RootFolder       = root folder path [%s]\n", platform::kDefaultRootFolder);
    ConsoleOutput()("SequenceName     = sequence name [Image]\n");
    ConsoleOutput()("FileExtension    = file extension [fits]\n");
    ConsoleOutput()("FramesPerFile    = maximum number of frames per FITS file [10]\n");
    ConsoleOutput()("MaxFrameCount    = maximum number of frames to grab [0 = no limit]\n");
    ConsoleOutput()("FrameBufferBytes = frame buffer size [24MB]\n");
    ConsoleOutput()("FileBufferBytes  = file buffer size  [FrameBufferBytes]\n");
    ConsoleOutput()("PixelClockHz     = pixel clock frequency [0Hz]\n");
    ConsoleOutput()("\n");
    ConsoleOutput()("Keyboard commands:\n");
    ConsoleOutput()("H/h/? = show help\n");
    ConsoleOutput()("ESC   = exit\n");
    ConsoleOutput()("\n");
    ConsoleOutput()("Frames stored in series of uncompressed FITS files\n");
    ConsoleOutput()("\n");
    ConsoleOutput()("File path = RootFolder%sSequenceName_CardIndex_ThreadIndex_CCDNumber_FileIndex.FileExtension\n",
                    platform::kPathSeparator);
    ConsoleOutput()("\n");
    ConsoleOutput()("where FileIndex = FrameIndex / FramesPerFile\n");
}
