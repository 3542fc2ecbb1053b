// Drives a program in this process's console for the console tests (run under wine inside tmux, where the
// console is the terminal): starts the program on the console, then follows commands that a test script
// appends to a file, and answers in another file.
//
//   zfg_console_driver COMMANDS ANSWERS PROGRAM [ARGUMENT ...]
//
// COMMANDS grows line by line, "<number> <command>"; after each command the driver appends its answer lines
// and then "<number> done" to ANSWERS. Commands:
//   key C       a key press with the character C ("esc" for ESC, "esc0" for ESC with character 0): key-down
//               and key-up records
//   noise N     N input records that are no key press: key releases, focus changes, mouse moves and window
//               size events, in turn
//   screen      the rows of the console's screen buffer, blanks at their ends cut, each as "| row"
//   width N     sets the screen buffer to N columns (its rows kept)
//   exit        waits up to 60 s for the program to end: "exit CODE", or "exit running"
// The driver ends after "exit". The screen buffer is set to 120 x 600 before the program starts, so that
// nothing it prints scrolls away. The characters of the environment variable ZFG_KEYS_BEFORE_START, when
// set, are pressed before the program starts: keys typed ahead of every question.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// One argument of a command line as the runtime's parser reads it back.
std::wstring Quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

INPUT_RECORD KeyRecord(wchar_t c, WORD virtualKey, bool down) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    record.Event.KeyEvent.uChar.UnicodeChar = c;
    return record;
}

std::vector<INPUT_RECORD> Noise(int count) {
    std::vector<INPUT_RECORD> records;
    for (int i = 0; i < count; ++i) {
        INPUT_RECORD record{};
        switch (i % 4) {
            case 0:
                record = KeyRecord(L'q', 'Q', false);
                break;
            case 1:
                record.EventType = FOCUS_EVENT;
                record.Event.FocusEvent.bSetFocus = i % 8 == 1;
                break;
            case 2:
                record.EventType = MOUSE_EVENT;
                record.Event.MouseEvent.dwMousePosition = COORD{static_cast<SHORT>(i), 3};
                record.Event.MouseEvent.dwEventFlags = MOUSE_MOVED;
                break;
            default:
                record.EventType = WINDOW_BUFFER_SIZE_EVENT;
                record.Event.WindowBufferSizeEvent.dwSize = COORD{120, 600};
                break;
        }
        records.push_back(record);
    }
    return records;
}

class Driver {
  public:
    Driver(HANDLE input, HANDLE output, HANDLE program, std::ofstream& answers)
        : m_Input(input), m_Output(output), m_Program(program), m_Answers(answers) {}

    // Runs one command; false after "exit".
    bool Run(const std::string& command) {
        std::istringstream words(command);
        std::string verb;
        words >> verb;
        if (verb == "key") {
            std::string key;
            words >> key;
            // "esc0": ESC without its character, as wine's console in a terminal sends it.
            const bool escape = key == "esc" || key == "esc0";
            const wchar_t c = key == "esc0" ? L'\0'
                              : escape      ? L'\x1b'
                                            : static_cast<wchar_t>(static_cast<unsigned char>(key[0]));
            const WORD virtualKey = escape ? VK_ESCAPE : static_cast<WORD>(VkKeyScanW(c) & 0xFF);
            Write({KeyRecord(c, virtualKey, true), KeyRecord(c, virtualKey, false)});
        } else if (verb == "noise") {
            int count = 0;
            words >> count;
            Write(Noise(count));
        } else if (verb == "screen") {
            Screen();
        } else if (verb == "width") {
            int columns = 0;
            words >> columns;
            CONSOLE_SCREEN_BUFFER_INFO info{};
            GetConsoleScreenBufferInfo(m_Output, &info);
            const BOOL ok =
                SetConsoleScreenBufferSize(m_Output, COORD{static_cast<SHORT>(columns), info.dwSize.Y});
            Answer(ok ? "width set" : "width refused " + std::to_string(GetLastError()));
        } else if (verb == "exit") {
            DWORD code = 0;
            const bool ended = WaitForSingleObject(m_Program, 60000) == WAIT_OBJECT_0;
            GetExitCodeProcess(m_Program, &code);
            Answer(ended ? "exit " + std::to_string(code) : std::string("exit running"));
            return false;
        } else {
            Answer("unknown command " + command);
        }
        return true;
    }

  private:
    void Write(const std::vector<INPUT_RECORD>& records) {
        DWORD written = 0;
        const BOOL ok =
            WriteConsoleInputW(m_Input, records.data(), static_cast<DWORD>(records.size()), &written);
        Answer(ok && written == records.size() ? "written"
                                               : "write refused " + std::to_string(GetLastError()));
    }

    void Screen() {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (GetConsoleScreenBufferInfo(m_Output, &info) == 0) {
            Answer("no screen " + std::to_string(GetLastError()));
            return;
        }
        std::vector<char> row(static_cast<std::size_t>(info.dwSize.X));
        for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
            DWORD read = 0;
            ReadConsoleOutputCharacterA(m_Output, row.data(), static_cast<DWORD>(row.size()), COORD{0, y},
                                        &read);
            std::string text(row.data(), read);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
            Answer("| " + text);
        }
    }

    void Answer(const std::string& line) { m_Answers << line << "\n"; }

    HANDLE m_Input;
    HANDLE m_Output;
    HANDLE m_Program;
    std::ofstream& m_Answers;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: zfg_console_driver COMMANDS ANSWERS PROGRAM [ARGUMENT ...]\n");
        return 2;
    }
    std::ofstream answers(argv[2], std::ios::app);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) {
        answers << "no console " << GetLastError() << std::endl;
        return 2;
    }
    SetConsoleScreenBufferSize(output, COORD{120, 600});

    if (const char* early = std::getenv("ZFG_KEYS_BEFORE_START")) {
        for (const char* c = early; *c != '\0'; ++c) {
            const wchar_t key = static_cast<wchar_t>(static_cast<unsigned char>(*c));
            const WORD virtualKey = static_cast<WORD>(VkKeyScanW(key) & 0xFF);
            const INPUT_RECORD records[2] = {KeyRecord(key, virtualKey, true),
                                             KeyRecord(key, virtualKey, false)};
            DWORD written = 0;
            WriteConsoleInputW(input, records, 2, &written);
        }
    }
    std::wstring commandLine = Quoted(Wide(argv[3]));
    for (int i = 4; i < argc; ++i) commandLine += L" " + Quoted(Wide(argv[i]));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process) == 0) {
        answers << "not started " << GetLastError() << std::endl;
        return 2;
    }
    CloseHandle(process.hThread);
    answers << "started" << std::endl;

    Driver driver(input, output, process.hProcess, answers);
    std::size_t done = 0;  // bytes of COMMANDS already run
    for (;;) {
        std::ifstream commands(argv[1], std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(commands)), {});
        const std::size_t end = all.rfind('\n');
        if (end == std::string::npos || end + 1 <= done) {
            Sleep(20);
            continue;
        }
        std::istringstream lines(all.substr(done, end + 1 - done));
        done = end + 1;
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t space = line.find(' ');
            const std::string number = line.substr(0, space);
            const bool more = driver.Run(space == std::string::npos ? "" : line.substr(space + 1));
            answers << number << " done" << std::endl;
            if (!more) return 0;
        }
    }
}
