// AcquisitionCard: the card's threads, the events that tie them together and the requests of the
// controlling thread. The input thread's work is in card_input.cpp, the dispatch thread's and the workers'
// in card_dispatch.cpp.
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
#include <new>

#include "base/messages.h"
#include "cards/card_core.h"

namespace {

using platform::Event;

// How often a stop that waits for a card thread looks at the card-library call it is in.
constexpr int kStopSliceMs = 100;
using platform::ResetMode;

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
    // A thread inside a card-library call already named as not returning is left at once.
    const CallTrace* trace = slot == AcquisitionCard::InputThread      ? &m_InputTrace
                             : slot == AcquisitionCard::DispatchThread ? &m_DispatchTrace
                                                                       : nullptr;
    const bool named =
        trace != nullptr && trace->Named.load() && trace->Name.load(std::memory_order_acquire) != nullptr;
    if (!m_Resumed[slot]) {
        thread.release();
        m_ExitCodes[slot] = -1;
    } else if (!named && thread.join(AcquisitionCard::kEndThreadsWaitMs)) {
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
    if (!bounded)
        return Request(AcquisitionCard::InputThread, m_StopInputRequest.get(), m_InputStopped.get(),
                       timeoutMs);
    RequestStopInput();
    WaitInputStopped(platform::kInfinite);
    return InputStopped();
}

bool CardCore::RequestStopInput() {
    if (!IsAlive(AcquisitionCard::InputThread)) return false;
    m_StopInputAskedNs = platform::monotonic_ns();
    m_StopInputRequest->set();
    return true;
}

bool CardCore::InputStopped() const {
    return IsAlive(AcquisitionCard::InputThread) && m_InputStopped->is_set();
}

bool CardCore::WaitInputStopped(int timeoutMs) {
    if (!m_ThreadsRun || !m_InputThread.exists()) return true;
    const std::uint64_t start = platform::monotonic_ns();
    // In slices, so that an input thread inside a card-library call that does not return is left within
    // the bound (kHurriedStopMs once the stop is abandoned), instead of holding the stop for its length.
    for (;;) {
        int slice = kStopSliceMs;
        if (timeoutMs != platform::kInfinite) {
            const auto spent = static_cast<std::int64_t>((platform::monotonic_ns() - start) / 1'000'000);
            slice =
                spent >= timeoutMs ? 0 : static_cast<int>(std::min<std::int64_t>(slice, timeoutMs - spent));
        }
        if (platform::wait_any({&m_InputThread.ended_event(), m_InputStopped.get()}, slice) >= 0 ||
            LeaveInput(platform::monotonic_ns())) {
            m_StopInputAskedNs = 0;
            return true;
        }
        if (slice == 0 ||
            (timeoutMs != platform::kInfinite &&
             platform::monotonic_ns() - start >= static_cast<std::uint64_t>(timeoutMs) * 1'000'000))
            return false;
    }
}

bool CardCore::LeaveInput(std::uint64_t now) {
    // A call already named as not returning during the run: the thread is left at once.
    if (m_InputTrace.Named.load() && m_InputTrace.Overdue(now, AcquisitionCard::kCallBoundMs) != nullptr) {
        AbandonThread(AcquisitionCard::InputThread, "card input", false);
        return true;
    }
    const int boundMs = m_StopBoundMs.load(std::memory_order_relaxed);
    if (m_InputTrace.Overdue(now, boundMs) != nullptr) {
        AbandonThread(AcquisitionCard::InputThread, "card input", true, boundMs);
        return true;
    }
    if (m_StopInputAskedNs != 0 &&
        now - m_StopInputAskedNs >= static_cast<std::uint64_t>(AcquisitionCard::kCallBoundMs) * 1'000'000) {
        AbandonThread(AcquisitionCard::InputThread, "card input");
        return true;
    }
    return false;
}

void CardCore::AbandonThread(int slot, const char* what, bool say, int boundMs) {
    platform::Thread& thread = ThreadAt(slot);
    if (!thread.exists() || thread.has_ended()) return;
    if (!say) {
        m_ExitCodes[slot] = -1;
        m_Resumed[slot] = false;
        thread.abandon(what);
        m_ThreadsAbandoned = true;
        return;
    }
    const char* call =
        slot == AcquisitionCard::InputThread      ? m_InputTrace.Name.load(std::memory_order_acquire)
        : slot == AcquisitionCard::DispatchThread ? m_DispatchTrace.Name.load(std::memory_order_acquire)
                                                  : nullptr;
    if (call != nullptr)
        ConsoleOutput()(
            "Card %d: %s did not return within %g s; its %s thread is left behind and the card's "
            "input ends\n",
            m_CardIndex, call, boundMs / 1000.0, what);
    else
        ConsoleOutput()(
            "Card %d: its %s thread did not answer within %g s; it is left behind and the card's "
            "input ends\n",
            m_CardIndex, what, boundMs / 1000.0);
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
    // In slices, so that a dispatch thread inside a card-library call that does not return is left once the
    // call has lasted kCallBoundMs (named once), instead of holding the stop for ever.
    const std::uint64_t start = platform::monotonic_ns();
    for (;;) {
        int slice = kStopSliceMs;
        if (timeoutMs != platform::kInfinite) {
            const auto spent = static_cast<std::int64_t>((platform::monotonic_ns() - start) / 1'000'000);
            if (spent >= timeoutMs)
                slice = 0;
            else if (timeoutMs - spent < slice)
                slice = static_cast<int>(timeoutMs - spent);
        }
        if (platform::wait_any({&m_DispatchThread.ended_event(), m_DispatchStopped.get()}, slice) >= 0)
            return true;
        if (DispatchLeft()) {
            TakeOverStop();
            return true;
        }
        if (slice == 0 ||
            (timeoutMs != platform::kInfinite &&
             platform::monotonic_ns() - start >= static_cast<std::uint64_t>(timeoutMs) * 1'000'000))
            return false;
    }
}

bool CardCore::DispatchLeft() {
    const int boundMs = m_StopBoundMs.load(std::memory_order_relaxed);
    const char* call = m_DispatchTrace.Overdue(platform::monotonic_ns(), boundMs);
    if (call == nullptr) return false;
    if (!m_DispatchTrace.Named.exchange(true))
        ConsoleOutput()(
            "Card %d: %s did not return within %.1f s; the card's dispatch thread is left behind\n",
            m_CardIndex, call, boundMs / 1000.0);
    return true;
}

bool CardCore::StopAcquisition(int timeoutMs) {
    if (StopInput(timeoutMs)) {
        // A dispatch thread inside a hand-back that does not return is left after the bound.
        const bool bounded = timeoutMs == platform::kInfinite || timeoutMs >= AcquisitionCard::kCallBoundMs;
        if (!bounded) return StopDispatch(timeoutMs);
        if (!RequestStopDispatch()) return false;
        WaitDispatchStopped(platform::kInfinite);
        if (!m_DispatchStopped->is_set() && IsAlive(AcquisitionCard::DispatchThread)) {
            AbandonThread(AcquisitionCard::DispatchThread, "card dispatch", false);
            return false;
        }
        return IsAlive(AcquisitionCard::DispatchThread);
    }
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
