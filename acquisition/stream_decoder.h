#pragma once
// The camera data stream decoder: turns one 16-bit camera data stream into checked frames.
//
// Words. Bits 15 and 14 of a word give its kind, bits 13 to 0 its value:
//   1,1 sync (between frames)   1,0 invalid   0,1 header value   0,0 pixel (the whole word)
// A frame is: sync words; header words (the first starts the frame); per line header words whose last
// three are CCD number, frame number and line number, then the line's pixel words; after the last line
// header words and a sync word, which completes the frame. Every line must repeat the first line's CCD
// and frame number, line numbers run 0, 1, 2, ... and every line is as long as the first.
//
// The machine has four states and is driven by two 16-entry tables indexed by 4 * state + kind:
// StateMachine gives the next state, StateTransition the work to do (a transition code).
//
// DecodeWords is the per-word loop, free of cards and of the FrameGrabber so that it can be fed plain word
// arrays. FrameGrabber::ProcessPhase (frame_grabber.cpp) makes the entry checks and calls it for every
// filled card buffer.
//
// Threads: DecodeWords and ResetDecoder touch only the AcquisitionThread passed in and, through
// DecoderContext, the shared first-frame-number cell (one compare-exchange) and the frame event function.
// Different AcquisitionThreads may be decoded in parallel; one AcquisitionThread by one thread at a time.
#include <atomic>
#include <cstddef>
#include <cstdint>

class AcquisitionThread;
class FirstFrameChoice;

// Decoder states (AcquisitionThread::m_State).
enum : std::int32_t {
    StateSearch = 0,  // waiting for a sync word: after the Start phase and after any error
    StateSync = 1,    // in the sync words between frames
    StateHeader = 2,  // in header words
    StatePixels = 3,  // in the pixel words of a line
};

// Transition codes: the work done when a word moves the machine.
enum : std::int32_t {
    LineStart = 0,   // first pixel word of a line: check the line header
    LineEnd = 1,     // first header word after a line's pixels: check the line length
    FrameStart = 2,  // first header word after sync words: begin a frame
    FrameEnd = 3,    // first sync word after header words: complete the frame
    SyncFound = 4,   // nothing
    SyncLost = 5,    // nothing: the frame in progress is dropped without a count
    NoChange = 6,    // nothing
};

// Word kinds: c = 2 when bit 15 is clear, plus 1 when bit 14 is clear.
enum : std::int32_t { KindSync = 0, KindInvalid = 1, KindHeader = 2, KindPixel = 3 };

inline constexpr std::int32_t StateMachine[16] = {1, 0, 0, 0, 1, 0, 2, 0, 1, 0, 2, 3, 0, 0, 2, 3};
inline constexpr std::int32_t StateTransition[16] = {4, 6, 6, 6, 6, 5, 2, 5, 3, 5, 6, 0, 5, 5, 1, 6};

// Frame events passed to the client.
enum : std::int32_t { FrameEventStart = 0, FrameEventFrame = 1, FrameEventIdle = 2, FrameEventStop = 3 };

inline constexpr std::int32_t WordKind(std::uint16_t word) { return ((~word) >> 14) & 3; }

// What the decoding of one data thread needs besides its AcquisitionThread. Read only while decoding.
struct DecoderContext {
    // Extended frame number of the first frame completed by any data thread since the start; -1 = none yet.
    // Shared by every data thread of every card; changed only by one compare-exchange from -1. Required.
    std::atomic<std::int64_t>* m_FirstFrameNumber = nullptr;
    // Chooses the first frame number from every data thread's first frame (first_frame_choice.h); null: the
    // first frame completed fixes it. m_ThreadSlot: this data thread's slot in it.
    FirstFrameChoice* m_FirstFrameChoice = nullptr;
    std::int32_t m_ThreadSlot = 0;
    // Copied into every completed frame.
    std::int32_t m_PixelClockHz = 0;
    // Passed to the frame event.
    std::int32_t m_CardIndex = 0;
    std::int32_t m_ThreadIndex = 0;
    // Called with event 1 for each completed frame, on the decoding thread, with the thread's image complete;
    // non-zero for success, 0 counts FrameProcessingErrors. Must not throw. May be null (counts as 0).
    std::int32_t (*m_FrameEvent)(void* context, std::int32_t event, std::int32_t cardIndex,
                                 std::int32_t threadIndex) = nullptr;
    void* m_FrameEventContext = nullptr;
    // The buffer's sequence number in the run, and the sequence number before which samples lost on the
    // card may lie (-1: none lost): samples may be missing between an earlier buffer s and this one when
    // s < m_LossUntil. A frame number a little behind the last one is a frame received again only when no
    // samples can be missing since that frame; after a loss it may be the camera's counter having gone on
    // by most of a wrap.
    std::int64_t m_BufferSequence = 0;
    std::int64_t m_LossUntil = -1;
    // Which loop decodes: DecoderPathBest (the fastest this CPU offers) or a forced one for tests and
    // benchmarks (stream_decoder_simd.h). Every path gives the same results.
    std::int32_t m_Path = -1;
};

// The Start phase's reset of one data thread: search state, no last frame number, data clock, grab count,
// ring position and contents, frame/line start clocks 0, the seven error counters 0, and the image's pixel
// clock frequency set to pixelClockHz.
void ResetDecoder(AcquisitionThread& thread, std::int32_t pixelClockHz);

// At the Stop phase: adds to the thread's m_FramesLostAtStop the frames the camera closed within `samples`
// samples following the decoded ones (samples the card took but no scan read), at the frame size the
// decoded frames show, and publishes the status. Nothing when samples <= 0 or no frame was completed.
void CountFramesLostAtStop(AcquisitionThread& thread, std::int64_t samples);

// Decodes `samples` words: words[0], words[stride], words[2 * stride], ... (stride 1 or 2 for one or two data
// threads per card; words points at the data thread's first word). State, data clock, ring position and
// pixel position carry over from the previous call, so a frame may span any number of calls.
//
// At the end of each good frame: stamps the image (size, DataMin/Max, CCD number, extended frame number,
// frame index, grab index, time, time bias, pixel and data clock counts, pixel clock frequency), calls the
// frame event with event 1 and publishes the thread's status. At the end of the call it publishes the status
// again when an error counter changed since the last publication (PublishIfCountersChanged), so counters
// show also while no frame completes; the frame values are then those of the last frame, or "none".
//
// A frame whose size the image refuses (no line, no length, more pixels than the buffer holds) counts
// BadFrameSizes and is dropped; its closing sync word opens the gap before the next frame as after a good
// frame, and decoding goes on with the rest of the words; the result is then 0. Otherwise the result is 1.
// A frame older than the first frame number (fixed by another data thread) is not part of the recording: it
// carries frame and grab index -1 (the client does not save it), takes no grab index and publishes no
// status, so the thread's counters leave it out. Allocates
// nothing, locks nothing; system calls only at the end of a frame.
int DecodeWords(AcquisitionThread& thread, const std::uint16_t* words, std::ptrdiff_t stride,
                std::int64_t samples, const DecoderContext& context);
