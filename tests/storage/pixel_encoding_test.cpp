// Every pixel encoding path against a plain byte-by-byte reference: sizes around the vector blocks, both
// flips, source and destination at odd offsets, and nothing written outside the destination.
#include "storage/pixel_encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "storage/fits_checksum.h"

namespace {

// Builds the expected bytes one pixel at a time: each value is XORed with flip, then its high byte
// is written before its low byte. For example, 0x1234 with flip 0x8000 becomes 0x9234, which gives
// the bytes 0x92, 0x34.
std::vector<std::uint8_t> Reference(const std::uint16_t* source, std::size_t count, std::uint16_t flip) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t v = static_cast<std::uint16_t>(source[i] ^ flip);
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return bytes;
}

TEST(PixelEncoding, EveryPathMatchesTheReference) {
    // Size 0 checks that an empty input writes nothing. 1024 * 3 + 7 = 3079 leaves a tail of 7
    // pixels after the whole blocks.
    const std::size_t sizes[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95, 1023, 1024 * 3 + 7};
    // The destination is filled with this value first, so any byte written outside the 2 * count
    // window shows up as a change.
    constexpr std::uint8_t kGuard = 0xA5;
    // A fixed seed gives the same pixels on every run, so a failure can be reproduced.
    std::mt19937 random(3);
    for (std::int32_t path : {PixelEncodingPortable, PixelEncodingAvx2, PixelEncodingBest}) {
        // A path this machine cannot run is skipped, and the test passes without checking it.
        if (!PixelEncodingAvailable(path)) continue;
        for (std::size_t count : sizes)
            for (std::uint16_t flip : {std::uint16_t{0}, std::uint16_t{0x8000}})
                for (std::size_t sourceOffset : {0, 1})
                    for (std::size_t destOffset : {0, 1, 3}) {
                        SCOPED_TRACE(testing::Message()
                                     << "path " << path << " count " << count << " flip " << flip
                                     << " offsets " << sourceOffset << "/" << destOffset);
                        // The extra leading element lets the encoder start at sourceOffset, two
                        // bytes past the start of the allocation when the offset is 1.
                        std::vector<std::uint16_t> source(count + sourceOffset);
                        for (std::uint16_t& p : source) p = static_cast<std::uint16_t>(random());
                        // The 64 trailing guard bytes catch an overrun of up to 64 bytes past the
                        // end of the encoded data.
                        std::vector<std::uint8_t> dest(2 * count + destOffset + 64, kGuard);
                        EncodePixelsBigEndian(source.data() + sourceOffset, dest.data() + destOffset, count,
                                              flip, path);
                        const std::vector<std::uint8_t> expected =
                            Reference(source.data() + sourceOffset, count, flip);
                        EXPECT_EQ(std::vector<std::uint8_t>(dest.begin() + destOffset,
                                                            dest.begin() + destOffset + 2 * count),
                                  expected);
                        // ASSERT stops at the first stray byte instead of reporting every guard
                        // byte after it.
                        for (std::size_t i = 0; i < destOffset; ++i)
                            ASSERT_EQ(dest[i], kGuard) << "before " << i;
                        for (std::size_t i = destOffset + 2 * count; i < dest.size(); ++i)
                            ASSERT_EQ(dest[i], kGuard) << "after " << i;
                    }
    }
}

// The summed encoding writes the same bytes and returns the checksum of those bytes followed by zero
// padding, on every path: sizes around the vector blocks, the portable loop's runs of 32768 pixel pairs and
// the 32-bit flush of the AVX2 lane sums (8192 steps of 64 pixels), both flips, values that make the lane
// sums carry.
TEST(PixelEncoding, SummedPathsWriteTheSameBytesAndTheirChecksum) {
    // 65536 pixels is 32768 pairs, so 65535 to 65537 straddle one portable run. 8192 * 64 = 524288
    // straddles the first lane flush, and the last size crosses two flushes with a 63-pixel tail.
    const std::size_t sizes[] = {0,
                                 1,
                                 2,
                                 3,
                                 31,
                                 32,
                                 33,
                                 63,
                                 64,
                                 65,
                                 127,
                                 128,
                                 129,
                                 1023,
                                 65535,
                                 65536,
                                 65537,
                                 8192 * 64 - 1,
                                 8192 * 64 + 1,
                                 8192 * 64 * 2 + 63};
    std::mt19937 random(5);
    for (std::int32_t path : {PixelEncodingPortable, PixelEncodingAvx2, PixelEncodingBest}) {
        if (!PixelEncodingAvailable(path)) continue;
        for (std::size_t count : sizes)
            for (std::uint16_t flip : {std::uint16_t{0}, std::uint16_t{0x8000}})
                for (bool high : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "path " << path << " count " << count << " flip "
                                                    << flip << " high " << high);
                    std::vector<std::uint16_t> source(count + 1);
                    // In high mode every value is 0xFFF0 to 0xFFFF, near the top of the range, so
                    // the lane sums carry.
                    for (std::uint16_t& p : source)
                        p = high ? static_cast<std::uint16_t>(0xFFF0 | (random() & 0xF))
                                 : static_cast<std::uint16_t>(random());
                    // The 4 extra zero bytes are the padding that the checksum reads past the last
                    // pixel.
                    std::vector<std::uint8_t> dest(2 * count + 4, 0);
                    const std::uint32_t sum =
                        EncodePixelsBigEndianSummed(source.data() + 1, dest.data(), count, flip, path);
                    ASSERT_EQ(std::vector<std::uint8_t>(dest.begin(), dest.begin() + 2 * count),
                              Reference(source.data() + 1, count, flip));
                    // The byte count is rounded up to a multiple of 4. For example, count 3 gives
                    // 6 bytes, rounded to 8, with the last two zero.
                    EXPECT_EQ(sum, FitsWordSum(dest.data(), (2 * count + 3) / 4 * 4));
                }
    }
}

}  // namespace
