#pragma once
// The state of one AcquisitionCard and the code that works on it; private to the card layer.
//
// The card's threads see only this block, never the AcquisitionCard object, so that a thread abandoned by
// EndThreads finds everything it touches still alive after the card object is gone: the card then keeps
// the block for the rest of the process instead of freeing it (Retire).
#include <atomic>
#include <cstdint>
#include <memory>

#include "cards/acquisition_card.h"
#include "cards/call_watch.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"

// The buffer after `buffer` in a ring of `count`.
inline int NextInRing(int buffer, int count) { return buffer + 1 == count ? 0 : buffer + 1; }

// The card-library call a card thread is inside, so that another thread can name it when it does not
// return: written by that thread around each call, read by the others.
struct CallTrace {
    std::atomic<const char*> Name{nullptr};  // null between calls
    std::atomic<std::uint64_t> SinceNs{0};   // platform::monotonic_ns() when the call began
    std::atomic<bool> Named{false};          // reported as not returning (once per card)

    template <typename Call>
    auto Run(const char* name, Call call) {
        SinceNs.store(platform::monotonic_ns(), std::memory_order_relaxed);
        Name.store(name, std::memory_order_release);
        const auto status = call();
        Name.store(nullptr, std::memory_order_release);
        return status;
    }
    // The call in progress when it began boundMs or more before now; null otherwise.
    const char* Overdue(std::uint64_t now, int boundMs) const {
        const char* name = Name.load(std::memory_order_acquire);
        if (name == nullptr) return nullptr;
        const std::uint64_t since = SinceNs.load(std::memory_order_relaxed);
        return now > since && now - since >= static_cast<std::uint64_t>(boundMs) * 1'000'000 ? name : nullptr;
    }
};

struct CardCore {
    explicit CardCore(AcquisitionCard* card);
    ~CardCore();

    // Runs the destruction sequence. Returns false when a thread had to be abandoned: the block must then
    // outlive the process (see Retire), and nothing it may still touch has been freed.
    bool Destroy();
    // Keeps an abandoned block reachable for ever.
    static void Retire(CardCore* core);

    // Controller (acquisition_card.cpp).
    bool Register(int cardIndex);
    void Release();
    bool IsRegistered() const;
    bool Configure(int sampleBits);
    bool AllocateBuffers(int count, int numberOfSamples);
    void FreeBuffers();
    bool BuffersValid() const;
    void ClearBuffers();
    void* GetBufferAddress(int index) const;
    int GetNumberOfSamples(int index) const;
    std::int64_t InitialMemoryBytes();
    bool WriteOutputPort(int value);
    bool WriteOutputLine(int line, bool on);
    bool CheckStatus(std::int16_t status, const char* functionName);
    FailedCall GetLastFailedCall() const;
    bool GetBaseAddress();
    // A card-library call of the controlling thread, ended by the call watch if it never returns.
    template <typename Call>
    std::int16_t Watched(const char* function, Call call) const {
        return card_watch::Watched(m_CardIndex, function, call);
    }

    // Threads, events and requests (card_threads.cpp); the input thread (card_input.cpp); the dispatch
    // thread and the workers (card_dispatch.cpp).
    bool SetCallback(BufferCallback function, void* context, int workerCount);
    bool CreateEvents();
    void CloseEvents();
    bool CreateThreads();
    bool RunThreads();
    void EndThreads();
    bool StartDispatch(int timeoutMs);
    bool StartInput(int timeoutMs);
    bool StopInput(int timeoutMs);
    bool RequestStopInput();
    bool WaitInputStopped(int timeoutMs);
    bool InputStopped() const;
    // Controlling thread, while a stop waits for the input thread: leaves it (true, after one console line
    // unless its call was named during the run) when its card-library call was named during the run, has
    // lasted m_StopBoundMs, or the pending stop request has gone unanswered for kCallBoundMs.
    bool LeaveInput(std::uint64_t now);
    // When the pending stop of input was requested (monotonic ns; 0: none). Controlling thread only.
    std::uint64_t m_StopInputAskedNs = 0;
    bool StopDispatch(int timeoutMs);
    bool RequestStopDispatch();
    bool WaitDispatchStopped(int timeoutMs);
    // True (after one console line) when the dispatch thread's card-library call has lasted kCallBoundMs.
    bool DispatchLeft();
    // Controlling thread, for a dispatch thread left behind in a card-library call: passes the Stop phase
    // to every worker's receiver on this thread, once, when the dispatch thread is between two forks (it
    // forks nothing afterwards); false when it is inside one.
    bool TakeOverStop();
    // How long a stop waits for an input or a dispatch thread inside a card-library call: kCallBoundMs, or
    // kHurriedStopMs once the stop is abandoned (AcquisitionCard::HurryStop).
    std::atomic<int> m_StopBoundMs{AcquisitionCard::kCallBoundMs};
    static constexpr int kForkIdle = 0;
    static constexpr int kForkDispatch = 1;
    static constexpr int kForkTakenOver = 2;
    std::atomic<int> m_ForkOwner{kForkIdle};
    bool StartAcquisition(int timeoutMs);
    bool StopAcquisition(int timeoutMs);
    bool CanStartInput() const;
    int GetThreadExitCode(int slot) const;

    bool HasThreads() const;
    bool IsAlive(int slot) const;
    platform::Thread& ThreadAt(int slot);
    const platform::Thread& ThreadAt(int slot) const;
    int ThreadCount() const { return AcquisitionCard::FirstWorkerThread + m_WorkerCount; }
    // Sets request, then waits for any of (thread slot's end, answer); true only when answer came first.
    bool Request(int slot, platform::Event* request, platform::Event* answer, int timeoutMs);
    void EndThread(int slot, const char* what);

    int InputThreadMain();
    int InputRun() REQUIRES(m_InputRole);
    // The first failed query of one poll: its function, status and the result bit it sets when it fails in
    // kPollAttempts polls in a row.
    struct PollFailure {
        const char* Call = nullptr;
        std::int16_t Status = 0;
        int Bit = 0;
    };
    // Input thread: sets up the buffers and starts the card's input; 0, or the failure's result bit.
    int BeginInputRun() REQUIRES(m_InputRole);
    // Input thread: true when status is no failure; otherwise notes it in failure (when it is the poll's
    // first).
    bool Polled(PollFailure& failure, const char* name, int bit, std::int16_t status) REQUIRES(m_InputRole);
    // Input thread: asks for the card's overrun reports; returns StatusOverrun and OverrunFlag bits.
    int PollOverrun(PollFailure& failure) REQUIRES(m_InputRole);
    // Input thread: asks for full buffers and publishes the accepted reports; true when one was published.
    bool AskForReports(PollFailure& failure) REQUIRES(m_InputRole);
    // Input thread: clears the input and places the end of the run (ClearFailed added to result on failure).
    void EndInputRun(int& result) REQUIRES(m_InputRole);
    int DispatchThreadMain();
    bool DispatchRun() REQUIRES(m_DispatchRole);
    void HandleReadyBuffers() REQUIRES(m_DispatchRole);
    // At a stop: scans the partly filled buffer the input run left, when it reported one.
    void ScanEndBuffer() REQUIRES(m_DispatchRole);
    // The mark of a buffer the card has not filled since the program cleared it or handed it back: a word
    // pattern in its first and its last sample, which the card's input overwrites (it writes every sample
    // of a buffer in order before it reports it full). Written by the input thread before the run starts
    // and by the dispatch thread after every scan, before the hand-back; read by the input thread.
    void MarkUnfilled(int index);
    bool IsUnfilled(int index) const;
    // Input thread: a report named buffer reportedId full while it still carries the unfilled mark (the
    // driver names a buffer already handed back, its hand-back not yet landed): refused and counted, one
    // console line per run of such reports.
    void RefuseRepeatedReport(int reportedId) REQUIRES(m_InputRole);
    // Input thread: counts the samples of the buffers a report makes full, from the last reported one on.
    void CountFullBuffers(int reportedId) REQUIRES(m_InputRole);
    // Input thread: the buffers the card can have filled since the last accepted report, in ring order. It
    // fills only buffers the program has handed back, so at most those the program does not hold; and once
    // a rate has been measured (see PublishReport), no more than that rate allows in
    // the time since the last report (half as
    // much again, for a rate measured low), plus the buffer the card was filling at that report. `now` is
    // platform::monotonic_ns().
    // byTime false: the first bound only.
    int FillableBuffers(std::uint64_t now, bool byTime) const REQUIRES(m_InputRole);
    // Input thread: whether a reported buffer id can name buffers newly filled: it must lie within
    // FillableBuffers after the last reported one. A repeated or older id cannot.
    bool AcceptReport(int reportedId, std::uint64_t now, bool byTime) const REQUIRES(m_InputRole);
    // Input thread: accepts a report (see AcceptReport), measures the rate and publishes the report to the
    // dispatch thread. A report refused only by the time bound is still taken after kSilenceNs without
    // any report (a driver that names its full buffers once), so a rate measured low cannot stall the card.
    // answered: when the card's answer that named the report returned (0: not a fresh answer), for the
    // sample clock.
    void PublishReport(int reportedId, std::uint64_t now, std::uint64_t answered = 0) REQUIRES(m_InputRole);
    // Input thread, after the clear: reports the buffers filled since the last report and publishes the
    // partly filled one from the card's sample count (see DI_AsyncClear), as far as the card's writes
    // confirm it (the unfilled mark is gone from each whole buffer's last sample and from the partly filled
    // one's first); anything else drops the end of the run with one console line.
    void PlaceEndOfRun(std::uint32_t accessCount, std::uint64_t now) REQUIRES(m_InputRole);
    // Input thread, at the clear, for a count that the card's writes do not confirm: the samples the card
    // took past the `placed` samples of the run (reported and whole buffers taken from the count), which
    // no scan reads. `next` is the buffer after the last placed one, `room` whether the card could fill it
    // (the program does not hold it). The count is taken as samples, as documented,
    // when that fits the ring; else as bytes, or as the samples of the partly filled buffer only, when the
    // card's writes into that buffer confirm it; else, the unit unknown, half of that buffer when the card
    // wrote into it. how: what the estimate rests on, for the console line.
    std::int64_t EstimateUnplaced(std::uint32_t accessCount, std::uint32_t rest, std::int64_t placed,
                                  int next, bool room, const char*& how) const REQUIRES(m_InputRole);
    // Input thread, once per poll: a card that has reported no buffer for longer than the rate of its
    // reports explains (three buffers' time, at least kQuietMs) gets one console line naming what it waits
    // for, and one more when reports come back.
    void NoteQuiet(bool reported, std::uint64_t now) REQUIRES(m_InputRole);
    // Input thread, once per poll: true (after one console line) when the dispatch thread's card-library
    // call has not returned within kCallBoundMs: no buffer goes back to the card, whose input then ends.
    bool DispatchCallHung(std::uint64_t now) REQUIRES(m_InputRole);
    // Dispatch thread, while it waits: names the input thread's card-library call once it has not returned
    // within kCallBoundMs; the stop then leaves that thread at once.
    void WatchInputCall(std::uint64_t now) REQUIRES(m_DispatchRole);
    // One console line for a failed card-library call: "Card <index>: <function> failed: <name> (<code>)".
    void ReportFailedCall(const char* function, std::int16_t status) const;
    // Leaves a thread that did not answer a request within kCallBoundMs running, with a console line naming
    // the card-library call it is in when known; everything it can reach is kept (see m_ThreadsAbandoned).
    // say false: the call was named already (WatchInputCall). boundMs: the wait the line names.
    void AbandonThread(int slot, const char* what, bool say = true,
                       int boundMs = AcquisitionCard::kCallBoundMs);
    // Filled buffers reported and waiting behind the one being scanned; 0 while input does not run.
    int GetFilledBuffersWaiting() const;
    std::int64_t GetBuffersToScan() const;
    bool MayHoldBuffer() const;
    std::uint64_t GetSampleTime(std::int64_t sample, std::int32_t statedHz) const;
    // Input thread, after an answer of DI_AsyncMultiBufferNextReady that returned at `answered`: a
    // published report bounds the sample period from above (see AcquisitionCard::GetSampleTime).
    void NoteReportTime(std::uint64_t answered) REQUIRES(m_InputRole);
    // Input thread, after an answer that named no new full buffer, asked at `asked`: a card with a clock
    // cannot fall behind the period its reports allow (by more than a tolerance); one that does has none.
    void NoteNotReady(std::uint64_t asked) REQUIRES(m_InputRole);
    // Input thread, once per poll after its reports: the run's fill rate, and whether the card filled its
    // ring without an overrun (see AcquisitionCard::MayHoldBuffer).
    void NotePoll(bool overrun) REQUIRES(m_InputRole);
    // Samples to read in buffer index for the scan in progress (a partly filled buffer at the end of a run).
    int GetFilledSamples(int index) const;
    void ForkJoin(int phase, int buffer);
    int WorkerMain(int index);

    // The card object handed to the callback.
    AcquisitionCard* const m_Card;

    // The roles of the card's threads: what the notes call "input thread only" is GUARDED_BY(m_InputRole)
    // or REQUIRES(m_InputRole), "dispatch thread only" the same with m_DispatchRole. InputThreadMain and
    // DispatchThreadMain claim them.
    platform::ThreadRole m_InputRole;
    platform::ThreadRole m_DispatchRole;

    // Controller state.
    std::atomic<std::int16_t> m_LastStatus{0};
    // The last failed check as one word: bits 16 and up the function's index in kPciDaskFunctionNames
    // plus 1 (0: no name), bits 0 to 15 the status; 0 when no check has failed.
    std::atomic<std::uint32_t> m_LastFailedCall{0};
    std::uint16_t m_CardNumber = 0xFFFF;
    // The index Register was given: the card's number on the screen and in every console line.
    std::int32_t m_CardIndex = -1;
    std::int32_t m_SampleBits = 0;
    std::uint8_t* m_BufferAddress[AcquisitionCard::kMaxBuffers] = {};
    std::int32_t m_NumberOfSamples[AcquisitionCard::kMaxBuffers] = {};
    std::size_t m_BufferBytes = 0;  // of each buffer, as allocated (freeing needs it)
    std::int32_t m_BufferCount = 0;

    // Threads.
    platform::Thread m_InputThread;
    platform::Thread m_DispatchThread;
    platform::Thread m_WorkerThreads[AcquisitionCard::kMaxWorkers];
    std::int32_t m_WorkerCount = 1;

    // Events (see the worker-thread protocol in card_threads.cpp).
    std::unique_ptr<platform::Event> m_ThreadStarted;
    std::unique_ptr<platform::Event> m_Quit;
    std::unique_ptr<platform::Event> m_WorkerQuit;
    std::unique_ptr<platform::Event> m_StartInputRequest;
    std::unique_ptr<platform::Event> m_StopInputRequest;
    std::unique_ptr<platform::Event> m_StartDispatchRequest;
    std::unique_ptr<platform::Event> m_StopDispatchRequest;
    std::unique_ptr<platform::Event> m_InputRunning;
    std::unique_ptr<platform::Event>
        m_InputRunBegan;  // auto-reset twin of m_InputRunning's set, for StartInput
    std::unique_ptr<platform::Event> m_InputStopped;
    std::unique_ptr<platform::Event> m_DispatchRunning;
    std::unique_ptr<platform::Event> m_DispatchStopped;
    std::unique_ptr<platform::Event> m_BufferReady;
    std::unique_ptr<platform::Event> m_WorkerGo[AcquisitionCard::kMaxWorkers];
    std::unique_ptr<platform::Event> m_WorkerDone[AcquisitionCard::kMaxWorkers];

    // The last filled buffer the input thread reported, with the report's serial number, published as one
    // word so that the dispatch thread can tell a new report from one it has already handled.
    struct ReadyReport {
        std::int32_t BufferId;
        std::uint32_t Serial;
    };
    std::atomic<ReadyReport> m_LastReadyBuffer{ReadyReport{0, 0}};
    std::uint32_t m_ReportSerial GUARDED_BY(m_InputRole) = 0;
    std::atomic<std::uint32_t> m_RunFirstSerial{0};  // m_ReportSerial when the current input run began
    std::uint32_t m_HandledSerial GUARDED_BY(m_DispatchRole) = 0;
    // The serial of the last report whose buffers the dispatch thread has all handed back (written by it,
    // read by GetFilledBuffersWaiting).
    std::atomic<std::uint32_t> m_HandledThrough{0};
    // Next buffer to hand on: set to 0 by the input thread before it starts the card, else dispatch only.
    std::atomic<std::int32_t> m_NextBuffer{0};
    // Written by the dispatch thread before it sets the workers' go events; read by the workers after.
    std::int32_t m_PhaseBuffer = 0;
    std::int32_t m_Phase = 0;
    std::int32_t m_PhaseSamples = 0;  // > 0: the Scan reads only this many samples of m_PhaseBuffer
    // Dispatch thread: a failed hand-back was named in this run.
    bool m_ReportedHandBack GUARDED_BY(m_DispatchRole) = false;

    // The partly filled buffer an input run left at its stop and the samples in it, published by the input
    // thread before it sets m_InputStopped; taken (reset to none) by the dispatch thread at its stop.
    struct EndReport {
        std::int32_t BufferId;  // -1: none
        std::int32_t Samples;
    };
    std::atomic<EndReport> m_EndBuffer{EndReport{-1, 0}};
    // Input thread only, per run: the last buffer reported full, the buffers and samples of all reports,
    // the run's start, the last accepted report and the last question for full buffers (monotonic ns).
    std::int32_t m_LastReportedBuffer GUARDED_BY(m_InputRole) = -1;
    std::int64_t m_ReportedBuffers GUARDED_BY(m_InputRole) = 0;
    std::int64_t m_ReportedSamples GUARDED_BY(m_InputRole) = 0;
    std::uint64_t m_RunStartNs GUARDED_BY(m_InputRole) = 0;
    // Samples per second, highest measured in this run; 0: none yet.
    double m_PeakRate GUARDED_BY(m_InputRole) = 0.0;
    std::uint64_t m_RateWindowNs GUARDED_BY(m_InputRole) = 0;
    std::int64_t m_RateWindowSamples GUARDED_BY(m_InputRole) = 0;
    // The run's first accepted report (monotonic ns; 0: none yet) and m_ReportedSamples after it: the
    // reports' rate for the quiet bound (NoteQuiet).
    std::uint64_t m_FirstReportNs GUARDED_BY(m_InputRole) = 0;
    std::int64_t m_FirstReportSamples GUARDED_BY(m_InputRole) = 0;
    std::uint64_t m_LastReportNs GUARDED_BY(m_InputRole) = 0;
    std::uint64_t m_LastAskNs GUARDED_BY(m_InputRole) = 0;
    std::int64_t m_HandedAtPoll GUARDED_BY(m_InputRole) = 0;  // m_HandedBuffers when the last poll asked
    std::int64_t m_HandedBeforeLastPoll GUARDED_BY(m_InputRole) = 0;  // ... and when the poll before it asked
    std::int64_t m_IgnoredReports GUARDED_BY(m_InputRole) = 0;
    // Reports refused because the buffer they name was not refilled since it was handed back, counted once
    // per buffer and run of such reports (any thread reads it); the run of them in progress (input thread).
    std::atomic<std::int64_t> m_RepeatedBuffers{0};
    std::int32_t m_LastRepeatedBuffer GUARDED_BY(m_InputRole) = -1;
    // Input thread, per run: after an overrun, the reported-buffer sequence number before which the lost
    // samples lie (the card lost them after it filled the buffers reported until then, and before it
    // refilled the ring once more); -1 without an overrun.
    std::int64_t m_LossUntil GUARDED_BY(m_InputRole) = -1;
    // Each buffer's sequence number in the run (buffers reported before it) and m_LossUntil when it was
    // reported (input thread; read at its scan, see AcquisitionCard::GetBufferSequence).
    std::atomic<std::int64_t> m_BufferSequence[AcquisitionCard::kMaxBuffers] = {};
    std::atomic<std::int64_t> m_BufferLossUntil[AcquisitionCard::kMaxBuffers] = {};
    // A report refused only by the time bound, and when (taken after a silence, see InputRun); -1: none.
    std::int32_t m_HeldBackReport GUARDED_BY(m_InputRole) = -1;
    std::uint64_t m_HeldBackNs GUARDED_BY(m_InputRole) = 0;
    // Buffers the dispatch thread has handed back in this run: set to 0 by the input thread before it starts
    // the card, then counted by the dispatch thread.
    std::atomic<std::int64_t> m_HandedBuffers{0};
    // m_ReportedBuffers as other threads may read it (for the progress of a stop).
    std::atomic<std::int64_t> m_ReportedBuffersShared{0};
    // Samples of the last input run that the count at the clear claims past the buffers decoded and that
    // could not be placed (estimated, see EstimateUnplaced): set to 0 by the input thread before it starts
    // the card, written at the clear before m_InputStopped is set; read at the dispatch run's Stop phase.
    std::atomic<std::int64_t> m_UnplacedSamples{0};
    // The card-library calls the input and the dispatch thread are inside: each thread watches the other's
    // while input runs, and a call that has not returned within kCallBoundMs is named on the console.
    CallTrace m_InputTrace;
    CallTrace m_DispatchTrace;
    // Input thread, per run: the silence without an accepted report has been named (NoteQuiet).
    bool m_QuietNamed GUARDED_BY(m_InputRole) = false;

    // Per input run, for MayHoldBuffer: an overrun was reported; the ring was full at a poll and the next
    // poll reported no overrun; the ring was full at the last poll; samples per second reported so far.
    std::atomic<bool> m_RunOverrun{false};
    std::atomic<bool> m_RunPaced{false};
    bool m_RingWasFull GUARDED_BY(m_InputRole) = false;
    std::atomic<double> m_RunSampleRate{0.0};
    // The run's sample clock: its time reference (monotonic ns and UTC file time when the card's start
    // returned), set by the input thread before the card runs; the longest sample period the reports allow
    // (ns, 0: none yet); false once the run gives no honest time (sticky until the next run).
    std::atomic<std::uint64_t> m_ClockStartUtc{0};
    std::uint64_t m_ClockStartNs GUARDED_BY(m_InputRole) = 0;
    std::atomic<double> m_SampleNs{0.0};
    std::atomic<bool> m_ClockHonest{false};

    std::atomic<bool> m_StopOnOverrun{false};
    std::atomic<bool> m_EndOnOverrun{false};
    BufferCallback m_Callback = nullptr;
    void* m_CallbackContext = nullptr;

    // Bookkeeping of this implementation.
    bool m_Resumed[AcquisitionCard::FirstWorkerThread + AcquisitionCard::kMaxWorkers] = {};
    int m_ExitCodes[AcquisitionCard::FirstWorkerThread + AcquisitionCard::kMaxWorkers];
    bool m_ThreadsRun = false;        // RunThreads succeeded and EndThreads has not run since
    bool m_ThreadsAbandoned = false;  // a thread was left running: keep everything it may touch
    std::atomic<int> m_LastInputResult{0};
};
