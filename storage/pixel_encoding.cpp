#include "storage/pixel_encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/cpu.h"
#include "storage/fits_checksum.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZFG_PIXELS_X86 1
#endif

namespace {

// Blocks of a fixed size let the compiler vectorise the inner loop at -O2 (its cheap cost model does not
// vectorise a loop of unknown length).
void EncodePortable(const std::uint16_t* __restrict source, std::uint8_t* __restrict dest, std::size_t count,
                    std::uint16_t flip) {
    constexpr std::size_t kBlock = 32;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        std::uint16_t swapped[kBlock];
        for (std::size_t j = 0; j < kBlock; ++j) {
            const std::uint16_t v = static_cast<std::uint16_t>(source[i + j] ^ flip);
            swapped[j] = static_cast<std::uint16_t>((v >> 8) | (v << 8));
        }
        std::memcpy(dest + 2 * i, swapped, sizeof swapped);  // the destination need not be 2-byte aligned
    }
    for (; i < count; ++i) {
        const std::uint16_t v = static_cast<std::uint16_t>(source[i] ^ flip);
        dest[2 * i] = static_cast<std::uint8_t>(v >> 8);
        dest[2 * i + 1] = static_cast<std::uint8_t>(v);
    }
}

// The sums of the stored values at even and at odd pixel positions, kept apart: a big-endian 32-bit word
// holds an even pixel in its high half and the next odd one in its low half.
struct HalfSums {
    std::uint64_t Even = 0;
    std::uint64_t Odd = 0;
    std::uint32_t Fold() const { return FoldOnesComplement(FoldOnesComplement(Even << 16) + Odd); }
};

// The portable loop with the sums; source[0] stands at an even position of the data unit (it starts a
// word). Two pixels at a time, read as one 32-bit value: its halves are summed apart in 32 bits over runs
// of kRun pairs (at most 65535 each a pair), then moved to 64 bits, and its bytes are swapped within each
// half on the way out. A plain loop with two sums, which the compiler vectorises with the build's
// baseline SIMD.
void EncodePortableSummed(const std::uint16_t* __restrict source, std::uint8_t* __restrict dest,
                          std::size_t count, std::uint16_t flip, HalfSums& sums) {
    constexpr std::size_t kRun = 32768;
    const std::uint32_t flips = std::uint32_t{flip} << 16 | flip;
    const std::size_t pairs = count / 2;
    // The even pixel, the first in memory, is the low half on a little-endian processor.
    constexpr bool kLittle = std::endian::native == std::endian::little;
    for (std::size_t start = 0; start < pairs; start += kRun) {
        const std::size_t end = std::min(pairs, start + kRun);
        std::uint32_t low = 0, high = 0;
        for (std::size_t k = start; k < end; ++k) {
            std::uint32_t v;
            std::memcpy(&v, source + 2 * k, 4);  // the source need not be 4-byte aligned
            v ^= flips;
            low += v & 0xFFFF;
            high += v >> 16;
            const std::uint32_t swapped = (v & 0x00FF00FF) << 8 | (v >> 8 & 0x00FF00FF);
            std::memcpy(dest + 4 * k, &swapped, 4);  // nor the destination
        }
        sums.Even += kLittle ? low : high;
        sums.Odd += kLittle ? high : low;
    }
    if (count % 2 != 0) {
        const std::uint16_t v = static_cast<std::uint16_t>(source[count - 1] ^ flip);
        dest[2 * count - 2] = static_cast<std::uint8_t>(v >> 8);
        dest[2 * count - 1] = static_cast<std::uint8_t>(v);
        sums.Even += v;
    }
}

#if ZFG_PIXELS_X86

// 32 pixels per step: XOR, then a byte shuffle that swaps the two bytes of every 16-bit lane.
[[gnu::target("avx2")]] void EncodeAvx2(const std::uint16_t* source, std::uint8_t* dest, std::size_t count,
                                        std::uint16_t flip) {
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,  //
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i f = _mm256_set1_epi16(static_cast<short>(flip));
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + 2 * i),
                            _mm256_shuffle_epi8(_mm256_xor_si256(a, f), swap));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + 2 * i + 32),
                            _mm256_shuffle_epi8(_mm256_xor_si256(b, f), swap));
    }
    EncodePortable(source + i, dest + 2 * i, count - i, flip);
}

// The AVX2 loop with the sums, 64 pixels a step: in each 32-bit lane the low half is an even pixel and the
// high half the odd one after it. Lane sums stay in 32 bits for kFlushSteps steps (4 x 65535 per step),
// then move to 64 bits; the step count of each run is known before it starts, so the inner loop has one
// test.
[[gnu::target("avx2")]] void EncodeAvx2Summed(const std::uint16_t* source, std::uint8_t* dest,
                                              std::size_t count, std::uint16_t flip, HalfSums& sums) {
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,  //
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i f = _mm256_set1_epi16(static_cast<short>(flip));
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    constexpr std::size_t kFlushSteps = 8192;
    std::size_t i = 0;
    while (i + 64 <= count) {
        __m256i even = _mm256_setzero_si256();
        __m256i odd = _mm256_setzero_si256();
        const std::size_t steps = std::min(kFlushSteps, (count - i) / 64);
        for (std::size_t step = 0; step < steps; ++step, i += 64) {
            __m256i v[4];
            for (int k = 0; k < 4; ++k)
                v[k] = _mm256_xor_si256(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 16 * k)), f);
            const __m256i evens =
                _mm256_add_epi32(_mm256_add_epi32(_mm256_and_si256(v[0], low), _mm256_and_si256(v[1], low)),
                                 _mm256_add_epi32(_mm256_and_si256(v[2], low), _mm256_and_si256(v[3], low)));
            const __m256i odds =
                _mm256_add_epi32(_mm256_add_epi32(_mm256_srli_epi32(v[0], 16), _mm256_srli_epi32(v[1], 16)),
                                 _mm256_add_epi32(_mm256_srli_epi32(v[2], 16), _mm256_srli_epi32(v[3], 16)));
            even = _mm256_add_epi32(even, evens);
            odd = _mm256_add_epi32(odd, odds);
            for (int k = 0; k < 4; ++k)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + 2 * i + 32 * k),
                                    _mm256_shuffle_epi8(v[k], swap));
        }
        alignas(32) std::uint32_t lanes[2][8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), even);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), odd);
        for (int k = 0; k < 8; ++k) {
            sums.Even += lanes[0][k];
            sums.Odd += lanes[1][k];
        }
    }
    EncodePortableSummed(source + i, dest + 2 * i, count - i, flip, sums);
}

#endif  // ZFG_PIXELS_X86

}  // namespace

bool PixelEncodingAvailable(std::int32_t path) {
    switch (path) {
        case PixelEncodingBest:
        case PixelEncodingPortable:
            return true;
#if ZFG_PIXELS_X86
        case PixelEncodingAvx2:
            return platform::cpu_has_avx2();
#endif
        default:
            return false;
    }
}

void EncodePixelsBigEndian(const std::uint16_t* source, std::uint8_t* dest, std::size_t count,
                           std::uint16_t flip, std::int32_t path) {
#if ZFG_PIXELS_X86
    if ((path == PixelEncodingBest || path == PixelEncodingAvx2) && platform::cpu_has_avx2()) {
        EncodeAvx2(source, dest, count, flip);
        return;
    }
#endif
    EncodePortable(source, dest, count, flip);
}

std::uint32_t EncodePixelsBigEndianSummed(const std::uint16_t* source, std::uint8_t* dest, std::size_t count,
                                          std::uint16_t flip, std::int32_t path) {
    HalfSums sums;
#if ZFG_PIXELS_X86
    if ((path == PixelEncodingBest || path == PixelEncodingAvx2) && platform::cpu_has_avx2()) {
        EncodeAvx2Summed(source, dest, count, flip, sums);
        return sums.Fold();
    }
#endif
    EncodePortableSummed(source, dest, count, flip, sums);
    return sums.Fold();
}
