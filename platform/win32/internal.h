#pragma once
// Links between the Win32 parts of the platform layer; nothing outside platform/win32 includes this.
#include <windows.h>

#include <functional>
#include <string>

namespace platform {
class OpenFolder;
}

namespace platform::win32 {

// Auto-reset event set by every stop request (Ctrl-C, Ctrl-Break, closing the console); null before
// install_stop_signals(). read_key() waits on it besides standard input.
HANDLE stop_signal_event();

// --- Errors ---
//
// The Win32 code decides by errno, as the shared code does: every failure sets it, from the Win32 code
// mapped to its nearest value where the system gave one. What last_file_error() reports is the Win32 code
// itself, which fail_with() records beside the errno value it set; a failure the platform code finds itself
// (a folder where a file must be, a name the ANSI code page lacks) sets only errno and is reported as that
// value marked with kOwnError. A later errno value that maps from the recorded code too means the same, so
// the record is used for it.

// Bit 29, which the system leaves to applications' own codes: the rest of the code is an errno value.
constexpr int kOwnError = 1 << 29;
// Maps a Win32 error code to the nearest errno value.
int errno_from_win32(DWORD error);
// Records error as this thread's last system error and sets errno to its nearest value; false.
bool fail_with(DWORD error);
// fail_with(GetLastError()).
bool fail();

// Keeps this thread's last error (errno and the recorded code) across clean-up calls that may fail: put
// back when it goes out of scope.
class KeepError {
  public:
    KeepError();
    ~KeepError();
    KeepError(const KeepError&) = delete;
    KeepError& operator=(const KeepError&) = delete;

  private:
    int errno_;
    DWORD code_;
    int mapped_;
};

// --- Names ---
//
// The program's paths are char strings in the ANSI code page (as the command line gives them); the calls
// on open folders and the folder delete use the wide-character calls, which reach every name the file
// system stores. These two convert at that boundary.

// text (ANSI code page) as wide characters; false (errno EINVAL) when text is null or not valid there.
bool wide_from_ansi(const char* text, std::wstring& out);
// text back in the ANSI code page; false (errno EILSEQ) when it holds a character that page lacks: such a
// path could not be named by the program's own calls.
bool ansi_from_wide(const std::wstring& text, std::string& out);

// Runs a call that fills a wide-character buffer and returns the length it wrote, or the size it needs
// (terminator included) when the buffer is too small, or 0 on failure (GetFullPathNameW,
// GetFinalPathNameByHandleW, GetEnvironmentVariableW): with a buffer grown until the text fits. False with
// errno set when the call fails.
bool wide_text(const std::function<DWORD(wchar_t* buffer, DWORD size)>& call, std::wstring& out);

// folder and name with one separator between them (none added after a drive root such as "C:\").
std::wstring join_path(const std::wstring& folder, const std::wstring& name);
// The final path of what path names, links followed, in its DOS form ("C:\dir", "\\server\share\dir");
// empty with errno set when it cannot be opened.
std::wstring final_path(const std::wstring& path);
// path without the "\\?\" prefix of the system's long form ("\\?\UNC\server\share" becomes "\\server\share").
std::wstring dos_form(const std::wstring& path);
// The path of the entry name of the open folder: the folder as the system names it now (its handle's
// final path, so a folder reached through another path is still the one that was opened) and name. False
// with errno set when the folder is closed or name is not valid in the ANSI code page.
bool entry_path(const OpenFolder& folder, const char* name, std::wstring& out);
// What a reparse point is, from its tag and (for IO_REPARSE_TAG_MOUNT_POINT, which junctions and volumes
// mounted in a folder share) the name it leads to: a cloud file or folder (IO_REPARSE_TAG_CLOUD*) stands
// for what it holds; a mount point leading to "\\??\\Volume{...}" is a mounted volume; everything else,
// symbolic links, junctions and tags this program does not know (wine's Unix links carry tag 0), is a link.
enum class ReparseKind { None, Link, Volume, Cloud };
ReparseKind reparse_kind_of(DWORD tag, const std::wstring& substitute);
// Removes the entry at path as an entry, by its own handle, never following it: a link as a link, a file
// after clearing its read-only attribute. Refused: a folder (errno EISDIR), a mounted volume (ERROR_BUSY), an
// entry whose handle leads elsewhere (ERROR_CANT_RESOLVE_FILENAME: wine shows a Unix link to a file as the
// file and opens the target; a Unix link to a folder is removed by name, which wine refuses).
bool remove_entry(const std::wstring& path);

}  // namespace platform::win32
