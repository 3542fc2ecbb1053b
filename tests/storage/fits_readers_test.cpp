// Files written through the writer thread, checked by real FITS readers (fitsverify and astropy, see
// tests/support/fits_check.py): every HDU valid, every keyword and pixel read back exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "storage/fits_file_buffer.h"
#include "tests/storage/fits_test_frames.h"
#include "tests/support/temp_folder.h"

namespace {

// One HDU to write and check. frameIndex also gives the expected GRABINDX (index - 1), SAVEINDX
// (index - 2) and FILEINDX (index / 10), and frameNumber gives PIXCLOCK and DATCLOCK (number x 3).
struct HduSpec {
    std::int32_t width, height;
    std::vector<std::uint16_t> pixels;
    std::int32_t frameIndex;
    std::int64_t frameNumber;
};

// Pixel i is (i x step) % top, computed in 32 bits. For example, Pattern(1440, 45, 65536) ends at
// 1439 x 45 = 64755, and a top of 32768 keeps every value below the zero-offset threshold.
std::vector<std::uint16_t> Pattern(std::int32_t count, std::uint32_t step, std::uint32_t top) {
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i)
        pixels[static_cast<std::size_t>(i)] =
            static_cast<std::uint16_t>((static_cast<std::uint32_t>(i) * step) % top);
    return pixels;
}

// Takes the vector by value and returns a copy with one pixel replaced. The index must be below
// the size.
std::vector<std::uint16_t> With(std::vector<std::uint16_t> pixels, std::size_t index, std::uint16_t value) {
    pixels[index] = value;
    return pixels;
}

// Escapes only double quotes and backslashes, so a"b becomes "a\"b". The apostrophes in kSequence
// stay as they are, since JSON allows them.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Each WriteFile adds one expected-file record to m_Files. CheckWithReaders then writes all the
// records into one JSON file and runs the Python checker once over them.
class FitsReaders : public ::testing::Test {
  protected:
    void SetUp() override {
        // 64 blocks hold the largest file here. Its 512 x 45 frame alone needs 46080 data bytes,
        // which is 16 blocks.
        ASSERT_TRUE(m_Buffer.Allocate(64 * TevFITSFileBuffer::kBlockBytes));
        ASSERT_TRUE(m_Buffer.SetFileExtension("fits"));
        ASSERT_TRUE(m_Buffer.StartWriter());
    }
    void TearDown() override { m_Buffer.StopWriter(); }

    // Writes one file of the given HDUs through the writer thread and records what a reader must find.
    void WriteFile(const std::vector<HduSpec>& hdus) {
        // Starts a new file, so that IsEmpty marks the first appended frame as the primary HDU.
        m_Buffer.Reset();
        std::ostringstream file;
        std::string path;
        file << "{\"hdus\": [";
        for (std::size_t k = 0; k < hdus.size(); ++k) {
            const HduSpec& h = hdus[k];
            // MakeFrame sets fixed header values. The setters below overwrite them with values
            // derived from the spec and from k.
            MakeFrame(m_Frame, h.width, h.height, h.pixels);
            m_Frame.SetSequenceName(kSequence);
            m_Frame.SetFramesPerFile(10);
            m_Frame.SetFrameIndex(h.frameIndex);
            m_Frame.SetGrabIndex(h.frameIndex - 1);
            m_Frame.SetSaveIndex(h.frameIndex - 2);
            m_Frame.SetFrameNumber(h.frameNumber);
            m_Frame.SetCcdNumber(5);
            m_Frame.SetCardIndex(1);
            m_Frame.SetThreadIndex(1);
            // FRAMTIME is expected to be (time - epoch) / 10000, truncated. For k = 0 that is
            // (17000000000000000 + 98765432) / 10000 = 1700000009876.
            m_Frame.SetTime(platform::kFileTimeUnixEpoch + 17000000000000000ULL + 98765432ULL * (k + 1));
            m_Frame.SetTimeBias(-120);
            m_Frame.SetPixelClockCount(h.frameNumber * 3);
            m_Frame.SetDataClockCount(h.frameNumber * 3);
            m_Frame.SetPixelClockHz(40000000);
            // 2026-12-18 00:51:02.1234567 UTC plus k x 40 ms: DATE-OBS rounds to the millisecond.
            m_Frame.SetStartTime(
                m_StandardKeys ? platform::kFileTimeUnixEpoch + 17975550621234567ULL + 400000ULL * k : 0);
            // Must be read before AppendFrame, and the file name is taken only after the first
            // frame is appended.
            const bool first = m_Buffer.IsEmpty();
            ASSERT_TRUE(m_Buffer.AppendFrame(m_Frame));
            if (first) path = m_Folder + "/" + m_Buffer.GetFileName() + ".fits";

            // BZERO and BSCALE are expected exactly when DATAMAX reaches 32768. The third spec
            // (DATAMAX 32768) gets them; the fourth (32767) does not.
            const bool zero = m_Frame.GetDataMax() >= 32768;
            const std::int64_t frameTime = (static_cast<std::int64_t>(m_Frame.GetTime()) -
                                            static_cast<std::int64_t>(platform::kFileTimeUnixEpoch)) /
                                           10000;
            file << (k ? ", " : "") << "{\"width\": " << h.width << ", \"height\": " << h.height
                 << ", \"keywords\": {\"BITPIX\": 16, \"NAXIS\": 2, \"NAXIS1\": " << h.width
                 << ", \"NAXIS2\": " << h.height << ", \"DATAMIN\": " << m_Frame.GetDataMin()
                 << ", \"DATAMAX\": " << m_Frame.GetDataMax()
                 << ", \"CCDNUM\": 5, \"FRAMENUM\": " << h.frameNumber << ", \"FRAMINDX\": " << h.frameIndex
                 << ", \"GRABINDX\": " << h.frameIndex - 1 << ", \"SAVEINDX\": " << h.frameIndex - 2
                 << ", \"FRAMTIME\": " << frameTime
                 << ", \"TIMEBIAS\": -120, \"PIXCLOCK\": " << h.frameNumber * 3
                 << ", \"DATCLOCK\": " << h.frameNumber * 3 << ", \"PIXCLKHZ\": 40000000";
            if (first) {
                file << ", \"SIMPLE\": true, \"EXTEND\": true, \"SEQNAME\": " << JsonString(kSequence)
                     << ", \"FILEINDX\": " << h.frameIndex / 10
                     << ", \"FRAMEMAX\": 10, \"CARDINDX\": 1, \"THRDINDX\": 1";
            } else {
                // Extension HDUs expect XTENSION, PCOUNT and GCOUNT in place of the primary-only
                // keys.
                file << ", \"XTENSION\": \"IMAGE\", \"PCOUNT\": 0, \"GCOUNT\": 1";
            }
            if (zero) file << ", \"BZERO\": 32768.0, \"BSCALE\": 1.0";
            if (m_StandardKeys)
                file << ", \"DATE-OBS\": \"2026-12-18T00:51:02." << 123 + 40 * k
                     << "\", \"TIMESYS\": \"UTC\"";
            // When zero is true the first list part is empty, so the extension names need no
            // leading comma. For example, an extension without the offset gets ["BZERO", "BSCALE",
            // "SEQNAME", "CARDINDX", "FILEINDX"].
            file << "}, \"absent\": [" << (zero ? "" : "\"BZERO\", \"BSCALE\"");
            if (!first) file << (zero ? "" : ", ") << "\"SEQNAME\", \"CARDINDX\", \"FILEINDX\"";
            file << "], \"pixels\": [";
            for (std::size_t i = 0; i < h.pixels.size(); ++i) file << (i ? "," : "") << h.pixels[i];
            file << "]}";
        }
        file << "], \"path\": " << JsonString(path)
             << ", \"checksums\": " << (m_StandardKeys ? "true" : "false") << "}";
        // The writer thread writes the file. The empty loop then spins until the save is no longer
        // pending, so the buffer is free before the next Reset.
        ASSERT_TRUE(m_Buffer.SaveTo(m_Folder.c_str()));
        ASSERT_TRUE(m_Buffer.WaitIdle());
        while (m_Buffer.IsSavePending()) {
        }
        m_Files.push_back(file.str());
    }

    // Runs the readers over every file written; true when all pass.
    void CheckWithReaders() {
        const std::string json = m_Folder + "/expected.json";
        std::ofstream out(json);
        out << "{\"files\": [";
        for (std::size_t i = 0; i < m_Files.size(); ++i) out << (i ? ", " : "") << m_Files[i];
        out << "]}\n";
        out.close();
        // Only the JSON path is quoted in single quotes. The apostrophes of the sequence name
        // appear only inside the JSON, never in the command.
        const std::string command = "/usr/bin/python3 '" + std::string(ZFG_SOURCE_DIR) +
                                    "/tests/support/fits_check.py' expect '" + json + "'";
        // Passes only when the checker exits with status 0. The command is printed on failure.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Apostrophes and a blank test how SEQNAME survives FITS string quoting, which doubles each
    // single quote.
    static constexpr const char* kSequence = "O'Brien's run";
    zfg_test::TempFolder m_TempFolder;  // first: goes after the writer
    // Initialized from m_TempFolder, which works because members initialize in declaration order.
    std::string m_Folder = m_TempFolder.Path();
    TevFITSFileBuffer m_Buffer;
    FrameImage m_Frame;
    std::vector<std::string> m_Files;
    // Must match the buffer's SetStandardKeys. It decides the start time, the DATE-OBS and TIMESYS
    // expectations, and whether the checker verifies checksums.
    bool m_StandardKeys = false;
};

TEST_F(FitsReaders, MultiHduFilesPassFitsverifyAndReadBackExactly) {
    WriteFile({
        {1, 1, {5}, 30, 1234567},                         // below 32768, 1 x 1: 2878 bytes of padding
        {40, 36, Pattern(1440, 45, 65536), 31, 1234568},  // 1440 pixels: one block, no padding
        {7, 3, With(Pattern(21, 1560, 32768), 9, 32768), 32, 1234569},           // DATAMAX exactly 32768
        {33, 5, With(Pattern(165, 199, 32768), 7, 32767), 33, 9876543210123LL},  // DATAMAX 32767
        {1, 1, {65535}, 34, 1234571},
    });
    // A primary HDU with the zero offset, and pixels 0, 32768 and 65535.
    std::vector<std::uint16_t> extremes = Pattern(512 * 45, 2923, 65536);
    // DATAMIN 0 and DATAMAX 65535 force the zero offset on a primary HDU, and 32768 is stored as
    // raw 0.
    extremes[0] = 0;
    extremes[1] = 32768;
    extremes[2] = 65535;
    WriteFile({{512, 45, extremes, 47, 2000000}});
    CheckWithReaders();
}

// With the standard keys: fitsverify verifies every CHECKSUM and DATASUM, astropy opens the files with
// checksum=True without a warning, and DATE-OBS and TIMESYS read back; both pixel encodings, one frame
// and many per file.
TEST_F(FitsReaders, StandardKeysAreVerifiedByBothReaders) {
    // Both flags are set before any WriteFile, so the frames and the expected records agree.
    m_StandardKeys = true;
    m_Buffer.SetStandardKeys(true);
    WriteFile({
        {1, 1, {5}, 30, 1234567},
        {40, 36, Pattern(1440, 45, 65536), 31, 1234568},
        {7, 3, With(Pattern(21, 1560, 32768), 9, 32768), 32, 1234569},
        {33, 5, With(Pattern(165, 199, 32768), 7, 32767), 33, 9876543210123LL},
    });
    std::vector<std::uint16_t> extremes = Pattern(512 * 45, 2923, 65536);
    // Element 0 is already 0, because 0 x step is 0. Setting element 1 to 65535 makes this file
    // use the zero offset.
    extremes[1] = 65535;
    WriteFile({{512, 45, extremes, 47, 2000000}});
    // A single 3 x 3 frame with values 0..56, so a one-frame file with standard keys and no zero
    // offset.
    WriteFile({{3, 3, Pattern(9, 7, 1000), 52, 2000001}});
    CheckWithReaders();
}

}  // namespace
