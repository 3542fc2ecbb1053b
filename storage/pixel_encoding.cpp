#include "storage/pixel_encoding.h"

#include <cstring>

#include "platform/cpu.h"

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
