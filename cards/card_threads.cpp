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
#include <new>

#include "cards/card_core.h"
#include "cards/pcidask.h"
#include "output/messages.h"

namespace {

using platform::Event;
using platform::ResetMode;

constexpr int kPollIntervalMs = 10;
constexpr F64 kSampleRate = 500000.0;
// A poll ends the input run on any of these.
constexpr int kPollEndBits =
    AcquisitionCard::QuitSeen | AcquisitionCard::StopRequested | AcquisitionCard::EndsInputThread;
// Either overrun report.
constexpr int kOverrunBits = AcquisitionCard::StatusOverrun | AcquisitionCard::OverrunFlag;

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
    const int answer = platform::wait_any(
        {&m_InputThread.ended_event(), m_InputRunning.get(), m_InputRunBegan.get()}, timeoutMs);
    return answer == 1 || answer == 2;
}

bool CardCore::StopInput(int timeoutMs) {
    if (!IsAlive(AcquisitionCard::InputThread)) return false;
    return Request(AcquisitionCard::InputThread, m_StopInputRequest.get(), m_InputStopped.get(), timeoutMs);
}

bool CardCore::StopDispatch(int timeoutMs) {
    if (!IsAlive(AcquisitionCard::DispatchThread)) return false;
    return Request(AcquisitionCard::DispatchThread, m_StopDispatchRequest.get(), m_DispatchStopped.get(),
                   timeoutMs);
}

bool CardCore::StopAcquisition(int timeoutMs) {
    if (StopInput(timeoutMs)) return StopDispatch(timeoutMs);
    // An input thread that ended on a library failure reports no more buffers: the dispatch run can still
    // end normally, so that the workers get their Stop phase.
    if (m_ThreadsRun && m_InputThread.exists() && m_InputThread.has_ended()) StopDispatch(timeoutMs);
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
            ConsoleOutput()("Card %u: input stopped after a card library failure (result 0x%X)\n",
                            static_cast<unsigned>(m_CardNumber), static_cast<unsigned>(result));
            return 0;
        }
    }
}

int CardCore::InputRun() {
    if (!IsRegistered()) return AcquisitionCard::NotRegistered;
    if (m_BufferCount == 0 || !BuffersValid()) return AcquisitionCard::BuffersInvalid;
    ClearBuffers();

    U16 overrunStatus = 0;
    if (!CheckStatus(DI_AsyncDblBufferOverrun(m_CardNumber, 1, &overrunStatus), "DI_AsyncDblBufferOverrun"))
        return AcquisitionCard::OverrunQueryFailed;
    for (int i = 0; i < m_BufferCount; ++i) {
        U16 bufferId = 0;
        const I16 status = DI_ContMultiBufferSetup(m_CardNumber, m_BufferAddress[i],
                                                   static_cast<U32>(m_NumberOfSamples[i]), &bufferId);
        if (!CheckStatus(status, "DI_ContMultiBufferSetup")) return AcquisitionCard::SetupFailed;
        if (bufferId != i) return AcquisitionCard::BufferIdOutOfOrder;
    }
    m_NextBuffer.store(0, std::memory_order_relaxed);
    m_EndBuffer.store(EndReport{-1, 0}, std::memory_order_relaxed);
    m_LastReportedBuffer = m_BufferCount - 1;  // the first report counts from buffer 0
    m_ReportedSamples = 0;
    m_RunFirstSerial.store(m_ReportSerial, std::memory_order_relaxed);
    if (!CheckStatus(DI_ContMultiBufferStart(m_CardNumber, 0, kSampleRate), "DI_ContMultiBufferStart"))
        return AcquisitionCard::StartFailed;
    m_InputStopped->reset();
    m_InputRunning->set();
    m_InputRunBegan->set();

    int result = 0;
    for (;;) {
        const int signalled = platform::wait_any({m_Quit.get(), m_StopInputRequest.get()}, kPollIntervalMs);
        if (signalled == 0)
            result |= AcquisitionCard::QuitSeen;
        else if (signalled == 1)
            result |= AcquisitionCard::StopRequested;
        else if (signalled != platform::kWaitTimeout)
            result |= AcquisitionCard::PollWaitFailed;

        U16 contStatus = 0;
        if (!CheckStatus(DI_ContStatus(m_CardNumber, &contStatus), nullptr))
            result |= AcquisitionCard::StatusQueryFailed;
        else if ((contStatus & 1) != 0)
            result |= AcquisitionCard::StatusOverrun;

        if (!CheckStatus(DI_AsyncDblBufferOverrun(m_CardNumber, 0, &overrunStatus), nullptr))
            result |= AcquisitionCard::OverrunQueryFailed;
        else if (overrunStatus != 0)
            result |= AcquisitionCard::OverrunFlag;

        if ((result & kOverrunBits) != 0) {
            if (m_StopOnOverrun.load(std::memory_order_relaxed)) result |= AcquisitionCard::StopRequested;
            if (m_EndOnOverrun.load(std::memory_order_relaxed)) result |= AcquisitionCard::EndedOnOverrun;
        }
        // A stop still asks for the buffers filled since the last poll; only a failure ends the run at once.
        if ((result & AcquisitionCard::EndsInputThread) != 0) break;

        // A driver may report the newest full buffer or one buffer per call, oldest first: ask until it
        // reports nothing more (at most once per ring buffer), so that the second kind is not held to one
        // buffer per poll.
        bool reported = false;
        for (int asked = 0; asked < m_BufferCount; ++asked) {
            BOOLEAN nextReady = 0;
            U16 bufferId = 0;
            if (!CheckStatus(DI_AsyncMultiBufferNextReady(m_CardNumber, &nextReady, &bufferId), nullptr)) {
                result |= AcquisitionCard::NextReadyQueryFailed;
                break;
            }
            if (nextReady == 0) break;
            CountFullBuffers(bufferId);
            if (++m_ReportSerial == 0) ++m_ReportSerial;  // 0 is the serial of "nothing reported yet"
            m_LastReadyBuffer.store(ReadyReport{bufferId, m_ReportSerial}, std::memory_order_release);
            reported = true;
        }
        if (reported) m_BufferReady->set();
        if ((result & kPollEndBits) != 0) break;
    }

    U32 accessCount = 0;
    if (!CheckStatus(DI_AsyncClear(m_CardNumber, &accessCount), "DI_AsyncClear")) {
        result |= AcquisitionCard::ClearFailed;
    } else if ((result & AcquisitionCard::EndsInputThread) == 0) {
        PlaceEndOfRun(accessCount);
    }
    // Published before the stopped event, so that whoever waited for the stop reads this run's result.
    m_LastInputResult.store(result, std::memory_order_release);
    m_InputRunning->reset();
    m_InputStopped->set();
    return result;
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
        // Every worker is done with the buffer: the driver may fill it again. A failure is ignored (after
        // the clear at a stop the driver refuses it).
        U16 bufferId = static_cast<U16>(next);
        CheckStatus(DI_AsyncMultiBuffersHandled(m_CardNumber, 1, &bufferId), nullptr);
        handled = next;
        m_NextBuffer.store(next + 1 == m_BufferCount ? 0 : next + 1, std::memory_order_relaxed);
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

void CardCore::PlaceEndOfRun(U32 accessCount) {
    // The samples past the reported buffers fill the buffers after the last one reported: whole buffers
    // that became full after the last poll, then the partly filled one. A count that does not fit the ring
    // cannot be placed: the end of the run is dropped.
    int next = m_LastReportedBuffer + 1 == m_BufferCount ? 0 : m_LastReportedBuffer + 1;
    U32 rest = accessCount - static_cast<U32>(m_ReportedSamples);
    int full = 0;
    while (rest >= static_cast<U32>(m_NumberOfSamples[next]) && full < m_BufferCount - 1) {
        rest -= static_cast<U32>(m_NumberOfSamples[next]);
        CountFullBuffers(next);
        next = next + 1 == m_BufferCount ? 0 : next + 1;
        ++full;
    }
    if (rest >= static_cast<U32>(m_NumberOfSamples[next])) {
        ConsoleOutput()(
            "Card %u: the sample count at the stop (%u) does not match the buffers received; "
            "the end of the run is dropped\n",
            static_cast<unsigned>(m_CardNumber), static_cast<unsigned>(accessCount));
        return;
    }
    if (full > 0) {
        if (++m_ReportSerial == 0) ++m_ReportSerial;
        m_LastReadyBuffer.store(ReadyReport{m_LastReportedBuffer, m_ReportSerial}, std::memory_order_release);
        m_BufferReady->set();
    }
    if (rest > 0)
        m_EndBuffer.store(EndReport{next, static_cast<std::int32_t>(rest)}, std::memory_order_relaxed);
}

void CardCore::CountFullBuffers(int reportedId) {
    if (reportedId < 0 || reportedId >= m_BufferCount) return;
    do {
        m_LastReportedBuffer = m_LastReportedBuffer + 1 == m_BufferCount ? 0 : m_LastReportedBuffer + 1;
        m_ReportedSamples += m_NumberOfSamples[m_LastReportedBuffer];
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
