/*
 * Opens one run-folder entry as a regular file, keeps a path that reopens it, and turns the
 * platform's last file error into text.
 */
#include "tools/run_file.h"

std::string LastFileErrorText() {
    char text[256] = {};
    platform::describe_file_error(platform::last_file_error(), text, sizeof text);
    return text;
}

RunFile::Opened RunFile::Open(const platform::OpenFolder& folder, const std::string& name,
                              std::string& reason) {
    bool notRegular = false;
    if (const platform::Status opened = m_File.open_regular_in(folder, name.c_str(), notRegular); !opened) {
        if (notRegular) {
            reason = "not a regular file";
            return Opened::NotRegular;
        }
        reason = opened.reason();
        return Opened::Unreadable;
    }
    m_ReopenPath = m_File.reopen_path();
    // Fallback when the platform gives no reopen path: the folder's path joined with the name.
    if (m_ReopenPath.empty()) m_ReopenPath = folder.path() + "/" + name;
    return Opened::Yes;
}
