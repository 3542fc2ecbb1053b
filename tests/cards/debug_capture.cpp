#include "tests/cards/debug_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "app/messages.h"

namespace {

std::mutex CaptureMutex;
bool Capturing = false;
std::string Captured;

}  // namespace

// Stands in for DebugOutput::operator()(const char*, ...) in the test executables (-Wl,--wrap).
extern "C" DebugOutput& __wrap__ZN11DebugOutputclEPKcz(DebugOutput* self, const char* format, ...) {
    char buffer[1000];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(CaptureMutex);
    if (Capturing) Captured += buffer;
    return *self;
}

DebugCapture::DebugCapture() {
    std::lock_guard<std::mutex> lock(CaptureMutex);
    Capturing = true;
    Captured.clear();
}

DebugCapture::~DebugCapture() {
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
