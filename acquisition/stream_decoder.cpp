#include "acquisition/stream_decoder.h"

#include <limits>

#include "acquisition/acquisition_thread.h"
#include "acquisition/first_frame_choice.h"
#include "acquisition/stream_decoder_simd.h"
#include "base/messages.h"

namespace {

constexpr std::int64_t kFrameNumberModulus = 16384;  // the camera's 14-bit frame counter

// The smallest number not below last whose low 14 bits are received; received itself when last is -1.
std::int64_t ExtendFrameNumber(std::int64_t last, std::int64_t received) {
    if (last == -1) return received;
    std::int64_t f = (last & ~(kFrameNumberModulus - 1)) | received;
    if (f < last) f += kFrameNumberModulus;
    return f;
}

// The number nearest to reference whose low 14 bits are received (ties go upwards); may be negative.
std::int64_t NearestFrameNumber(std::int64_t reference, std::int64_t received) {
    std::int64_t f = (reference & ~(kFrameNumberModulus - 1)) | received;
    if (f - reference > kFrameNumberModulus / 2) f -= kFrameNumberModulus;
    if (reference - f >= kFrameNumberModulus / 2) f += kFrameNumberModulus;
    return f;
}

// The received frame numbers of the last wrap (AcquisitionThread::m_SeenFrames).
bool WasReceived(const AcquisitionThread& thread, std::int64_t received) {
    return (thread.m_SeenFrames[received >> 6] >> (received & 63) & 1) != 0;
}

// Records f as received after the thread's last frame number: the numbers skipped between them were not.
void NoteReceived(AcquisitionThread& thread, std::int64_t f) {
    const std::int64_t last = thread.m_LastFrameNumber;
    if (last < 0 || f - last >= kFrameNumberModulus) {
        for (std::uint64_t& word : thread.m_SeenFrames) word = 0;
    } else {
        for (std::int64_t n = last + 1; n < f; ++n) {
            const std::int64_t r = n & (kFrameNumberModulus - 1);
            thread.m_SeenFrames[r >> 6] &= ~(std::uint64_t{1} << (r & 63));
        }
    }
    const std::int64_t r = f & (kFrameNumberModulus - 1);
    thread.m_SeenFrames[r >> 6] |= std::uint64_t{1} << (r & 63);
}

// Whether the frame being completed is one the thread has received already: the same number as the last
// frame, or, when the card lost no samples since that frame, a number received within the last half wrap
// behind it. The camera's counter only goes forward, so such a frame comes from samples decoded a second
// time (a buffer the card library named full again); extending it would read it as a jump of almost a
// whole wrap. A number behind the last one that was never received, or any number after lost samples,
// is the camera's counter going on (frames lost meanwhile), as the extension says.
bool IsRepeatedFrame(const AcquisitionThread& thread, const DecoderContext& context) {
    if (thread.m_LastFrameNumber < 0) return false;
    const std::int64_t behind = (thread.m_LastFrameNumber - thread.m_FrameNumber) & (kFrameNumberModulus - 1);
    if (behind == 0) return true;
    const bool lost =
        thread.m_LastFrameBuffer < context.m_BufferSequence && thread.m_LastFrameBuffer < context.m_LossUntil;
    return !lost && behind < kFrameNumberModulus / 2 && WasReceived(thread, thread.m_FrameNumber);
}

// A repeated frame is refused: no frame event, no index, the extension state as it was. A run of them is
// named once.
void RefuseRepeatedFrame(AcquisitionThread& thread, const DecoderContext& context) {
    ++thread.m_RepeatedFrames;
    if (thread.m_InRepeat) return;
    thread.m_InRepeat = true;
    ConsoleOutput()(
        "Card %d thread %d: frame %lld came again after frame %lld: frames already received are not saved "
        "again (RepeatedFrames)\n",
        context.m_CardIndex, context.m_ThreadIndex,
        static_cast<long long>(thread.m_LastFrameNumber - ((thread.m_LastFrameNumber - thread.m_FrameNumber) &
                                                           (kFrameNumberModulus - 1))),
        static_cast<long long>(thread.m_LastFrameNumber));
}

// Completes the frame whose closing sync word is being decoded (clock is that word's sample). false, with
// BadFrameSizes counted, when the image refuses the frame's size.
[[gnu::noinline]] bool CompleteFrame(AcquisitionThread& thread, const DecoderContext& context,
                                     std::int32_t frameMin, std::int32_t frameMax) {
    FrameImage& image = thread.m_Image;
    if (!image.SetSize(thread.m_LineLength, thread.m_LineCount, 2)) {
        ++thread.m_BadFrameSizes;
        return false;
    }
    if (IsRepeatedFrame(thread, context)) {
        RefuseRepeatedFrame(thread, context);
        return true;
    }
    thread.m_InRepeat = false;
    // A thread's first frame is placed nearest to the shared first frame number, so that every data thread
    // agrees on the frame indices also when their first frames lie on both sides of the 14-bit wrap.
    std::int64_t first = context.m_FirstFrameNumber->load(std::memory_order_acquire);
    std::int64_t f;
    if (thread.m_LastFrameNumber != -1) {
        f = ExtendFrameNumber(thread.m_LastFrameNumber, thread.m_FrameNumber);
    } else {
        // The run's first frame comes from the data threads' first frames (FirstFrameChoice); without a
        // choice, the first frame completed by any data thread fixes frame index 0 for all of them.
        if (first == -1 && context.m_FirstFrameChoice != nullptr)
            first = context.m_FirstFrameChoice->Choose(*context.m_FirstFrameNumber, thread.m_FrameNumber);
        else if (first == -1 && context.m_FirstFrameNumber->compare_exchange_strong(
                                    first, thread.m_FrameNumber, std::memory_order_acq_rel))
            first = thread.m_FrameNumber;
        f = NearestFrameNumber(first, thread.m_FrameNumber);
    }
    // A frame older than the first one (another thread fixed the first number with a later frame) has no
    // valid index; it carries -1 so that it is never stored under another frame's index.
    const std::int64_t index = f - first;
    const std::int32_t frameIndex = (index < 0 || index > std::numeric_limits<std::int32_t>::max())
                                        ? -1
                                        : static_cast<std::int32_t>(index);

    image.SetDataMin(frameMin);
    image.SetDataMax(frameMax);
    image.SetCcdNumber(thread.m_CcdNumber);
    // A frame placed before 0 carries the camera's own 14-bit number (frame numbers are never negative).
    image.SetFrameNumber(f >= 0 ? f : f + kFrameNumberModulus);
    // Such a frame is not part of the recording (frame index 0 is the first frame of all): it takes no grab
    // index either, so that CameraFrames, GrabberFrames and the dropped counts agree.
    if (frameIndex >= 0) {
        image.SetFrameIndex(frameIndex);
        image.SetGrabIndex(thread.m_GrabCount);
        ++thread.m_GrabCount;
    } else {
        image.ClearFrameIndex();
        image.ClearGrabIndex();
        if (context.m_FirstFrameChoice != nullptr)
            context.m_FirstFrameChoice->CountBeforeFirst(context.m_ThreadSlot);
    }
    image.StampTime();
    image.StampTimeBias();
    image.SetPixelClockCount(thread.m_FrameStartClock);
    image.SetDataClockCount(thread.m_FrameStartClock);
    image.SetPixelClockHz(context.m_PixelClockHz);

    const std::int32_t ok = context.m_FrameEvent != nullptr
                                ? context.m_FrameEvent(context.m_FrameEventContext, FrameEventFrame,
                                                       context.m_CardIndex, context.m_ThreadIndex)
                                : 0;
    if (ok == 0) ++thread.m_FrameProcessingErrors;
    // A frame placed before the start of the number line (the shared first number is below 8192 and this
    // frame came before it) is not kept as the thread's reference: its next frame is placed again.
    if (f >= 0) {
        if (thread.m_LastFrameNumber >= 0 && f == thread.m_LastFrameNumber + 1)
            thread.m_FramePeriod = thread.m_FrameEndClock - thread.m_LastFrameEndClock;
        thread.m_LastFrameEndClock = thread.m_FrameEndClock;
        NoteReceived(thread, f);
        thread.m_LastFrameNumber = f;
        thread.m_LastFrameBuffer = context.m_BufferSequence;
    }
    // Its values are not shown either: the status keeps the last frame of the recording.
    if (frameIndex >= 0) thread.PublishStatus();
    return true;
}

}  // namespace

void ResetDecoder(AcquisitionThread& thread, std::int32_t pixelClockHz) {
    thread.m_State = StateSearch;
    thread.m_LastFrameNumber = -1;
    thread.m_DataClock = 0;
    thread.m_GrabCount = 0;
    thread.m_HeaderIndex = 0;
    // A first line with fewer than three header words reads older ring entries: clear them so that a
    // run never takes header values from the run before it and decodes as a new thread would.
    for (std::uint16_t& word : thread.m_HeaderWords) word = 0;
    thread.m_FrameStartClock = 0;
    thread.m_LineStartClock = 0;
    static_cast<ErrorCounters&>(thread) = ErrorCounters{};
    thread.m_RepeatedFrames = 0;
    thread.m_InRepeat = false;
    thread.m_LastFrameBuffer = 0;
    thread.m_FrameEndClock = 0;
    thread.m_LastFrameEndClock = 0;
    thread.m_FramePeriod = 0;
    thread.m_FramesLostAtStop = 0;
    thread.m_Image.SetPixelClockHz(pixelClockHz);
}

void CountFramesLostAtStop(AcquisitionThread& thread, std::int64_t samples) {
    if (samples <= 0 || thread.m_LastFrameNumber < 0) return;
    // The camera closes a frame every period samples after the last one decoded; without two consecutive
    // frames, the last frame's own length (its first header word to its closing sync word) stands in for
    // the period, which counts at most one frame too many per frame lost.
    std::int64_t period = thread.m_FramePeriod;
    if (period <= 0) period = thread.m_LastFrameEndClock - thread.m_Image.GetDataClockCount();
    if (period <= 0) return;
    // Closing sync words at the last one's clock plus multiples of the period: those from the data clock
    // (the first sample not decoded) to the last sample taken close the frames lost.
    const std::int64_t decoded = thread.m_DataClock - 1 - thread.m_LastFrameEndClock;
    if (decoded < 0) return;
    thread.m_FramesLostAtStop += (decoded + samples) / period - decoded / period;
    thread.PublishStatus();
}

namespace {

// The decoder's position in the stream, copied out of the thread record for the length of one DecodeWords
// call (so that the loop works on locals) and stored back at its end.
struct DecoderRegisters {
    std::int32_t m_State;
    std::int64_t m_Clock;         // sample number of the word being decoded
    std::uint32_t m_HeaderIndex;  // next slot of the eight-word header ring
    std::int32_t m_PixelIndex;
    std::int32_t m_FrameMin;
    std::int32_t m_FrameMax;

    explicit DecoderRegisters(const AcquisitionThread& thread)
        : m_State(thread.m_State),
          m_Clock(thread.m_DataClock),
          m_HeaderIndex(static_cast<std::uint32_t>(thread.m_HeaderIndex) & 7),
          m_PixelIndex(thread.m_PixelIndex),
          m_FrameMin(thread.m_FrameMin),
          m_FrameMax(thread.m_FrameMax) {}

    void StoreTo(AcquisitionThread& thread) const {
        thread.m_State = m_State;
        thread.m_DataClock = m_Clock;
        thread.m_HeaderIndex = static_cast<std::int32_t>(m_HeaderIndex);
        thread.m_PixelIndex = m_PixelIndex;
        thread.m_FrameMin = m_FrameMin;
        thread.m_FrameMax = m_FrameMax;
    }
};

// The first word of a line (w, a pixel word) after its header: the first line fixes the frame's CCD and
// frame number, every later one must repeat them and carry the next line number. Returns the next state:
// next, or StateSearch after a header fault (counted).
inline std::int32_t StartLine(AcquisitionThread& thread, DecoderRegisters& r, std::uint16_t w,
                              std::int32_t next) {
    // The last three header words: CCD number, frame number, line number.
    const std::uint16_t* const ring = thread.m_HeaderWords;
    const std::int32_t h1 = ring[(r.m_HeaderIndex + 5) & 7];
    const std::int32_t h2 = ring[(r.m_HeaderIndex + 6) & 7];
    const std::int32_t h3 = ring[(r.m_HeaderIndex + 7) & 7];
    if (thread.m_LineCount == 0) {
        if (h3 != 0) {
            ++thread.m_NonZeroStartLineNumbers;
            return StateSearch;
        }
        thread.m_CcdNumber = h1;
        thread.m_FrameNumber = h2;
        r.m_FrameMin = r.m_FrameMax = w;
        thread.m_LineStartClock = r.m_Clock;
        return next;
    }
    const std::int32_t e1 = h1 != thread.m_CcdNumber;
    const std::int32_t e2 = h2 != thread.m_FrameNumber;
    const std::int32_t e3 = h3 != thread.m_LineCount;
    thread.m_BadCCDNumbers += e1;
    thread.m_BadFrameNumbers += e2;
    thread.m_NonConsecutiveLineNumbers += e3;
    if ((e1 | e2 | e3) != 0) return StateSearch;
    thread.m_LineStartClock = r.m_Clock;
    return next;
}

// The sync word that ends a line: the first line fixes the line length, every later one must have it.
// False after a length fault (counted); the line is then not counted.
inline bool EndLine(AcquisitionThread& thread, const DecoderRegisters& r) {
    const auto length =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(r.m_Clock - thread.m_LineStartClock));
    if (thread.m_LineCount == 0) {
        thread.m_LineLength = length;
    } else if (length != thread.m_LineLength) {
        ++thread.m_BadLineLengths;
        return false;
    }
    ++thread.m_LineCount;
    return true;
}

// Hands the run of words from words[0] to the fast path: pixel words in the pixel state, the words before a
// sync word in the search state. Returns how many words it took (0 to count); it stops before the first word
// that may change the state.
inline std::int64_t RunFastPath(const DecoderFastPath& fast, const std::uint16_t* words,
                                std::ptrdiff_t stride, std::int64_t count, std::uint16_t* pixels,
                                std::int32_t capacity, DecoderRegisters& r) {
    if (r.m_State == StateSearch) return fast.m_SkipToSync(words, stride, count);
    const PixelRunResult run =
        fast.m_CopyPixels(words, stride, count, pixels, capacity, r.m_PixelIndex, r.m_FrameMin, r.m_FrameMax);
    r.m_PixelIndex = run.m_PixelIndex;
    r.m_FrameMin = run.m_Min;
    r.m_FrameMax = run.m_Max;
    return run.m_Words;
}

}  // namespace

int DecodeWords(AcquisitionThread& thread, const std::uint16_t* words, std::ptrdiff_t stride,
                std::int64_t samples, const DecoderContext& context) {
    DecoderRegisters r(thread);
    std::uint16_t* const pixels = thread.m_Image.GetPixels();
    const std::int32_t capacity = pixels != nullptr ? thread.m_Image.GetPixelCapacity() : 0;
    int result = 1;
    // Runs of pixel words and the words before a sync word in the search state go to the fast path, if any.
    const DecoderFastPath* const fast = GetDecoderFastPath(context.m_Path, stride);

    for (std::int64_t m = 0; m < samples; ++m, ++r.m_Clock) {
        if (fast != nullptr && (r.m_State == StatePixels || r.m_State == StateSearch)) {
            const std::int64_t n =
                RunFastPath(*fast, words + m * stride, stride, samples - m, pixels, capacity, r);
            m += n;
            r.m_Clock += n;
            if (m == samples) break;
        }
        const std::uint16_t w = words[m * stride];
        const std::int32_t index = 4 * r.m_State + WordKind(w);
        std::int32_t next = StateMachine[index];
        switch (StateTransition[index]) {
            case LineStart:
                next = StartLine(thread, r, w, next);
                break;
            case LineEnd:
                if (!EndLine(thread, r)) next = StateSearch;
                break;
            case FrameStart:
                r.m_PixelIndex = 0;
                thread.m_LineCount = 0;
                thread.m_FrameStartClock = r.m_Clock;
                break;
            case FrameEnd:
                // A refused frame is dropped; its closing sync word still opens the gap before the next
                // frame, exactly as after a good frame, so the rest of the buffer decodes normally.
                thread.m_FrameEndClock = r.m_Clock;
                if (!CompleteFrame(thread, context, r.m_FrameMin, r.m_FrameMax)) result = 0;
                break;
            default:
                break;
        }
        if (next == StatePixels) {
            // Words beyond the buffer are dropped; the frame is then refused by its size.
            if (r.m_PixelIndex < capacity) pixels[r.m_PixelIndex++] = w;
            if (w < r.m_FrameMin) r.m_FrameMin = w;
            if (w > r.m_FrameMax) r.m_FrameMax = w;
        } else if (next == StateHeader) {
            thread.m_HeaderWords[r.m_HeaderIndex] = static_cast<std::uint16_t>(w & 0x3FFF);
            r.m_HeaderIndex = (r.m_HeaderIndex + 1) & 7;
        }
        r.m_State = next;
    }

    r.StoreTo(thread);
    // Errors between frames (or a stream of only bad frames) reach the status screen as well.
    thread.PublishIfCountersChanged();
    return result;
}
