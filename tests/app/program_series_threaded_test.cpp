// A short whole run for the thread sanitizer: card workers, savers and writer threads together.
#include "tests/app/series_run.h"

namespace zfg_series {
namespace {

// A suite of its own: these runs share an executable with the longer ones of program_series_test.cpp.
class ThreadedSeriesRun : public SeriesRun {};

TEST_P(ThreadedSeriesRun, FilesHoldEveryFrame) { RunAndCheck(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Runs, ThreadedSeriesRun,
                         ::testing::Values(SeriesCase{"ShortRun", 12, 5, 0, 400000},
                                           SeriesCase{"ShortRunDestroyed", 12, 5, 0, 400000, true}),
                         CaseName);

}  // namespace
}  // namespace zfg_series
