#pragma once
// FrameTap: hands a decimated copy of a data thread's newest frame from its card worker to the monitor.
// FrameStretch: turns such a copy into 8-bit pixels with a zscale-like stretch, and a histogram.
//
// The one rule of FrameTap: one writer, the data thread's worker (Offer), and one reader, the monitor's
// thread (Request, Latest). Neither ever waits; there is no lock. The worker copies only when the monitor
// asked for a frame (one relaxed atomic load per frame otherwise) and the first frame of the run, so that a
// page opened late always has a frame to show, and the monitor asks at most
// kCopiesPerSecond times a second, so a page that is open costs the worker a few strided copies of at most
// kMaxSide x kMaxSide pixels a second, whatever the frame size. The copies go into three slots reserved by
// Reserve before the run, handed over through a StatusExchange (acquisition/status_exchange.h) with one
// reader: the worker never writes the slot the monitor reads or the one published last.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "acquisition/status_exchange.h"
#include "platform/mutex.h"

class FrameImage;

// The monitor's thread as a role: FrameTap's reader side and the monitor's request handling require it;
// the monitor's request handler claims it (it runs on that thread alone, inside HttpServer::Run).
inline platform::ThreadRole g_MonitorThread;

// One decimated copy: every m_Step-th pixel of every m_Step-th line of the frame.
struct FramePreview {
    std::int32_t m_Width = 0;   // pixels per line of the copy
    std::int32_t m_Height = 0;  // lines of the copy
    std::int32_t m_Step = 1;    // decimation: one pixel of m_Step x m_Step
    std::int32_t m_SourceWidth = 0;
    std::int32_t m_SourceHeight = 0;
    std::int32_t m_FrameIndex = -1;
    std::int32_t m_GrabIndex = -1;
    std::int64_t m_FrameNumber = -1;
    std::uint16_t* m_Pixels = nullptr;  // m_Width x m_Height, line after line; memory of the tap
    std::uint64_t m_Sequence = 0;       // counts the copies of this tap, from 1
};

class FrameTap {
  public:
    static constexpr std::int32_t kMaxSide = 256;
    static constexpr std::int32_t kCopiesPerSecond = 4;
    static constexpr int kSlots = 3;  // one reader: the exchange needs three

    FrameTap();
    FrameTap(const FrameTap&) = delete;
    FrameTap& operator=(const FrameTap&) = delete;

    // Reserves the three slots; before the run, on the thread that owns the tap. False when out of memory
    // (Offer then copies nothing).
    bool Reserve();

    // Worker: copies the frame when it is the first or the monitor asked for one since the last copy. Frames
    // of other than 2 bytes per pixel, or without size, are not copied. Never allocates, never waits.
    void Offer(const FrameImage& frame);

    // Monitor thread: asks for a copy of the next frame, unless one was asked for within the last
    // 1/kCopiesPerSecond s (nowNs: monotonic time).
    void Request(std::uint64_t nowNs) REQUIRES(g_MonitorThread);
    // Monitor thread: the newest copy, valid until the next Latest; null before the first.
    const FramePreview* Latest() REQUIRES(g_MonitorThread);

  private:
    StatusExchange m_Exchange;
    FramePreview m_Slots[kSlots];
    std::unique_ptr<std::uint16_t[]> m_Memory;
    std::atomic<bool> m_Wanted{true};  // the first frame is always copied
    std::uint64_t m_Copies = 0;        // worker's own
    std::uint64_t m_LastRequestNs GUARDED_BY(g_MonitorThread) = 0;
    bool m_Requested GUARDED_BY(g_MonitorThread) = false;
};

// One tap per card and data thread.
class FrameTaps {
  public:
    // Makes and reserves cardCount x threadsPerCard taps; false when memory runs out.
    bool Reserve(std::int32_t cardCount, std::int32_t threadsPerCard);
    // The tap of card c, data thread t, or null outside.
    FrameTap* Get(std::int32_t c, std::int32_t t);
    // Worker of card c, data thread t: FrameTap::Offer.
    void Offer(std::int32_t c, std::int32_t t, const FrameImage& frame) {
        if (FrameTap* tap = Get(c, t)) tap->Offer(frame);
    }

  private:
    std::int32_t m_CardCount = 0;
    std::int32_t m_ThreadsPerCard = 0;
    std::unique_ptr<FrameTap[]> m_Taps;
};

// The stretch of one copy, as the page draws it.
struct StretchedFrame {
    static constexpr int kHistogramBins = 256;
    std::int32_t m_Width = 0;
    std::int32_t m_Height = 0;
    std::int32_t m_Low = 0;              // raw value shown black
    std::int32_t m_High = 0;             // raw value shown white
    std::int32_t m_Min = 0;              // smallest raw value of the copy
    std::int32_t m_Max = 0;              // largest raw value of the copy
    std::vector<std::uint8_t> m_Pixels;  // m_Width x m_Height, 0 at m_Low or below, 255 at m_High or above
    // Raw values of the copy in kHistogramBins bins of equal width from m_Min to m_Max.
    std::uint32_t m_Histogram[kHistogramBins] = {};
};

// Stretch limits in the manner of IRAF's zscale: a sample of about 1000 pixels, sorted; a line fitted to
// the sorted sample with iterative 2.5-sigma rejection; limits at the median -/+ half the sample length
// times the slope divided by the contrast (0.25), kept within the data's range. A flat sample gives its
// value for both; too few pixels left after rejection give the data's range.
void ZScaleLimits(const std::uint16_t* pixels, std::int32_t count, std::int32_t& low, std::int32_t& high);

// Fills out from a copy: limits by ZScaleLimits, then a linear map of [low, high] onto 0..255, and the
// histogram. Runs on the monitor thread; out's pixel array is reused.
void StretchFrame(const FramePreview& preview, StretchedFrame& out);
