// Whole runs over two simulated cards into FITS series, checked file by file with real readers.
#include "tests/app/series_run.h"

namespace zfg_series {
namespace {

TEST_P(SeriesRun, FilesHoldEveryFrame) { RunAndCheck(GetParam()); }

// Hundreds of frames per data thread across the camera's 14-bit wrap; one frame per file (every frame a
// file change); the maximum frame count ending the series in the middle of a file and at its end; and the
// program data destroyed while the cards still run, which must still leave every taken frame in a file.
INSTANTIATE_TEST_SUITE_P(Runs, SeriesRun,
                         ::testing::Values(SeriesCase{"TenPerFile", 150, 10, 0, 120000},
                                           SeriesCase{"OnePerFile", 20, 1, 0, 1000000},
                                           SeriesCase{"LimitInsideFile", 40, 10, 25, 400000},
                                           SeriesCase{"LimitAtFileEnd", 40, 10, 30, 400000},
                                           SeriesCase{"DestroyedWhileRunning", 40, 10, 0, 400000, true}),
                         CaseName);

}  // namespace
}  // namespace zfg_series
