#pragma once
// An entry of the run folder opened for reading. Nothing in a run folder is trusted: only a regular file is
// opened, never through a link, and a FIFO or device is never waited on (platform::File::open_regular_in).
// CFITSIO opens files by name; it is handed the open file itself (GetReopenPath), so that the entry
// cannot be swapped between the check and the read.
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/folder.h"

class RunFile {
  public:
    enum class Opened {
        Yes,
        NotRegular,  // a link, FIFO, device, socket or folder stands under the name: not opened
        Unreadable,  // the system refused (no permission, ...): the reason says why
    };

    // Opens name in folder; reason is the system's text when it cannot be opened.
    Opened Open(const platform::OpenFolder& folder, const std::string& name, std::string& reason);
    platform::File& GetFile() { return m_File; }
    // A path that opens this very file again; the folder path and name where the system has none.
    const std::string& GetReopenPath() const { return m_ReopenPath; }
    // The size of the open file, -1 when it cannot be read.
    std::int64_t GetSize() const { return m_File.size(); }

  private:
    platform::File m_File;
    std::string m_ReopenPath;
};

// The system's text for the last failed file operation.
std::string LastFileErrorText();
