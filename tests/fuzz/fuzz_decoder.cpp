// Fuzz target of the camera stream decoder.
//
// Input layout (little-endian):
//   byte 0        options: bit 0 two data threads (stride 2, words interleaved), bits 1-2 pixel buffer
//                 (0: 4096 bytes, 1: 256, 2: 64, 3: none), bit 3 the frame event fails for every grab
//                 index that is 2 modulo 3
//   byte 1        number of cuts (low 4 bits)
//   2 bytes each  the cut points, in samples, taken modulo samples + 1 and sorted
//   the rest      the 16-bit words; with two data threads the samples are word pairs
//
// The stream is decoded with fresh decoder state in one buffer by the per-word loop, then cut into buffers
// at the cut points once with each decoding path this CPU has (per-word loop, scalar runs, SSE2, AVX2), each
// buffer an exact-size heap copy so that a read past it is caught, the data threads taking turns per buffer
// as the grabber does; and finally in one buffer on the first run's threads after ResetDecoder. Every frame
// delivered must have a geometry that fits the pixel buffer, pixels that are pixel words with the stamped
// minimum and maximum, a frame number that never goes back, grab indices 0, 1, 2, ... and the frame index
// the shared first frame number gives. After every call the counters must not have gone back, the data
// clock must equal the samples fed and the call's result must say whether a frame size was refused. All
// runs must deliver the same frames with the same counters: neither where the stream is cut, nor the
// path, nor whether the thread ran before may change what is decoded.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "acquisition/acquisition_thread.h"
#include "acquisition/stream_decoder.h"
#include "tests/fuzz/fuzz_check.h"

// The decoder's fast paths, where the tree has them: every path must decode exactly as the per-word loop.
#if __has_include("acquisition/stream_decoder_simd.h")
#include "acquisition/stream_decoder_simd.h"
#define ZFG_FUZZ_DECODER_PATHS 1
#endif

namespace {

#if ZFG_FUZZ_DECODER_PATHS
constexpr std::int32_t kPerWordPath = DecoderPathPerWord;
std::vector<std::int32_t> Paths() {
    std::vector<std::int32_t> paths;
    for (const std::int32_t path : {DecoderPathPerWord, DecoderPathScalar, DecoderPathSse2, DecoderPathAvx2})
        if (DecoderPathAvailable(path)) paths.push_back(path);
    return paths;
}
#else
constexpr std::int32_t kPerWordPath = 0;
std::vector<std::int32_t> Paths() { return {kPerWordPath}; }
#endif

constexpr std::int32_t kPixelClockHz = 1234567;
constexpr std::int32_t kCardIndex = 1;
constexpr std::int32_t kBufferBytes[4] = {4096, 256, 64, 0};

struct Frame {
    std::int32_t width, height, dataMin, dataMax, ccd, frameIndex, grabIndex;
    std::int64_t frameNumber, pixelClockCount, dataClockCount;
    std::uint64_t pixelHash;
    bool operator==(const Frame&) const = default;
};

struct Counters {
    ErrorCounters errors;
    std::int32_t grabCount = 0;
    std::int64_t dataClock = 0;
    bool operator==(const Counters&) const = default;
};

Counters Read(const AcquisitionThread& t) {
    Counters c;
    c.errors = t;
    c.grabCount = t.m_GrabCount;
    c.dataClock = t.m_DataClock;
    return c;
}

struct Run {
    std::atomic<std::int64_t> first{-1};
    std::unique_ptr<AcquisitionThread> threads[2];
    std::vector<Frame> frames[2];
    std::int64_t fed[2] = {0, 0};  // samples fed to each thread before the current call
    std::int64_t clockLimit = 0;   // samples fed to the current thread after the current call
    bool failEvents = false;
    std::int32_t path = 0;  // decoding path (fast paths only where the tree has them)
};

struct EventContext {
    Run* run;
};

std::int32_t OnFrame(void* context, std::int32_t event, std::int32_t cardIndex, std::int32_t threadIndex) {
    Run& run = *static_cast<EventContext*>(context)->run;
    FUZZ_CHECK(event == FrameEventFrame, "event %d", event);
    FUZZ_CHECK(cardIndex == kCardIndex, "card index %d", cardIndex);
    FUZZ_CHECK(threadIndex == 0 || threadIndex == 1, "thread index %d", threadIndex);
    AcquisitionThread& thread = *run.threads[threadIndex];
    const FrameImage& image = thread.m_Image;
    std::vector<Frame>& frames = run.frames[threadIndex];

    Frame f{};
    f.width = image.GetWidth();
    f.height = image.GetHeight();
    FUZZ_CHECK(f.width >= 1 && f.height >= 1, "frame %d x %d", f.width, f.height);
    FUZZ_CHECK(image.GetBytesPerPixel() == 2, "bytes per pixel %d", image.GetBytesPerPixel());
    FUZZ_CHECK(std::int64_t{f.width} * f.height <= image.GetPixelCapacity(), "frame %d x %d beyond %d pixels",
               f.width, f.height, image.GetPixelCapacity());
    FUZZ_CHECK(image.GetPixels() != nullptr, "frame without a pixel buffer");

    // The pixels are pixel words (bits 15 and 14 clear) with the stamped extremes.
    const std::uint16_t* pixels = image.GetPixels();
    std::int32_t lo = 0x10000, hi = -1;
    std::uint64_t hash = 1469598103934665603ull;
    for (std::int32_t i = 0; i < f.width * f.height; ++i) {
        FUZZ_CHECK(pixels[i] < 0x4000, "pixel %d is the word %#x", i, pixels[i]);
        lo = std::min<std::int32_t>(lo, pixels[i]);
        hi = std::max<std::int32_t>(hi, pixels[i]);
        hash = (hash ^ pixels[i]) * 1099511628211ull;
    }
    f.dataMin = image.GetDataMin();
    f.dataMax = image.GetDataMax();
    FUZZ_CHECK(f.dataMin == lo && f.dataMax == hi, "DataMin/Max %d %d, pixels %d %d", f.dataMin, f.dataMax,
               lo, hi);
    f.pixelHash = hash;

    f.ccd = image.GetCcdNumber();
    FUZZ_CHECK(f.ccd >= 0 && f.ccd < 0x4000, "CCD number %d", f.ccd);
    f.frameNumber = image.GetFrameNumber();
    FUZZ_CHECK(f.frameNumber >= 0, "frame number %lld", static_cast<long long>(f.frameNumber));
    if (!frames.empty())
        FUZZ_CHECK(f.frameNumber >= frames.back().frameNumber, "frame number %lld after %lld",
                   static_cast<long long>(f.frameNumber), static_cast<long long>(frames.back().frameNumber));

    // Frame index: the distance from the shared first frame number, -1 for a frame before it.
    const std::int64_t first = run.first.load();
    FUZZ_CHECK(first >= 0, "a frame completed but no first frame number is set");
    f.frameIndex = image.GetFrameIndex();
    const std::int64_t expectedIndex = f.frameNumber >= first ? f.frameNumber - first : -1;
    FUZZ_CHECK(f.frameIndex == expectedIndex, "frame index %d, expected %lld", f.frameIndex,
               static_cast<long long>(expectedIndex));

    // Grab indices count the recording's frames; a frame before the first one takes none.
    f.grabIndex = image.GetGrabIndex();
    const auto grabbed =
        std::count_if(frames.begin(), frames.end(), [](const Frame& g) { return g.grabIndex >= 0; });
    const std::int32_t expectedGrab = f.frameIndex >= 0 ? static_cast<std::int32_t>(grabbed) : -1;
    FUZZ_CHECK(f.grabIndex == expectedGrab, "grab index %d after %zu frames, expected %d", f.grabIndex,
               frames.size(), expectedGrab);

    f.pixelClockCount = image.GetPixelClockCount();
    f.dataClockCount = image.GetDataClockCount();
    FUZZ_CHECK(f.dataClockCount >= 0 && f.dataClockCount < run.clockLimit, "data clock count %lld",
               static_cast<long long>(f.dataClockCount));
    if (!frames.empty())
        FUZZ_CHECK(f.dataClockCount > frames.back().dataClockCount, "data clock count did not advance");
    FUZZ_CHECK(image.GetPixelClockHz() == kPixelClockHz, "pixel clock %d", image.GetPixelClockHz());

    frames.push_back(f);
    return (run.failEvents && f.grabIndex % 3 == 2) ? 0 : 1;
}

// Decodes samples [begin, end) of the whole stream on one thread, from an exact-size copy, and checks the
// counters against their values before the call.
void Decode(Run& run, EventContext& eventContext, int threadIndex, int stride, const std::uint16_t* words,
            std::int64_t begin, std::int64_t end) {
    AcquisitionThread& thread = *run.threads[threadIndex];
    const std::int64_t samples = end - begin;
    // The data thread's words of this buffer: the pointer is at its first word, the buffer ends after the
    // last sample's last word.
    std::unique_ptr<std::uint16_t[]> buffer(new std::uint16_t[static_cast<std::size_t>(samples * stride)]);
    std::memcpy(buffer.get(), words + begin * stride, static_cast<std::size_t>(samples * stride) * 2);
    const std::uint16_t* first = buffer.get() + (samples > 0 ? threadIndex : 0);

    DecoderContext context;
    context.m_FirstFrameNumber = &run.first;
    context.m_PixelClockHz = kPixelClockHz;
    context.m_CardIndex = kCardIndex;
    context.m_ThreadIndex = threadIndex;
    context.m_FrameEvent = OnFrame;
    context.m_FrameEventContext = &eventContext;
#if ZFG_FUZZ_DECODER_PATHS
    context.m_Path = run.path;
#endif

    const Counters before = Read(thread);
    const std::size_t framesBefore = run.frames[threadIndex].size();
    run.clockLimit = run.fed[threadIndex] + samples;
    const int result = DecodeWords(thread, first, stride, samples, context);
    const Counters after = Read(thread);
    run.fed[threadIndex] += samples;

    for (const ErrorCounterEntry& counter : kErrorCounterTable)
        FUZZ_CHECK(after.errors.*counter.m_Field >= before.errors.*counter.m_Field &&
                       after.errors.*counter.m_Field >= 0,
                   "%s went from %d to %d", counter.m_Name, before.errors.*counter.m_Field,
                   after.errors.*counter.m_Field);
    FUZZ_CHECK(after.dataClock == run.fed[threadIndex], "data clock %lld after %lld samples",
               static_cast<long long>(after.dataClock), static_cast<long long>(run.fed[threadIndex]));
    // The grab count counts the delivered frames that are part of the recording (a grab index).
    const auto grabbedFrom = [&](std::size_t from) {
        return static_cast<std::int32_t>(
            std::count_if(run.frames[threadIndex].begin() + static_cast<std::ptrdiff_t>(from),
                          run.frames[threadIndex].end(), [](const Frame& f) { return f.grabIndex >= 0; }));
    };
    FUZZ_CHECK(after.grabCount == grabbedFrom(0), "grab count %d, %zu frames delivered", after.grabCount,
               run.frames[threadIndex].size());
    FUZZ_CHECK(after.grabCount - before.grabCount == grabbedFrom(framesBefore),
               "grab count moved differently from the frames delivered");
    const bool refused = after.errors.m_BadFrameSizes != before.errors.m_BadFrameSizes;
    FUZZ_CHECK(result == (refused ? 0 : 1), "result %d with %d refused frame sizes", result,
               after.errors.m_BadFrameSizes - before.errors.m_BadFrameSizes);
    FUZZ_CHECK(thread.m_State >= StateSearch && thread.m_State <= StatePixels, "state %d", thread.m_State);
    FUZZ_CHECK(thread.m_HeaderIndex >= 0 && thread.m_HeaderIndex < AcquisitionThread::kHeaderRing,
               "ring index %d", thread.m_HeaderIndex);
    // Failed frame events are counted once each.
    std::int32_t failed = 0;
    if (run.failEvents)
        for (const Frame& f : run.frames[threadIndex]) failed += f.grabIndex % 3 == 2;
    FUZZ_CHECK(after.errors.m_FrameProcessingErrors == failed,
               "%d frame processing errors for %d failed events", after.errors.m_FrameProcessingErrors,
               failed);
}

void MakeThreads(Run& run, int threadCount, std::int32_t bufferBytes) {
    for (int t = 0; t < threadCount; ++t) {
        run.threads[t] = std::make_unique<AcquisitionThread>();
        if (bufferBytes > 0)
            FUZZ_CHECK(run.threads[t]->m_Image.AllocatePixels(bufferBytes), "no pixel buffer");
        run.threads[t]->m_Image.SetCardIndex(kCardIndex);
        run.threads[t]->m_Image.SetThreadIndex(t);
        ResetDecoder(*run.threads[t], kPixelClockHz);
    }
}

// After the last buffer the latest published status agrees with the last frame (or has none) and carries
// the final counters; nothing is published while there is neither a frame nor an error.
void CheckStatus(Run& run, int threadCount) {
    for (int t = 0; t < threadCount; ++t) {
        const ThreadStatus* status = run.threads[t]->GetLatestStatus();
        // The status shows the recording's frames only.
        std::vector<Frame> frames;
        for (const Frame& f : run.frames[t])
            if (f.grabIndex >= 0) frames.push_back(f);
        const Counters final = Read(*run.threads[t]);
        if (frames.empty() && final.errors == ErrorCounters{}) {
            FUZZ_CHECK(status == nullptr, "a status was published without a frame or an error");
            continue;
        }
        FUZZ_CHECK(status != nullptr, "no status after %zu frames", frames.size());
        if (frames.empty()) {
            FUZZ_CHECK(!status->HasFrame(), "a status without a frame has grab index %d",
                       status->m_GrabIndex);
        } else {
            const Frame& last = frames.back();
            FUZZ_CHECK(status->m_GrabIndex == last.grabIndex && status->m_Width == last.width &&
                           status->m_Height == last.height && status->m_FrameNumber == last.frameNumber,
                       "the status is not that of the last frame");
        }
        for (const ErrorCounterEntry& counter : kErrorCounterTable)
            FUZZ_CHECK(status->*counter.m_Field == final.errors.*counter.m_Field,
                       "published %s is %d, final %d", counter.m_Name, status->*counter.m_Field,
                       final.errors.*counter.m_Field);
    }
}

void CompareRuns(const Run& a, const Run& b, int threadCount, const char* what) {
    for (int t = 0; t < threadCount; ++t) {
        // Grab counts and indices, like frame indices, depend on which thread completed the first frame,
        // which is the order of decoding: a frame before the first one takes none.
        Counters x = Read(*a.threads[t]), y = Read(*b.threads[t]);
        x.grabCount = y.grabCount = 0;
        for (const ErrorCounterEntry& counter : kErrorCounterTable)
            FUZZ_CHECK(x.errors.*counter.m_Field == y.errors.*counter.m_Field,
                       "%s: thread %d %s is %d and %d", what, t, counter.m_Name, x.errors.*counter.m_Field,
                       y.errors.*counter.m_Field);
        FUZZ_CHECK(x == y, "%s: thread %d grab counts %d and %d", what, t, x.grabCount, y.grabCount);
        FUZZ_CHECK(a.frames[t].size() == b.frames[t].size(), "%s: thread %d delivered %zu and %zu frames",
                   what, t, a.frames[t].size(), b.frames[t].size());
        for (std::size_t i = 0; i < a.frames[t].size(); ++i) {
            Frame x = a.frames[t][i], y = b.frames[t][i];
            // The frame index depends on which thread completed the first frame, which is the order of
            // decoding.
            x.frameIndex = y.frameIndex = 0;
            x.grabIndex = y.grabIndex = 0;
            FUZZ_CHECK(
                x == y,
                "%s: thread %d frame %zu differs (%d x %d ccd %d number %lld / %d x %d ccd %d number %lld)",
                what, t, i, x.width, x.height, x.ccd, static_cast<long long>(x.frameNumber), y.width,
                y.height, y.ccd, static_cast<long long>(y.frameNumber));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t options = data[0];
    const int stride = (options & 1) ? 2 : 1;
    const std::int32_t bufferBytes = kBufferBytes[(options >> 1) & 3];
    const bool failEvents = (options & 8) != 0;
    const std::size_t cutCount = data[1] & 15;
    if (size < 2 + 2 * cutCount) return 0;
    const std::uint8_t* cutBytes = data + 2;
    const std::uint8_t* wordBytes = cutBytes + 2 * cutCount;
    const std::size_t wordCount = (size - 2 - 2 * cutCount) / 2;
    const std::int64_t samples = static_cast<std::int64_t>(wordCount / stride);

    std::vector<std::uint16_t> words(static_cast<std::size_t>(samples * stride) + 1);
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(wordBytes[2 * i] | (wordBytes[2 * i + 1] << 8));

    std::vector<std::int64_t> cuts{0, samples};
    for (std::size_t c = 0; c < cutCount; ++c)
        cuts.push_back(static_cast<std::int64_t>(cutBytes[2 * c] | (cutBytes[2 * c + 1] << 8)) %
                       (samples + 1));
    std::sort(cuts.begin(), cuts.end());

    // One buffer, per-word loop.
    Run whole;
    whole.failEvents = failEvents;
    whole.path = kPerWordPath;
    EventContext wholeContext{&whole};
    MakeThreads(whole, stride, bufferBytes);
    for (int t = 0; t < stride; ++t) Decode(whole, wholeContext, t, stride, words.data(), 0, samples);
    CheckStatus(whole, stride);

    // Cut into buffers, the threads taking turns per buffer; once with every decoding path of this CPU.
    for (const std::int32_t path : Paths()) {
        Run split;
        split.failEvents = failEvents;
        split.path = path;
        EventContext splitContext{&split};
        MakeThreads(split, stride, bufferBytes);
        for (std::size_t c = 0; c + 1 < cuts.size(); ++c)
            for (int t = 0; t < stride; ++t)
                Decode(split, splitContext, t, stride, words.data(), cuts[c], cuts[c + 1]);
        CheckStatus(split, stride);
        CompareRuns(whole, split, stride,
                    path == kPerWordPath ? "one buffer / cut" : "per-word loop / fast path, cut");
    }

    // The first run's threads again, in one buffer, after the Start phase's reset; compared with a fresh run.
    Run fresh;
    fresh.failEvents = failEvents;
    fresh.path = kPerWordPath;
    EventContext freshContext{&fresh};
    MakeThreads(fresh, stride, bufferBytes);
    Run again;
    again.failEvents = failEvents;
    again.path = kPerWordPath;
    EventContext againContext{&again};
    for (int t = 0; t < stride; ++t) {
        Decode(fresh, freshContext, t, stride, words.data(), 0, samples);
        again.threads[t] = std::move(whole.threads[t]);
        ResetDecoder(*again.threads[t], kPixelClockHz);
        Decode(again, againContext, t, stride, words.data(), 0, samples);
    }
    CompareRuns(fresh, again, stride, "fresh / after reset");
    return 0;
}
