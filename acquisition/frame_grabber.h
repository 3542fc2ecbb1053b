#pragma once
// FrameGrabber: the top of acquisition. Owns every AcquisitionCard and one AcquisitionThread per card and
// data thread, opens, starts, stops and closes them together, receives every card's buffer callback and
// decodes it (ProcessPhase), passes the decoder's events to one client through the
// frame callback, and gives a lock-free status snapshot per card and data thread.
//
// Calling order: construction, Open, SetFrameCallback, SetPixelClockHz, Start, any number of
// GetThreadStatus, Stop, (Start, Stop)..., Close, destruction. Destruction closes.
//
// Threads: Open, Close, Start, Stop, SetFrameCallback, SetPixelClockHz and GetThreadStatus run on one
// controlling thread (main). CardBufferCallback, ProcessPhase and CallFrameCallback run on the cards' worker
// threads, one per data thread, in parallel; each touches only its own data thread's AcquisitionThread and,
// through the frame callback, the client's state for that card and thread. Nothing is locked: the frame
// callback and the pixel clock frequency must be set before Start; the first frame number is reset by Start
// and then changed only by one compare-exchange. GetThreadStatus meets the decoder only in the thread's
// StatusExchange.
//
// Failures are reported by false / 0 / null; nothing here throws. An exception thrown by the frame callback
// is caught and counts as a failed event.
#include <atomic>
#include <cstdint>

#include "acquisition/acquisition_thread.h"
#include "acquisition/first_frame_choice.h"

class AcquisitionCard;

// The client's event function: (context, event, card index, thread index, the data thread's image) ->
// non-zero for success. Events (FrameEvent* in acquisition/stream_decoder.h): FrameEventStart the thread's
// decoder has started (image of an earlier frame), FrameEventFrame a frame is complete (the image holds it
// only until the call returns), FrameEventIdle, FrameEventStop (image unchanged).
// Called on the data thread's worker thread, concurrently for different data threads.
using FrameCallback = std::int32_t (*)(void* context, std::int32_t event, std::int32_t cardIndex,
                                       std::int32_t threadIndex, FrameImage* frame);

class FrameGrabber {
  public:
    // Sample buffers of all cards together: 64 per card, sharing 128 MiB.
    static constexpr std::int32_t kBuffersPerCard = 64;
    static constexpr std::int64_t kSampleBufferBytes = 134217728;

    FrameGrabber();
    // Close.
    ~FrameGrabber();
    FrameGrabber(const FrameGrabber&) = delete;
    FrameGrabber& operator=(const FrameGrabber&) = delete;

    // Opens cardCount cards (indices 0..cardCount-1) with threadsPerCard (1 or 2) data threads each and a
    // pixel buffer of frameBufferBytes per data thread. Every card gets 64 sample buffers; all cards share
    // 128 MiB, the samples per buffer rounded down to an even count. Bad arguments return false and change
    // nothing but the open error; an open grabber is closed first; any later failure leaves the grabber
    // closed with every card released and every buffer freed, and returns false. GetOpenError says why.
    bool Open(std::int32_t cardCount, std::int32_t threadsPerCard, std::int32_t frameBufferBytes);
    // Why the last Open failed, as one line without a line end, cards named by their index (0, 1, ...):
    //   "Card 1: DI_7300B_Config failed: ErrorConfigFailed (-35)" (a card library call; an unlisted
    //   status shows as its number alone), "Card 0: the card's DMA memory is 1024 KiB, its 64 sample
    //   buffers need 2048 KiB", "Card 0 thread 1: a pixel buffer of 25165824 bytes (FrameBufferBytes)
    //   could not be allocated", "Card 0: the card's threads could not be started", ...
    // "" before any Open and after one that succeeded. Valid until the next Open.
    const char* GetOpenError() const { return m_OpenError; }
    // Ends every card's threads, then destroys the cards (freeing their buffers, releasing them) and the
    // thread records. When a card thread had to be abandoned (it did not end within 5000 ms), the cards, the
    // thread records and their pixel buffers are not freed but kept for the rest of the process, since that
    // thread may still use them; HasAbandonedThreads is then true for good, and the client must keep
    // whatever its frame callback reaches (and this object) alive as well. The frame callback, pixel clock
    // frequency and first frame number stay.
    void Close();
    bool HasAbandonedThreads() const { return m_HasAbandonedThreads; }
    // True while a worker of card c may wait for the disk without costing camera data (see
    // AcquisitionCard::MayHoldBuffer). From the worker threads, while open.
    bool MayWaitForDisk(std::int32_t c) const;
    // The UTC file time at which card c took sample number `sample` of its run (a frame's DATCLOCK), with
    // the pixel clock frequency as the stated sample rate (see AcquisitionCard::GetSampleTime); 0 when there
    // is no honest time or no such card. From the worker threads, while open.
    std::uint64_t GetSampleTime(std::int32_t c, std::int64_t sample) const;
    bool IsOpen() const;

    // Sets the first frame number back to none, pulses output line 3 on every card, then starts every
    // card's acquisition; each data thread then gets the Start phase (FrameEventStart). Stops at the first
    // card that fails and returns false (cards handled before are left as they are). With no card: true.
    bool Start();
    // Stops every card's acquisition: BeginStop, then WaitStopped without a time-out. Each data thread gets
    // the Stop phase (FrameEventStop) before this returns. False when a card failed to stop.
    bool Stop();
    // The stop in two steps, for a controller that shows progress while the cards drain and stays
    // responsive to a second request (HurryStop). BeginStop asks every card's input to end, in one pass and
    // without waiting, so that no card goes on acquiring while another drains. WaitStopped waits for the
    // inputs to stop (AcquisitionCard::WaitInputStopped), then asks every card's dispatch run to end: each
    // decodes what its card holds and passes the Stop phase, in which the client writes what it holds, all
    // cards at once. BeginStop is false when a card's input could not be asked (the others are stopped all
    // the same); StopSucceeded tells, once WaitStopped was true, whether every card stopped as asked.
    bool BeginStop();
    // Waits up to timeoutMs for the end of every card's input run and then dispatch run; call it again
    // after a time-out. True when all have ended (or their threads have, or were left behind).
    bool WaitStopped(int timeoutMs);
    bool StopSucceeded() const { return m_StopOk; }
    // The stop is abandoned: a card's input or dispatch thread inside a card-library call is left after
    // AcquisitionCard::kHurriedStopMs instead of kCallBoundMs (the savers still get their Stop phase).
    void HurryStop();

    // false for a null function (the previous callback stays); the context may be null.
    bool SetFrameCallback(FrameCallback function, void* context);
    FrameCallback GetFrameCallback() const { return m_FrameCallback; }
    // Stored unchanged; copied into each data thread's image at Open, at every Start phase and every frame.
    void SetPixelClockHz(std::int32_t hz);
    std::int32_t GetPixelClockHz() const { return m_PixelClockHz; }

    // The newest published status of card c, data thread t, or null when closed, out of range, or before
    // that thread's first publication: its first frame, or the first buffer that changed an error counter
    // (the frame values are then "none", see ThreadStatus). The record stays valid until the next call for
    // the same card and thread by the same reader. reader: AcquisitionThread::kStatusReaderScreen (the
    // controlling thread) or kStatusReaderMonitor (the monitor's thread, while the grabber is open; Open and
    // Close must not run meanwhile).
    const ThreadStatus* GetThreadStatus(std::int32_t c, std::int32_t t,
                                        std::int32_t reader = AcquisitionThread::kStatusReaderScreen);

    // The card layer's buffer callback: context is the FrameGrabber; passes the call to ProcessPhase.
    // 0 for a null context.
    static int CardBufferCallback(void* context, int phase, AcquisitionCard* card, int workerIndex,
                                  int bufferIndex);
    // Runs one phase (AcquisitionCard::Phase) of the decoder of data thread threadIndex of card: Start
    // (reset, FrameEventStart), Scan (decode buffer bufferIndex), Idle (FrameEventIdle), Stop (the frames in
    // the samples the card took but never handed on counted, CountFramesLostAtStop, then FrameEventStop);
    // other phases do nothing and give 1. 0 when the card is not one of this grabber's, the
    // thread index is out of range, the grabber is closed, the buffer is unusable (a message is printed), a
    // frame was refused as too large, or the event of the Start, Idle or Stop phase failed; else 1.
    int ProcessPhase(int phase, AcquisitionCard* card, std::int32_t threadIndex, std::int32_t bufferIndex);
    // Calls the frame callback with the image of card c, thread t; its result, or 0 without a callback,
    // with c or t out of range, or when the callback throws.
    std::int32_t CallFrameCallback(std::int32_t event, std::int32_t c, std::int32_t t);

    // Extended frame number of the first frame any data thread completed since Start; -1 = none yet.
    std::int64_t GetFirstFrameNumber() const;
    // One compare-exchange: replaces -1 by f, leaves any other value.
    void SetFirstFrameNumberOnce(std::int64_t f);
    // Frames data thread t of card c completed in this run before the run's first frame (in no file and in
    // no other count; see FirstFrameChoice). 0 out of range. Any thread.
    std::int64_t GetFramesBeforeFirstFrame(std::int32_t c, std::int32_t t) const;

    std::int32_t GetCardCount() const { return m_CardCount; }
    std::int32_t GetThreadsPerCard() const { return m_ThreadsPerCard; }
    // Card i, or null when out of range.
    AcquisitionCard* GetCard(std::int32_t i);
    // The record of card c, data thread t, or null when out of range. Written by that thread's worker
    // while acquisition runs: read it only while stopped.
    AcquisitionThread* GetAcquisitionThread(std::int32_t c, std::int32_t t);

  private:
    // Sets the open error: printf-style text.
    [[gnu::format(printf, 2, 3)]] void SetOpenError(const char* format, ...);
    // Sets the open error to card c's last failed library call and returns true, if the card recorded one.
    bool SetLibraryError(std::int32_t c);
    // Sets the open error for card c's failed step: its failed library call, else "Card c: " and otherwise.
    void SetCardError(std::int32_t c, const char* otherwise);
    // Sets the open error for card c's failed AllocateBuffers of 64 buffers of bufferBytes each.
    void ExplainBuffers(std::int32_t c, std::int64_t bufferBytes);

    // Owned arrays (new[] / delete[]); destroyed cards first so that no worker thread outlives the records.
    std::int32_t m_CardCount = 0;
    AcquisitionCard* m_Cards = nullptr;
    std::int32_t m_ThreadsPerCard = 0;
    AcquisitionThread* m_Threads = nullptr;       // card after card
    AcquisitionThread** m_CardThreads = nullptr;  // entry c: first thread of card c
    FrameCallback m_FrameCallback = nullptr;
    void* m_FrameCallbackContext = nullptr;
    std::atomic<std::int64_t> m_FirstFrameNumber{-1};
    FirstFrameChoice m_FirstFrameChoice;
    std::int32_t m_PixelClockHz = 0;
    bool m_HasAbandonedThreads = false;
    // The stop in progress: every input has ended and the dispatch runs were asked to end (also when no
    // stop was begun: WaitStopped then waits for the dispatch runs only); every card stopped as asked so far.
    bool m_DispatchStopAsked = true;
    bool m_StopOk = true;
    char m_OpenError[256] = "";
};
