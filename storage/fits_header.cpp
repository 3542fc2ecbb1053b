// FITS side of TevFITSFileBuffer: card formatting, value texts, the two header templates, the pixel
// encoding and the whole-frame append (AppendFrame). Every append writes at the end of the content and
// changes nothing when it does not fit.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/file_names.h"
#include "platform/clock.h"
#include "storage/fits_checksum.h"
#include "storage/fits_file_buffer.h"
#include "storage/pixel_encoding.h"

namespace {

// Long values, and fixed-format values written by WriteFixedCard, start at this 0-based column;
// short values are right-aligned instead so that they end just before kValueEndColumn.
constexpr int kValueColumn = 10;     // 0-based column 11: "= " stands in columns 9-10
constexpr int kValueEndColumn = 30;  // a short value ends in column 30
// A value of up to this many characters counts as short: kValueEndColumn minus kValueColumn, so
// right-aligning it never runs left of column 10.
constexpr int kShortValue = 20;
// The most value characters a card takes, which is the 80-byte card minus the 10 columns before
// the value.
constexpr int kLongValue = 70;
constexpr int kTextColumn = 8;  // COMMENT / HISTORY text from column 9
constexpr int kTextLength = 72;
// With its two enclosing apostrophes, a full string value is exactly kLongValue characters long.
constexpr int kQuotedLength = 68;  // characters between the apostrophes of a string value

const char* const kFitsReference1 =
    "  FITS (Flexible Image Transport System) format is defined in 'Astronomy";
const char* const kFitsReference2 = "  and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H";
const char* const kZarnoKeywords = "  Non-standard Zarno keywords";
const char* const kFileIndexNote = "  Note: FILEINDX = FRAMINDX / FRAMEMAX, for all frames in file";
const char* const kDroppedNotes[3] = {
    "  Note: dropped frame count (grab) = FRAMINDX - GRABINDX",
    "        dropped frame count (save) = GRABINDX - SAVEINDX",
    "                       lost frames = FRAMINDX - SAVEINDX",
};
const char* const kClockNotes[3] = {
    "  Note: dropped pixel count = PIXCLOCK - DATCLOCK",
    "        for any pair of frames with same CCDNUM,",
    "        frame period = DELTA(PIXCLOCK) / DELTA(FRAMENUM)",
};

const char* const kNoStartTime = "  DATE-OBS, MJD-OBS left out: the card's sample clock gave no start time";

// Copies at most max characters of text into dest; returns the count copied.
int CopyCut(char* dest, const char* text, int max) {
    // Writes no terminator and stops at max or at the text's end. The caller's slot must already
    // be blank-filled, and AppendHeader's memset does this.
    int n = 0;
    while (n < max && text[n] != '\0') {
        dest[n] = text[n];
        ++n;
    }
    return n;
}

// The keyword is cut to 8 characters and the text to the 72 columns that remain. A null text
// leaves a card holding only the keyword.
void WriteTextCard(char* slot, const char* keyword, const char* text) {
    CopyCut(slot, keyword, 8);
    if (text != nullptr) CopyCut(slot + kTextColumn, text, kTextLength);
}

// Writes the cards of one header into consecutive 80-byte slots.
class CardWriter {
  public:
    // Next hands out the slot at m_Count times kCardBytes and then counts it, so GetCount is the
    // number of cards written so far and also the index of the next one.
    explicit CardWriter(char* area) : m_Area(area) {}
    char* Next() { return m_Area + TevFITSFileBuffer::kCardBytes * m_Count++; }
    int GetCount() const { return m_Count; }

  private:
    char* m_Area;
    int m_Count = 0;
};

// Milliseconds since 1970-01-01 00:00 UTC, truncated toward zero.
std::int64_t FrameTimeMs(std::uint64_t fileTime) {
    // The difference from the Unix epoch is counted in units of 10000 per millisecond. A time
    // before the epoch gives a negative result, and C++ division cuts it toward zero.
    const std::int64_t units =
        static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(platform::kFileTimeUnixEpoch);
    return units / 10000;
}

// A card whose value starts in column 11, as the FITS standard's fixed format has it (the CHECKSUM
// encoding relies on its first character standing in column 12).
void WriteFixedCard(char* slot, const char* keyword, const char* value, const char* comment) {
    // Writing with a null value and a null comment puts down only the keyword. Column 9 keeps the
    // blank from the prefill.
    TevFITSFileBuffer::WriteCard(slot, keyword, nullptr, nullptr);
    slot[8] = '=';
    const int length = CopyCut(slot + kValueColumn, value, kLongValue);
    // The comment begins no further left than column 30, even after a short value. For "'UTC'",
    // length 5 gives max(15, 30) = 30, so the slash goes at 31 and the comment text starts at 32.
    const int column = std::max(kValueColumn + length, kValueEndColumn);
    // The comment is written only when at least two columns remain for its text.
    if (comment != nullptr && column + 3 < TevFITSFileBuffer::kCardBytes) {
        slot[column + 1] = '/';
        CopyCut(slot + column + 2, comment, TevFITSFileBuffer::kCardBytes - column - 2);
    }
}

// DATE-OBS ('YYYY-MM-DDThh:mm:ss.sss', UTC) and MJD-OBS (days, 9 decimals) of a file time, rounded to the
// millisecond; false for a time before 1970 or after 9999.
bool FormatStartTime(std::uint64_t fileTime, char (&date)[80], char (&mjd)[80]) {
    if (fileTime < platform::kFileTimeUnixEpoch) return false;
    // Adding 5000 before dividing by 10000 rounds to the nearest millisecond, with halves rounded
    // up.
    const std::int64_t ms =
        static_cast<std::int64_t>((fileTime - platform::kFileTimeUnixEpoch + 5000) / 10000);
    using namespace std::chrono;
    // floor to days gives the UTC calendar day. inDay is then the milliseconds since that day's
    // midnight, split below into hours, minutes, seconds and milliseconds.
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
    const year_month_day ymd(day);
    // A year past 9999 would not fit the four-digit YYYY field, so no text is made for it.
    if (static_cast<int>(ymd.year()) > 9999) return false;
    const std::int64_t inDay = ms - duration_cast<milliseconds>(day.time_since_epoch()).count();
    std::snprintf(date, sizeof date, "'%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lld'",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long long>(inDay / 3600000),
                  static_cast<long long>(inDay / 60000 % 60), static_cast<long long>(inDay / 1000 % 60),
                  static_cast<long long>(inDay % 1000));
    constexpr std::int64_t kMjdOfUnixEpoch = 40587;
    // MJD is days since the Unix epoch plus that epoch's MJD. For example, ms = 86400000 gives
    // "40588.000000000".
    std::snprintf(mjd, sizeof mjd, "%.9f", static_cast<double>(ms) / 86400000.0 + kMjdOfUnixEpoch);
    return true;
}

}  // namespace

TevFITSFileBuffer::Number::Number(std::int32_t value) : Number(static_cast<std::int64_t>(value)) {}

TevFITSFileBuffer::Number::Number(std::int64_t value) {
    // One byte of m_Text is held back so the terminator always fits after the digits.
    const auto result = std::to_chars(m_Text, m_Text + sizeof m_Text - 1, value);
    *result.ptr = '\0';
}

// Makes a quoted FITS string. Each apostrophe in the text is doubled, and the text is cut at 68
// quoted characters without splitting a doubled pair. For example, O'Neil becomes 'O''Neil', and a
// null text gives ''.
TevFITSFileBuffer::String::String(const char* text) {
    int n = 0;
    m_Text[n++] = '\'';
    if (text != nullptr) {
        int quoted = 0;
        for (const char* p = text; *p != '\0'; ++p) {
            const int need = (*p == '\'') ? 2 : 1;  // FITS doubles an apostrophe inside a string
            // A doubled apostrophe that would pass the limit is dropped whole rather than left as
            // a lone quote.
            if (quoted + need > kQuotedLength) break;
            m_Text[n++] = *p;
            if (need == 2) m_Text[n++] = '\'';
            quoted += need;
        }
    }
    m_Text[n++] = '\'';
    m_Text[n] = '\0';
}

// Writes one card into a blank-filled 80-byte slot without a terminator. The keyword is cut to 8
// characters and the value to 70. room is the number of comment characters left before the card's
// end.
void TevFITSFileBuffer::WriteCard(char* slot, const char* keyword, const char* value, const char* comment) {
    CopyCut(slot, keyword, 8);
    int room = 68;
    int commentColumn = 12;  // 0-based start of the comment text without a value
    if (value != nullptr) {
        slot[8] = '=';
        slot[9] = ' ';
        const int length = static_cast<int>(std::min<std::size_t>(std::strlen(value), kLongValue));
        // A short value is right-aligned to end at 0-based column 29. " /" then takes columns 30
        // and 31, and the comment fills the 48 columns from 32.
        if (length <= kShortValue) {
            std::memcpy(slot + kValueEndColumn - length, value, static_cast<std::size_t>(length));
            room = 48;
            commentColumn = kValueEndColumn + 2;
        } else {
            std::memcpy(slot + kValueColumn, value, static_cast<std::size_t>(length));
            // A long value runs from column 10. For length 30 the comment starts at 42 and gets 38
            // columns; at a length of 68 or more no comment fits.
            room = 68 - length;
            commentColumn = kValueColumn + length + 2;
        }
    }
    // Without a value, the comment slash goes at column 11 and its text takes the 68 columns from
    // 12.
    if (comment == nullptr || room <= 0) return;
    slot[commentColumn - 2] = ' ';
    slot[commentColumn - 1] = '/';
    CopyCut(slot + commentColumn, comment, room);
}

void TevFITSFileBuffer::WriteCard(char* slot, const char* keyword, const Argument& value,
                                  const char* comment) {
    WriteCard(slot, keyword, value.GetText(), comment);
}

void TevFITSFileBuffer::WriteComment(char* slot, const char* text) { WriteTextCard(slot, "COMMENT", text); }

void TevFITSFileBuffer::WriteHistory(char* slot, const char* text) { WriteTextCard(slot, "HISTORY", text); }

bool TevFITSFileBuffer::AppendPrimaryHeader(const FrameImage& frame) {
    return AppendHeader(frame, true, false, nullptr);
}

bool TevFITSFileBuffer::AppendExtensionHeader(const FrameImage& frame) {
    return AppendHeader(frame, false, false, nullptr);
}

// Builds the whole header in a local blank-filled area. It then copies it to the end of the
// content, rounded up to whole blocks, or copies nothing and returns false when there is no
// storage or not enough free space. primary chooses the SIMPLE/EXTEND cards and the file-level
// keys. keys adds the time and checksum cards, and checksumCard receives the slot index of
// CHECKSUM.
bool TevFITSFileBuffer::AppendHeader(const FrameImage& frame, bool primary, bool keys,
                                     std::int32_t* checksumCard) {
    if (m_Storage == nullptr) return false;
    const std::int32_t framesPerFile = frame.GetFramesPerFile();
    const std::int32_t frameIndex = frame.GetFrameIndex();
    const std::int32_t fileIndex = frame.GetFileIndex();
    // The same test picks the XOR in AppendPixels, so the BZERO card and the stored pixels always
    // agree.
    const bool zeroOffset = UsesZeroOffset(frame);

    char header[kHeaderAreaBytes];
    // Blank fill is the FITS padding for unused columns and unused card slots, and the card
    // writers rely on it because they write no terminators.
    std::memset(header, ' ', sizeof header);
    CardWriter cards(header);

    if (primary) {
        WriteCard(cards.Next(), "SIMPLE", Logical(true), " file does conform to FITS standard");
    } else {
        // The mandatory XTENSION value starts in column 11, as the FITS standard requires.
        const String image("IMAGE   ");
        char* slot = cards.Next();
        WriteCard(slot, "XTENSION", nullptr, nullptr);
        slot[8] = '=';
        // 'IMAGE   ' takes columns 10 to 19. The comment is then placed at column 30, where
        // WriteCard would put it after a short value.
        std::memcpy(slot + kValueColumn, image.GetText(), std::strlen(image.GetText()));
        std::memcpy(slot + kValueEndColumn, " / image extension", 18);
    }
    WriteCard(cards.Next(), "BITPIX", Constant("16"), " number of bits per data pixel");
    WriteCard(cards.Next(), "NAXIS", Constant("2"), " number of data axes");
    WriteCard(cards.Next(), "NAXIS1", Number(frame.GetWidth()), " length of data axis 1");
    WriteCard(cards.Next(), "NAXIS2", Number(frame.GetHeight()), " length of data axis 2");
    if (primary) {
        WriteCard(cards.Next(), "EXTEND", Logical(true), " FITS dataset may contain extensions");
    } else {
        WriteCard(cards.Next(), "PCOUNT", Constant("0"), " required count settings");
        WriteCard(cards.Next(), "GCOUNT", Constant("1"), " for image extension");
    }
    WriteComment(cards.Next(), kFitsReference1);
    WriteComment(cards.Next(), kFitsReference2);
    if (zeroOffset) {
        WriteCard(cards.Next(), "BZERO", Constant("32768.0"), " offset data range to that of unsigned short");
        WriteCard(cards.Next(), "BSCALE", Constant("1.0"), " default scaling factor");
    }
    WriteCard(cards.Next(), "DATAMIN", Number(frame.GetDataMin()), " minimum pixel value");
    WriteCard(cards.Next(), "DATAMAX", Number(frame.GetDataMax()), " maximum pixel value");
    WriteComment(cards.Next(), kZarnoKeywords);
    if (primary) {
        WriteCard(cards.Next(), "SEQNAME", String(frame.GetSequenceName()),
                  " name assigned to sequence of frames");
        WriteCard(cards.Next(), "FILEINDX", Number(fileIndex), " index value assigned to this FITS file");
        WriteCard(cards.Next(), "FRAMEMAX", Number(framesPerFile), " maximum number of frames per file");
        WriteComment(cards.Next(), kFileIndexNote);
        WriteCard(cards.Next(), "CARDINDX", Number(frame.GetCardIndex()), " data acquisition card index");
        WriteCard(cards.Next(), "THRDINDX", Number(frame.GetThreadIndex()), " data acquisition thread index");
    }
    WriteCard(cards.Next(), "CCDNUM", Number(frame.GetCcdNumber()), " camera-encoded CCD number");
    WriteCard(cards.Next(), "FRAMENUM", Number(frame.GetFrameNumber()), " camera-encoded frame number");
    WriteCard(cards.Next(), "FRAMINDX", Number(frameIndex), " zero-based, frame index");
    WriteCard(cards.Next(), "GRABINDX", Number(frame.GetGrabIndex()), " zero-based, grab index");
    WriteCard(cards.Next(), "SAVEINDX", Number(frame.GetSaveIndex()), " zero-based, save index");
    for (const char* note : kDroppedNotes) WriteComment(cards.Next(), note);
    WriteCard(cards.Next(), "FRAMTIME", Number(FrameTimeMs(frame.GetTime())),
              " UTC time stamp (msecs since 00:00, 1/1/70)");
    WriteCard(cards.Next(), "TIMEBIAS", Number(frame.GetTimeBias()), " (UTC - local time) (minutes)");
    WriteCard(cards.Next(), "PIXCLOCK", Number(frame.GetPixelClockCount()),
              " camera-encoded pixel clock count");
    WriteCard(cards.Next(), "DATCLOCK", Number(frame.GetDataClockCount()),
              " acquisition card data clock count");
    WriteCard(cards.Next(), "PIXCLKHZ", Number(frame.GetPixelClockHz()), " pixel clock frequency");
    for (const char* note : kClockNotes) WriteComment(cards.Next(), note);
    if (keys) {
        char date[80], mjd[80];
        // A start time of zero, or one that FormatStartTime rejects, gets a comment card in place
        // of DATE-OBS and MJD-OBS.
        if (frame.GetStartTime() != 0 && FormatStartTime(frame.GetStartTime(), date, mjd)) {
            WriteFixedCard(cards.Next(), "DATE-OBS", date, " UTC start of the frame's first sample");
            WriteCard(cards.Next(), "MJD-OBS", mjd, " [d] MJD of DATE-OBS");
        } else {
            WriteComment(cards.Next(), kNoStartTime);
        }
        WriteFixedCard(cards.Next(), "TIMESYS", "'UTC'", " time scale of DATE-OBS and MJD-OBS");
        // The index is taken before Next, so it is the slot of the CHECKSUM card. DATASUM follows
        // in the very next slot, and AppendFrame depends on that.
        if (checksumCard != nullptr) *checksumCard = cards.GetCount();
        // The zero placeholders fix the header's length and layout before any sum is taken. The
        // header is summed while these zeros are still in place.
        WriteFixedCard(cards.Next(), "CHECKSUM", "'0000000000000000'", " HDU checksum");
        WriteFixedCard(cards.Next(), "DATASUM", "'0'", " data unit checksum");
    }
    WriteCard(cards.Next(), "END", nullptr, nullptr);

    // The card count is rounded up to whole blocks. The slots after END keep their blanks and are
    // copied as padding.
    const std::int32_t size = (cards.GetCount() + kCardsPerBlock - 1) / kCardsPerBlock * kBlockBytes;
    if (size > GetFreeSpace()) return false;
    std::memcpy(GetData() + m_Length, header, static_cast<std::size_t>(size));
    m_Length += size;
    return true;
}

std::int64_t TevFITSFileBuffer::GetPaddedPixelBytes(const FrameImage& frame) {
    // Returns -1 for a negative size or unusable pixels. An image with no pixels needs no data
    // unit and gives 0 even without a pixel buffer.
    if (frame.GetWidth() < 0 || frame.GetHeight() < 0) return -1;
    const std::int64_t pixels = std::int64_t{frame.GetWidth()} * frame.GetHeight();
    if (pixels == 0) return 0;
    // BITPIX 16: every pixel is one 16-bit value, and all of them must lie in the pixel buffer.
    if (frame.GetBytesPerPixel() != 2 || frame.GetPixels() == nullptr || pixels * 2 > frame.GetBufferBytes())
        return -1;
    // The data is rounded up to whole blocks. For example, 10 by 10 pixels make 200 bytes, which
    // take one block.
    return (pixels * 2 + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

bool TevFITSFileBuffer::AppendPixelData(const FrameImage& frame) { return AppendPixels(frame, nullptr); }

bool TevFITSFileBuffer::AppendPixels(const FrameImage& frame, std::uint32_t* sum) {
    if (m_Storage == nullptr) return false;
    const std::int64_t padded = GetPaddedPixelBytes(frame);
    // The free-space check comes before any byte is written, so a failing frame leaves the content
    // unchanged.
    if (padded < 0 || padded > GetFreeSpace()) return false;
    const std::size_t pixels =
        static_cast<std::size_t>(frame.GetWidth()) * static_cast<std::size_t>(frame.GetHeight());
    std::uint8_t* dest = GetData() + m_Length;
    // One pass: each pixel XOR 0x8000 (minus 32768) when offset, stored big-endian.
    const std::uint16_t flip = UsesZeroOffset(frame) ? 0x8000 : 0;
    if (sum != nullptr)
        *sum = EncodePixelsBigEndianSummed(frame.GetPixels(), dest, pixels, flip);  // padding sums to 0
    else
        EncodePixelsBigEndian(frame.GetPixels(), dest, pixels, flip);
    // Zero bytes fill the rest of the last block. The cast in the next step cannot overflow,
    // because padded is already bounded by the free space.
    std::memset(dest + 2 * pixels, 0, static_cast<std::size_t>(padded) - 2 * pixels);
    m_Length += static_cast<std::int32_t>(padded);
    return true;
}

// Adds a header and its pixel data as one frame, then fills in DATASUM and CHECKSUM when standard
// keys are on. On any failure the content length stays as it was.
bool TevFITSFileBuffer::AppendFrame(const FrameImage& frame) {
    if (m_Storage == nullptr) return false;
    const std::int32_t framesPerFile = frame.GetFramesPerFile();
    // A frame that declares no frames per file is refused before anything is named or written.
    if (framesPerFile <= 0) return false;
    if (IsEmpty()) {
        // The first frame of a file names it after its card, thread, CCD number and file index.
        char name[kMaxFileName + 2];
        const int length = FormatFileName(name, sizeof name, frame.GetSequenceName(), frame.GetCardIndex(),
                                          frame.GetThreadIndex(), frame.GetCcdNumber(), frame.GetFileIndex());
        if (length < 0 || length > kMaxFileName || !SetFileName(name)) {
            SetFileName(nullptr);  // an empty buffer without a name tells the saver the name failed
            return false;
        }
    }
    const std::int64_t frameBytes = GetFrameBytes(frame);
    // The whole frame is checked against the free space up front, so the header is not written
    // when the pixels could not follow it.
    if (frameBytes < 0 || frameBytes > GetFreeSpace()) return false;
    const std::int32_t start = m_Length;
    std::int32_t checksumCard = -1;
    // While the buffer is still empty, this frame gets the primary header; every later frame gets
    // an extension header.
    if (!AppendHeader(frame, IsEmpty(), m_StandardKeys, &checksumCard)) return false;
    const std::int32_t headerBytes = m_Length - start;
    std::uint32_t dataSum = 0;
    if (!AppendPixels(frame, m_StandardKeys ? &dataSum : nullptr)) {
        // Rolling back the length discards the header that was just appended.
        m_Length = start;
        return false;
    }
    if (m_StandardKeys) {
        // The header is final once DATASUM holds the data's sum; CHECKSUM then makes the HDU sum to -0.
        char* header = reinterpret_cast<char*>(GetData() + start);
        char* checksum = header + kCardBytes * checksumCard;
        char value[16];
        // A 32-bit sum needs at most 10 digits. With two apostrophes and a terminator that is 13
        // bytes, which fits in value.
        std::snprintf(value, sizeof value, "'%u'", static_cast<unsigned>(dataSum));
        // The DATASUM slot is blanked first, because WriteFixedCard does not clear the columns
        // left over from the longer placeholder card.
        std::memset(checksum + kCardBytes, ' ', kCardBytes);
        WriteFixedCard(checksum + kCardBytes, "DATASUM", value, " data unit checksum");
        // The header is summed after DATASUM holds its final value but while CHECKSUM still holds
        // zeros. It is then combined with the data sum by ones' complement addition and encoded
        // over the zeros, starting just after the opening apostrophe.
        const std::uint32_t sum =
            OnesComplementAdd(FitsWordSum(GetData() + start, static_cast<std::size_t>(headerBytes)), dataSum);
        EncodeFitsChecksum(sum, checksum + kValueColumn + 1);
    }
    // The frame is counted only after its header, data and sums are complete.
    m_FramesHeld.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::int64_t TevFITSFileBuffer::GetFrameBytes(const FrameImage& frame) const {
    const std::int64_t pixelBytes = GetPaddedPixelBytes(frame);
    if (pixelBytes < 0) return -1;
    // Every extension header fits one block; the primary header with the standard keys takes two.
    return (IsEmpty() && m_StandardKeys ? 2 : 1) * kBlockBytes + pixelBytes;
}

std::int64_t TevFITSFileBuffer::GetFileBytes(const FrameImage& frame, std::int32_t framesPerFile) const {
    const std::int64_t pixelBytes = GetPaddedPixelBytes(frame);
    if (pixelBytes < 0) return -1;
    // Each frame is counted with one header block plus its pixel blocks. The primary header's
    // second block is added once when standard keys are on. So 3 frames of one pixel block each,
    // with keys, take 3 × 2 + 1 = 7 blocks.
    return std::int64_t{framesPerFile} * (kBlockBytes + pixelBytes) + (m_StandardKeys ? kBlockBytes : 0);
}
