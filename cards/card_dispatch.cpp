// AcquisitionCard: the dispatch thread and the workers. For every buffer the input thread reports, the
// dispatch thread runs one Scan phase through all workers (fork and join), then hands the buffer back to
// the driver; each batch of buffers ends with an Idle phase, each dispatch run begins with Start and ends
// with Stop, after the partly filled buffer of a stopped input run.
#include "base/messages.h"
#include "cards/card_core.h"
#include "cards/pcidask.h"

namespace {

// How often a waiting dispatch thread looks at the input thread's card-library call.
constexpr int kWatchSliceMs = 100;

}  // namespace

int CardCore::DispatchThreadMain() {
    m_DispatchRole.assert_held();  // this thread is the role's only one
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
        // Waits in slices, watching the input thread's card-library call meanwhile.
        const int signalled = platform::wait_any(
            {m_Quit.get(), m_BufferReady.get(), m_StopDispatchRequest.get()}, kWatchSliceMs);
        if (signalled == platform::kWaitTimeout) {
            WatchInputCall(platform::monotonic_ns());
            continue;
        }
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
        MarkUnfilled(next);
        // Every worker is done with the buffer: the driver may fill it again. After the clear at a stop the
        // driver refuses it, which is expected; while input runs a refusal is named once per run, since
        // the card cannot fill that buffer again.
        U16 bufferId = static_cast<U16>(next);
        const I16 handedBack = m_DispatchTrace.Run("DI_AsyncMultiBuffersHandled", [&] {
            return DI_AsyncMultiBuffersHandled(m_CardNumber, 1, &bufferId);
        });
        if (!CheckStatus(handedBack, nullptr) && !m_ReportedHandBack && m_InputRunning->is_set()) {
            m_ReportedHandBack = true;
            ReportFailedCall("DI_AsyncMultiBuffersHandled", handedBack);
        }
        m_HandedBuffers.fetch_add(1, std::memory_order_release);
        handled = next;
        m_NextBuffer.store(NextInRing(next, m_BufferCount), std::memory_order_relaxed);
    } while (handled != last);
    m_HandledThrough.store(report.Serial, std::memory_order_relaxed);
    ForkJoin(AcquisitionCard::Idle, m_NextBuffer.load(std::memory_order_relaxed));
}

void CardCore::WatchInputCall(std::uint64_t now) {
    if (!m_InputRunning->is_set()) return;
    const char* call = m_InputTrace.Overdue(now, AcquisitionCard::kCallBoundMs);
    if (call == nullptr || m_InputTrace.Named.exchange(true)) return;
    ConsoleOutput()(
        "Card %d: %s did not return within %d s; its card input thread is left behind and the card's input "
        "ends\n",
        m_CardIndex, call, AcquisitionCard::kCallBoundMs / 1000);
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

int CardCore::GetFilledSamples(int index) const {
    if (m_PhaseSamples > 0 && index == m_PhaseBuffer) return m_PhaseSamples;
    return GetNumberOfSamples(index);
}

void CardCore::ForkJoin(int phase, int buffer) {
    // A dispatch thread left behind in a card-library call forks nothing more: the controlling thread
    // has passed the Stop phase to the workers' receivers itself (see TakeOverStop).
    int idle = kForkIdle;
    if (!m_ForkOwner.compare_exchange_strong(idle, kForkDispatch)) return;
    m_Phase = phase;
    m_PhaseBuffer = buffer;
    platform::Event* done[AcquisitionCard::kMaxWorkers];
    for (int i = 0; i < m_WorkerCount; ++i) {
        done[i] = m_WorkerDone[i].get();
        m_WorkerGo[i]->set();
    }
    platform::wait_all(done, static_cast<std::size_t>(m_WorkerCount), platform::kInfinite);
    m_ForkOwner.store(kForkIdle);
}

bool CardCore::TakeOverStop() {
    int idle = kForkIdle;
    if (!m_ForkOwner.compare_exchange_strong(idle, kForkTakenOver)) return false;
    // The workers are idle (the dispatch thread waits in the library between two forks): the receivers
    // get their Stop phase on this thread, one after the other, so that the savers write what they hold.
    for (int i = 0; m_Callback != nullptr && i < m_WorkerCount; ++i) {
        try {
            m_Callback(m_CallbackContext, AcquisitionCard::Stop, m_Card, i, m_NextBuffer.load());
        } catch (...) {
        }
    }
    return true;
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
