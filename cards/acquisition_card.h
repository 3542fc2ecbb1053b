#pragma once
// AcquisitionCard: one PCI-7300A digital-input card driven through the card library (cards/pcidask.h).
//
// Controller half: registration, port width, the ring of up to 64 sample buffers, the four digital output
// lines, and CheckStatus, through which every library call's status passes (a "Name( )\n" trace line and,
// for a failure, the error name go to the silent DebugOutput channel).
//
// Thread half: an input thread runs continuous multi-buffer input and reports filled buffers; a dispatch
// thread hands each filled buffer, in ring order, to every worker (one per data thread) and gives it back to
// the driver only when all workers are done with it. Workers call the registered BufferCallback.
//
// Life of a card as the frame grabber drives it:
//     Register(i); Configure(16 * threads); AllocateBuffers(64, n);
//     SetCallback(fn, context, threads); CreateThreads(); RunThreads();
//     WriteOutputPort(0); SetStopOnOverrun(false); SetEndOnOverrun(false);
//     { WriteOutputLine(3, true); WriteOutputLine(3, false); StartAcquisition(t); ... StopAcquisition(t); }*
//     destruction (ends the threads, frees the buffers, releases the card).
//
// Threads: every operation is called from one controlling thread. The controller operations that change
// the card (Register, Release, Configure, AllocateBuffers, FreeBuffers, ClearBuffers) must not run while an
// input or dispatch run is active. GetBufferAddress, GetNumberOfSamples and GetSampleBits may be called from
// the callback on the worker threads. Nothing locks; hand-overs between threads are events.
//
// Failures are reported by the result (false, 0 or null); nothing throws. The account of a failed library
// call is its error name on DebugOutput, GetLastStatus() and GetLastFailedCall() (function and status).
// The input thread also names each failing call of a start, a poll or the clear on the console, once:
// "Card <index>: <function> failed: <error name> (<code>)", with the index given to Register; a poll
// query that fails is tried again at the next polls, kPollAttempts in a row, before the run ends. Each
// overrun is one console line.
//
// Reports of full buffers: a reported buffer id is accepted only when it can name buffers the card filled
// since the last accepted report (card_core.h: AcceptReport); a repeated or older id is ignored for that
// poll with a DebugOutput line and never scanned, so every buffer is scanned once, in ring order, and
// handed back only after every worker is done with it. A buffer the card has not written since it was
// handed back still carries a mark the card layer wrote into its first and last sample; a report naming
// such a buffer is refused as a repeat (GetRepeatedBuffers, one console line per run of them).
//
// Ownership: the card owns its buffers, events and threads. The card's state lives in a separate block so
// that a thread that does not end in time can be abandoned safely: ending the threads waits up to 5000 ms
// per thread; a thread still running then is left running, and the card keeps for the rest of the process
// everything that thread may touch (state, events, buffers, registration). Such a card refuses to create
// threads again and to change its buffers.
#include <cstdint>

class AcquisitionCard;
struct CardCore;

// Number of PCI-7300A cards present: registers index 0, 1, 2, ... (releasing each at once) up to the first
// index that fails, at most 32. Library statuses are not traced. A failure other than ErrorInvalidCardNumber
// (the index past the last card) is named on the console ("Card 1: Register_Card failed:
// ErrorOpenDriverFailed (-13)"), and so is a failing release; the indices after such a failure are then
// tried too, and the first that registers is said to be left out (the cards open by index from 0).
int CountCards();

// Called by worker workerIndex for each phase of a dispatch run: (context given to SetCallback, phase,
// the card, worker index = data thread index, buffer index). The result is not used. An exception that
// escapes is caught and ignored by the worker. For Scan the buffer belongs to the callback until it
// returns; it is only read. Callbacks of different workers of one card run in parallel.
using BufferCallback = int (*)(void* context, int phase, AcquisitionCard* card, int workerIndex,
                               int bufferIndex);

// A library call whose status check failed.
struct FailedCall {
    // The function's name as given to CheckStatus when it is one of the card library's functions
    // (kPciDaskFunctionNames); "" when there is none, or the call was checked without a name (the input
    // thread's polls).
    const char* Function = "";
    std::int16_t Status = 0;  // the failing status (negative); 0 when no checked call has failed
};

class AcquisitionCard {
  public:
    // Phases of a dispatch run, as passed to the BufferCallback.
    enum Phase : int {
        Start = 0,  // once when a dispatch run begins; buffer index: the next buffer to come
        Scan = 1,   // once per filled buffer, in ring order; buffer index: the buffer to read
        Idle = 2,   // after each batch of filled buffers; buffer index: the next buffer to come
        Stop = 3,   // once when a dispatch run ends
    };

    // Bits of an input run's result (GetLastInputResult).
    enum InputResult : int {
        QuitSeen = 0x1,             // the threads are being ended
        StopRequested = 0x2,        // StopInput, or an overrun with the stop-on-overrun option
        StatusOverrun = 0x4,        // bit 0 of the input status was set
        OverrunFlag = 0x18,         // the overrun query reported an overrun
        NotRegistered = 0x10,       // alone: run refused, the card is not registered
        BuffersInvalid = 0x20,      // run refused: no buffers or an invalid buffer
        SetupFailed = 0x40,         // a buffer could not join the ring
        BufferIdOutOfOrder = 0x80,  // the driver numbered a buffer out of setup order
        StartFailed = 0x100,        // input could not be started
        ClearFailed = 0x200,        // input could not be stopped
        StatusQueryFailed = 0x400,
        OverrunQueryFailed = 0x800,
        NextReadyQueryFailed = 0x1000,
        PollWaitFailed = 0x4000,
        EndedOnOverrun = 0x10000,   // an overrun with the end-on-overrun option
        EndsInputThread = 0x1FFC0,  // any of these ends the input thread (exit code 0)
    };

    // Thread slots for GetThreadExitCode.
    enum ThreadSlot : int { InputThread = 0, DispatchThread = 1, FirstWorkerThread = 2 };

    static constexpr int kMaxBuffers = 64;
    static constexpr int kMaxWorkers = 16;
    static constexpr int kEndThreadsWaitMs = 5000;
    // The longest a start or stop of input waits for the input thread, whatever time-out it is given: a
    // card-library call that has not returned by then (a hung driver) is abandoned with its thread.
    static constexpr int kCallBoundMs = 5000;
    // The shortest silence without an accepted report of a full buffer, while input runs, that is named on
    // the console (longer when three buffers take longer at the rate of the run's reports: their samples
    // from the first report to the last over that time).
    static constexpr int kQuietMs = 1000;
    // Consecutive polls whose status queries fail (10 ms apart, so about 100 ms) before the input run ends.
    static constexpr int kPollAttempts = 10;

    // Unregistered, unconfigured, no buffers, one worker, no callback, no events, no threads. No library
    // call.
    AcquisitionCard();
    // Ends the threads, closes the events, frees the buffers and releases the card, in this order (the card
    // is released before its buffers go when the last input run could not stop the input).
    ~AcquisitionCard();
    AcquisitionCard(const AcquisitionCard&) = delete;
    AcquisitionCard& operator=(const AcquisitionCard&) = delete;

    // --- Controller ---

    // Registers card cardIndex (0 to 65535); false for a negative or larger index (no library call) or
    // when the library refuses (the card stays unregistered). A registered card is released first. When
    // the base address query after a successful registration fails, the result is false but the card
    // stays registered (the destructor releases it).
    bool Register(int cardIndex);
    // Releases a registered card; does nothing on an unregistered one.
    void Release();
    // True when the card number is 0 to 31.
    bool IsRegistered() const;
    // Sets the input port width to 8, 16 or 32 bits. Any other width, or an unregistered card, fails
    // without a library call. On failure the earlier width stays.
    bool Configure(int sampleBits);
    // Configured width in bits; 0 before a successful Configure.
    int GetSampleBits() const;
    // Frees the buffers held, then builds count (1 to 64) buffers of numberOfSamples (even, >= 1) samples
    // each, zero-filled. Needs a registered, configured card, and the total size in bytes must not exceed
    // InitialMemoryBytes(). On any failure the card is left without buffers.
    bool AllocateBuffers(int count, int numberOfSamples);
    // Frees every buffer.
    void FreeBuffers();
    // True when every buffer in use has an address and a positive sample count (also with no buffers).
    bool BuffersValid() const;
    // Fills every buffer with zero bytes.
    void ClearBuffers();
    // Buffer index's start, or null for an index outside 0 to GetBufferCount()-1.
    void* GetBufferAddress(int index) const;
    // Buffer index's sample count, or 0 for an index outside 0 to GetBufferCount()-1.
    int GetNumberOfSamples(int index) const;
    // The samples a Scan of buffer index reads: GetNumberOfSamples, except for the partly filled buffer
    // scanned at the stop of a run (the samples the card transferred into it). From the callback.
    int GetFilledSamples(int index) const;
    // Filled buffers reported by the card and waiting behind the one being scanned (0 to count - 1); 0 while
    // input does not run (nothing can overrun then). The card overruns when all count - 1 other buffers are
    // full.
    int GetFilledBuffersWaiting() const;
    // Buffers reported full in this run and not yet handed back (scanned by every worker); also after the
    // input stopped, so a stop can show what is left to decode. Any thread; an estimate while input runs.
    std::int64_t GetBuffersToScan() const;
    // True while a worker may hold the buffer it scans longer (wait for the disk) without costing samples:
    // input does not run; or the free buffers hold at least two poll intervals of samples at the rate the
    // card has filled them in this run, and at least two buffers; or the card has reported no overrun in
    // this run and its ring is full, or was full at a poll after which the next poll reported no overrun,
    // or it filled faster than its PCI bus can carry (132 MB/s): each is a source that fills only the
    // buffers handed back (a replay, the simulator at rate=0). From the callback.
    bool MayHoldBuffer() const;
    // The UTC file time at which the card took sample number `sample` of the current input run (0 = its
    // first), from the run's time reference (the UTC time just before the card's start call) and the card's
    // sample period: 1 / statedHz when statedHz > 0 and the card's reports allow it, else as measured, the
    // shortest period the reports allow (every report says its samples were taken by the time it answered,
    // so the measured period never errs short). 0 when the run gives no honest time: no report yet, or the
    // card overran (samples were lost, so the count no longer tells the time), waited for the program (its
    // ring stayed full without an overrun, it filled faster than its PCI bus can carry, or it fell behind
    // the period its first reports measured by more than 25 ms while it had a buffer to fill: a replay,
    // the simulator at rate=0). From the callback.
    std::uint64_t GetSampleTime(std::int64_t sample, std::int32_t statedHz) const;
    // True once a card-library call of the input or dispatch thread has been named on the console for not
    // returning within kCallBoundMs while input ran (the card is then left at the stop). Any thread.
    bool HasHungCall() const;
    // True when a thread of the card had to be abandoned: everything it may touch stays allocated.
    bool HasAbandonedThreads() const;
    int GetBufferCount() const;
    // DMA memory the driver reserved for the card, in bytes (at most INT_MAX); 0 on failure or when the
    // card is not registered.
    int InitialMemoryBytes();
    // Sets the four digital output lines to the low four bits of value. False when unregistered. A failing
    // library call is also named on the console ("Card <index>: DO_WritePort failed: ...").
    bool WriteOutputPort(int value);
    // Sets output line 0 to 3; any other line, or an unregistered card, fails without a library call. A
    // failing library call is named on the console like WriteOutputPort's.
    bool WriteOutputLine(int line, bool on);
    // Status check of a library call: writes "functionName( )\n" to DebugOutput when a name is given
    // (before looking at the status), then the error name for a negative status; records the status and,
    // for a negative one, the failed call (GetLastFailedCall). True when status >= 0. Callable from any
    // thread.
    bool CheckStatus(std::int16_t status, const char* functionName);
    // Status of the last checked call (from any of the card's threads; the last writer wins).
    std::int16_t GetLastStatus() const;
    // The last checked call that failed since construction, kept through later successful calls: the
    // status of a failed step stays readable after the calls that clean up. Name and status are stored as
    // one word, so they always belong to the same call (from any of the card's threads; the last failure
    // wins). Any thread.
    FailedCall GetLastFailedCall() const;
    // GetLastFailedCall().Function: the name of the library function that failed last, "" when none.
    const char* GetLastFailedFunction() const;

    // --- Threads ---

    // Registers the callback, its context and the number of workers (1 to 16). Fails, changing nothing,
    // for a null function, a worker count outside 1 to 16, or while the card has threads.
    bool SetCallback(BufferCallback function, void* context, int workerCount);
    // An overrun stops the input run (the input thread stays). Off after construction.
    void SetStopOnOverrun(bool on);
    // An overrun ends the input run and the input thread. Off after construction.
    void SetEndOnOverrun(bool on);
    // Ends any earlier threads, creates the events, then the input, dispatch and worker threads suspended.
    // False when events or threads cannot be created (no threads are left) or when an earlier thread had to
    // be abandoned.
    bool CreateThreads();
    // Resumes each thread in turn and waits until it has started. If any thread fails to start, all threads
    // are ended and the result is false. False without action when there are no threads or they run already.
    bool RunThreads();
    // Ends every thread: waits up to 5000 ms per thread (input, dispatch, then the workers, so that a
    // dispatch run cut short still passes its Stop phase through the workers). A thread that does not end in
    // time is abandoned (see Ownership). Exit codes: 1 after this request, 0 after a failure, -1 when
    // abandoned or never run.
    void EndThreads();
    // StartDispatch, then, only when it succeeded, StartInput. Fails at once, starting nothing, when
    // StartInput would be refused (see there). timeoutMs: per step, platform::kInfinite = none.
    bool StartAcquisition(int timeoutMs);
    // StopInput, then StopDispatch (bounded by kCallBoundMs for a dispatch thread inside a hand-back that
    // does not return, which is then left as WaitDispatchStopped leaves it). The dispatch run is also stopped
    // when the input thread has ended (after a library failure) or was abandoned, so its Stop phase still
    // reaches the workers; the result is then false. After an abandoned input thread the dispatch stop is
    // bounded by kCallBoundMs too (its hand-backs call the same library): a dispatch thread that does not
    // answer is abandoned as well. So with platform::kInfinite the call returns within about 2 *
    // kCallBoundMs, whatever the library does.
    bool StopAcquisition(int timeoutMs);
    // Asks the dispatch thread to begin a run and waits for it. Fails at once, asking nothing, when the
    // threads do not run or there are no buffers; fails when the thread ends or the time-out passes first.
    bool StartDispatch(int timeoutMs);
    // Asks the input thread to begin a run and waits until input runs. Fails at once, asking nothing, when
    // the threads do not run, the card is not registered or it has no valid buffers; fails when the input
    // thread ends first (a library failure while preparing the run) or the time-out passes. The wait is at
    // most kCallBoundMs whatever the time-out (platform::kInfinite included): an input thread that has not
    // answered by then is inside a card-library call that does not return, and is abandoned (see
    // Ownership) with a console line naming the call.
    bool StartInput(int timeoutMs);
    // Asks the input thread to end its run and waits until input has stopped (at once when idle; the request
    // then stays pending and ends the next run at its first poll). The run's last poll still asks for the
    // buffers filled since the poll before, then clears the input. Bounded like StartInput: after
    // kCallBoundMs the input thread is abandoned with a console line and the result is false.
    bool StopInput(int timeoutMs);
    // StopInput in steps, for a controller that stops several cards together and stays responsive meanwhile
    // (a second request to stop, HurryStop): RequestStopInput asks the input thread to end its run (false,
    // asking nothing, when it does not run); WaitInputStopped waits up to timeoutMs for the run's end: true
    // when input has stopped, the input thread has ended or it was left behind, false on the time-out. The
    // input thread is left (one console line naming its card-library call) once that call has lasted
    // kCallBoundMs, kHurriedStopMs after HurryStop, or at once when it was named during the run, and when
    // the request has gone unanswered for kCallBoundMs. IsInputStopped: whether input stopped as asked
    // (the input thread runs and its input is stopped).
    bool RequestStopInput();
    bool WaitInputStopped(int timeoutMs);
    bool IsInputStopped() const;
    // Asks the dispatch thread to end its run and waits for it. Before the Stop phase the dispatch thread
    // scans every buffer reported until then and, after a stopped input run, the partly filled buffer up to
    // the sample count the card reported at the clear (dropped, with one console line, when that count does
    // not fit the buffers received).
    bool StopDispatch(int timeoutMs);
    // The two halves of StopDispatch, for a controller that stops several cards together and shows progress
    // while they drain: RequestStopDispatch asks (false, asking nothing, when the dispatch thread does not
    // run); WaitDispatchStopped waits up to timeoutMs for the run's end: true when no run is active (also
    // when the dispatch thread has ended or never ran), false on the time-out. A dispatch thread inside a
    // card-library call that has not returned within kCallBoundMs is left (one console line): the call then
    // passes the Stop phase to every worker's receiver itself, on the calling thread, and is true.
    bool RequestStopDispatch();
    bool WaitDispatchStopped(int timeoutMs);
    // For an abandoned stop (a second ESC): from now on WaitInputStopped and WaitDispatchStopped leave an
    // input or a dispatch thread inside a card-library call once the call has lasted kHurriedStopMs. Any
    // thread.
    void HurryStop();
    static constexpr int kHurriedStopMs = 500;

    // Reports of the current or last input run that named a buffer full which the card had not filled since
    // the program handed it back (a driver whose hand-backs land late names the oldest one again): refused,
    // never scanned; counted once per buffer and run of such reports. Any thread.
    std::int64_t GetRepeatedBuffers() const;
    // Samples of the last input run that the card took by its count at the clear but no scan reads: the
    // count did not fit the buffers the card's writes confirm (in another unit, or more than the card
    // wrote where the program finds them). An estimate (see the console line of the clear); 0 when the end
    // was placed and before the clear of the run. Read after the input stopped (the Stop phase of the
    // dispatch run that follows sees it).
    std::int64_t GetSamplesLostAtStop() const;
    // For the buffer being scanned, from the callback: its sequence number in the run (the buffers reported
    // full before it), and the sequence number before which samples lost in an overrun may lie, as far as
    // the card knew when it reported the buffer (-1: no overrun so far). Samples may have been lost between
    // an earlier buffer s and this one when s < the latter.
    std::int64_t GetBufferSequence(int index) const;
    std::int64_t GetBufferLossUntil(int index) const;

    // Result bits of the last input run (0 before any run). Read from any thread.
    int GetLastInputResult() const;
    // Exit code of a thread (slot: InputThread, DispatchThread, FirstWorkerThread + i): -1 while it runs or
    // when it never ran; after EndThreads, the code it ended with there.
    int GetThreadExitCode(int slot) const;

  private:
    CardCore* m_Core;
};
