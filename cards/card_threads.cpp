// AcquisitionCard: the input, dispatch and worker threads and the events that tie them together.
//
// Requests (start/stop input, start/stop dispatch) are auto-reset events, so a request made early is
// remembered once; each is answered by a manual-reset state event (running / stopped). Every wait of the
// controlling thread also watches the thread's end, so a thread that has ended makes the request fail
// instead of hanging. The input thread publishes the last filled buffer, then sets m_BufferReady; the
// dispatch thread writes the phase, then sets each worker's go event and waits for every done event.
//
// Ending: m_Quit ends the input and dispatch threads; the workers end on m_WorkerQuit, which is set only
// after the dispatch thread has ended, so a dispatch run cut short by the quit still passes its Stop phase
// through every worker.
#include <algorithm>
#include <cmath>
#include <new>

#include "cards/card_core.h"
#include "cards/error_names.h"
#include "cards/pcidask.h"
#include "output/messages.h"
#include "platform/clock.h"

namespace {

using platform::Event;
using platform::ResetMode;

constexpr int kPollIntervalMs = 10;
// Silence after a report refused only for its timing before that report is taken (see InputRun).
constexpr std::uint64_t kSilenceNs = 50'000'000;
// Shortest time between two reports over which the card's rate is measured (one poll).
constexpr std::uint64_t kRateWindowNs = 10'000'000;
constexpr F64 kSampleRate = 500000.0;
// The most a card on a 32-bit, 33 MHz PCI bus can deliver.
constexpr double kBusBytesPerSecond = 132e6;
// A poll ends the input run on any of these.
constexpr int kPollEndBits =
    AcquisitionCard::QuitSeen | AcquisitionCard::StopRequested | AcquisitionCard::EndsInputThread;
// Either overrun report.
constexpr int kOverrunBits = AcquisitionCard::StatusOverrun | AcquisitionCard::OverrunFlag;

// The buffer after `buffer` in a ring of `count`.
int NextInRing(int buffer, int count) { return buffer + 1 == count ? 0 : buffer + 1; }

// Runs one card-library call of the input thread with its name in `inCall`, so that a hang can be named.
template <typename Call>
I16 TracedCall(std::atomic<const char*>& inCall, const char* name, Call call) {
    inCall.store(name, std::memory_order_relaxed);
    const I16 status = call();
    inCall.store(nullptr, std::memory_order_relaxed);
    return status;
}

std::unique_ptr<Event> MakeEvent(ResetMode mode, bool initiallySet) {
    try {
        return std::make_unique<Event>(mode, initiallySet);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

bool CardCore::SetCallback(BufferCallback function, void* context, int workerCount) {
    // The worker count sizes the events and the threads: it cannot change under existing threads.
    if (function == nullptr || workerCount < 1 || workerCount > AcquisitionCard::kMaxWorkers ||
        HasThreads() || m_ThreadsAbandoned)
        return false;
    m_Callback = function;
    m_CallbackContext = context;
    m_WorkerCount = workerCount;
    return true;
}

bool CardCore::CreateEvents() {
    CloseEvents();
    if (HasThreads() || m_ThreadsAbandoned) return false;
    m_ThreadStarted = MakeEvent(ResetMode::Auto, false);
    m_Quit = MakeEvent(ResetMode::Manual, false);
    m_WorkerQuit = MakeEvent(ResetMode::Manual, false);
    m_StartInputRequest = MakeEvent(ResetMode::Auto, false);
    m_StopInputRequest = MakeEvent(ResetMode::Auto, false);
    m_StartDispatchRequest = MakeEvent(ResetMode::Auto, false);
    m_StopDispatchRequest = MakeEvent(ResetMode::Auto, false);
    m_InputRunning = MakeEvent(ResetMode::Manual, false);
    m_InputRunBegan = MakeEvent(ResetMode::Auto, false);
    m_InputStopped = MakeEvent(ResetMode::Manual, true);
    m_DispatchRunning = MakeEvent(ResetMode::Manual, false);
    m_DispatchStopped = MakeEvent(ResetMode::Manual, true);
    m_BufferReady = MakeEvent(ResetMode::Auto, false);
    bool ok = m_ThreadStarted && m_Quit && m_WorkerQuit && m_StartInputRequest && m_StopInputRequest &&
              m_StartDispatchRequest && m_StopDispatchRequest && m_InputRunning && m_InputRunBegan &&
              m_InputStopped && m_DispatchRunning && m_DispatchStopped && m_BufferReady;
    for (int i = 0; i < m_WorkerCount; ++i) {
        m_WorkerGo[i] = MakeEvent(ResetMode::Auto, false);
        m_WorkerDone[i] = MakeEvent(ResetMode::Auto, false);
        ok = ok && m_WorkerGo[i] && m_WorkerDone[i];
    }
    if (!ok) CloseEvents();
    return ok;
}

void CardCore::CloseEvents() {
    // Events are never closed under a thread that may still wait on them.
    if (HasThreads() || m_ThreadsAbandoned) return;
    m_ThreadStarted.reset();
    m_Quit.reset();
    m_WorkerQuit.reset();
    m_StartInputRequest.reset();
    m_StopInputRequest.reset();
    m_StartDispatchRequest.reset();
    m_StopDispatchRequest.reset();
    m_InputRunning.reset();
    m_InputRunBegan.reset();
    m_InputStopped.reset();
    m_DispatchRunning.reset();
    m_DispatchStopped.reset();
    m_BufferReady.reset();
    for (int i = 0; i < AcquisitionCard::kMaxWorkers; ++i) {
        m_WorkerGo[i].reset();
        m_WorkerDone[i].reset();
    }
}

platform::Thread& CardCore::ThreadAt(int slot) {
    if (slot == AcquisitionCard::InputThread) return m_InputThread;
    if (slot == AcquisitionCard::DispatchThread) return m_DispatchThread;
    return m_WorkerThreads[slot - AcquisitionCard::FirstWorkerThread];
}

const platform::Thread& CardCore::ThreadAt(int slot) const {
    return const_cast<CardCore*>(this)->ThreadAt(slot);
}

bool CardCore::HasThreads() const {
    for (int slot = 0; slot < AcquisitionCard::FirstWorkerThread + AcquisitionCard::kMaxWorkers; ++slot)
        if (ThreadAt(slot).exists()) return true;
    return false;
}

bool CardCore::IsAlive(int slot) const {
    const platform::Thread& thread = ThreadAt(slot);
    return m_ThreadsRun && thread.exists() && !thread.has_ended();
}

bool CardCore::CreateThreads() {
    // Earlier threads end before the events they wait on are replaced.
    EndThreads();
    if (m_ThreadsAbandoned || !CreateEvents()) return false;
    bool ok = m_InputThread.create([this] { return InputThreadMain(); }, platform::Priority::TimeCritical,
                                   "card input") &&
              m_DispatchThread.create([this] { return DispatchThreadMain(); },
                                      platform::Priority::TimeCritical, "card dispatch");
    for (int i = 0; ok && i < m_WorkerCount; ++i)
        ok = m_WorkerThreads[i].create([this, i] { return WorkerMain(i); }, platform::Priority::Highest,
                                       "card worker");
    for (int slot = 0; slot < AcquisitionCard::FirstWorkerThread + AcquisitionCard::kMaxWorkers; ++slot) {
        m_Resumed[slot] = false;
        m_ExitCodes[slot] = -1;
        // Threads that were never resumed end without running.
        if (!ok) ThreadAt(slot).release();
    }
    return ok;
}

bool CardCore::RunThreads() {
    if (!HasThreads() || m_ThreadsRun) return false;
    bool ok = true;
    for (int slot = 0; slot < ThreadCount(); ++slot) {
        platform::Thread& thread = ThreadAt(slot);
        if (!thread.exists()) {
            ok = false;
            continue;
        }
        m_Resumed[slot] = true;
        thread.resume();
        // One auto-reset event serves all threads: they are resumed and awaited one at a time.
        if (platform::wait_any({&thread.ended_event(), m_ThreadStarted.get()}, platform::kInfinite) != 1)
            ok = false;
    }
    if (!ok) {
        EndThreads();
        return false;
    }
    m_ThreadsRun = true;
    return true;
}

void CardCore::EndThread(int slot, const char* what) {
    platform::Thread& thread = ThreadAt(slot);
    if (!thread.exists()) return;
    if (!m_Resumed[slot]) {
        thread.release();
        m_ExitCodes[slot] = -1;
    } else if (thread.join(AcquisitionCard::kEndThreadsWaitMs)) {
        m_ExitCodes[slot] = thread.exit_code();
        thread.release();
    } else {
        m_ExitCodes[slot] = -1;
        thread.abandon(what);
        m_ThreadsAbandoned = true;
    }
    m_Resumed[slot] = false;
}

void CardCore::EndThreads() {
    m_ThreadsRun = false;
    if (!HasThreads()) return;
    m_Quit->set();
    EndThread(AcquisitionCard::InputThread, "card input");
    EndThread(AcquisitionCard::DispatchThread, "card dispatch");
    m_WorkerQuit->set();
    for (int i = 0; i < AcquisitionCard::kMaxWorkers; ++i)
        EndThread(AcquisitionCard::FirstWorkerThread + i, "card worker");
    // An abandoned thread must still see the quit when it wakes up.
    if (!m_ThreadsAbandoned) {
        m_Quit->reset();
        m_WorkerQuit->reset();
    }
}

int CardCore::GetThreadExitCode(int slot) const {
    if (slot < 0 || slot >= AcquisitionCard::FirstWorkerThread + AcquisitionCard::kMaxWorkers) return -1;
    const platform::Thread& thread = ThreadAt(slot);
    return thread.exists() ? thread.exit_code() : m_ExitCodes[slot];
}

// --- Requests from the controlling thread ---

bool CardCore::Request(int slot, Event* request, Event* answer, int timeoutMs) {
    request->set();
    // The thread's end comes first: an ended thread fails the request even when the answer is set.
    return platform::wait_any({&ThreadAt(slot).ended_event(), answer}, timeoutMs) == 1;
}

bool CardCore::StartDispatch(int timeoutMs) {
    if (!IsAlive(AcquisitionCard::DispatchThread) || m_BufferCount == 0) return false;
    return Request(AcquisitionCard::DispatchThread, m_StartDispatchRequest.get(), m_DispatchRunning.get(),
                   timeoutMs);
}

bool CardCore::CanStartInput() const {
    // The input thread would refuse a run without these and leave the request unanswered.
    return IsAlive(AcquisitionCard::InputThread) && IsRegistered() && m_BufferCount != 0 && BuffersValid();
}

bool CardCore::StartAcquisition(int timeoutMs) {
    // A start that cannot reach input does not begin a dispatch run either.
    return CanStartInput() && StartDispatch(timeoutMs) && StartInput(timeoutMs);
}

bool CardCore::StartInput(int timeoutMs) {
    if (!CanStartInput()) return false;
    // A run can end by itself at its first poll (a pending stop, an overrun with the stop option) and reset
    // m_InputRunning before this thread looks: the remembered auto-reset m_InputRunBegan answers then.
    m_InputRunBegan->reset();
    m_StartInputRequest->set();
    const bool bounded = timeoutMs == platform::kInfinite || timeoutMs >= AcquisitionCard::kCallBoundMs;
    const int answer =
        platform::wait_any({&m_InputThread.ended_event(), m_InputRunning.get(), m_InputRunBegan.get()},
                           bounded ? AcquisitionCard::kCallBoundMs : timeoutMs);
    if (answer == platform::kWaitTimeout && bounded)
        AbandonThread(AcquisitionCard::InputThread, "card input");
    return answer == 1 || answer == 2;
}

bool CardCore::StopInput(int timeoutMs) {
    if (!IsAlive(AcquisitionCard::InputThread)) return false;
    const bool bounded = timeoutMs == platform::kInfinite || timeoutMs >= AcquisitionCard::kCallBoundMs;
    if (Request(AcquisitionCard::InputThread, m_StopInputRequest.get(), m_InputStopped.get(),
                bounded ? AcquisitionCard::kCallBoundMs : timeoutMs))
        return true;
    if (bounded && IsAlive(AcquisitionCard::InputThread))
        AbandonThread(AcquisitionCard::InputThread, "card input");
    return false;
}

void CardCore::AbandonThread(int slot, const char* what) {
    platform::Thread& thread = ThreadAt(slot);
    if (!thread.exists() || thread.has_ended()) return;
    const char* call =
        slot == AcquisitionCard::InputThread ? m_InputCall.load(std::memory_order_relaxed) : nullptr;
    if (call != nullptr)
        ConsoleOutput()(
            "Card %d: %s did not return within %d s; its %s thread is left behind and the card's "
            "input ends\n",
            m_CardIndex, call, AcquisitionCard::kCallBoundMs / 1000, what);
    else
        ConsoleOutput()(
            "Card %d: its %s thread did not answer within %d s; it is left behind and the card's "
            "input ends\n",
            m_CardIndex, what, AcquisitionCard::kCallBoundMs / 1000);
    m_ExitCodes[slot] = -1;
    m_Resumed[slot] = false;
    thread.abandon(what);
    m_ThreadsAbandoned = true;
}

bool CardCore::StopDispatch(int timeoutMs) {
    if (!IsAlive(AcquisitionCard::DispatchThread)) return false;
    return Request(AcquisitionCard::DispatchThread, m_StopDispatchRequest.get(), m_DispatchStopped.get(),
                   timeoutMs);
}

bool CardCore::RequestStopDispatch() {
    if (!IsAlive(AcquisitionCard::DispatchThread)) return false;
    m_StopDispatchRequest->set();
    return true;
}

bool CardCore::WaitDispatchStopped(int timeoutMs) {
    if (!m_ThreadsRun || !m_DispatchThread.exists()) return true;
    return platform::wait_any({&m_DispatchThread.ended_event(), m_DispatchStopped.get()}, timeoutMs) >= 0;
}

bool CardCore::StopAcquisition(int timeoutMs) {
    if (StopInput(timeoutMs)) return StopDispatch(timeoutMs);
    // An input thread that ended on a library failure reports no more buffers: the dispatch run can still
    // end normally, so that the workers get their Stop phase.
    if (m_ThreadsRun && m_InputThread.exists() && m_InputThread.has_ended()) {
        StopDispatch(timeoutMs);
    } else if (m_ThreadsRun && !m_InputThread.exists()) {
        // The input thread was abandoned inside the card library: the dispatch run ends with the buffers
        // reported until then, within the same bound, since its hand-backs call the same library.
        const bool bounded = timeoutMs == platform::kInfinite || timeoutMs >= AcquisitionCard::kCallBoundMs;
        if (!StopDispatch(bounded ? AcquisitionCard::kCallBoundMs : timeoutMs) && bounded &&
            IsAlive(AcquisitionCard::DispatchThread))
            AbandonThread(AcquisitionCard::DispatchThread, "card dispatch");
    }
    return false;
}

// --- Input thread ---

int CardCore::InputThreadMain() {
    m_ThreadStarted->set();
    for (;;) {
        const int signalled =
            platform::wait_any({m_Quit.get(), m_StartInputRequest.get()}, platform::kInfinite);
        if (signalled == 0) return 1;
        if (signalled != 1) return 0;
        const int result = InputRun();
        m_LastInputResult.store(result, std::memory_order_release);
        if ((result & AcquisitionCard::EndsInputThread) != 0) {
            // The card delivers nothing more until the program is restarted: say so, never silently.
            ConsoleOutput()("Card %d: input stopped after a card library failure (result 0x%X)\n",
                            m_CardIndex, static_cast<unsigned>(result));
            return 0;
        }
    }
}

int CardCore::InputRun() {
    if (!IsRegistered()) return AcquisitionCard::NotRegistered;
    if (m_BufferCount == 0 || !BuffersValid()) return AcquisitionCard::BuffersInvalid;
    ClearBuffers();

    U16 overrunStatus = 0;
    I16 status = TracedCall(m_InputCall, "DI_AsyncDblBufferOverrun",
                            [&] { return DI_AsyncDblBufferOverrun(m_CardNumber, 1, &overrunStatus); });
    if (!CheckStatus(status, "DI_AsyncDblBufferOverrun")) {
        ReportFailedCall("DI_AsyncDblBufferOverrun", status);
        return AcquisitionCard::OverrunQueryFailed;
    }
    for (int i = 0; i < m_BufferCount; ++i) {
        U16 bufferId = 0;
        status = TracedCall(m_InputCall, "DI_ContMultiBufferSetup", [&] {
            return DI_ContMultiBufferSetup(m_CardNumber, m_BufferAddress[i],
                                           static_cast<std::uint32_t>(m_NumberOfSamples[i]), &bufferId);
        });
        if (!CheckStatus(status, "DI_ContMultiBufferSetup")) {
            ReportFailedCall("DI_ContMultiBufferSetup", status);
            return AcquisitionCard::SetupFailed;
        }
        if (bufferId != i) {
            ConsoleOutput()("Card %d: DI_ContMultiBufferSetup numbered buffer %d as %u\n", m_CardIndex, i,
                            static_cast<unsigned>(bufferId));
            return AcquisitionCard::BufferIdOutOfOrder;
        }
    }
    m_NextBuffer.store(0, std::memory_order_relaxed);
    m_HandedBuffers.store(0, std::memory_order_relaxed);
    m_EndBuffer.store(EndReport{-1, 0}, std::memory_order_relaxed);
    m_LastReportedBuffer = m_BufferCount - 1;  // the first report counts from buffer 0
    m_ReportedBuffers = 0;
    m_ReportedSamples = 0;
    m_IgnoredReports = 0;
    m_HeldBackReport = -1;
    m_RunFirstSerial.store(m_ReportSerial, std::memory_order_relaxed);
    m_RunOverrun.store(false, std::memory_order_relaxed);
    m_RunPaced.store(false, std::memory_order_relaxed);
    m_RunSampleRate.store(0.0, std::memory_order_relaxed);
    m_RingWasFull = false;
    status = TracedCall(m_InputCall, "DI_ContMultiBufferStart",
                        [&] { return DI_ContMultiBufferStart(m_CardNumber, 0, kSampleRate); });
    if (!CheckStatus(status, "DI_ContMultiBufferStart")) {
        ReportFailedCall("DI_ContMultiBufferStart", status);
        return AcquisitionCard::StartFailed;
    }
    m_RunStartNs = platform::monotonic_ns();
    m_LastReportNs = m_RunStartNs;
    m_LastAskNs = m_RunStartNs;
    m_PeakRate = 0.0;
    m_RateWindowNs = 0;
    m_RateWindowSamples = 0;
    m_HandedAtPoll = 0;
    m_HandedBeforeLastPoll = 0;
    m_InputStopped->reset();
    m_InputRunning->set();
    m_InputRunBegan->set();

    int result = 0;
    int failedPolls = 0;     // consecutive polls with a failed query
    bool inOverrun = false;  // the last poll saw an overrun: each occurrence is reported once
    for (;;) {
        const int signalled = platform::wait_any({m_Quit.get(), m_StopInputRequest.get()}, kPollIntervalMs);
        if (signalled == 0)
            result |= AcquisitionCard::QuitSeen;
        else if (signalled == 1)
            result |= AcquisitionCard::StopRequested;
        else if (signalled != platform::kWaitTimeout)
            result |= AcquisitionCard::PollWaitFailed;

        // The first failed query of this poll: a poll that fails is tried again at the next poll, up to
        // kPollAttempts polls in a row, before it ends the run.
        const char* failedCall = nullptr;
        I16 failedStatus = 0;
        int failedBit = 0;
        const auto polled = [&](const char* name, int bit, I16 callStatus) {
            if (CheckStatus(callStatus, nullptr)) return true;
            if (failedCall == nullptr) {
                failedCall = name;
                failedStatus = callStatus;
                failedBit = bit;
            }
            return false;
        };

        int overrunBits = 0;
        U16 contStatus = 0;
        if (polled("DI_ContStatus", AcquisitionCard::StatusQueryFailed,
                   TracedCall(m_InputCall, "DI_ContStatus",
                              [&] { return DI_ContStatus(m_CardNumber, &contStatus); })) &&
            (contStatus & 1) != 0)
            overrunBits |= AcquisitionCard::StatusOverrun;
        if (polled("DI_AsyncDblBufferOverrun", AcquisitionCard::OverrunQueryFailed,
                   TracedCall(m_InputCall, "DI_AsyncDblBufferOverrun",
                              [&] { return DI_AsyncDblBufferOverrun(m_CardNumber, 0, &overrunStatus); })) &&
            overrunStatus != 0) {
            overrunBits |= AcquisitionCard::OverrunFlag;
            // Cleared, so that the next overrun is seen as a new one.
            U16 cleared = 0;
            TracedCall(m_InputCall, "DI_AsyncDblBufferOverrun",
                       [&] { return DI_AsyncDblBufferOverrun(m_CardNumber, 1, &cleared); });
        }
        if (overrunBits != 0 && !inOverrun)
            ConsoleOutput()(
                "Card %d: overrun: the card found no free buffer; the camera's samples of that time "
                "are lost\n",
                m_CardIndex);
        inOverrun = overrunBits != 0;
        result |= overrunBits;
        if (overrunBits != 0) {
            if (m_StopOnOverrun.load(std::memory_order_relaxed)) result |= AcquisitionCard::StopRequested;
            if (m_EndOnOverrun.load(std::memory_order_relaxed)) result |= AcquisitionCard::EndedOnOverrun;
        }

        // A driver may report the newest full buffer or one buffer per call, oldest first: ask until it
        // reports nothing more (at most once per ring buffer), so that the second kind is not held to one
        // buffer per poll. A report that cannot name new buffers (a repeated or older id) ends the asking
        // for this poll and is never scanned.
        bool reported = false;
        m_HandedBeforeLastPoll = m_HandedAtPoll;
        m_HandedAtPoll = m_HandedBuffers.load(std::memory_order_acquire);
        if ((result & AcquisitionCard::EndsInputThread) == 0) {
            for (int asked = 0; asked < m_BufferCount; ++asked) {
                bool nextReady = false;
                U16 bufferId = 0;
                m_LastAskNs = platform::monotonic_ns();
                if (!polled("DI_AsyncMultiBufferNextReady", AcquisitionCard::NextReadyQueryFailed,
                            TracedCall(m_InputCall, "DI_AsyncMultiBufferNextReady", [&] {
                                return DI_AsyncMultiBufferNextReady(m_CardNumber, &nextReady, &bufferId);
                            })))
                    break;
                if (!nextReady) {
                    // A driver that names its full buffers once and then stays silent: a report refused
                    // only for its timing (a rate measured low, after an overrun) is taken after
                    // kSilenceNs without any report, when the card can still have filled it, or the card
                    // would wait for ever for buffers the program never saw.
                    if (asked == 0 && m_HeldBackReport >= 0 && m_LastAskNs - m_HeldBackNs >= kSilenceNs &&
                        AcceptReport(m_HeldBackReport, m_LastAskNs, false)) {
                        PublishReport(m_HeldBackReport, m_LastAskNs);
                        m_HeldBackReport = -1;
                        reported = true;
                    }
                    break;
                }
                if (!AcceptReport(bufferId, m_LastAskNs, true)) {
                    if (!AcceptReport(bufferId, m_LastAskNs, false))
                        m_HeldBackReport = -1;
                    else if (m_HeldBackReport != bufferId)
                        m_HeldBackReport = bufferId, m_HeldBackNs = m_LastAskNs;
                    ++m_IgnoredReports;
                    DebugOutput()(
                        "Card %d: buffer id %u ignored: it names no buffer filled since the last report "
                        "(buffer %d); %lld ignored in this run\n",
                        m_CardIndex, static_cast<unsigned>(bufferId), m_LastReportedBuffer,
                        static_cast<long long>(m_IgnoredReports));
                    break;
                }
                PublishReport(bufferId, m_LastAskNs);
                m_HeldBackReport = -1;
                reported = true;
            }
        }
        if (reported) m_BufferReady->set();
        NotePoll((result & kOverrunBits) != 0);

        if (failedCall == nullptr) {
            failedPolls = 0;
        } else {
            if (failedPolls == 0) ReportFailedCall(failedCall, failedStatus);
            if (++failedPolls >= AcquisitionCard::kPollAttempts) {
                ConsoleOutput()("Card %d: %s failed in %d polls in a row\n", m_CardIndex, failedCall,
                                AcquisitionCard::kPollAttempts);
                result |= failedBit;
            }
        }
        if ((result & kPollEndBits) != 0) break;
    }

    std::uint32_t accessCount = 0;
    status =
        TracedCall(m_InputCall, "DI_AsyncClear", [&] { return DI_AsyncClear(m_CardNumber, &accessCount); });
    if (!CheckStatus(status, "DI_AsyncClear")) {
        ReportFailedCall("DI_AsyncClear", status);
        result |= AcquisitionCard::ClearFailed;
    } else if ((result & AcquisitionCard::EndsInputThread) == 0) {
        PlaceEndOfRun(accessCount, platform::monotonic_ns());
    }
    // Published before the stopped event, so that whoever waited for the stop reads this run's result.
    m_LastInputResult.store(result, std::memory_order_release);
    m_InputRunning->reset();
    m_InputStopped->set();
    return result;
}

void CardCore::ReportFailedCall(const char* function, std::int16_t status) const {
    char text[64];
    FormatErrorStatus(status, text, sizeof text);
    ConsoleOutput()("Card %d: %s failed: %s\n", m_CardIndex, function, text);
}

// --- Dispatch thread ---

int CardCore::DispatchThreadMain() {
    m_ThreadStarted->set();
    for (;;) {
        const int signalled =
            platform::wait_any({m_Quit.get(), m_StartDispatchRequest.get()}, platform::kInfinite);
        if (signalled == 0) return 1;
        if (signalled != 1) return 0;
        if (!DispatchRun()) return 0;
    }
}

bool CardCore::DispatchRun() {
    m_ReportedHandBack = false;
    ForkJoin(AcquisitionCard::Start, m_NextBuffer.load(std::memory_order_relaxed));
    m_DispatchStopped->reset();
    m_DispatchRunning->set();
    for (;;) {
        const int signalled = platform::wait_any(
            {m_Quit.get(), m_BufferReady.get(), m_StopDispatchRequest.get()}, platform::kInfinite);
        if (signalled == 1) {
            HandleReadyBuffers();
            continue;
        }
        if (signalled == 2) {
            // Every buffer reported before the stop, then the partly filled one.
            HandleReadyBuffers();
            ScanEndBuffer();
            break;
        }
        if (signalled == 0) break;
        return false;
    }
    ForkJoin(AcquisitionCard::Stop, m_NextBuffer.load(std::memory_order_relaxed));
    m_DispatchRunning->reset();
    m_DispatchStopped->set();
    return true;
}

void CardCore::HandleReadyBuffers() {
    const ReadyReport report = m_LastReadyBuffer.load(std::memory_order_acquire);
    // The input thread may publish a report, have it handled by a pass that was already running, and only
    // then set m_BufferReady: that wake-up finds a report it has handled and does nothing.
    if (report.Serial == m_HandledSerial) return;
    m_HandledSerial = report.Serial;
    const int last = report.BufferId;
    if (last < 0 || last >= m_BufferCount) return;
    int handled;
    do {
        const int next = m_NextBuffer.load(std::memory_order_relaxed);
        ForkJoin(AcquisitionCard::Scan, next);
        // Every worker is done with the buffer: the driver may fill it again. After the clear at a stop the
        // driver refuses it, which is expected; while input runs a refusal is named once per run, since
        // the card cannot fill that buffer again.
        U16 bufferId = static_cast<U16>(next);
        const I16 handedBack = DI_AsyncMultiBuffersHandled(m_CardNumber, 1, &bufferId);
        if (!CheckStatus(handedBack, nullptr) && !m_ReportedHandBack && m_InputRunning->is_set()) {
            m_ReportedHandBack = true;
            ReportFailedCall("DI_AsyncMultiBuffersHandled", handedBack);
        }
        m_HandedBuffers.fetch_add(1, std::memory_order_release);
        handled = next;
        m_NextBuffer.store(NextInRing(next, m_BufferCount), std::memory_order_relaxed);
    } while (handled != last);
    ForkJoin(AcquisitionCard::Idle, m_NextBuffer.load(std::memory_order_relaxed));
}

void CardCore::ScanEndBuffer() {
    // Published before the input run set its stopped event, which came before this stop request.
    const EndReport end = m_EndBuffer.exchange(EndReport{-1, 0}, std::memory_order_acq_rel);
    if (end.BufferId < 0 || end.Samples <= 0 || end.BufferId != m_NextBuffer.load(std::memory_order_relaxed))
        return;
    m_PhaseSamples = end.Samples;
    ForkJoin(AcquisitionCard::Scan, end.BufferId);
    m_PhaseSamples = 0;
}

int CardCore::FillableBuffers(std::uint64_t now, bool byTime) const {
    const std::int64_t held = m_ReportedBuffers - m_HandedBuffers.load(std::memory_order_acquire);
    std::int64_t limit = m_BufferCount - held;
    // The rate is measured from the reports (samples reported by the last report over the time since the
    // start), once there are two: before that no report can be a repeat of an earlier one anyway.
    if (byTime && m_PeakRate > 0.0 && now >= m_LastReportNs) {
        const double samples = m_PeakRate * static_cast<double>(now - m_LastReportNs) * 1e-9;
        const double buffers = 1.0 + std::ceil(1.5 * samples / static_cast<double>(m_NumberOfSamples[0]));
        if (buffers < static_cast<double>(limit)) limit = static_cast<std::int64_t>(buffers);
    }
    return static_cast<int>(std::clamp<std::int64_t>(limit, 0, m_BufferCount));
}

bool CardCore::AcceptReport(int reportedId, std::uint64_t now, bool byTime) const {
    if (reportedId < 0 || reportedId >= m_BufferCount) return false;
    const int expected = NextInRing(m_LastReportedBuffer, m_BufferCount);
    const int newBuffers = (reportedId - expected + m_BufferCount) % m_BufferCount + 1;
    return newBuffers <= FillableBuffers(now, byTime);
}

void CardCore::PublishReport(int reportedId, std::uint64_t now) {
    CountFullBuffers(reportedId);
    m_LastReportNs = now;
    // The rate: at first the samples reported over the time since the start, then the highest rate over
    // windows of at least kRateWindowNs between reports, from the first report on (the card may start
    // filling long after the start: a camera that begins later), so that pauses of the camera do not
    // lower it.
    if (m_RateWindowNs == 0) {
        m_RateWindowNs = now;
        m_RateWindowSamples = m_ReportedSamples;
        if (now > m_RunStartNs)
            m_PeakRate =
                static_cast<double>(m_ReportedSamples) / (static_cast<double>(now - m_RunStartNs) * 1e-9);
    } else if (now - m_RateWindowNs >= kRateWindowNs) {
        const double rate = static_cast<double>(m_ReportedSamples - m_RateWindowSamples) /
                            (static_cast<double>(now - m_RateWindowNs) * 1e-9);
        m_PeakRate = std::max(m_PeakRate, rate);
        m_RateWindowNs = now;
        m_RateWindowSamples = m_ReportedSamples;
    }
    if (++m_ReportSerial == 0) ++m_ReportSerial;  // 0 is the serial of "nothing reported yet"
    m_LastReadyBuffer.store(ReadyReport{reportedId, m_ReportSerial}, std::memory_order_release);
}

void CardCore::PlaceEndOfRun(std::uint32_t accessCount, std::uint64_t now) {
    // The samples past the reported buffers fill the buffers after the last one reported: whole buffers
    // that became full after the last poll, then the partly filled one. The last poll asked for full
    // buffers just before the clear, so only what can have filled since that question may be added: one
    // buffer, or what the measured rate allows in that time (the allowance of AcceptReport, without its
    // margin for a late poll).
    int allowed = 1;
    if (m_PeakRate > 0.0 && now >= m_LastAskNs) {
        const double buffers = m_PeakRate * static_cast<double>(now - m_LastAskNs) * 1e-9 /
                               static_cast<double>(m_NumberOfSamples[0]);
        if (buffers >= 1.0)
            allowed = static_cast<int>(std::min<double>(std::ceil(buffers) + 1.0, m_BufferCount));
    }
    // A card as fast as the hand-backs (the simulator at rate=0) may also have filled the buffers handed
    // back since the poll before the last one, while its fill lagged behind the questions.
    const std::int64_t handed = m_HandedBuffers.load(std::memory_order_acquire);
    const std::int64_t held = m_ReportedBuffers - handed;
    allowed = static_cast<int>(
        std::min<std::int64_t>(allowed + (handed - m_HandedBeforeLastPoll), m_BufferCount - held));
    int next = NextInRing(m_LastReportedBuffer, m_BufferCount);
    std::uint32_t rest = accessCount - static_cast<std::uint32_t>(m_ReportedSamples);
    int full = 0;
    while (rest >= static_cast<std::uint32_t>(m_NumberOfSamples[next]) && full <= allowed) {
        rest -= static_cast<std::uint32_t>(m_NumberOfSamples[next]);
        next = NextInRing(next, m_BufferCount);
        ++full;
    }
    if (full > allowed || (full == allowed && rest > 0 && allowed == m_BufferCount - held)) {
        ConsoleOutput()(
            "Card %d: the sample count at the stop (%u) does not match the buffers received; "
            "the end of the run is dropped\n",
            m_CardIndex, static_cast<unsigned>(accessCount));
        return;
    }
    if (full > 0) {
        int last = m_LastReportedBuffer;
        for (int i = 0; i < full; ++i) last = NextInRing(last, m_BufferCount);
        PublishReport(last, now);
        m_BufferReady->set();
    }
    if (rest > 0)
        m_EndBuffer.store(EndReport{next, static_cast<std::int32_t>(rest)}, std::memory_order_relaxed);
}

void CardCore::CountFullBuffers(int reportedId) {
    if (reportedId < 0 || reportedId >= m_BufferCount) return;
    do {
        m_LastReportedBuffer = NextInRing(m_LastReportedBuffer, m_BufferCount);
        m_ReportedSamples += m_NumberOfSamples[m_LastReportedBuffer];
        ++m_ReportedBuffers;
    } while (m_LastReportedBuffer != reportedId);
}

int CardCore::GetFilledBuffersWaiting() const {
    // Once input has stopped the card fills nothing more: nothing can overrun.
    if (m_BufferCount == 0 || !m_InputRunning || !m_InputRunning->is_set()) return 0;
    const ReadyReport report = m_LastReadyBuffer.load(std::memory_order_acquire);
    if (report.Serial == m_RunFirstSerial.load(std::memory_order_relaxed)) return 0;  // none in this run
    const int scanning = m_NextBuffer.load(std::memory_order_relaxed);
    // The card cannot fill the buffer being scanned: the newest full one lies 0 to count-1 buffers ahead.
    return (report.BufferId - scanning + m_BufferCount) % m_BufferCount;
}

void CardCore::NotePoll(bool overrun) {
    if (overrun) m_RunOverrun.store(true, std::memory_order_relaxed);
    // The ring was full after the last poll's reports and the card has still not overrun: it waits for the
    // program.
    if (m_RingWasFull && !overrun) m_RunPaced.store(true, std::memory_order_relaxed);
    m_RingWasFull = GetFilledBuffersWaiting() == m_BufferCount - 1;
    const std::uint64_t elapsed = platform::monotonic_ns() - m_RunStartNs;
    if (elapsed > 0)
        m_RunSampleRate.store(static_cast<double>(m_ReportedSamples) * 1e9 / static_cast<double>(elapsed),
                              std::memory_order_relaxed);
}

bool CardCore::MayHoldBuffer() const {
    if (m_BufferCount == 0 || !m_InputRunning || !m_InputRunning->is_set()) return true;
    const int free = m_BufferCount - 1 - GetFilledBuffersWaiting();
    // Buffers the card fills in two poll intervals at its rate in this run (the reports are up to one poll
    // old), plus the one it is filling.
    const double perBuffer = m_NumberOfSamples[0] > 0 ? m_NumberOfSamples[0] : 1;
    const double rate = m_RunSampleRate.load(std::memory_order_relaxed);
    const double needed = 1.0 + rate * (2 * kPollIntervalMs) / 1000.0 / perBuffer;
    if (free >= 2 && free >= needed) return true;
    if (m_RunOverrun.load(std::memory_order_relaxed)) return false;
    // Without an overrun: a full ring, or a source known to wait for the program. A fill rate beyond what
    // the card's bus can carry can only come from such a source (it filled as fast as buffers came back).
    const double busSamplesPerSecond = kBusBytesPerSecond / (m_SampleBits > 0 ? m_SampleBits / 8 : 4);
    return free == 0 || m_RunPaced.load(std::memory_order_relaxed) || rate > busSamplesPerSecond;
}

int CardCore::GetFilledSamples(int index) const {
    if (m_PhaseSamples > 0 && index == m_PhaseBuffer) return m_PhaseSamples;
    return GetNumberOfSamples(index);
}

void CardCore::ForkJoin(int phase, int buffer) {
    m_Phase = phase;
    m_PhaseBuffer = buffer;
    Event* done[AcquisitionCard::kMaxWorkers];
    for (int i = 0; i < m_WorkerCount; ++i) {
        done[i] = m_WorkerDone[i].get();
        m_WorkerGo[i]->set();
    }
    platform::wait_all(done, static_cast<std::size_t>(m_WorkerCount), platform::kInfinite);
}

// --- Workers ---

int CardCore::WorkerMain(int index) {
    m_ThreadStarted->set();
    for (;;) {
        const int signalled =
            platform::wait_any({m_WorkerQuit.get(), m_WorkerGo[index].get()}, platform::kInfinite);
        if (signalled == 0) return 1;
        if (signalled != 1) return 0;
        if (m_Callback != nullptr) {
            try {
                m_Callback(m_CallbackContext, m_Phase, m_Card, index, m_PhaseBuffer);
            } catch (...) {
                // A failing receiver must not stop the card: the buffer still counts as done.
            }
        }
        m_WorkerDone[index]->set();
    }
}
