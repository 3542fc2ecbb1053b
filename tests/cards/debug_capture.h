#pragma once
// Captures the text the card layer writes to DebugOutput. The debug sink shows nothing; while a capture
// exists it is the sink's hook (SetDebugSinkHook), so every formatted message is appended to it, from any
// thread.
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
