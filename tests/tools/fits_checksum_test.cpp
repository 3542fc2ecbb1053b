// zfg-verify's checksum sums: the AVX2 and the portable path against a plain word-by-word reference, over
// sizes around the vector steps and the 32-bit flushes, with bytes that make every half-sum carry.
#include "tools/fits_checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

std::uint32_t Reference(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = std::uint32_t{bytes[i]} << 24 | std::uint32_t{bytes[i + 1]} << 16 |
                                   std::uint32_t{bytes[i + 2]} << 8 | bytes[i + 3];
        const std::uint64_t total = std::uint64_t{sum} + word;
        sum = static_cast<std::uint32_t>((total & 0xFFFFFFFFu) + (total >> 32));  // end-around carry
    }
    return sum;
}

TEST(FitsChecksumSum, BothPathsMatchTheReference) {
    const std::size_t sizes[] = {0, 4, 28, 32, 36, 2880, 4096, 4100, 32768 * 32 + 4, 32768 * 64 + 2880};
    std::mt19937 random(7);
    for (bool high : {false, true})
        for (std::size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << "size " << size << " high " << high);
            std::vector<std::uint8_t> bytes(size);
            for (std::uint8_t& b : bytes)
                b = high ? static_cast<std::uint8_t>(0xF0 | (random() & 0xF)) : random();
            const std::uint32_t expected = Reference(bytes);
            EXPECT_EQ(FitsWordSumForTest(bytes.data(), size, false), expected);
            EXPECT_EQ(FitsWordSumForTest(bytes.data(), size, true), expected);
        }
}

}  // namespace
