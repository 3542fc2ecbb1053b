// AcquisitionCard: the input thread. It starts the card's input, polls the card every kPollIntervalMs for
// overruns and full buffers, accepts only reports that can name newly filled buffers (ring order, and no
// more than the card can have filled), publishes them to the dispatch thread, and places the end of the
// run from the card's sample count at the clear. Also the fill-rate bookkeeping the savers' disk-wait rule
// reads (MayHoldBuffer).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/messages.h"
#include "cards/card_core.h"
#include "cards/error_names.h"
#include "cards/pcidask.h"
#include "platform/clock.h"

namespace {

constexpr int kPollIntervalMs = 10;
// Silence after a report refused only for its timing before that report is taken (see InputRun).
constexpr std::uint64_t kSilenceNs = 50'000'000;
// How much later than the sample clock says a card may name a buffer full before the clock is refused:
// a driver's report latency, a busy simulator's late writes.
constexpr double kClockToleranceNs = 25e6;
// Shortest time between two reports over which the card's rate is measured (one poll).
constexpr std::uint64_t kRateWindowNs = 10'000'000;
constexpr F64 kSampleRate = 500000.0;
// The unfilled mark (see MarkUnfilled): in a 32-bit sample a header word below an invalid one, a pair no
// camera stream sends; 8- and 16-bit samples take its low bytes.
constexpr std::uint32_t kUnfilledMark = 0xA5A55A5Au;
// The most a card on a 32-bit, 33 MHz PCI bus can deliver.
constexpr double kBusBytesPerSecond = 132e6;
// A poll ends the input run on any of these.
constexpr int kPollEndBits =
    AcquisitionCard::QuitSeen | AcquisitionCard::StopRequested | AcquisitionCard::EndsInputThread;

// Runs one card-library call of the input thread with its name in the trace, so that a hang can be named.
template <typename Call>
I16 TracedCall(CallTrace& trace, const char* name, Call call) {
    return trace.Run(name, call);
}

}  // namespace

int CardCore::InputThreadMain() {
    m_InputRole.assert_held();  // this thread is the role's only one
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
    for (int i = 0; i < m_BufferCount; ++i) MarkUnfilled(i);
    if (const int failed = BeginInputRun(); failed != 0) return failed;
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

        // A poll that fails is tried again at the next poll, up to kPollAttempts polls in a row, before it
        // ends the run.
        PollFailure failure;
        const int overrunBits = PollOverrun(failure);
        // Before this poll's reports: the samples lost lie between the buffers reported so far and the
        // ring's next refill.
        if (overrunBits != 0) m_LossUntil = m_ReportedBuffers + m_BufferCount;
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

        m_HandedBeforeLastPoll = m_HandedAtPoll;
        m_HandedAtPoll = m_HandedBuffers.load(std::memory_order_acquire);
        bool reported = false;
        if ((result & AcquisitionCard::EndsInputThread) == 0 && AskForReports(failure)) {
            m_BufferReady->set();
            reported = true;
        }
        NotePoll(overrunBits != 0);
        const std::uint64_t now = platform::monotonic_ns();
        NoteQuiet(reported, now);
        // No buffer can go back to the card: it would overrun for the rest of the run.
        if (DispatchCallHung(now)) result |= AcquisitionCard::StopRequested;

        if (failure.Call == nullptr) {
            failedPolls = 0;
        } else {
            if (failedPolls == 0) ReportFailedCall(failure.Call, failure.Status);
            if (++failedPolls >= AcquisitionCard::kPollAttempts) {
                ConsoleOutput()("Card %d: %s failed in %d polls in a row\n", m_CardIndex, failure.Call,
                                AcquisitionCard::kPollAttempts);
                result |= failure.Bit;
            }
        }
        if ((result & kPollEndBits) != 0) break;
    }
    EndInputRun(result);
    // Published before the stopped event, so that whoever waited for the stop reads this run's result.
    m_LastInputResult.store(result, std::memory_order_release);
    m_InputRunning->reset();
    m_InputStopped->set();
    return result;
}

int CardCore::BeginInputRun() {
    U16 overrunStatus = 0;
    I16 status = TracedCall(m_InputTrace, "DI_AsyncDblBufferOverrun",
                            [&] { return DI_AsyncDblBufferOverrun(m_CardNumber, 1, &overrunStatus); });
    if (!CheckStatus(status, "DI_AsyncDblBufferOverrun")) {
        ReportFailedCall("DI_AsyncDblBufferOverrun", status);
        return AcquisitionCard::OverrunQueryFailed;
    }
    for (int i = 0; i < m_BufferCount; ++i) {
        U16 bufferId = 0;
        status = TracedCall(m_InputTrace, "DI_ContMultiBufferSetup", [&] {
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
    m_ReportedBuffersShared.store(0, std::memory_order_relaxed);
    m_UnplacedSamples.store(0, std::memory_order_relaxed);
    m_ReportedSamples = 0;
    m_IgnoredReports = 0;
    m_LastRepeatedBuffer = -1;
    m_RepeatedBuffers.store(0, std::memory_order_relaxed);
    m_QuietNamed = false;
    m_LossUntil = -1;
    m_HeldBackReport = -1;
    m_RunFirstSerial.store(m_ReportSerial, std::memory_order_relaxed);
    m_RunOverrun.store(false, std::memory_order_relaxed);
    m_RunPaced.store(false, std::memory_order_relaxed);
    m_RunSampleRate.store(0.0, std::memory_order_relaxed);
    m_RingWasFull = false;
    // The card may take its first sample at any moment of the start call: the clock counts from before it,
    // so that every period its reports bound is an upper bound.
    const std::uint64_t clockStartNs = platform::monotonic_ns();
    const std::uint64_t clockStartUtc = platform::file_time_now();
    status = TracedCall(m_InputTrace, "DI_ContMultiBufferStart",
                        [&] { return DI_ContMultiBufferStart(m_CardNumber, 0, kSampleRate); });
    if (!CheckStatus(status, "DI_ContMultiBufferStart")) {
        ReportFailedCall("DI_ContMultiBufferStart", status);
        return AcquisitionCard::StartFailed;
    }
    m_RunStartNs = platform::monotonic_ns();
    m_ClockStartNs = clockStartNs;
    m_ClockStartUtc.store(clockStartUtc, std::memory_order_relaxed);
    m_SampleNs.store(0.0, std::memory_order_relaxed);
    m_ClockHonest.store(true, std::memory_order_relaxed);
    m_LastReportNs = m_RunStartNs;
    m_LastAskNs = m_RunStartNs;
    m_PeakRate = 0.0;
    m_RateWindowNs = 0;
    m_RateWindowSamples = 0;
    m_FirstReportNs = 0;
    m_FirstReportSamples = 0;
    m_HandedAtPoll = 0;
    m_HandedBeforeLastPoll = 0;
    return 0;
}

bool CardCore::Polled(PollFailure& failure, const char* name, int bit, std::int16_t status) {
    if (CheckStatus(status, nullptr)) return true;
    if (failure.Call == nullptr) failure = PollFailure{name, status, bit};
    return false;
}

int CardCore::PollOverrun(PollFailure& failure) {
    int overrunBits = 0;
    U16 contStatus = 0;
    if (Polled(failure, "DI_ContStatus", AcquisitionCard::StatusQueryFailed,
               TracedCall(m_InputTrace, "DI_ContStatus",
                          [&] { return DI_ContStatus(m_CardNumber, &contStatus); })) &&
        (contStatus & 1) != 0)
        overrunBits |= AcquisitionCard::StatusOverrun;
    U16 overrunStatus = 0;
    if (Polled(failure, "DI_AsyncDblBufferOverrun", AcquisitionCard::OverrunQueryFailed,
               TracedCall(m_InputTrace, "DI_AsyncDblBufferOverrun",
                          [&] { return DI_AsyncDblBufferOverrun(m_CardNumber, 0, &overrunStatus); })) &&
        overrunStatus != 0) {
        overrunBits |= AcquisitionCard::OverrunFlag;
        // Cleared, so that the next overrun is seen as a new one.
        U16 cleared = 0;
        TracedCall(m_InputTrace, "DI_AsyncDblBufferOverrun",
                   [&] { return DI_AsyncDblBufferOverrun(m_CardNumber, 1, &cleared); });
    }
    return overrunBits;
}

// A driver may report the newest full buffer or one buffer per call, oldest first: ask until it reports
// nothing more (at most once per ring buffer), so that the second kind is not held to one buffer per poll.
// A report that cannot name new buffers (a repeated or older id) ends the asking for this poll and is never
// scanned.
bool CardCore::AskForReports(PollFailure& failure) {
    bool reported = false;
    for (int asked = 0; asked < m_BufferCount; ++asked) {
        bool nextReady = false;
        U16 bufferId = 0;
        m_LastAskNs = platform::monotonic_ns();
        if (!Polled(failure, "DI_AsyncMultiBufferNextReady", AcquisitionCard::NextReadyQueryFailed,
                    TracedCall(m_InputTrace, "DI_AsyncMultiBufferNextReady", [&] {
                        return DI_AsyncMultiBufferNextReady(m_CardNumber, &nextReady, &bufferId);
                    })))
            break;
        const std::uint64_t answered = platform::monotonic_ns();
        if (!nextReady) {
            NoteNotReady(m_LastAskNs);
            // A driver that names its full buffers once and then stays silent: a report refused
            // only for its timing (a rate measured low, after an overrun) is taken after
            // kSilenceNs without any report, when the card can still have filled it, or the card
            // would wait for ever for buffers the program never saw.
            if (asked == 0 && m_HeldBackReport >= 0 && m_LastAskNs - m_HeldBackNs >= kSilenceNs &&
                AcceptReport(m_HeldBackReport, m_LastAskNs, false) && !IsUnfilled(m_HeldBackReport)) {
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
        if (IsUnfilled(bufferId)) {
            RefuseRepeatedReport(bufferId);
            break;
        }
        PublishReport(bufferId, m_LastAskNs, answered);
        m_HeldBackReport = -1;
        reported = true;
    }
    return reported;
}

void CardCore::EndInputRun(int& result) {
    std::uint32_t accessCount = 0;
    const I16 status =
        TracedCall(m_InputTrace, "DI_AsyncClear", [&] { return DI_AsyncClear(m_CardNumber, &accessCount); });
    if (!CheckStatus(status, "DI_AsyncClear")) {
        ReportFailedCall("DI_AsyncClear", status);
        result |= AcquisitionCard::ClearFailed;
    } else {
        // Also after a failure that ends the input: the samples the card took are decoded as far as its
        // writes confirm them.
        PlaceEndOfRun(accessCount, platform::monotonic_ns());
    }
}

void CardCore::NoteQuiet(bool reported, std::uint64_t now) {
    if (reported) {
        if (m_QuietNamed) ConsoleOutput()("Card %d: buffers are reported again\n", m_CardIndex);
        m_QuietNamed = false;
        return;
    }
    if (m_QuietNamed || now < m_LastReportNs) return;
    // Three buffers' time at the rate of the card's reports (their samples from the first report of the run
    // to the last, over that time), or kQuietMs when that is shorter or no rate is known yet. A mean over
    // the time up to now would let the silence explain itself: it falls as the silence lasts, and after
    // fewer than three buffers it would never be exceeded.
    std::uint64_t boundNs = static_cast<std::uint64_t>(AcquisitionCard::kQuietMs) * 1'000'000;
    const std::uint64_t span = m_LastReportNs - m_FirstReportNs;
    const double rate =
        m_FirstReportNs != 0 && m_LastReportNs > m_FirstReportNs && span >= kRateWindowNs
            ? static_cast<double>(m_ReportedSamples - m_FirstReportSamples) * 1e9 / static_cast<double>(span)
            : 0.0;
    if (rate > 0.0) {
        const double threeBuffersNs = 3e9 * static_cast<double>(m_NumberOfSamples[0]) / rate;
        if (threeBuffersNs > static_cast<double>(boundNs))
            boundNs = static_cast<std::uint64_t>(threeBuffersNs);
    }
    if (now - m_LastReportNs < boundNs) return;
    m_QuietNamed = true;
    const std::int64_t held = m_ReportedBuffers - m_HandedBuffers.load(std::memory_order_acquire);
    const double seconds = static_cast<double>(now - m_LastReportNs) / 1e9;
    if (held >= m_BufferCount - 1)
        ConsoleOutput()(
            "Card %d: no buffer reported for %.1f s: the card waits for the program to hand buffers back "
            "(%lld of %d held)\n",
            m_CardIndex, seconds, static_cast<long long>(held), m_BufferCount);
    else
        ConsoleOutput()(
            "Card %d: no buffer reported for %.1f s: it waits for buffer %d to be reported full (the camera "
            "sends nothing, or the card library no longer reports)\n",
            m_CardIndex, seconds, NextInRing(m_LastReportedBuffer, m_BufferCount));
}

bool CardCore::DispatchCallHung(std::uint64_t now) {
    const char* call = m_DispatchTrace.Overdue(now, AcquisitionCard::kCallBoundMs);
    if (call == nullptr || m_DispatchTrace.Named.exchange(true)) return false;
    ConsoleOutput()(
        "Card %d: %s did not return within %d s; no buffer goes back to the card, and the card's input "
        "ends\n",
        m_CardIndex, call, AcquisitionCard::kCallBoundMs / 1000);
    return true;
}

void CardCore::ReportFailedCall(const char* function, std::int16_t status) const {
    char text[64];
    FormatErrorStatus(status, text, sizeof text);
    ConsoleOutput()("Card %d: %s failed: %s\n", m_CardIndex, function, text);
}

// --- Reports and the ring ---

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

void CardCore::PublishReport(int reportedId, std::uint64_t now, std::uint64_t answered) {
    m_LastRepeatedBuffer = -1;  // a new buffer ends a run of repeated reports
    CountFullBuffers(reportedId);
    // Before the report is published: the frames of its buffers find the sample clock it bounds.
    if (answered != 0) NoteReportTime(answered);
    m_LastReportNs = now;
    // The rate: at first the samples reported over the time since the start, then the highest rate over
    // windows of at least kRateWindowNs between reports, from the first report on (the card may start
    // filling long after the start: a camera that begins later), so that pauses of the camera do not
    // lower it.
    if (m_RateWindowNs == 0) {
        m_FirstReportNs = now;
        m_FirstReportSamples = m_ReportedSamples;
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

void CardCore::PlaceEndOfRun(std::uint32_t accessCount, std::uint64_t /*now*/) {
    // The samples past the reported buffers fill the buffers after the last one reported: whole buffers
    // that became full after the last report (a driver that reports late has several), then the partly
    // filled one. The count is taken only as far as the card's own writes confirm it: a whole buffer must
    // no longer carry the unfilled mark in its last sample, the partly filled one not in its first.
    const std::int64_t held = m_ReportedBuffers - m_HandedBuffers.load(std::memory_order_acquire);
    const std::int64_t fillable = m_BufferCount - held;
    int next = NextInRing(m_LastReportedBuffer, m_BufferCount);
    std::uint32_t rest = accessCount - static_cast<std::uint32_t>(m_ReportedSamples);
    const std::size_t sampleBytes = static_cast<std::size_t>(m_SampleBits / 8);
    const auto lastWritten = [&](int index) {
        return std::memcmp(m_BufferAddress[index] +
                               (static_cast<std::size_t>(m_NumberOfSamples[index]) - 1) * sampleBytes,
                           &kUnfilledMark, sampleBytes) != 0;
    };
    const auto firstWritten = [&](int index) {
        return std::memcmp(m_BufferAddress[index], &kUnfilledMark, sampleBytes) != 0;
    };
    int full = 0;
    while (full < fillable && rest >= static_cast<std::uint32_t>(m_NumberOfSamples[next]) &&
           lastWritten(next)) {
        rest -= static_cast<std::uint32_t>(m_NumberOfSamples[next]);
        next = NextInRing(next, m_BufferCount);
        ++full;
    }
    if (full > 0) {
        int last = m_LastReportedBuffer;
        for (int i = 0; i < full; ++i) last = NextInRing(last, m_BufferCount);
        PublishReport(last, platform::monotonic_ns());
        m_BufferReady->set();
    }
    if (rest == 0) return;
    const bool placed =
        full < fillable && rest < static_cast<std::uint32_t>(m_NumberOfSamples[next]) && firstWritten(next);
    if (!placed) {
        const char* how = "";
        const std::int64_t lost =
            EstimateUnplaced(accessCount, rest, m_ReportedSamples, next, full < fillable, how);
        m_UnplacedSamples.store(lost, std::memory_order_relaxed);
        ConsoleOutput()(
            "Card %d: the sample count at the stop (%u) does not match the buffers received; the end of the "
            "run is dropped (%d full buffers after the last report taken): %lld samples (%s), counted as "
            "frames in FramesLostAtStop\n",
            m_CardIndex, static_cast<unsigned>(accessCount), full, static_cast<long long>(lost), how);
        return;
    }
    m_BufferSequence[next].store(m_ReportedBuffers, std::memory_order_relaxed);
    m_BufferLossUntil[next].store(m_LossUntil, std::memory_order_relaxed);
    m_EndBuffer.store(EndReport{next, static_cast<std::int32_t>(rest)}, std::memory_order_relaxed);
}

std::int64_t CardCore::EstimateUnplaced(std::uint32_t accessCount, std::uint32_t rest, std::int64_t placed,
                                        int next, bool room, const char*& how) const {
    const std::size_t sampleBytes = static_cast<std::size_t>(m_SampleBits / 8);
    std::int64_t ringSamples = 0;
    for (int i = 0; i < m_BufferCount; ++i) ringSamples += m_NumberOfSamples[i];
    // Samples the card can have written into the buffer after the placed ones: below its size, and some
    // only when its first sample no longer carries the mark.
    const std::int64_t size = room ? m_NumberOfSamples[next] : 0;
    const bool started = room && std::memcmp(m_BufferAddress[next], &kUnfilledMark, sampleBytes) != 0;
    const auto fits = [&](std::int64_t samples) { return samples == 0 || (samples < size && started); };
    // In bytes: the count over the sample size is the run's samples modulo 2^32 / sample size.
    if (sampleBytes > 1 && accessCount % sampleBytes == 0) {
        const std::uint64_t modulus = (std::uint64_t{1} << 32) / sampleBytes;
        const std::int64_t samples = static_cast<std::int64_t>(
            (accessCount / sampleBytes + modulus - static_cast<std::uint64_t>(placed) % modulus) % modulus);
        if (fits(samples)) {
            how = "the count taken as bytes";
            return samples;
        }
    }
    if (fits(accessCount)) {
        how = "the count taken as the partly filled buffer's samples";
        return accessCount;
    }
    // As documented, samples since the start (modulo 2^32), which the card took but did not write where
    // the program finds them: no more than the ring holds.
    if (rest <= ringSamples) {
        how = "the count taken as samples";
        return rest;
    }
    how = started ? "the count's unit unknown: half the partly filled buffer, which the card began"
                  : "the count's unit unknown: the card began no buffer after the last one placed";
    return started ? size / 2 : 0;
}

void CardCore::MarkUnfilled(int index) {
    const std::size_t bytes = static_cast<std::size_t>(m_SampleBits / 8);
    if (index < 0 || index >= m_BufferCount || bytes == 0 || m_NumberOfSamples[index] <= 0) return;
    std::uint8_t* buffer = m_BufferAddress[index];
    std::memcpy(buffer, &kUnfilledMark, bytes);
    std::memcpy(buffer + (static_cast<std::size_t>(m_NumberOfSamples[index]) - 1) * bytes, &kUnfilledMark,
                bytes);
}

bool CardCore::IsUnfilled(int index) const {
    const std::size_t bytes = static_cast<std::size_t>(m_SampleBits / 8);
    if (index < 0 || index >= m_BufferCount || bytes == 0 || m_NumberOfSamples[index] <= 0) return false;
    const std::uint8_t* buffer = m_BufferAddress[index];
    return std::memcmp(buffer, &kUnfilledMark, bytes) == 0 &&
           std::memcmp(buffer + (static_cast<std::size_t>(m_NumberOfSamples[index]) - 1) * bytes,
                       &kUnfilledMark, bytes) == 0;
}

void CardCore::RefuseRepeatedReport(int reportedId) {
    if (reportedId == m_LastRepeatedBuffer) return;
    const bool first = m_LastRepeatedBuffer < 0;
    m_LastRepeatedBuffer = reportedId;
    m_RepeatedBuffers.fetch_add(1, std::memory_order_relaxed);
    if (first)
        ConsoleOutput()(
            "Card %d: the card library names buffer %d full again, but the card has not filled it since it "
            "was handed back: such reports are refused, never decoded twice (RepeatedBuffers)\n",
            m_CardIndex, reportedId);
}

void CardCore::CountFullBuffers(int reportedId) {
    if (reportedId < 0 || reportedId >= m_BufferCount) return;
    do {
        m_LastReportedBuffer = NextInRing(m_LastReportedBuffer, m_BufferCount);
        m_BufferSequence[m_LastReportedBuffer].store(m_ReportedBuffers, std::memory_order_relaxed);
        m_BufferLossUntil[m_LastReportedBuffer].store(m_LossUntil, std::memory_order_relaxed);
        m_ReportedSamples += m_NumberOfSamples[m_LastReportedBuffer];
        ++m_ReportedBuffers;
    } while (m_LastReportedBuffer != reportedId);
    m_ReportedBuffersShared.store(m_ReportedBuffers, std::memory_order_relaxed);
}

std::int64_t CardCore::GetBuffersToScan() const {
    const std::int64_t waiting = m_ReportedBuffersShared.load(std::memory_order_relaxed) -
                                 m_HandedBuffers.load(std::memory_order_relaxed);
    return waiting > 0 ? waiting : 0;
}

int CardCore::GetFilledBuffersWaiting() const {
    // Once input has stopped the card fills nothing more: nothing can overrun.
    if (m_BufferCount == 0 || !m_InputRunning || !m_InputRunning->is_set()) return 0;
    const ReadyReport report = m_LastReadyBuffer.load(std::memory_order_acquire);
    if (report.Serial == m_RunFirstSerial.load(std::memory_order_relaxed)) return 0;  // none in this run
    // Every reported buffer handed back: nothing waits (the formula below would give count - 1).
    if (report.Serial == m_HandledThrough.load(std::memory_order_relaxed)) return 0;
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

void CardCore::NoteReportTime(std::uint64_t answered) {
    // The samples of every buffer reported so far were taken by the time this report answered: the sample
    // period is at most the time since the start over their count. The shortest such bound is kept.
    if (answered <= m_ClockStartNs || m_ReportedSamples <= 0) return;
    const double bound =
        static_cast<double>(answered - m_ClockStartNs) / static_cast<double>(m_ReportedSamples);
    const double period = m_SampleNs.load(std::memory_order_relaxed);
    if (period == 0.0 || bound < period) m_SampleNs.store(bound, std::memory_order_release);
    // Faster than the card's bus can carry: a source that fills only the buffers handed back, no clock.
    const double busSamplesPerSecond = kBusBytesPerSecond / (m_SampleBits > 0 ? m_SampleBits / 8 : 4);
    if (1e9 / bound > busSamplesPerSecond) m_ClockHonest.store(false, std::memory_order_relaxed);
}

void CardCore::NoteNotReady(std::uint64_t asked) {
    // The card could fill the next buffer (the program has handed back at least one) and had not by the
    // time it was asked: a card with a clock has then taken fewer samples than the clock gives by then. A
    // source paced by the program (a replay, rate=0 behind a slower program) shows here as falling ever
    // further behind the period its first reports measured.
    const double period = m_SampleNs.load(std::memory_order_relaxed);
    if (period <= 0.0 || asked <= m_ClockStartNs) return;
    if (m_ReportedBuffers - m_HandedBuffers.load(std::memory_order_acquire) >= m_BufferCount) return;
    const int next = NextInRing(m_LastReportedBuffer, m_BufferCount);
    const double due = static_cast<double>(m_ReportedSamples + m_NumberOfSamples[next]) * period;
    if (static_cast<double>(asked - m_ClockStartNs) > due + kClockToleranceNs)
        m_ClockHonest.store(false, std::memory_order_relaxed);
}

std::uint64_t CardCore::GetSampleTime(std::int64_t sample, std::int32_t statedHz) const {
    if (!m_ClockHonest.load(std::memory_order_relaxed) || m_RunOverrun.load(std::memory_order_relaxed) ||
        m_RunPaced.load(std::memory_order_relaxed))
        return 0;
    const double measured = m_SampleNs.load(std::memory_order_acquire);
    if (measured <= 0.0 || sample < 0) return 0;
    // A stated clock is taken when the reports allow it: it is not slower than they show.
    const double stated = statedHz > 0 ? 1e9 / statedHz : 0.0;
    const double period = stated > 0.0 && stated <= measured * (1.0 + 1e-6) ? stated : measured;
    return m_ClockStartUtc.load(std::memory_order_relaxed) +
           static_cast<std::uint64_t>(static_cast<double>(sample) * period / 100.0 + 0.5);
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
    // Without an overrun, only a source known to wait for the program: a ring seen full at one poll and
    // still without an overrun at the next, or a fill rate beyond what the card's bus can carry (it filled
    // as fast as buffers came back). A full ring alone is no such proof: a real-time source overruns with
    // the next buffer, and a worker that waits on there costs camera data.
    const double busSamplesPerSecond = kBusBytesPerSecond / (m_SampleBits > 0 ? m_SampleBits / 8 : 4);
    return m_RunPaced.load(std::memory_order_relaxed) || rate > busSamplesPerSecond;
}
