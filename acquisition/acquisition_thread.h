#pragma once
// AcquisitionThread: the per-data-thread record of the stream decoder: its working state, seven error
// counters, the FrameImage it assembles frames in, and four ThreadStatus slots with their exchange.
//
// Threads: everything except GetLatestStatus is used only by the card worker thread of this data thread
// (decoder, frame event, saver). GetLatestStatus is used by the status exchange's two readers, each on
// its own thread: kStatusReaderScreen (the main thread's status screen) and kStatusReaderMonitor (the
// monitor's thread). The decoder reads and writes the fields directly; they are plain public fields for
// that reason.
//
// Ownership: the record owns m_Image and through it the pixel buffer, freed on destruction. Not copyable.
#include <cstdint>

#include "acquisition/error_counters.h"
#include "acquisition/frame_image.h"
#include "acquisition/status_exchange.h"

// The seven error counters are the ErrorCounters base, counted by the decoder.
class AcquisitionThread : public ErrorCounters {
  public:
    static constexpr int kStatusReaderScreen = 0;
    static constexpr int kStatusReaderMonitor = 1;
    static constexpr int kStatusReaders = 2;
    static constexpr int kStatusSlots = kStatusReaders + 2;
    static constexpr int kHeaderRing = 8;

    AcquisitionThread();  // image without pixel buffer, exchange for kStatusReaders, decoder fields as below
    AcquisitionThread(const AcquisitionThread&) = delete;
    AcquisitionThread& operator=(const AcquisitionThread&) = delete;

    // Writer side, at the end of every completed frame: copies the image's values and the seven counters
    // into a free status slot and publishes it. Never waits; never allocates.
    void PublishStatus();
    // Writer side, at the end of every decoded buffer: PublishStatus when the seven counters or the repeated
    // frames differ from those last published, so that errors show even while no frame completes (the frame
    // values are then the image's: those of the last completed frame, or their "none" values before the
    // first). A compare of seven counters when nothing changed.
    void PublishIfCountersChanged();
    // Reader side (one thread per reader index): the newest published status, valid until the same
    // reader's next call; null before the first publish or for an index that is no reader's.
    const ThreadStatus* GetLatestStatus(std::int32_t reader = kStatusReaderScreen);

    FrameImage m_Image;
    StatusExchange m_StatusExchange;
    ThreadStatus m_Status[kStatusSlots];
    ErrorCounters m_PublishedCounters;  // the counters of the newest published status (writer side)

    std::int32_t m_State = 0;                       // decoder state 0..3
    std::int32_t m_GrabCount = 0;                   // frames completed since Start: the next grab index
    std::int64_t m_DataClock = 0;                   // samples seen since Start
    std::int64_t m_LineStartClock = 0;              // m_DataClock at the current line's first pixel word
    std::int64_t m_FrameStartClock = 0;             // m_DataClock at the current frame's first header word
    std::int32_t m_FrameMin = 0;                    // smallest pixel of the current frame
    std::int32_t m_FrameMax = 0;                    // largest pixel of the current frame
    std::int32_t m_PixelIndex = 0;                  // next position in the pixel buffer
    std::uint16_t m_HeaderWords[kHeaderRing] = {};  // ring of the last eight header words (low 14 bits)
    std::int32_t m_HeaderIndex = 0;                 // next ring position 0..7
    std::int32_t m_CcdNumber = 0;                   // CCD number of the current frame
    std::int32_t m_LineLength = -1;                 // pixels per line of the current frame
    std::int32_t m_LineCount = -1;                  // lines completed in the current frame
    std::int64_t m_FrameNumber = 0;                 // current frame number as received (0..16383)
    std::int64_t m_LastFrameNumber = 0;             // extended number of the last completed frame; -1 = none

    // Frames refused because the data thread had already received their frame number (a buffer the card
    // library named full again, decoded a second time): never saved, never counted as camera frames.
    // Beside the seven error counters, published with them.
    std::int64_t m_RepeatedFrames = 0;
    // A run of repeated frames is named on the console once: true from its first frame to the next new one.
    bool m_InRepeat = false;
    // The frame numbers received within the last wrap of the camera's 14-bit counter: bit r is set when the
    // extended number in (m_LastFrameNumber - 16384, m_LastFrameNumber] whose low 14 bits are r was received.
    static constexpr int kSeenWords = 16384 / 64;
    std::uint64_t m_SeenFrames[kSeenWords] = {};
    // The frame size in samples, for the frames lost at a stop: the data clock at the closing sync word of
    // the frame being completed and of the last completed one, and the samples from one frame's end to the
    // next's over the last two consecutive frames (0: none seen yet).
    std::int64_t m_FrameEndClock = 0;
    std::int64_t m_LastFrameEndClock = 0;
    std::int64_t m_FramePeriod = 0;
    // Frames the camera completed in the samples the card took at the end of its input and no scan read
    // (AcquisitionCard::GetSamplesLostAtStop), estimated at the Stop phase (CountFramesLostAtStop). Beside
    // the seven error counters, published with them.
    std::int64_t m_FramesLostAtStop = 0;
    std::int64_t m_PublishedRepeats = 0;
    std::int64_t m_LastFrameBuffer = 0;  // DecoderContext::m_BufferSequence of the last completed frame  //
                                         // m_RepeatedFrames of the newest published status (writer side)
};
