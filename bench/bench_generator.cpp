// Cost of the simulated camera: samples generated per second against memcpy of the same bytes.
// Each iteration fills one 2 MiB buffer of 32-bit samples (two interleaved data threads), as one ring
// buffer of a single card.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sim/camera_stream.h"

namespace {

constexpr std::size_t samples_per_buffer = 524288;

void generate(benchmark::State& state, sim::pattern_kind pattern, double errors) {
    sim::stream_settings settings;  // 512 x 512 frames, the defaults
    settings.pattern = pattern;
    settings.errors = errors;
    sim::camera_stream low(settings);
    settings.ccd = 1;
    settings.seed = 2;
    sim::camera_stream high(settings);
    std::vector<std::uint16_t> buffer(2 * samples_per_buffer);
    for (auto _ : state) {
        low.fill(buffer.data(), samples_per_buffer, 2);
        high.fill(buffer.data() + 1, samples_per_buffer, 2);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples_per_buffer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples_per_buffer * 4));
}

void BM_GenerateSky(benchmark::State& state) { generate(state, sim::pattern_kind::sky, 0.0); }
void BM_GenerateRamp(benchmark::State& state) { generate(state, sim::pattern_kind::ramp, 0.0); }
void BM_GenerateSkyWithErrors(benchmark::State& state) { generate(state, sim::pattern_kind::sky, 0.5); }

// The peer: copying the same bytes from a prepared buffer.
void BM_Memcpy(benchmark::State& state) {
    std::vector<std::uint32_t> source(samples_per_buffer, 0x12345678u), target(samples_per_buffer);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), samples_per_buffer * 4);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples_per_buffer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples_per_buffer * 4));
}

// Samples lost during an overrun: the camera runs on without writing.
void BM_SkipSky(benchmark::State& state) {
    sim::camera_stream stream{sim::stream_settings{}};
    for (auto _ : state) stream.skip(samples_per_buffer);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples_per_buffer));
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_GenerateSky);
BENCHMARK(BM_GenerateRamp);
BENCHMARK(BM_GenerateSkyWithErrors);
BENCHMARK(BM_SkipSky);
