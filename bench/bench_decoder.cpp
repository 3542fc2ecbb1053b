// Stream decoder throughput of one data thread against memcpy of the same input.
// The input is one 64 MiB card buffer of 32-bit samples (two interleaved data threads) of simulated 1024 x
// 1024 frames with 3 header words per line; the decoder reads data thread 0 (stride 2), i.e. 16 Mi words,
// and assembles its frames. The peer copies the same 64 MiB. Every decoder path this CPU supports runs,
// over the clean stream and over a copy with 1% of the data thread's words made invalid.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "acquisition/acquisition_thread.h"
#include "acquisition/stream_decoder.h"
#include "acquisition/stream_decoder_simd.h"
#include "sim/camera_stream.h"

namespace {

constexpr std::size_t kBufferBytes = 64u << 20;
constexpr std::size_t kSamples = kBufferBytes / 4;  // 32-bit samples; also the words of one data thread
constexpr int kWidth = 1024;
constexpr int kHeight = 1024;

const std::vector<std::uint16_t>& CleanBuffer() {
    static const std::vector<std::uint16_t> buffer = [] {
        std::vector<std::uint16_t> b(kSamples * 2);
        for (int t = 0; t < 2; ++t) {
            sim::stream_settings s;
            s.width = kWidth;
            s.height = kHeight;
            s.headers = 3;
            s.ccd = static_cast<std::uint16_t>(t);
            s.seed = static_cast<std::uint64_t>(t + 1);
            sim::camera_stream camera(s);
            camera.fill(b.data() + t, kSamples, 2);
        }
        return b;
    }();
    return buffer;
}

// 1% of data thread 0's words, at random positions, replaced by invalid words (bits 15,14 = 1,0).
const std::vector<std::uint16_t>& FaultyBuffer() {
    static const std::vector<std::uint16_t> buffer = [] {
        std::vector<std::uint16_t> b = CleanBuffer();
        std::mt19937_64 random(7);
        for (std::size_t n = 0; n < kSamples / 100; ++n)
            b[2 * (random() % kSamples)] = static_cast<std::uint16_t>(0x8000 | (random() & 0x3FFF));
        return b;
    }();
    return buffer;
}

std::int32_t CountFrame(void*, std::int32_t, std::int32_t, std::int32_t) { return 1; }

void Decode(benchmark::State& state, std::int32_t path, bool faulty) {
    const std::vector<std::uint16_t>& buffer = faulty ? FaultyBuffer() : CleanBuffer();
    AcquisitionThread thread;
    if (!thread.m_Image.AllocatePixels(kWidth * kHeight * 2)) {
        state.SkipWithError("no pixel buffer");
        return;
    }
    std::atomic<std::int64_t> first{-1};
    DecoderContext context;
    context.m_FirstFrameNumber = &first;
    context.m_FrameEvent = &CountFrame;
    context.m_Path = path;
    std::int32_t frames = 0;
    for (auto _ : state) {
        ResetDecoder(thread, 0);
        first.store(-1);
        DecodeWords(thread, buffer.data(), 2, static_cast<std::int64_t>(kSamples), context);
        frames = thread.m_GrabCount;
        benchmark::ClobberMemory();
    }
    state.counters["frames"] = frames;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferBytes));
}

void BM_Memcpy64MiB(benchmark::State& state) {
    const std::vector<std::uint16_t>& source = CleanBuffer();
    std::vector<std::uint16_t> target(source.size(), 1);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kBufferBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferBytes));
}

}  // namespace

int main(int argc, char** argv) {
    CleanBuffer();
    FaultyBuffer();
    benchmark::RegisterBenchmark("BM_Memcpy64MiB", BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);
    for (std::int32_t path : {DecoderPathPerWord, DecoderPathScalar, DecoderPathSse2, DecoderPathAvx2}) {
        if (!DecoderPathAvailable(path)) continue;
        for (bool faulty : {false, true}) {
            const std::string name =
                std::string("BM_Decode/") + DecoderPathName(path) + (faulty ? "/invalid1pct" : "/clean");
            benchmark::RegisterBenchmark(name.c_str(), [path, faulty](benchmark::State& s) {
                Decode(s, path, faulty);
            })->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
