#pragma once
// Runs the stream decoder of one data thread without cards: an AcquisitionThread with a pixel buffer, a
// first-frame-number cell (its own or a shared one) and a frame event that copies every delivered frame.
#include <atomic>
#include <cstdint>
#include <ostream>
#include <vector>

#include "acquisition/acquisition_thread.h"
#include "acquisition/stream_decoder.h"

// The seven error counters by name, for test failure messages.
inline std::ostream& operator<<(std::ostream& out, const ErrorCounters& c) {
    out << "{";
    for (const ErrorCounterEntry& counter : kErrorCounterTable) {
        out << " " << counter.m_Name << " " << c.*counter.m_Field;
    }
    return out << " }";
}

namespace zfg_test {

// What a Frame event saw in the image.
struct FrameCopy {
    std::int32_t m_Width = 0;
    std::int32_t m_Height = 0;
    std::int32_t m_CcdNumber = 0;
    std::int64_t m_FrameNumber = 0;
    std::int32_t m_FrameIndex = 0;
    std::int32_t m_GrabIndex = 0;
    std::int64_t m_DataClock = 0;
    std::int64_t m_PixelClock = 0;
    std::int32_t m_DataMin = 0;
    std::int32_t m_DataMax = 0;
    std::int32_t m_PixelClockHz = 0;
    std::vector<std::uint16_t> m_Pixels;
    bool operator==(const FrameCopy&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const FrameCopy& f) {
    return out << "{" << f.m_Width << "x" << f.m_Height << " ccd " << f.m_CcdNumber << " frame "
               << f.m_FrameNumber << " index " << f.m_FrameIndex << " grab " << f.m_GrabIndex << " datclock "
               << f.m_DataClock << " pixclock " << f.m_PixelClock << " min " << f.m_DataMin << " max "
               << f.m_DataMax << " hz " << f.m_PixelClockHz << " pixels " << f.m_Pixels.size() << "}";
}

// The seven error counters, compared field by field.
using Counters = ErrorCounters;

inline Counters CountersOf(const AcquisitionThread& t) { return t; }

inline FrameCopy CopyFrame(const FrameImage& image) {
    FrameCopy f;
    f.m_Width = image.GetWidth();
    f.m_Height = image.GetHeight();
    f.m_CcdNumber = image.GetCcdNumber();
    f.m_FrameNumber = image.GetFrameNumber();
    f.m_FrameIndex = image.GetFrameIndex();
    f.m_GrabIndex = image.GetGrabIndex();
    f.m_DataClock = image.GetDataClockCount();
    f.m_PixelClock = image.GetPixelClockCount();
    f.m_DataMin = image.GetDataMin();
    f.m_DataMax = image.GetDataMax();
    f.m_PixelClockHz = image.GetPixelClockHz();
    f.m_Pixels.assign(image.GetPixels(), image.GetPixels() + image.GetPixelCount());
    return f;
}

class DecoderHarness {
  public:
    // pixelBytes: size of the image's pixel buffer; first: shared first-frame-number cell, or null for the
    // harness's own.
    explicit DecoderHarness(std::int32_t pixelBytes = 1 << 16, std::atomic<std::int64_t>* first = nullptr,
                            std::int32_t cardIndex = 0, std::int32_t threadIndex = 0)
        : m_First(first != nullptr ? first : &m_OwnFirst) {
        m_Thread.m_Image.AllocatePixels(pixelBytes);
        m_Context.m_FirstFrameNumber = m_First;
        m_Context.m_PixelClockHz = kPixelClockHz;
        m_Context.m_CardIndex = cardIndex;
        m_Context.m_ThreadIndex = threadIndex;
        m_Context.m_FrameEvent = &DecoderHarness::OnEvent;
        m_Context.m_FrameEventContext = this;
        ResetDecoder(m_Thread, kPixelClockHz);
    }
    DecoderHarness(const DecoderHarness&) = delete;
    DecoderHarness& operator=(const DecoderHarness&) = delete;

    int Decode(const std::uint16_t* words, std::ptrdiff_t stride, std::int64_t samples) {
        return DecodeWords(m_Thread, words, stride, samples, m_Context);
    }
    int Decode(const std::vector<std::uint16_t>& words) {
        return Decode(words.data(), 1, static_cast<std::int64_t>(words.size()));
    }
    Counters GetCounters() const { return CountersOf(m_Thread); }

    static constexpr std::int32_t kPixelClockHz = 20000000;

    AcquisitionThread m_Thread;
    std::atomic<std::int64_t> m_OwnFirst{-1};
    std::atomic<std::int64_t>* m_First;
    DecoderContext m_Context;
    std::vector<FrameCopy> m_Frames;  // every Frame event, in order
    std::int32_t m_EventResult = 1;   // what the frame event returns
    bool m_WrongThread = false;       // an event arrived with another card or thread index

  private:
    static std::int32_t OnEvent(void* context, std::int32_t event, std::int32_t c, std::int32_t t) {
        auto* self = static_cast<DecoderHarness*>(context);
        if (event != FrameEventFrame || c != self->m_Context.m_CardIndex ||
            t != self->m_Context.m_ThreadIndex)
            self->m_WrongThread = true;
        self->m_Frames.push_back(CopyFrame(self->m_Thread.m_Image));
        return self->m_EventResult;
    }
};

}  // namespace zfg_test
