// Series file names read back: which names are a run's series files, and what their parts say.
#include "tools/series_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
    const char* m_Name;
    bool m_Series;
    SeriesName m_Parts;
};

// SequenceName and FileExtension may hold "_" and "."; the numbers must be as the recorder prints them.
const NameCase kCases[] = {
    {"Image_0_1_01_000000003.fits", true, {"Image", 0, 1, 1, 3, "fits"}},
    {"My_Run.v2_10_0_123_000000042.fits.gz", true, {"My_Run.v2", 10, 0, 123, 42, "fits.gz"}},
    {"Image_0_0_00_1234567890.fit", true, {"Image", 0, 0, 0, 1234567890, "fit"}},
    {"a_b_c_1_1_99_000000000.x", true, {"a_b_c", 1, 1, 99, 0, "x"}},
    {".Image_0_1_01_000000003.fits.part", false, {}},
    {"ZarnoFrameGrabber.lock", false, {}},
    {"ZarnoFrameGrabber-run.json", false, {}},
    {"Image_00_1_01_000000003.fits", false, {}},  // card with a leading zero
    {"Image_0_1_1_000000003.fits", false, {}},    // one-digit CCD
    {"Image_0_1_01_00000003.fits", false, {}},    // eight-digit file index
    {"_0_1_01_000000003.fits", false, {}},        // no sequence name
    {"Image_0_1_01_000000003.", false, {}},       // no extension
    {"Image_0_1_01_000000003", false, {}},        // no extension at all
    {"Image_-1_1_01_000000003.fits", false, {}},  // a negative card
    {"Image_0_1_01_9999999999.fits", false, {}},  // a file index beyond 32 bits
    {"Image_0_1_01_00000000a.fits", false, {}},
};

TEST(SeriesName, ParsesExactlyTheNamesTheRecorderMakes) {
    for (const NameCase& c : kCases) {
        SCOPED_TRACE(c.m_Name);
        SeriesName parts;
        ASSERT_EQ(ParseSeriesName(c.m_Name, parts), c.m_Series);
        if (!c.m_Series) continue;
        EXPECT_EQ(parts.m_SequenceName, c.m_Parts.m_SequenceName);
        EXPECT_EQ(parts.m_Card, c.m_Parts.m_Card);
        EXPECT_EQ(parts.m_Thread, c.m_Parts.m_Thread);
        EXPECT_EQ(parts.m_Ccd, c.m_Parts.m_Ccd);
        EXPECT_EQ(parts.m_FileIndex, c.m_Parts.m_FileIndex);
        EXPECT_EQ(parts.m_Extension, c.m_Parts.m_Extension);
        EXPECT_EQ(FormatSeriesName(parts.m_SequenceName, parts.m_Card, parts.m_Thread, parts.m_Ccd,
                                   parts.m_FileIndex, parts.m_Extension),
                  c.m_Name);
    }
}

}  // namespace
