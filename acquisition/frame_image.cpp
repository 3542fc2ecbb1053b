/*
 * Implements FrameImage's pixel buffer and header values. AllocatePixels drops any old buffer,
 * takes a 64-byte aligned block without throwing and clears it. FreePixels returns the block and
 * resets every frame value. Reset sets sizes, clocks and times to 0, indexes, numbers and data
 * range to -1, and stamps the current time. SetSize accepts a geometry only when it fits the
 * allocated bytes, so it must follow AllocatePixels.
 */
#include "acquisition/frame_image.h"

#include <new>

#include "platform/clock.h"
#include "platform/memory.h"

namespace {
constexpr std::align_val_t kPixelAlignment{64};
}

std::int32_t GetTimeBias() { return platform::time_bias_minutes(); }

FrameImage::FrameImage() { Reset(); }

FrameImage::~FrameImage() { FreePixels(); }

bool FrameImage::AllocatePixels(std::int32_t bytes) {
    // The old buffer goes first, so a refused or failed allocation leaves no buffer, size 0 and
    // reset frame values.
    FreePixels();
    if (bytes <= 0) return false;
    // The nothrow aligned form returns null instead of throwing, and the same alignment must reach
    // operator delete in FreePixels.
    void* memory = ::operator new(static_cast<std::size_t>(bytes), kPixelAlignment, std::nothrow);
    if (memory == nullptr) return false;
    // Every page touched now, at start-up: memory the machine cannot give fails here, before anything is
    // recorded, and a first touch never stalls a worker thread while frames flow.
    platform::clear_owned_memory(memory, static_cast<std::size_t>(bytes));
    m_Pixels = static_cast<std::uint16_t*>(memory);
    m_BufferBytes = bytes;
    return true;
}

void FrameImage::FreePixels() {
    if (m_Pixels != nullptr) ::operator delete(m_Pixels, kPixelAlignment);
    m_Pixels = nullptr;
    m_BufferBytes = 0;
    // Width and height return to 0 here, so SetSize is needed again after each allocation.
    Reset();
}

void FrameImage::Reset() {
    m_Width = 0;
    m_Height = 0;
    m_BytesPerPixel = 1;
    m_DataMin = -1;
    m_DataMax = -1;
    m_CcdNumber = -1;
    m_FrameNumber = -1;
    m_FrameIndex = -1;
    m_GrabIndex = -1;
    m_SaveIndex = -1;
    // Even an unset image carries the time of its reset rather than 0.
    StampTime();
    m_TimeBias = 0;
    m_StartTime = 0;
    m_PixelClockCount = 0;
    m_DataClockCount = 0;
    m_SequenceName = nullptr;
    m_FramesPerFile = 0;
}

bool FrameImage::SetSize(std::int32_t width, std::int32_t height, std::int32_t bytesPerPixel) {
    if (width <= 0 || height <= 0) return false;
    if (bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4) return false;
    // 64-bit product: a large width times height must not wrap into a small positive size.
    const std::int64_t bytes = std::int64_t{width} * height * bytesPerPixel;
    // Example: 2048 by 2048 at 2 bytes needs 8388608 bytes; a 4000000-byte buffer refuses it.
    if (bytes > m_BufferBytes) return false;
    m_Width = width;
    m_Height = height;
    m_BytesPerPixel = bytesPerPixel;
    return true;
}

bool FrameImage::SetCcdNumber(std::int32_t value) {
    if (value < 0) return false;
    m_CcdNumber = value;
    return true;
}

bool FrameImage::SetFrameNumber(std::int64_t value) {
    if (value < 0) return false;
    m_FrameNumber = value;
    return true;
}

bool FrameImage::SetFrameIndex(std::int32_t value) {
    if (value < 0) return false;
    m_FrameIndex = value;
    return true;
}

bool FrameImage::SetGrabIndex(std::int32_t value) {
    if (value < 0) return false;
    m_GrabIndex = value;
    return true;
}

bool FrameImage::SetSaveIndex(std::int32_t value) {
    if (value < 0) return false;
    m_SaveIndex = value;
    return true;
}

void FrameImage::StampTime() { m_Time = platform::file_time_now(); }

// The :: qualifier calls the free function; the unqualified name would find the member getter and
// store the old bias again.
void FrameImage::StampTimeBias() { m_TimeBias = ::GetTimeBias(); }
