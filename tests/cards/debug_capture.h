#pragma once
// Captures the text the card layer writes to DebugOutput. The debug sink shows nothing, so the test
// executables are linked with DebugOutput's call operator wrapped (see CMakeLists.txt): while a capture
// exists, every formatted message is appended to it, from any thread.
#include <string>

class DebugCapture {
  public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::string Text() const;
    void Clear();
};
