// FITS cards, header templates and pixel encoding, compared byte for byte with the expected output.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "storage/fits_checksum.h"
#include "storage/fits_file_buffer.h"
#include "tests/storage/fits_test_frames.h"

namespace {

using Buffer = TevFITSFileBuffer;

// Checks that TevFITSFileBuffer writes FITS cards, header templates, big-endian 16-bit pixel data
// and optional standard keys byte for byte, by cutting the written blocks back into 80-column
// cards and comparing them with fixed expectations. Cards and Pad80 turn raw bytes into comparable
// strings, and the FitsHeader fixture gives each test a four-block buffer and a frame that
// MakeFrame fills with a width, a height and pixels. The static card writers and value texts are
// checked on their own, and the Append methods are checked through whole HDUs. Tests that reuse
// the fixture buffer call Reset before each append, so every case reads from offset zero.
std::string Pad80(const std::string& card) { return card + std::string(80 - card.size(), ' '); }

// The header block of a buffer as 80-column cards, trailing spaces removed.
std::vector<std::string> Cards(const std::uint8_t* data, std::int32_t bytes) {
    std::vector<std::string> cards;
    // Steps one card at a time, so 2880 bytes give 36 slots. Callers pass whole multiples of 80.
    for (std::int32_t at = 0; at < bytes; at += 80) {
        std::string card(reinterpret_cast<const char*>(data) + at, 80);
        // On an all-space card find_last_not_of returns npos, and npos + 1 wraps to 0, so the card
        // becomes empty. That is what lets the loop below drop blank cards.
        card.erase(card.find_last_not_of(' ') + 1);
        cards.push_back(card);
    }
    while (!cards.empty() && cards.back().empty()) cards.pop_back();
    // Blank cards inside the block are kept and only trailing ones are removed, so a missing card
    // in the middle still shows up in a comparison.
    return cards;
}

// 34 cards ending with END. There is no BZERO or BSCALE because the frames compared with it top
// out at 32767. FILEINDX 3 is FRAMINDX 35 divided by FRAMEMAX 10. Other tests index into it:
// SEQNAME is card 11, FILEINDX card 12 and FRAMTIME card 25.
const std::vector<std::string> kPrimaryHeader = {
    "SIMPLE  =                    T / file does conform to FITS standard",
    "BITPIX  =                   16 / number of bits per data pixel",
    "NAXIS   =                    2 / number of data axes",
    "NAXIS1  =                    4 / length of data axis 1",
    "NAXIS2  =                    2 / length of data axis 2",
    "EXTEND  =                    T / FITS dataset may contain extensions",
    "COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy",
    "COMMENT   and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H",
    "DATAMIN =                    3 / minimum pixel value",
    "DATAMAX =                32767 / maximum pixel value",
    "COMMENT   Non-standard Zarno keywords",
    "SEQNAME =              'Image' / name assigned to sequence of frames",
    "FILEINDX=                    3 / index value assigned to this FITS file",
    "FRAMEMAX=                   10 / maximum number of frames per file",
    "COMMENT   Note: FILEINDX = FRAMINDX / FRAMEMAX, for all frames in file",
    "CARDINDX=                    1 / data acquisition card index",
    "THRDINDX=                    0 / data acquisition thread index",
    "CCDNUM  =                    2 / camera-encoded CCD number",
    "FRAMENUM=         123456789012 / camera-encoded frame number",
    "FRAMINDX=                   35 / zero-based, frame index",
    "GRABINDX=                   30 / zero-based, grab index",
    "SAVEINDX=                   29 / zero-based, save index",
    "COMMENT   Note: dropped frame count (grab) = FRAMINDX - GRABINDX",
    "COMMENT         dropped frame count (save) = GRABINDX - SAVEINDX",
    "COMMENT                        lost frames = FRAMINDX - SAVEINDX",
    "FRAMTIME=                    0 / UTC time stamp (msecs since 00:00, 1/1/70)",
    "TIMEBIAS=                  -60 / (UTC - local time) (minutes)",
    "PIXCLOCK=                 1000 / camera-encoded pixel clock count",
    "DATCLOCK=                 1000 / acquisition card data clock count",
    "PIXCLKHZ=             20000000 / pixel clock frequency",
    "COMMENT   Note: dropped pixel count = PIXCLOCK - DATCLOCK",
    "COMMENT         for any pair of frames with same CCDNUM,",
    "COMMENT         frame period = DELTA(PIXCLOCK) / DELTA(FRAMENUM)",
    "END",
};

// 31 cards. XTENSION, PCOUNT and GCOUNT replace SIMPLE and EXTEND, and the sequence, file, card
// and thread index cards are gone. BZERO and BSCALE come right after the two reference comments,
// as card 9, because DATAMAX reaches 65535.
const std::vector<std::string> kExtensionHeaderWithZero = {
    "XTENSION= 'IMAGE   '           / image extension",
    "BITPIX  =                   16 / number of bits per data pixel",
    "NAXIS   =                    2 / number of data axes",
    "NAXIS1  =                    4 / length of data axis 1",
    "NAXIS2  =                    2 / length of data axis 2",
    "PCOUNT  =                    0 / required count settings",
    "GCOUNT  =                    1 / for image extension",
    "COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy",
    "COMMENT   and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H",
    "BZERO   =              32768.0 / offset data range to that of unsigned short",
    "BSCALE  =                  1.0 / default scaling factor",
    "DATAMIN =                    3 / minimum pixel value",
    "DATAMAX =                65535 / maximum pixel value",
    "COMMENT   Non-standard Zarno keywords",
    "CCDNUM  =                    2 / camera-encoded CCD number",
    "FRAMENUM=         123456789012 / camera-encoded frame number",
    "FRAMINDX=                   35 / zero-based, frame index",
    "GRABINDX=                   30 / zero-based, grab index",
    "SAVEINDX=                   29 / zero-based, save index",
    "COMMENT   Note: dropped frame count (grab) = FRAMINDX - GRABINDX",
    "COMMENT         dropped frame count (save) = GRABINDX - SAVEINDX",
    "COMMENT                        lost frames = FRAMINDX - SAVEINDX",
    "FRAMTIME=                    0 / UTC time stamp (msecs since 00:00, 1/1/70)",
    "TIMEBIAS=                  -60 / (UTC - local time) (minutes)",
    "PIXCLOCK=                 1000 / camera-encoded pixel clock count",
    "DATCLOCK=                 1000 / acquisition card data clock count",
    "PIXCLKHZ=             20000000 / pixel clock frequency",
    "COMMENT   Note: dropped pixel count = PIXCLOCK - DATCLOCK",
    "COMMENT         for any pair of frames with same CCDNUM,",
    "COMMENT         frame period = DELTA(PIXCLOCK) / DELTA(FRAMENUM)",
    "END",
};

class FitsHeader : public ::testing::Test {
  protected:
    // Four 2880-byte blocks hold any single header plus the small frames used here. The tests with
    // standard keys allocate their own larger buffers.
    void SetUp() override { ASSERT_TRUE(m_Buffer.Allocate(4 * Buffer::kBlockBytes)); }
    Buffer m_Buffer;
    FrameImage m_Frame;
};

TEST_F(FitsHeader, PrimaryHeaderMatchesTheTemplateCardForCard) {
    MakeFrame(m_Frame, 4, 2, {3, 10, 100, 1000, 10000, 20000, 30000, 32767});
    ASSERT_TRUE(m_Buffer.AppendPrimaryHeader(m_Frame));
    ASSERT_EQ(m_Buffer.GetLength(), 2880);
    // Only the first block is read. 34 cards fill 2720 bytes, and the two blank slots after END
    // are trimmed by Cards.
    EXPECT_EQ(Cards(m_Buffer.GetData(), 2880), kPrimaryHeader);
    // Every byte after the 34 cards up to the block end is a space.
    const std::string rest(reinterpret_cast<const char*>(m_Buffer.GetData()) + 34 * 80, 2880 - 34 * 80);
    EXPECT_EQ(rest, std::string(160, ' '));
    // The END card is END and 77 spaces; the first reference comment fills its card to column 80.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_Buffer.GetData()) + 33 * 80, 80), Pad80("END"));
    // Exactly 80 characters means the trim in Cards removed nothing, so the comment text reaches
    // column 80.
    EXPECT_EQ(kPrimaryHeader[6].size(), 80u);
}

TEST_F(FitsHeader, ExtensionHeaderWithZeroOffsetMatchesTheTemplateCardForCard) {
    // 65535 is above 32767, so this frame needs the zero offset.
    MakeFrame(m_Frame, 4, 2, {3, 10, 100, 1000, 10000, 20000, 32768, 65535});
    ASSERT_TRUE(m_Buffer.AppendExtensionHeader(m_Frame));
    ASSERT_EQ(m_Buffer.GetLength(), 2880);
    EXPECT_EQ(Cards(m_Buffer.GetData(), 2880), kExtensionHeaderWithZero);
    // XTENSION: the value starts in column 11, columns 21-30 blank, " /" in 31-32.
    const std::string xtension(reinterpret_cast<const char*>(m_Buffer.GetData()), 80);
    // substr takes zero-based offsets, so offset 10 is column 11. The quoted type name is padded
    // to 8 characters inside the quotes.
    EXPECT_EQ(xtension.substr(10, 10), "'IMAGE   '");
    EXPECT_EQ(xtension.substr(20, 10), std::string(10, ' '));
    EXPECT_EQ(xtension.substr(30, 2), " /");
}

TEST_F(FitsHeader, PrimaryHeaderWithZeroOffsetFillsTheBlock) {
    // The largest pixel is 32768, one more than in the first test. That alone is enough to add
    // BZERO and BSCALE to a primary header.
    MakeFrame(m_Frame, 4, 2, {3, 10, 100, 1000, 10000, 20000, 30000, 32768});
    ASSERT_TRUE(m_Buffer.AppendPrimaryHeader(m_Frame));
    const auto cards = Cards(m_Buffer.GetData(), 2880);
    // 34 template cards plus BZERO and BSCALE fill the block to 36. They sit at 8 and 9, before
    // DATAMIN, so END moves to 35.
    ASSERT_EQ(cards.size(), 36u);
    EXPECT_EQ(cards[8], "BZERO   =              32768.0 / offset data range to that of unsigned short");
    EXPECT_EQ(cards[9], "BSCALE  =                  1.0 / default scaling factor");
    EXPECT_EQ(cards[35], "END");
}

struct FrameValueCase {
    const char* name;
    std::uint64_t time;
    std::int32_t frameIndex, framesPerFile;
    const char* frameTimeCard;
    const char* fileIndexCard;
};

// From these cases the frame time is counted in units of 10000 per millisecond after
// kFileTimeUnixEpoch: 9999 units still give 0 ms. In the large case 16094592000000000 / 10000 =
// 1609459200000, plus 12345678 / 10000 = 1234, gives 1609459201234. FILEINDX is FRAMINDX /
// FRAMEMAX (35 / 10 = 3, 9 / 10 = 0), and it is -1 when there are no frames per file, instead of a
// division by zero.
const FrameValueCase kFrameValueCases[] = {
    {"epoch", platform::kFileTimeUnixEpoch, 35, 10,
     "FRAMTIME=                    0 / UTC time stamp (msecs since 00:00, 1/1/70)",
     "FILEINDX=                    3 / index value assigned to this FITS file"},
    {"9999 units after the epoch", platform::kFileTimeUnixEpoch + 9999, 9, 10,
     "FRAMTIME=                    0 / UTC time stamp (msecs since 00:00, 1/1/70)",
     "FILEINDX=                    0 / index value assigned to this FITS file"},
    {"one ms before the epoch", platform::kFileTimeUnixEpoch - 10000, 0, 1,
     "FRAMTIME=                   -1 / UTC time stamp (msecs since 00:00, 1/1/70)",
     "FILEINDX=                    0 / index value assigned to this FITS file"},
    {"2021-01-01", platform::kFileTimeUnixEpoch + 16094592000000000ULL + 12345678, 2147483647, 1,
     "FRAMTIME=        1609459201234 / UTC time stamp (msecs since 00:00, 1/1/70)",
     "FILEINDX=           2147483647 / index value assigned to this FITS file"},
    {"no frames per file", platform::kFileTimeUnixEpoch, 35, 0,
     "FRAMTIME=                    0 / UTC time stamp (msecs since 00:00, 1/1/70)",
     "FILEINDX=                   -1 / index value assigned to this FITS file"},
};

TEST_F(FitsHeader, FrameTimeAndFileIndex) {
    for (const FrameValueCase& c : kFrameValueCases) {
        SCOPED_TRACE(c.name);
        MakeFrame(m_Frame, 4, 2, {0, 0, 0, 0, 0, 0, 0, 0});
        m_Frame.SetTime(c.time);
        m_Frame.SetFrameIndex(c.frameIndex);
        m_Frame.SetFramesPerFile(c.framesPerFile);
        // The fixture buffer is shared by all cases. Without Reset each header would be appended
        // after the last one, while Cards reads only the first block.
        m_Buffer.Reset();
        ASSERT_TRUE(m_Buffer.AppendPrimaryHeader(m_Frame));
        const auto cards = Cards(m_Buffer.GetData(), 2880);
        EXPECT_EQ(cards[25], c.frameTimeCard);
        EXPECT_EQ(cards[12], c.fileIndexCard);
    }
}

struct SequenceNameCase {
    const char* name;
    std::string sequence;
    std::string card;  // trailing spaces removed
};

// A short string is right-justified so its closing quote lands in column 30. 18 characters plus
// two quotes exactly fill columns 11-30, and longer strings run on from column 11. At most 68
// characters fit between the quotes (80 - 10 - 2). An apostrophe is doubled, and the cut never
// leaves half a doubled pair: 67 'f' plus the doubled quote would need 69, so the cut stops at 67.
const std::vector<SequenceNameCase> kSequenceNameCases = {
    {"5 characters, right-justified", "Image",
     "SEQNAME =              'Image' / name assigned to sequence of frames"},
    {"18 characters fill columns 11-30", std::string(18, 'a'),
     "SEQNAME = '" + std::string(18, 'a') + "' / name assigned to sequence of frames"},
    {"19 characters start in column 11", std::string(19, 'b'),
     "SEQNAME = '" + std::string(19, 'b') + "' / name assigned to sequence of frames"},
    {"65 characters leave one comment column", std::string(65, 'c'),
     "SEQNAME = '" + std::string(65, 'c') + "' /"},
    {"66 characters leave no comment", std::string(66, 'd'), "SEQNAME = '" + std::string(66, 'd') + "'"},
    {"70 characters are cut to 68", std::string(70, 'e'), "SEQNAME = '" + std::string(68, 'e') + "'"},
    {"apostrophe doubled", "O'Brien", "SEQNAME =           'O''Brien' / name assigned to sequence of frames"},
    {"doubled pair never split by the cut", std::string(67, 'f') + "'x",
     "SEQNAME = '" + std::string(67, 'f') + "'"},
    {"no name", "", "SEQNAME =                   '' / name assigned to sequence of frames"},
};

TEST_F(FitsHeader, SequenceNameColumns) {
    for (const SequenceNameCase& c : kSequenceNameCases) {
        SCOPED_TRACE(c.name);
        MakeFrame(m_Frame, 4, 2, {0, 0, 0, 0, 0, 0, 0, 0});
        m_Frame.SetSequenceName(c.sequence.c_str());
        m_Buffer.Reset();
        ASSERT_TRUE(m_Buffer.AppendPrimaryHeader(m_Frame));
        EXPECT_EQ(Cards(m_Buffer.GetData(), 2880)[11], c.card);
    }
    // A null name is written as an empty string.
    EXPECT_STREQ(Buffer::String(nullptr).GetText(), "''");
}

struct CardCase {
    const char* name;
    const char* keyword;
    const char* value;    // null: none
    const char* comment;  // null: none
    std::string card;     // trailing spaces removed
};

// A value normally ends in column 30. A 21-character value cannot fit in columns 11-30, so it
// starts in column 11 and runs on. Without a value no "= " is written, and the comment separator
// follows column 10.
const std::vector<CardCase> kCardCases = {
    {"keyword cut to 8", "LONGKEYWORD", "1", nullptr, "LONGKEYW=                    1"},
    {"21-character value from column 11", "K", "123456789012345678901", " c",
     "K       = 123456789012345678901 / c"},
    {"no value, with comment", "K", nullptr, " c", "K          / c"},
    {"END", "END", nullptr, nullptr, "END"},
};

TEST(FitsCard, ColumnRules) {
    // Cuts: a comment to 48 columns after a short value, a value to 70 (no comment room), a comment to the
    // one column a 65-character value leaves.
    char slot[80];
    const std::string longComment(60, 'c');
    std::memset(slot, ' ', 80);
    // "K       =                    1 /" takes 32 columns, which leaves 80 - 32 = 48 for the
    // comment.
    Buffer::WriteCard(slot, "K", "1", longComment.c_str());
    EXPECT_EQ(std::string(slot, 80), "K       =                    1 /" + std::string(48, 'c'));

    const std::string longValue(75, '9');
    std::memset(slot, ' ', 80);
    // 10 columns of keyword and "= " plus 70 of value fill the card, so the comment is dropped
    // entirely.
    Buffer::WriteCard(slot, "K", longValue.c_str(), " c");
    EXPECT_EQ(std::string(slot, 80), "K       = " + std::string(70, '9'));

    const std::string value65(65, 'v');
    std::memset(slot, ' ', 80);
    // 10 + 65 = 75 columns, and " /" takes 76-77. The comment " comment" keeps only the 3 columns
    // left: " co".
    Buffer::WriteCard(slot, "K", value65.c_str(), " comment");
    EXPECT_EQ(std::string(slot, 80), "K       = " + value65 + " / co");

    for (const CardCase& c : kCardCases) {
        SCOPED_TRACE(c.name);
        std::memset(slot, ' ', 80);
        Buffer::WriteCard(slot, c.keyword, c.value, c.comment);
        EXPECT_EQ(std::string(slot, 80), Pad80(c.card));
    }
}

TEST(FitsCard, CommentAndHistoryAreCutTo72) {
    const std::string text72(72, 't');
    char slot[80];
    std::memset(slot, ' ', 80);
    // "COMMENT " takes 8 columns, so the text is cut to 80 - 8 = 72.
    Buffer::WriteComment(slot, (text72 + "overflow").c_str());
    EXPECT_EQ(std::string(slot, 80), "COMMENT " + text72);
    std::memset(slot, ' ', 80);
    Buffer::WriteHistory(slot, "  made here");
    // Leading spaces of the history text are kept as given, starting in column 9.
    EXPECT_EQ(std::string(slot, 80), Pad80("HISTORY   made here"));
}

TEST(FitsCard, ValueTexts) {
    EXPECT_STREQ(Buffer::Number(std::int32_t{0}).GetText(), "0");
    // The minimum of each width is written in full, with no overflow from negating it.
    EXPECT_STREQ(Buffer::Number(std::int32_t{-2147483647 - 1}).GetText(), "-2147483648");
    EXPECT_STREQ(Buffer::Number(std::int64_t{-9223372036854775807LL - 1}).GetText(), "-9223372036854775808");
    EXPECT_STREQ(Buffer::Number(std::int64_t{9223372036854775807LL}).GetText(), "9223372036854775807");
    EXPECT_STREQ(Buffer::Logical(true).GetText(), "T");
    EXPECT_STREQ(Buffer::Logical(false).GetText(), "F");
    // Constant text is written as given, without quotes or reformatting.
    EXPECT_STREQ(Buffer::Constant("32768.0").GetText(), "32768.0");
    EXPECT_STREQ(Buffer::String("IMAGE   ").GetText(), "'IMAGE   '");
}

struct PixelCase {
    const char* name;
    std::int32_t width, height;
    std::vector<std::uint16_t> pixels;
    std::vector<std::uint8_t> stored;  // the first bytes of the data
    std::int32_t paddedBytes;
};

// Stored bytes are big-endian. With the zero offset 0 becomes -32768 = 0x8000 and 65535 becomes
// 32767 = 0x7FFF. Data is padded with zero bytes to a multiple of 2880: 1440 pixels are exactly
// 2880 bytes, while 11 x 131 = 1441 pixels need 2882 bytes and so two blocks.
std::vector<PixelCase> PixelCases() {
    return {
        {"below 32768 stored unchanged",
         3,
         1,
         {0, 0x1234, 32767},
         {0x00, 0x00, 0x12, 0x34, 0x7F, 0xFF},
         2880},
        {"32768 and above stored minus 32768",
         3,
         1,
         {0, 32768, 65535},
         {0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF},
         2880},
        {"1 x 1 padded with 2878 zeros", 1, 1, {0x0102}, {0x01, 0x02}, 2880},
        {"1440 pixels fill one block", 40, 36, std::vector<std::uint16_t>(1440, 0x0A0B), {0x0A, 0x0B}, 2880},
        {"1441 pixels need two blocks",
         11,
         131,
         std::vector<std::uint16_t>(1441, 0xFFFF),
         {0x7F, 0xFF},
         5760},
    };
}

TEST_F(FitsHeader, PixelEncodingAndPadding) {
    for (const PixelCase& c : PixelCases()) {
        SCOPED_TRACE(c.name);
        MakeFrame(m_Frame, c.width, c.height, c.pixels);
        m_Buffer.Reset();
        ASSERT_TRUE(m_Buffer.AppendPixelData(m_Frame));
        ASSERT_EQ(m_Buffer.GetLength(), c.paddedBytes);
        const std::uint8_t* data = m_Buffer.GetData();
        EXPECT_EQ(std::vector<std::uint8_t>(data, data + c.stored.size()), c.stored);
        // Every pixel round-trips through the FITS convention, and the padding is zero.
        const bool zero = m_Frame.GetDataMax() >= 32768;
        const std::size_t count = c.pixels.size();
        for (std::size_t i = 0; i < count; ++i) {
            // The two bytes are read back as a signed 16-bit value. For example 0x8000 gives
            // -32768, and -32768 + 32768 = 0.
            const auto stored = static_cast<std::int16_t>((data[2 * i] << 8) | data[2 * i + 1]);
            ASSERT_EQ(stored + (zero ? 32768 : 0), c.pixels[i]) << "pixel " << i;
        }
        // Padding starts right after the last pixel's two bytes, so for 1441 pixels bytes 2882 to
        // 5759 must all be zero.
        for (std::int32_t i = static_cast<std::int32_t>(2 * count); i < c.paddedBytes; ++i)
            ASSERT_EQ(data[i], 0) << "padding byte " << i;
    }
}

TEST_F(FitsHeader, AppendsThatDoNotFitChangeNothing) {
    Buffer small;
    // One byte short of two blocks, so only 2879 bytes remain free after the header.
    ASSERT_TRUE(small.Allocate(2880 + 2879));
    MakeFrame(m_Frame, 40, 37, std::vector<std::uint16_t>(40 * 37, 7));  // 2960 bytes: two blocks
    // The header leaves exactly 2879 bytes free.
    ASSERT_TRUE(small.AppendPrimaryHeader(m_Frame));
    // Marks the free space, so any partial write by the failing appends below would show up.
    std::memset(small.GetData() + 2880, 0xAA, 2879);
    // 40 x 37 x 2 = 2960 bytes, padded to 5760, will not fit in 2879.
    EXPECT_FALSE(small.AppendPixelData(m_Frame));
    // An extension header needs a full 2880-byte block, one more than is free.
    EXPECT_FALSE(small.AppendExtensionHeader(m_Frame));
    EXPECT_EQ(small.GetLength(), 2880);
    // The marker is intact, so the failed appends wrote nothing.
    EXPECT_EQ(small.GetData()[2880], 0xAA);

    Buffer none;
    // A buffer that was never allocated refuses every append.
    EXPECT_FALSE(none.AppendPrimaryHeader(m_Frame));
    EXPECT_FALSE(none.AppendPixelData(m_Frame));
}

TEST_F(FitsHeader, PixelDataRefusesFramesThatAreNotTwoBytesPerPixel) {
    // One byte per pixel: the buffer holds width x height bytes, not 16-bit pixels; reading them as
    // 16-bit values would run past the buffer.
    ASSERT_TRUE(m_Frame.AllocatePixels(64));
    ASSERT_TRUE(m_Frame.SetSize(8, 8, 1));
    m_Frame.SetDataMax(10);
    EXPECT_FALSE(m_Buffer.AppendPixelData(m_Frame));
    EXPECT_EQ(m_Buffer.GetLength(), 0);
    // An empty frame has no data bytes.
    FrameImage empty;
    // An empty frame succeeds and adds nothing: no padding block is written for zero bytes.
    EXPECT_TRUE(m_Buffer.AppendPixelData(empty));
    EXPECT_EQ(m_Buffer.GetLength(), 0);
}

TEST_F(FitsHeader, FramesInOneFileDecideTheZeroOffsetEach) {
    // Frame one tops out at 30000, so it gets no offset. Frame two reaches 40000, so it does.
    MakeFrame(m_Frame, 4, 2, {0, 1, 2, 3, 4, 5, 6, 30000});
    ASSERT_TRUE(m_Buffer.AppendPrimaryHeader(m_Frame));
    ASSERT_TRUE(m_Buffer.AppendPixelData(m_Frame));
    MakeFrame(m_Frame, 4, 2, {0, 1, 2, 3, 4, 5, 6, 40000});
    ASSERT_TRUE(m_Buffer.AppendExtensionHeader(m_Frame));
    ASSERT_TRUE(m_Buffer.AppendPixelData(m_Frame));
    // Each header and each data unit fits in one block, so the layout is header at 0, data at
    // 2880, extension header at 5760 and data at 8640.
    ASSERT_EQ(m_Buffer.GetLength(), 4 * 2880);
    const auto first = Cards(m_Buffer.GetData(), 2880);
    // The extension header begins two blocks in, after the primary header and its data.
    const auto second = Cards(m_Buffer.GetData() + 2 * 2880, 2880);
    EXPECT_EQ(first.size(), 34u);
    EXPECT_EQ(second.size(), 31u);
    // Only the second HDU carries BZERO, in the same slot as in kExtensionHeaderWithZero.
    EXPECT_EQ(second[9].substr(0, 8), "BZERO   ");
    // Offset 14 is the high byte of pixel 7, which holds 2 bytes x index 7.
    EXPECT_EQ(m_Buffer.GetData()[2880 + 14], 0x75);      // 30000 = 0x7530, unchanged
    EXPECT_EQ(m_Buffer.GetData()[3 * 2880 + 14], 0x1C);  // 40000 - 32768 = 0x1C40
}

// FNV-1a over the buffer's content: a whole file in one number.
std::uint64_t ContentHash(const Buffer& buffer) {
    // The 64-bit FNV-1a offset basis and prime. Any change to a single byte of the file changes
    // the result.
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::int32_t i = 0; i < buffer.GetLength(); ++i)
        hash = (hash ^ buffer.GetData()[i]) * 1099511628211ULL;
    return hash;
}

// A file of three frames through AppendFrame: a primary HDU without the zero offset, an extension with it
// and one without, of odd and even pixel counts, each with a start time.
void AppendThreeFrames(Buffer& buffer, FrameImage& frame) {
    // Frame one has 8 pixels with no offset, frame two 7 pixels (odd, so its data does not end on
    // a 4-byte word) with the offset, and frame three 6 small pixels with no offset.
    const std::vector<std::vector<std::uint16_t>> pixels = {
        {3, 10, 100, 1000, 10000, 20000, 30000, 32767}, {0, 1, 32768, 65535, 7, 9, 11}, {5, 4, 3, 2, 1, 0}};
    const std::int32_t widths[] = {4, 7, 3};
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        // The height is the pixel count divided by the width: 8/4 = 2, 7/7 = 1 and 6/3 = 2.
        MakeFrame(frame, widths[k], static_cast<std::int32_t>(pixels[k].size()) / widths[k], pixels[k]);
        frame.SetFrameIndex(35 + static_cast<std::int32_t>(k));
        // 2026-12-18 00:51:02.1234567 UTC plus k x 40 ms
        frame.SetStartTime(platform::kFileTimeUnixEpoch + 17975550621234567ULL + 400000ULL * k);
        ASSERT_TRUE(buffer.AppendFrame(frame));
    }
}

// Without the standard keys every byte stays as the templates give it: the content hash of this file was
// taken before the setting existed.
TEST_F(FitsHeader, WithoutStandardKeysAFileIsByteForByteUnchanged) {
    Buffer buffer;
    ASSERT_TRUE(buffer.Allocate(16 * Buffer::kBlockBytes));
    AppendThreeFrames(buffer, m_Frame);
    // Three one-block headers plus three one-block data units make six blocks.
    ASSERT_EQ(buffer.GetLength(), 6 * 2880);
    // The expected hash is a fixed number recorded for this exact output. Any byte that changes in
    // the templates or in the encoding breaks it.
    EXPECT_EQ(ContentHash(buffer), 0x59b80d6e1c44ab59ULL);
    EXPECT_EQ(Cards(buffer.GetData(), 2880), kPrimaryHeader);
}

// The standard keys: the primary header takes two blocks, every HDU carries DATE-OBS, MJD-OBS, TIMESYS,
// CHECKSUM and DATASUM before END, DATASUM is the data's sum and every HDU sums to -0.
TEST_F(FitsHeader, StandardKeysMakeEveryHduProveItself) {
    Buffer buffer;
    ASSERT_TRUE(buffer.Allocate(16 * Buffer::kBlockBytes));
    buffer.SetStandardKeys(true);
    AppendThreeFrames(buffer, m_Frame);
    // The primary header grows to two blocks, so the file takes one block more than without
    // standard keys.
    ASSERT_EQ(buffer.GetLength(), 7 * 2880);
    struct Hdu {
        std::int32_t header, data, cards;
        const char* date;
        const char* mjd;
    };
    // Each entry gives the header offset, the data offset and the card count. 39 = the primary
    // template's 33 cards without END, plus six. 36 = 30 + 6 for the extension with the offset. 34
    // = 28 + 6 for the one without, which also lacks BZERO and BSCALE.
    const Hdu hdus[] = {{0, 2 * 2880, 39, "'2026-12-18T00:51:02.123'", "61392.035441238"},
                        {3 * 2880, 4 * 2880, 36, "'2026-12-18T00:51:02.163'", "61392.035441701"},
                        {5 * 2880, 6 * 2880, 34, "'2026-12-18T00:51:02.203'", "61392.035442164"}};
    for (const Hdu& h : hdus) {
        SCOPED_TRACE(h.header);
        const std::vector<std::string> cards = Cards(buffer.GetData() + h.header, h.data - h.header);
        ASSERT_EQ(static_cast<std::int32_t>(cards.size()), h.cards);
        const std::size_t n = cards.size();
        // The six cards at the end are DATE-OBS, MJD-OBS, TIMESYS, CHECKSUM, DATASUM and END, in
        // that order.
        EXPECT_EQ(cards[n - 6],
                  "DATE-OBS= " + std::string(h.date) + " / UTC start of the frame's first sample");
        EXPECT_EQ(cards[n - 5].substr(0, 30),
                  "MJD-OBS =" + std::string(21 - std::strlen(h.mjd), ' ') + h.mjd);
        EXPECT_EQ(cards[n - 4], "TIMESYS = 'UTC'                / time scale of DATE-OBS and MJD-OBS");
        EXPECT_EQ(cards[n - 3].substr(0, 11), "CHECKSUM= '");
        // The 16 checksum characters fill columns 12-27 between the quotes.
        EXPECT_EQ(cards[n - 3].substr(27), "'   / HDU checksum");
        EXPECT_EQ(cards[n - 1], "END");
        // Each data unit here is one block, so its sum covers 2880 bytes, zero padding included.
        const std::uint32_t dataSum = FitsWordSum(buffer.GetData() + h.data, 2880);
        // DATASUM is a quoted decimal string padded to column 30, so " /" lands in columns 31-32
        // as on other cards.
        EXPECT_EQ(cards[n - 2], "DATASUM = '" + std::to_string(dataSum) + "'" +
                                    std::string(18 - std::to_string(dataSum).size(), ' ') +
                                    " / data unit checksum");
        // The header's sum, CHECKSUM card included, added to the data sum in ones' complement must
        // give all ones (negative zero). This is what makes each HDU check itself.
        EXPECT_EQ(OnesComplementAdd(FitsWordSum(buffer.GetData() + h.header, h.data - h.header), dataSum),
                  0xFFFFFFFFu);
        for (char c : cards[n - 3].substr(11, 16))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    }
    // The rest of the frame's cards are those of the templates.
    const std::vector<std::string> primary = Cards(buffer.GetData(), 2 * 2880);
    // The template cards come first and unchanged: the standard keys go in just before END.
    EXPECT_EQ(std::vector<std::string>(primary.begin(), primary.begin() + 33),
              std::vector<std::string>(kPrimaryHeader.begin(), kPrimaryHeader.end() - 1));
}

// A frame without a start time says why DATE-OBS is missing; a frame too large for its two-block primary
// header is refused whole.
TEST_F(FitsHeader, StandardKeysWithoutStartTimeAndWithoutRoom) {
    Buffer buffer;
    ASSERT_TRUE(buffer.Allocate(3 * Buffer::kBlockBytes - 1));
    buffer.SetStandardKeys(true);
    MakeFrame(m_Frame, 4, 2, {3, 10, 100, 1000, 10000, 20000, 30000, 32767});
    // Two header blocks plus one data block are needed, one byte more than the capacity.
    EXPECT_EQ(buffer.GetFrameBytes(m_Frame), 3 * 2880);
    EXPECT_FALSE(buffer.AppendFrame(m_Frame));
    // The frame is refused as a whole: not even the header is written.
    EXPECT_EQ(buffer.GetLength(), 0);
    ASSERT_TRUE(buffer.Allocate(3 * Buffer::kBlockBytes));
    buffer.SetStandardKeys(true);
    ASSERT_TRUE(buffer.AppendFrame(m_Frame));
    const std::vector<std::string> cards = Cards(buffer.GetData(), 2 * 2880);
    // 33 template cards plus the explaining COMMENT, TIMESYS, CHECKSUM, DATASUM and END make 38.
    ASSERT_EQ(cards.size(), 38u);
    EXPECT_EQ(cards[33], "COMMENT   DATE-OBS, MJD-OBS left out: the card's sample clock gave no start time");
    EXPECT_EQ(cards[34].substr(0, 15), "TIMESYS = 'UTC'");
    // Without DATE-OBS the HDU still sums to all ones.
    EXPECT_EQ(OnesComplementAdd(FitsWordSum(buffer.GetData(), 2 * 2880),
                                FitsWordSum(buffer.GetData() + 2 * 2880, 2880)),
              0xFFFFFFFFu);
}

// The checksum encoding: every value of a byte position gives characters from 0-9, A-Z, a-z, and the 16
// characters stand for the complement of the sum once rotated back into place.
TEST(FitsChecksum, EncodingGivesTheComplementInPlainCharacters) {
    // Covers zero, all ones, a lone top bit and mixed byte patterns, so every byte position sees
    // both extremes.
    const std::uint32_t sums[] = {0, 1, 0xFFFFFFFFu, 0x12345678u, 0x80000000u, 0xDEADBEEFu, 0x3A3B3C3Du};
    for (std::uint32_t sum : sums) {
        SCOPED_TRACE(sum);
        char card[80];
        std::memset(card, ' ', sizeof card);
        // Sixteen '0' characters hold the checksum's place, as in a header whose sum is taken
        // before encoding.
        std::memcpy(card + 11, "0000000000000000", 16);
        // The card's sum with the placeholders, so it can be taken out again below.
        const std::uint32_t zeros = FitsWordSum(reinterpret_cast<const std::uint8_t*>(card), 80);
        EncodeFitsChecksum(sum, card + 11);
        for (int i = 11; i < 27; ++i)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(card[i]))) << card[i];
        // The card now adds exactly the complement of sum (beyond what the zeros added).
        const std::uint32_t encoded = FitsWordSum(reinterpret_cast<const std::uint8_t*>(card), 80);
        // Adding ~zeros subtracts the placeholder sum in ones' complement. What remains, plus sum,
        // must be negative zero, so the encoded characters stand for ~sum.
        EXPECT_EQ(OnesComplementAdd(OnesComplementAdd(encoded, ~zeros), sum), 0xFFFFFFFFu);
    }
}

}  // namespace
