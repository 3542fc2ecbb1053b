// Fuzz target of zfg-verify's header reader: the input is the whole content of a series file named
// Image_0_0_00_000000000.fits, read with the run's FramesPerFile unknown (from its FRAMEMAX). Whatever the
// bytes, the reader must end without a fault (ASan, UBSan), and a file it calls sound must hold what the
// recorder can write: 1 to FRAMEMAX frames of file index 0, every value within its range, whole blocks.
// The frames of a sound file then go through a data thread's ledger and the end of a run summary, so that
// the arithmetic on extreme values runs under UBSan too.
#include <cstdint>

#include "tests/fuzz/fuzz_check.h"
#include "tools/fits_scan.h"
#include "tools/thread_ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SeriesName name;
    name.m_SequenceName = "Image";
    name.m_Extension = "fits";
    const FileScan scan = ScanSeriesBytes(data, size, name, 0);
    FUZZ_CHECK(!scan.m_Sound || scan.m_Problem.empty(), "sound with a problem: %s", scan.m_Problem.c_str());
    FUZZ_CHECK(scan.m_Sound || !scan.m_Problem.empty(), "damaged without a reason");
    if (!scan.m_Sound) return 0;
    FUZZ_CHECK(size % 2880 == 0, "sound file of %zu bytes", size);
    FUZZ_CHECK(
        !scan.m_Frames.empty() && static_cast<std::int64_t>(scan.m_Frames.size()) <= scan.m_FramesPerFile,
        "%zu frames, FRAMEMAX %lld", scan.m_Frames.size(), static_cast<long long>(scan.m_FramesPerFile));
    ThreadLedger ledger(scan.m_FramesPerFile);
    ledger.SetTimeWindow(0, kMaxTimeMs);
    for (const FrameKeys& f : scan.m_Frames) {
        FUZZ_CHECK(f.m_FrameIndex >= 0 && f.m_FrameIndex < scan.m_FramesPerFile, "FRAMINDX %lld",
                   static_cast<long long>(f.m_FrameIndex));
        FUZZ_CHECK(f.m_SaveIndex <= f.m_GrabIndex && f.m_GrabIndex <= f.m_FrameIndex, "indices out of order");
        FUZZ_CHECK(f.m_TimeMs >= 0 && f.m_TimeMs <= kMaxTimeMs, "FRAMTIME %lld",
                   static_cast<long long>(f.m_TimeMs));
        FUZZ_CHECK(f.m_Width >= 1 && f.m_Height >= 1 && f.m_Width <= kMaxIndex && f.m_Height <= kMaxIndex,
                   "size %lld x %lld", static_cast<long long>(f.m_Width), static_cast<long long>(f.m_Height));
        FUZZ_CHECK(f.m_DataMin <= f.m_DataMax && f.m_DataMax <= 65535, "DATAMIN %lld DATAMAX %lld",
                   static_cast<long long>(f.m_DataMin), static_cast<long long>(f.m_DataMax));
        ledger.AddFrame(f, name.m_Ccd);
    }
    LatestFrame latest;
    latest.m_FrameIndex = latest.m_GrabIndex = latest.m_SaveIndex = kMaxIndex;
    ledger.Finish(&latest);
    FUZZ_CHECK(ledger.GetFrames() == static_cast<std::int64_t>(scan.m_Frames.size()), "ledger frames");
    return 0;
}
