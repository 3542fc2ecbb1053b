/*
 * Collects debug sink output in one shared string while a DebugCapture exists: construction clears
 * the text and installs Capture as the hook, and destruction unhooks it before clearing. One mutex
 * guards the flag and text against hook calls from other threads.
 */
#include "tests/cards/debug_capture.h"

#include <cstddef>
#include <mutex>

#include "base/messages.h"

namespace {

std::mutex CaptureMutex;
bool Capturing = false;
std::string Captured;

void Capture(const char* Text, std::size_t Length) {
    std::lock_guard<std::mutex> lock(CaptureMutex);
    // The flag drops text from hook calls still in flight after the destructor clears it.
    if (Capturing) Captured.append(Text, Length);
}

}  // namespace

DebugCapture::DebugCapture() {
    std::lock_guard<std::mutex> lock(CaptureMutex);
    Capturing = true;
    Captured.clear();
    SetDebugSinkHook(&Capture);
}

DebugCapture::~DebugCapture() {
    SetDebugSinkHook(nullptr);
    std::lock_guard<std::mutex> lock(CaptureMutex);
    Capturing = false;
    Captured.clear();
}

std::string DebugCapture::Text() const {
    std::lock_guard<std::mutex> lock(CaptureMutex);
    return Captured;
}

void DebugCapture::Clear() {
    std::lock_guard<std::mutex> lock(CaptureMutex);
    Captured.clear();
}
