/*
 * Opens the cards with their sample buffers, worker threads and per-data-thread records, runs
 * start and stop across all cards, and routes every card callback to one data thread's decoder or
 * to the client's frame callback. Open allocates three arrays: the cards, the flat thread records
 * card after card, and per-card pointers into those records. It splits the shared sample memory
 * among the cards and sets up each card in a fixed chain of steps, closing everything on the first
 * failure. Stop is split into asking every input to end, waiting for the inputs, then asking and
 * waiting for the dispatch runs. ProcessPhase maps the card pointer back to its index and hands
 * each phase to the decoder or the frame callback.
 */
#include "acquisition/frame_grabber.h"

#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "acquisition/stream_decoder.h"
#include "base/messages.h"
#include "cards/acquisition_card.h"
#include "cards/error_names.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/thread.h"

// Two data threads share a 32-bit sample as its lower and upper 16-bit halves; reading the buffer as 16-bit
// words puts thread 0 first only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "the sample layout assumes a little-endian host");

namespace {

// Output line that Start pulses high, then low, on every card before any card's acquisition
// starts.
constexpr std::int32_t kStartPulseLine = 3;

// Arrays an abandoned card thread may still touch, kept for the rest of the process.
void KeepForAbandonedThreads(AcquisitionCard* cards, AcquisitionThread** cardThreads,
                             AcquisitionThread* threads) {
    platform::keep_for_process(cards);
    platform::keep_for_process(cardThreads);
    platform::keep_for_process(threads);
}

// Adapts the decoder's event signature to the grabber; context is the FrameGrabber that
// ProcessPhase places in DecoderContext::m_FrameEventContext.
std::int32_t GrabberFrameEvent(void* context, std::int32_t event, std::int32_t c, std::int32_t t) {
    return static_cast<FrameGrabber*>(context)->CallFrameCallback(event, c, t);
}

}  // namespace

FrameGrabber::FrameGrabber() = default;

FrameGrabber::~FrameGrabber() { Close(); }

bool FrameGrabber::Open(std::int32_t cardCount, std::int32_t threadsPerCard, std::int32_t frameBufferBytes) {
    // One or two data threads per card: each owns a 16-bit half of a sample, so the sample width
    // is 16 or 32 bits.
    if (cardCount <= 0 || (threadsPerCard != 1 && threadsPerCard != 2) || frameBufferBytes <= 0) {
        SetOpenError("bad arguments: %d cards, %d data threads per card, a pixel buffer of %d bytes",
                     cardCount, threadsPerCard, frameBufferBytes);
        return false;
    }
    // Cleared first so that an earlier failure's text does not remain after a successful Open.
    m_OpenError[0] = 0;
    Close();

    m_Cards = new (std::nothrow) AcquisitionCard[cardCount];
    m_CardThreads = new (std::nothrow) AcquisitionThread*[cardCount];
    // One flat array; m_CardThreads[c] points at card c's first record, so m_CardThreads[c][t] is
    // m_Threads[c * threadsPerCard + t].
    m_Threads = new (std::nothrow) AcquisitionThread[static_cast<std::size_t>(cardCount) * threadsPerCard];
    // m_CardCount is still 0 after the Close above, so this Close only deletes whichever arrays
    // were allocated; delete[] of a null pointer does nothing.
    if (m_Cards == nullptr || m_CardThreads == nullptr || m_Threads == nullptr) {
        SetOpenError("the records of %d cards with %d data threads each could not be allocated", cardCount,
                     threadsPerCard);
        Close();
        return false;
    }
    for (std::int32_t i = 0; i < cardCount; ++i) m_CardThreads[i] = &m_Threads[i * threadsPerCard];

    // The cards share 128 MiB of sample buffers, 64 buffers each. The card takes only an even sample count,
    // so the count is rounded down to one (the plain quotient is odd for some card counts, e.g. 5).
    const std::int32_t sampleBits = 16 * threadsPerCard;
    // Example: 5 cards, 1 data thread: 134217728 / 64 / 2 / 5 = 209715 samples, odd, so the mask
    // below makes it 209714.
    std::int64_t samples = kSampleBufferBytes / kBuffersPerCard / (sampleBits / 8) / cardCount;
    samples &= ~std::int64_t{1};

    for (std::int32_t i = 0; i < cardCount; ++i) {
        AcquisitionCard& card = m_Cards[i];
        bool ok = false;
        // Each step needs the one before; the first failure records its step, or the library call
        // behind it, and ends the chain.
        if (!card.Register(i)) {
            SetCardError(i, "the card could not be registered");
        } else if (!card.Configure(sampleBits)) {
            SetCardError(i, "the card could not be set to its sample width");
        } else if (!card.AllocateBuffers(kBuffersPerCard, static_cast<int>(samples))) {
            ExplainBuffers(i, samples * (sampleBits / 8));
        } else if (!card.SetCallback(&FrameGrabber::CardBufferCallback, this, threadsPerCard)) {
            SetCardError(i, "the card's buffer callback could not be set");
        } else if (!card.CreateThreads() || !card.RunThreads()) {
            SetCardError(i, "the card's threads could not be started");
        } else {
            ok = true;
        }
        // A failing card makes the whole Open fail; Close deletes the arrays together with the
        // cards set up before it.
        if (!ok) {
            Close();
            return false;
        }
        card.WriteOutputPort(0);
        card.SetStopOnOverrun(false);
        card.SetEndOnOverrun(false);
        for (std::int32_t j = 0; j < threadsPerCard; ++j) {
            // Each image gets its card and thread index and the pixel clock set so far, which is 0
            // unless SetPixelClockHz came before Open.
            FrameImage& image = m_CardThreads[i][j].m_Image;
            image.SetCardIndex(i);
            image.SetThreadIndex(j);
            image.SetPixelClockHz(m_PixelClockHz);
            if (!image.AllocatePixels(frameBufferBytes)) {
                SetOpenError(
                    "Card %d thread %d: a pixel buffer of %d bytes (FrameBufferBytes) could not be "
                    "allocated",
                    i, j, frameBufferBytes);
                Close();
                return false;
            }
        }
    }
    // Out of memory leaves the choice without slots: the first frame completed then fixes the first number.
    m_FirstFrameChoice.Prepare(cardCount * threadsPerCard);
    // The counts are set last, so IsOpen stays false until every card and pixel buffer is ready.
    m_CardCount = cardCount;
    m_ThreadsPerCard = threadsPerCard;
    return true;
}

void FrameGrabber::SetOpenError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Text longer than the 256-byte buffer is cut and still terminated.
    std::vsnprintf(m_OpenError, sizeof m_OpenError, format, arguments);
    va_end(arguments);
}

bool FrameGrabber::SetLibraryError(std::int32_t c) {
    const FailedCall failed = m_Cards[c].GetLastFailedCall();
    // A zero status means the card recorded no failed library call; the caller then writes its own
    // text.
    if (failed.Status == 0) return false;
    char status[64];
    FormatErrorStatus(failed.Status, status, sizeof status);
    SetOpenError("Card %d: %s failed: %s", c, failed.Function[0] != 0 ? failed.Function : "a library call",
                 status);
    return true;
}

void FrameGrabber::SetCardError(std::int32_t c, const char* otherwise) {
    if (!SetLibraryError(c)) SetOpenError("Card %d: %s", c, otherwise);
}

void FrameGrabber::ExplainBuffers(std::int32_t c, std::int64_t bufferBytes) {
    // A failed memory query, else too little DMA memory (asked again: the card keeps no figure), else the
    // buffers themselves could not be allocated.
    if (SetLibraryError(c)) return;
    // A SetLibraryError check follows each card query, so a failed query is reported in place of
    // the size comparison.
    const std::int64_t available = m_Cards[c].InitialMemoryBytes();
    if (SetLibraryError(c)) return;
    // needed is rounded up and available down to KiB in the message: a need of 2049 bytes shows as
    // 3 KiB.
    const std::int64_t needed = bufferBytes * kBuffersPerCard;
    if (needed > available)
        SetOpenError("Card %d: the card's DMA memory is %" PRId64 " KiB, its %d sample buffers need %" PRId64
                     " KiB",
                     c, available / 1024, kBuffersPerCard, (needed + 1023) / 1024);
    else
        SetOpenError("Card %d: %d sample buffers of %" PRId64 " bytes could not be allocated", c,
                     kBuffersPerCard, bufferBytes);
}

void FrameGrabber::Close() {
    // The card threads end first: the workers use the cards, the thread records and their pixel buffers.
    // A worker that had to be abandoned may wake up later and touch all of them, so then nothing is freed:
    // the arrays stay allocated for the rest of the process.
    bool abandoned = false;
    // The null check covers Close being called from Open and from the destructor while nothing is
    // open.
    for (std::int32_t i = 0; m_Cards != nullptr && i < m_CardCount; ++i) {
        m_Cards[i].EndThreads();
        // EndThreads runs on every card even after one reported abandoned threads; the flag only
        // accumulates.
        abandoned = abandoned || m_Cards[i].HasAbandonedThreads();
    }
    if (abandoned) {
        KeepForAbandonedThreads(m_Cards, m_CardThreads, m_Threads);
        // Nothing clears this flag, so it stays true after later Opens.
        m_HasAbandonedThreads = true;
    } else {
        // The array pointer is cleared only afterwards, since a worker may still read it while its card ends.
        delete[] m_Cards;
        delete[] m_CardThreads;
        delete[] m_Threads;
    }
    // In both branches the grabber drops the arrays, so IsOpen turns false and a later Open
    // allocates new ones.
    m_Cards = nullptr;
    m_CardThreads = nullptr;
    m_Threads = nullptr;
    m_CardCount = 0;
    m_ThreadsPerCard = 0;
}

bool FrameGrabber::MayWaitForDisk(std::int32_t c) const {
    if (m_Cards == nullptr || c < 0 || c >= m_CardCount) return false;
    return m_Cards[c].MayHoldBuffer();
}

std::uint64_t FrameGrabber::GetSampleTime(std::int32_t c, std::int64_t sample) const {
    if (m_Cards == nullptr || c < 0 || c >= m_CardCount) return 0;
    return m_Cards[c].GetSampleTime(sample, m_PixelClockHz);
}

bool FrameGrabber::IsOpen() const {
    return m_Cards != nullptr && m_CardThreads != nullptr && m_Threads != nullptr && m_CardCount > 0 &&
           m_ThreadsPerCard > 0;
}

bool FrameGrabber::Start() {
    m_FirstFrameChoice.Reset();
    // -1 means no first frame yet; this release store pairs with the acquire loads in
    // GetFirstFrameNumber and FirstFrameChoice::Choose.
    m_FirstFrameNumber.store(-1, std::memory_order_release);
    // Every card is pulsed before any card's acquisition starts.
    for (std::int32_t i = 0; i < m_CardCount; ++i) {
        if (!m_Cards[i].WriteOutputLine(kStartPulseLine, true)) return false;
        if (!m_Cards[i].WriteOutputLine(kStartPulseLine, false)) return false;
    }
    for (std::int32_t i = 0; i < m_CardCount; ++i)
        if (!m_Cards[i].StartAcquisition(platform::kInfinite)) return false;
    return true;
}

bool FrameGrabber::Stop() {
    BeginStop();
    // m_StopOk is read after WaitStopped, which folds each card's input and dispatch results into
    // it.
    return WaitStopped(platform::kInfinite) && m_StopOk;
}

bool FrameGrabber::BeginStop() {
    bool ok = true;
    // Every card's input is asked at once, so that no card goes on acquiring while another drains.
    for (std::int32_t i = 0; i < m_CardCount; ++i) ok = m_Cards[i].RequestStopInput() && ok;
    // Cleared so that the next WaitStopped first waits for the inputs and only then asks the
    // dispatch runs to end.
    m_DispatchStopAsked = false;
    m_StopOk = ok;
    return ok;
}

bool FrameGrabber::WaitStopped(int timeoutMs) {
    const std::uint64_t start = platform::monotonic_ns();
    // Time left of timeoutMs, shared by all the waits below: with 100 ms and 70 ms already spent
    // it gives 30, once all is spent 0; kInfinite passes through.
    const auto left = [&] {
        if (timeoutMs == platform::kInfinite) return timeoutMs;
        const auto spent = static_cast<std::int64_t>((platform::monotonic_ns() - start) / 1000000);
        return spent >= timeoutMs ? 0 : timeoutMs - static_cast<int>(spent);
    };
    if (!m_DispatchStopAsked) {
        for (std::int32_t i = 0; i < m_CardCount; ++i)
            if (!m_Cards[i].WaitInputStopped(left())) return false;
        for (std::int32_t i = 0; i < m_CardCount; ++i) m_StopOk = m_Cards[i].IsInputStopped() && m_StopOk;
        // Also a card whose input thread ended on a library failure or was left behind: it reports no more
        // buffers, and its dispatch run still ends, so that its data threads get their Stop phase.
        for (std::int32_t i = 0; i < m_CardCount; ++i)
            m_StopOk = m_Cards[i].RequestStopDispatch() && m_StopOk;
        // Set only after every input stopped and every dispatch run was asked, so a call repeated
        // after a dispatch time-out only waits and does not ask twice.
        m_DispatchStopAsked = true;
    }
    for (std::int32_t i = 0; i < m_CardCount; ++i)
        if (!m_Cards[i].WaitDispatchStopped(left())) return false;
    return true;
}

void FrameGrabber::HurryStop() {
    for (std::int32_t i = 0; i < m_CardCount; ++i) m_Cards[i].HurryStop();
}

bool FrameGrabber::SetFrameCallback(FrameCallback function, void* context) {
    if (function == nullptr) return false;
    m_FrameCallback = function;
    m_FrameCallbackContext = context;
    return true;
}

void FrameGrabber::SetPixelClockHz(std::int32_t hz) { m_PixelClockHz = hz; }

const ThreadStatus* FrameGrabber::GetThreadStatus(std::int32_t c, std::int32_t t, std::int32_t reader) {
    // A closed grabber gives null before any record is touched.
    AcquisitionThread* thread = IsOpen() ? GetAcquisitionThread(c, t) : nullptr;
    return thread != nullptr ? thread->GetLatestStatus(reader) : nullptr;
}

int FrameGrabber::CardBufferCallback(void* context, int phase, AcquisitionCard* card, int workerIndex,
                                     int bufferIndex) {
    if (context == nullptr) return 0;
    return static_cast<FrameGrabber*>(context)->ProcessPhase(phase, card, workerIndex, bufferIndex);
}

std::int32_t FrameGrabber::CallFrameCallback(std::int32_t event, std::int32_t c, std::int32_t t) {
    if (m_FrameCallback == nullptr || m_CardThreads == nullptr) return 0;
    if (c < 0 || c >= m_CardCount || t < 0 || t >= m_ThreadsPerCard) return 0;
    // The callback is client code; an exception is caught here and reported as a failed event (0).
    try {
        return m_FrameCallback(m_FrameCallbackContext, event, c, t, &m_CardThreads[c][t].m_Image);
    } catch (...) {
        return 0;
    }
}

std::int64_t FrameGrabber::GetFirstFrameNumber() const {
    return m_FirstFrameNumber.load(std::memory_order_acquire);
}

std::int64_t FrameGrabber::GetFramesBeforeFirstFrame(std::int32_t c, std::int32_t t) const {
    if (c < 0 || c >= m_CardCount || t < 0 || t >= m_ThreadsPerCard) return 0;
    // Same slot numbering as Open's FirstFrameChoice::Prepare and ProcessPhase's m_ThreadSlot.
    return m_FirstFrameChoice.GetFramesBeforeFirst(c * m_ThreadsPerCard + t);
}

void FrameGrabber::SetFirstFrameNumberOnce(std::int64_t f) {
    std::int64_t expected = -1;
    // When another thread already stored a number, the exchange fails and f is dropped.
    m_FirstFrameNumber.compare_exchange_strong(expected, f, std::memory_order_acq_rel);
}

AcquisitionCard* FrameGrabber::GetCard(std::int32_t i) {
    return (m_Cards != nullptr && i >= 0 && i < m_CardCount) ? &m_Cards[i] : nullptr;
}

AcquisitionThread* FrameGrabber::GetAcquisitionThread(std::int32_t c, std::int32_t t) {
    if (m_CardThreads == nullptr || c < 0 || c >= m_CardCount || t < 0 || t >= m_ThreadsPerCard)
        return nullptr;
    return &m_CardThreads[c][t];
}

int FrameGrabber::ProcessPhase(int phase, AcquisitionCard* card, std::int32_t threadIndex,
                               std::int32_t bufferIndex) {
    if (card == nullptr || !IsOpen()) return 0;
    // Linear search by address maps the card pointer back to its index; a card not in the array
    // makes the phase return 0.
    std::int32_t c = 0;
    while (c < m_CardCount && &m_Cards[c] != card) ++c;
    if (c == m_CardCount) return 0;
    if (threadIndex < 0 || threadIndex >= m_ThreadsPerCard) return 0;
    AcquisitionThread& thread = m_CardThreads[c][threadIndex];

    switch (phase) {
        case AcquisitionCard::Start:
            // The decoder state is reset before the client hears FrameEventStart.
            ResetDecoder(thread, m_PixelClockHz);
            return CallFrameCallback(FrameEventStart, c, threadIndex) != 0 ? 1 : 0;
        case AcquisitionCard::Scan: {
            const void* address = card->GetBufferAddress(bufferIndex);
            const int samples = card->GetFilledSamples(bufferIndex);
            const int bits = card->GetSampleBits();
            // bits must be 16 per data thread, the width Open configured the card with.
            if (address == nullptr || samples <= 0 || bits != 16 * m_ThreadsPerCard) {
                if (address == nullptr) ConsoleOutput()("Error = BufferAddress == NULL\n");
                if (samples <= 0) ConsoleOutput()("Error = NumberOfSamples <= 0\n");
                if (bits != 16 * m_ThreadsPerCard)
                    ConsoleOutput()("Error = SampleBits != 16 * m_ThreadsPerCard\n");
                return 0;
            }
            DecoderContext context;
            context.m_FirstFrameNumber = &m_FirstFrameNumber;
            context.m_FirstFrameChoice = &m_FirstFrameChoice;
            context.m_ThreadSlot = c * m_ThreadsPerCard + threadIndex;
            context.m_PixelClockHz = m_PixelClockHz;
            context.m_CardIndex = c;
            context.m_ThreadIndex = threadIndex;
            context.m_FrameEvent = &GrabberFrameEvent;
            context.m_FrameEventContext = this;
            context.m_BufferSequence = card->GetBufferSequence(bufferIndex);
            context.m_LossUntil = card->GetBufferLossUntil(bufferIndex);
            // Thread t's words start at word offset t, m_ThreadsPerCard words apart: with 2
            // threads, thread 1 reads words 1, 3, 5, ..., the upper halves of the little-endian
            // samples.
            return DecodeWords(thread, static_cast<const std::uint16_t*>(address) + threadIndex,
                               m_ThreadsPerCard, samples, context);
        }
        case AcquisitionCard::Idle:
            return CallFrameCallback(FrameEventIdle, c, threadIndex) != 0 ? 1 : 0;
        case AcquisitionCard::Stop:
            // Frames in samples the card took but never handed on are counted before the client
            // gets FrameEventStop.
            CountFramesLostAtStop(thread, card->GetSamplesLostAtStop());
            return CallFrameCallback(FrameEventStop, c, threadIndex) != 0 ? 1 : 0;
        default:
            // Any other phase reports success.
            return 1;
    }
}
