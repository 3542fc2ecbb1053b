#include "acquisition/stream_decoder_simd.h"

#include <algorithm>

#include "platform/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZFG_DECODER_X86 1
#endif

namespace {

constexpr std::uint16_t kKindBits = 0xC000;  // bits 15,14: 0,0 pixel; 1,1 sync

// The SIMD pixel loops ask for the input this many bytes ahead: the hardware prefetcher alone leaves the
// loop waiting on memory. A prefetch never faults, so reading ahead past the buffer's end is harmless.
constexpr int kPrefetchBytes = 1024;

// The per-word end of a run: after the last whole block, or inside the block where the run ends.
inline PixelRunResult FinishPixels(const std::uint16_t* words, std::ptrdiff_t stride, std::int64_t samples,
                                   std::int64_t i, std::uint16_t* pixels, std::int32_t capacity,
                                   std::int32_t p, std::int32_t min, std::int32_t max) {
    for (; i < samples; ++i) {
        const std::uint16_t w = words[i * stride];
        if ((w & kKindBits) != 0) break;
        if (p < capacity) pixels[p++] = w;
        if (w < min) min = w;
        if (w > max) max = w;
    }
    return {i, p, min, max};
}

inline std::int64_t FinishSkip(const std::uint16_t* words, std::ptrdiff_t stride, std::int64_t samples,
                               std::int64_t i) {
    while (i < samples && (words[i * stride] & kKindBits) != kKindBits) ++i;
    return i;
}

// Stores a block of count pixels when only part of it fits the buffer: the rest is dropped.
inline std::int32_t StoreClipped(const std::uint16_t* block, int count, std::uint16_t* pixels,
                                 std::int32_t capacity, std::int32_t p) {
    for (int j = 0; j < count && p < capacity; ++j) pixels[p++] = block[j];
    return p;
}

// Folds the lanes of the block minimum and maximum (pixel words are below 0x4000, so signed 16-bit lanes
// order them correctly) into min and max.
inline void FoldLanes(const std::int16_t* lanesMin, const std::int16_t* lanesMax, int count,
                      std::int32_t& min, std::int32_t& max) {
    for (int j = 0; j < count; ++j) {
        min = std::min<std::int32_t>(min, lanesMin[j]);
        max = std::max<std::int32_t>(max, lanesMax[j]);
    }
}

// ---- Scalar: the run loops in plain C++ ----
// Pixel runs go in blocks of four words: one test of the kind bits, four stores and a min/max tree per
// block, with no table look-up between words.

template <int Stride>
PixelRunResult ScalarCopyPixels(const std::uint16_t* words, std::ptrdiff_t, std::int64_t samples,
                                std::uint16_t* pixels, std::int32_t capacity, std::int32_t p,
                                std::int32_t min, std::int32_t max) {
    constexpr int kBlock = 4;
    constexpr std::ptrdiff_t s = Stride;
    std::int64_t i = 0;
    for (; i + kBlock <= samples; i += kBlock) {
        const std::uint16_t* at = words + i * s;
        const std::uint16_t w0 = at[0], w1 = at[s], w2 = at[2 * s], w3 = at[3 * s];
        if (((w0 | w1 | w2 | w3) & kKindBits) != 0) break;
        if (capacity - p >= kBlock) {
            pixels[p] = w0;
            pixels[p + 1] = w1;
            pixels[p + 2] = w2;
            pixels[p + 3] = w3;
            p += kBlock;
        } else {
            const std::uint16_t block[kBlock] = {w0, w1, w2, w3};
            p = StoreClipped(block, kBlock, pixels, capacity, p);
        }
        min = std::min<std::int32_t>(min, std::min(std::min(w0, w1), std::min(w2, w3)));
        max = std::max<std::int32_t>(max, std::max(std::max(w0, w1), std::max(w2, w3)));
    }
    return FinishPixels(words, s, samples, i, pixels, capacity, p, min, max);
}

template <int Stride>
std::int64_t ScalarSkipToSync(const std::uint16_t* words, std::ptrdiff_t, std::int64_t samples) {
    return FinishSkip(words, Stride, samples, 0);
}

constexpr DecoderFastPath kScalar[2] = {{&ScalarCopyPixels<1>, &ScalarSkipToSync<1>},
                                        {&ScalarCopyPixels<2>, &ScalarSkipToSync<2>}};

#if ZFG_DECODER_X86

// ---- SSE2 ----
// Blocks of 16 samples: two vectors of this data thread's words (at stride 2 packed from four loads).

// The block's words of this data thread, in order, or false when one of them is not a pixel word.
template <int Stride>
inline bool Sse2Block(const std::uint16_t* at, __m128i& out0, __m128i& out1) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8));
    if constexpr (Stride == 1) {
        const __m128i kind = _mm_set1_epi16(static_cast<short>(kKindBits));
        const __m128i any = _mm_and_si128(_mm_or_si128(a, b), kind);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF) return false;
        out0 = a;
        out1 = b;
    } else {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 24));
        // This thread's words are the low halves of the 32-bit lanes.
        const __m128i kind = _mm_set1_epi32(kKindBits);
        const __m128i any = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), kind);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF) return false;
        // Pixel words are below 0x4000: sign extension and signed packing keep them unchanged.
        out0 = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                               _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
        out1 = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(c, 16), 16),
                               _mm_srai_epi32(_mm_slli_epi32(d, 16), 16));
    }
    return true;
}

template <int Stride>
PixelRunResult Sse2CopyPixels(const std::uint16_t* words, std::ptrdiff_t, std::int64_t samples,
                              std::uint16_t* pixels, std::int32_t capacity, std::int32_t p, std::int32_t min,
                              std::int32_t max) {
    constexpr int kBlock = 16;  // samples per block
    std::int64_t i = 0;
    __m128i vmin = _mm_set1_epi16(0x7FFF);
    __m128i vmax = _mm_setzero_si128();
    bool any = false;
    // A block reads words up to (i + kBlock) * Stride - 1, which must not pass (samples - 1) * Stride.
    for (; i + kBlock + (Stride - 1) <= samples; i += kBlock) {
        __m128i v0, v1;
        _mm_prefetch(reinterpret_cast<const char*>(words + i * Stride) + kPrefetchBytes, _MM_HINT_T0);
        if (!Sse2Block<Stride>(words + i * Stride, v0, v1)) break;
        any = true;
        if (capacity - p >= kBlock) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + p), v0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + p + 8), v1);
            p += kBlock;
        } else {
            alignas(16) std::uint16_t block[kBlock];
            _mm_store_si128(reinterpret_cast<__m128i*>(block), v0);
            _mm_store_si128(reinterpret_cast<__m128i*>(block + 8), v1);
            p = StoreClipped(block, kBlock, pixels, capacity, p);
        }
        vmin = _mm_min_epi16(vmin, _mm_min_epi16(v0, v1));
        vmax = _mm_max_epi16(vmax, _mm_max_epi16(v0, v1));
    }
    if (any) {
        alignas(16) std::int16_t lanesMin[8], lanesMax[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanesMin), vmin);
        _mm_store_si128(reinterpret_cast<__m128i*>(lanesMax), vmax);
        FoldLanes(lanesMin, lanesMax, 8, min, max);
    }
    return FinishPixels(words, Stride, samples, i, pixels, capacity, p, min, max);
}

template <int Stride>
std::int64_t Sse2SkipToSync(const std::uint16_t* words, std::ptrdiff_t, std::int64_t samples) {
    constexpr int kBlock = 16 / Stride;
    // The kind bits of this thread's words; a sync word keeps both (the other thread's halves become 0).
    const __m128i kind =
        Stride == 1 ? _mm_set1_epi16(static_cast<short>(kKindBits)) : _mm_set1_epi32(kKindBits);
    const __m128i sync = _mm_set1_epi16(static_cast<short>(kKindBits));
    std::int64_t i = 0;
    for (; i + kBlock + (Stride - 1) <= samples; i += kBlock) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i * Stride));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i * Stride + 8));
        const __m128i found = _mm_or_si128(_mm_cmpeq_epi16(_mm_and_si128(a, kind), sync),
                                           _mm_cmpeq_epi16(_mm_and_si128(b, kind), sync));
        if (_mm_movemask_epi8(found) != 0) break;
    }
    return FinishSkip(words, Stride, samples, i);
}

// ---- AVX2 ----
// Blocks of 32 samples: two vectors of this data thread's words (at stride 2 packed from four loads).

template <int Stride>
[[gnu::target("avx2")]] inline bool Avx2Block(const std::uint16_t* at, __m256i& out0, __m256i& out1) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 16));
    if constexpr (Stride == 1) {
        const __m256i kind = _mm256_set1_epi16(static_cast<short>(kKindBits));
        if (!_mm256_testz_si256(_mm256_or_si256(a, b), kind)) return false;
        out0 = a;
        out1 = b;
    } else {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 48));
        const __m256i kind = _mm256_set1_epi32(kKindBits);
        if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)), kind))
            return false;
        const __m256i low = _mm256_set1_epi32(0xFFFF);
        // Packing works within 128-bit halves: a0-3 b0-3 a4-7 b4-7; the permute puts the quarters in order.
        const __m256i ab = _mm256_packus_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
        const __m256i cd = _mm256_packus_epi32(_mm256_and_si256(c, low), _mm256_and_si256(d, low));
        out0 = _mm256_permute4x64_epi64(ab, 0xD8);
        out1 = _mm256_permute4x64_epi64(cd, 0xD8);
    }
    return true;
}

template <int Stride>
[[gnu::target("avx2")]] PixelRunResult Avx2CopyPixels(const std::uint16_t* words, std::ptrdiff_t,
                                                      std::int64_t samples, std::uint16_t* pixels,
                                                      std::int32_t capacity, std::int32_t p, std::int32_t min,
                                                      std::int32_t max) {
    constexpr int kBlock = 32;
    std::int64_t i = 0;
    __m256i vmin = _mm256_set1_epi16(0x7FFF);
    __m256i vmax = _mm256_setzero_si256();
    bool any = false;
    for (; i + kBlock + (Stride - 1) <= samples; i += kBlock) {
        __m256i v0, v1;
        _mm_prefetch(reinterpret_cast<const char*>(words + i * Stride) + kPrefetchBytes, _MM_HINT_T0);
        if (!Avx2Block<Stride>(words + i * Stride, v0, v1)) break;
        any = true;
        if (capacity - p >= kBlock) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + p), v0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + p + 16), v1);
            p += kBlock;
        } else {
            alignas(32) std::uint16_t block[kBlock];
            _mm256_store_si256(reinterpret_cast<__m256i*>(block), v0);
            _mm256_store_si256(reinterpret_cast<__m256i*>(block + 16), v1);
            p = StoreClipped(block, kBlock, pixels, capacity, p);
        }
        vmin = _mm256_min_epi16(vmin, _mm256_min_epi16(v0, v1));
        vmax = _mm256_max_epi16(vmax, _mm256_max_epi16(v0, v1));
    }
    if (any) {
        alignas(32) std::int16_t lanesMin[16], lanesMax[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanesMin), vmin);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanesMax), vmax);
        FoldLanes(lanesMin, lanesMax, 16, min, max);
    }
    return FinishPixels(words, Stride, samples, i, pixels, capacity, p, min, max);
}

template <int Stride>
[[gnu::target("avx2")]] std::int64_t Avx2SkipToSync(const std::uint16_t* words, std::ptrdiff_t,
                                                    std::int64_t samples) {
    constexpr int kBlock = 32 / Stride;
    const __m256i kind =
        Stride == 1 ? _mm256_set1_epi16(static_cast<short>(kKindBits)) : _mm256_set1_epi32(kKindBits);
    const __m256i sync = _mm256_set1_epi16(static_cast<short>(kKindBits));
    std::int64_t i = 0;
    for (; i + kBlock + (Stride - 1) <= samples; i += kBlock) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i * Stride));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i * Stride + 16));
        const __m256i found = _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_and_si256(a, kind), sync),
                                              _mm256_cmpeq_epi16(_mm256_and_si256(b, kind), sync));
        if (!_mm256_testz_si256(found, found)) break;
    }
    return FinishSkip(words, Stride, samples, i);
}

constexpr DecoderFastPath kSse2[2] = {{&Sse2CopyPixels<1>, &Sse2SkipToSync<1>},
                                      {&Sse2CopyPixels<2>, &Sse2SkipToSync<2>}};
constexpr DecoderFastPath kAvx2[2] = {{&Avx2CopyPixels<1>, &Avx2SkipToSync<1>},
                                      {&Avx2CopyPixels<2>, &Avx2SkipToSync<2>}};

#endif  // ZFG_DECODER_X86

}  // namespace

bool DecoderPathAvailable(std::int32_t path) {
    switch (path) {
        case DecoderPathBest:
        case DecoderPathScalar:
        case DecoderPathPerWord:
            return true;
#if ZFG_DECODER_X86
        case DecoderPathSse2:
            return true;
        case DecoderPathAvx2:
            return platform::cpu_has_avx2();
#endif
        default:
            return false;
    }
}

std::int32_t BestDecoderPath() {
#if ZFG_DECODER_X86
    return platform::cpu_has_avx2() ? DecoderPathAvx2 : DecoderPathSse2;
#else
    return DecoderPathScalar;
#endif
}

const char* DecoderPathName(std::int32_t path) {
    if (path == DecoderPathBest) path = BestDecoderPath();
    switch (path) {
        case DecoderPathScalar:
            return "scalar";
        case DecoderPathSse2:
            return "sse2";
        case DecoderPathAvx2:
            return "avx2";
        case DecoderPathPerWord:
            return "per-word";
        default:
            return "unknown";
    }
}

const DecoderFastPath* GetDecoderFastPath(std::int32_t path, std::ptrdiff_t stride) {
    if (stride != 1 && stride != 2) return nullptr;
    if (path == DecoderPathBest) path = BestDecoderPath();
    if (path == DecoderPathScalar) return &kScalar[stride - 1];
#if ZFG_DECODER_X86
    if (path == DecoderPathSse2) return &kSse2[stride - 1];
    if (path == DecoderPathAvx2 && platform::cpu_has_avx2()) return &kAvx2[stride - 1];
#endif
    return nullptr;
}
