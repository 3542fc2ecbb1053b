#pragma once
// Fast paths of the stream decoder: tight loops over the two long runs the table-driven loop would otherwise
// walk one word at a time, each word costing a dependent table look-up.
//   - In the pixel state, a run of pixel words (bits 15,14 = 0,0) only stores each word, tracks the
//     frame's smallest and largest pixel and advances the data clock.
//   - In the search state, every word up to the next sync word (bits 15,14 = 1,1) only advances the clock.
// DecodeWords hands these runs to a fast path and decodes every other word with its table-driven loop, so a
// fast path gives exactly the frames, counters, clocks and state of the per-word loop.
//
// Paths: the per-word loop alone (DecoderPathPerWord, the reference the others are tested against), plain
// C++ run loops (DecoderPathScalar, any CPU), SSE2 (the x86-64 baseline) and AVX2 (only when the CPU
// reports it at run time). The build never assumes a CPU beyond the baseline; the AVX2 code is compiled
// for that one target function by function. DecoderContext::m_Path selects the path; the default,
// DecoderPathBest, takes the fastest the CPU offers. Fast paths exist for stride 1 and 2.
//
// Threads: every function here is pure (no shared state besides a CPU check made once); any thread.
#include <cstddef>
#include <cstdint>

enum : std::int32_t {
    DecoderPathBest = -1,  // the fastest path available on this CPU
    DecoderPathScalar = 0,
    DecoderPathSse2 = 1,
    DecoderPathAvx2 = 2,
    DecoderPathPerWord = 3,  // the table-driven loop for every word
};

// True when the path can run on this CPU (Best, Scalar and PerWord always can).
bool DecoderPathAvailable(std::int32_t path);
// The path DecoderPathBest stands for on this CPU.
std::int32_t BestDecoderPath();
// "scalar", "sse2", "avx2", "per-word" (Best is resolved first); "unknown" for other values.
const char* DecoderPathName(std::int32_t path);

// What a pixel run left behind.
struct PixelRunResult {
    std::int64_t m_Words;       // pixel words consumed: the run ends before a non-pixel word or at the end
    std::int32_t m_PixelIndex;  // next position in the pixel buffer
    std::int32_t m_Min;         // smallest of min and the run's pixels
    std::int32_t m_Max;         // largest of max and the run's pixels
};

struct DecoderFastPath {
    // Consumes the leading pixel words of words[0], words[stride], ... (at most samples): each is stored at
    // pixels[p++] while p < capacity (later ones are dropped, as in the per-word loop) and folded into
    // min and max.
    PixelRunResult (*m_CopyPixels)(const std::uint16_t* words, std::ptrdiff_t stride, std::int64_t samples,
                                   std::uint16_t* pixels, std::int32_t capacity, std::int32_t p,
                                   std::int32_t min, std::int32_t max);
    // Number of leading words that are not sync words (at most samples).
    std::int64_t (*m_SkipToSync)(const std::uint16_t* words, std::ptrdiff_t stride, std::int64_t samples);
};

// The fast path for path and stride; null for the per-word loop alone (DecoderPathPerWord, a path this CPU
// lacks, or a stride other than 1 and 2). Reads only words[0 .. (samples - 1) * stride].
const DecoderFastPath* GetDecoderFastPath(std::int32_t path, std::ptrdiff_t stride);
