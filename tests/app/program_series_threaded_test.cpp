// A short whole run for the thread sanitizer: card workers, savers and writer threads together.
#include "tests/app/series_run.h"

namespace zfg_series {
namespace {

TEST_P(SeriesRun, FilesHoldEveryFrame) { RunAndCheck(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Runs, SeriesRun,
                         ::testing::Values(SeriesCase{"ShortRun", 12, 5, 0, 400000},
                                           SeriesCase{"ShortRunDestroyed", 12, 5, 0, 400000, true}),
                         CaseName);

}  // namespace
}  // namespace zfg_series
