// zfg-verify's checksum sums: the AVX2 and the portable path against a plain word-by-word reference, over
// sizes around the vector steps and the flushes of their narrow lanes, with bytes that make every lane
// carry. Then whole files larger than one read: a header and data that cross the reads' boundaries, each
// flipped byte named with its HDU.
#include "tools/fits_checksum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/fits_checksum.h"
#include "tests/support/temp_folder.h"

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
    const std::size_t sizes[] = {0,
                                 4,
                                 28,
                                 32,
                                 36,
                                 64,
                                 68,
                                 2880,
                                 4096,
                                 4100,
                                 8188,
                                 8192,
                                 8196,
                                 3 * 8192 + 12,
                                 32768 * 32 + 4,
                                 32768 * 64 + 2880,
                                 32768 * 64 * 2 + 4};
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

// A FITS file of 16-bit images with DATASUM and CHECKSUM in every HDU, built in memory.
class FitsBytes {
  public:
    // Appends an HDU of one header block holding width x height pixels of noise.
    void AddImage(int width, int height, bool primary, std::mt19937& random) {
        const std::size_t start = m_Bytes.size();
        std::vector<std::string> cards = {primary ? "SIMPLE  =                    T" : "XTENSION= 'IMAGE   '",
                                          "BITPIX  =                   16", "NAXIS   =                    2",
                                          "NAXIS1  = " + Right(width), "NAXIS2  = " + Right(height)};
        if (!primary)
            cards.insert(cards.end(), {"PCOUNT  =                    0", "GCOUNT  =                    1"});
        cards.push_back("CHECKSUM= '0000000000000000'");
        const std::size_t dataBytes = std::size_t{2} * width * height;
        std::vector<std::uint8_t> data((dataBytes + 2879) / 2880 * 2880, 0);
        for (std::size_t i = 0; i < dataBytes; ++i) data[i] = static_cast<std::uint8_t>(random());
        const std::uint32_t dataSum = FitsWordSum(data.data(), data.size());
        cards.push_back("DATASUM = '" + std::to_string(dataSum) + "'");
        cards.push_back("END");
        std::string header;
        for (const std::string& card : cards) header += card + std::string(80 - card.size(), ' ');
        header.resize(2880, ' ');
        m_Bytes.insert(m_Bytes.end(), header.begin(), header.end());
        const std::size_t checksumAt = start + 80 * (cards.size() - 3) + 11;
        const std::uint32_t headerSum = FitsWordSum(m_Bytes.data() + start, 2880);
        char encoded[16];
        EncodeFitsChecksum(OnesComplementAdd(headerSum, dataSum), encoded);
        std::memcpy(m_Bytes.data() + checksumAt, encoded, 16);
        m_Bytes.insert(m_Bytes.end(), data.begin(), data.end());
    }
    std::vector<std::uint8_t>& Bytes() { return m_Bytes; }

  private:
    static std::string Right(int value) {
        const std::string text = std::to_string(value);
        return std::string(20 - text.size(), ' ') + text;
    }
    std::vector<std::uint8_t> m_Bytes;
};

ChecksumCheck CheckFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    platform::File out;
    EXPECT_TRUE(out.open(path.c_str(), platform::FileMode::Create).ok());
    EXPECT_TRUE(out.write(bytes.data(), bytes.size()).ok());
    EXPECT_TRUE(out.close().ok());
    platform::File in;
    EXPECT_TRUE(in.open(path.c_str(), platform::FileMode::ReadExisting).ok());
    return VerifyFitsChecksums(in);
}

// Data is read 256 KiB at a time after the first two blocks, so read boundaries fall at 5760 + k x 262144;
// with more than 1 MiB to read, the even chunks are read and summed by the calling thread and the odd ones
// by a helper thread. HDU 1 holds 92 blocks of data (480 x 276 pixels): HDU 2's header is block 93, 267840
// to 270720, across the boundary at 267904 from the first chunk into the helper's first; its data (600 x
// 700 pixels, 840000 bytes in 292 blocks) crosses three more boundaries, fills the helper's second chunk
// wholly (taken as its sum alone) and ends inside a read.
TEST(FitsChecksumFile, HeadersAndDataAcrossReadBoundaries) {
    std::mt19937 random(11);
    FitsBytes fits;
    fits.AddImage(480, 276, true, random);
    fits.AddImage(600, 700, false, random);
    const std::vector<std::uint8_t> sound = fits.Bytes();
    ASSERT_EQ(sound.size(), 2880u * (1 + 92 + 1 + 292));
    zfg_test::TempFolder folder;
    const std::string path = folder.Path() + "/file.fits";

    const ChecksumCheck check = CheckFile(path, sound);
    EXPECT_TRUE(check.m_Sound) << check.m_Problem;
    EXPECT_EQ(check.m_Hdus, 2);
    EXPECT_EQ(check.m_Summed, 2);

    const std::size_t boundary = 5760 + 262144, second = boundary + 262144, end = sound.size();
    struct Flip {
        const char* m_What;
        std::size_t m_Offset;
        const char* m_Reason;
    };
    const Flip flips[] = {
        {"HDU 1's data, the last byte of the first data read", boundary - 2880 - 1,
         "HDU 1: its data changed"},
        {"HDU 2's header before the boundary", boundary - 1, "HDU 2: its header changed"},
        {"HDU 2's header after the boundary", boundary, "HDU 2: its header changed"},
        {"HDU 2's data, the last byte of a read", second - 1, "HDU 2: its data changed"},
        {"HDU 2's data, the first byte of the next read", second, "HDU 2: its data changed"},
        {"HDU 2's data inside a chunk the helper sums whole", boundary + 2 * 262144 + 1001,
         "HDU 2: its data changed"},
        {"the last byte of the file, inside a read", end - 1, "HDU 2: its data changed"},
    };
    for (const Flip& flip : flips) {
        SCOPED_TRACE(flip.m_What);
        std::vector<std::uint8_t> bytes = sound;
        bytes[flip.m_Offset] ^= 0x10;
        const ChecksumCheck damaged = CheckFile(path, bytes);
        EXPECT_FALSE(damaged.m_Sound);
        EXPECT_EQ(damaged.m_Problem.rfind(flip.m_Reason, 0), 0u) << damaged.m_Problem;
    }
    // Cut inside a read, at a length that is no whole number of words.
    std::vector<std::uint8_t> cut(sound.begin(), sound.end() - 1001);
    const ChecksumCheck short_ = CheckFile(path, cut);
    EXPECT_FALSE(short_.m_Sound);
    EXPECT_EQ(short_.m_Problem, "HDU 2: the file ends inside its data");
}

}  // namespace
