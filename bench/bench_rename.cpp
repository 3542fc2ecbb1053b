// The cost of a durable rename: a finished file's name is made to survive a power cut by syncing its
// folder after the rename (platform::rename_file). Each iteration writes one file the way the writer
// thread does (unbuffered write, fdatasync, close) under a temporary name and renames it, once with a
// plain rename and once with rename_file; the difference per file is the folder sync.
//
// Files go to the folder in ZFG_BENCH_DIR (default: the current folder), which should be on the disk the
// program writes to. Sizes: a default file of the program (10 frames of 512 x 512 pixels) and a small one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file.h"

namespace {

std::string BenchFolder() {
    const char* dir = std::getenv("ZFG_BENCH_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : ".";
}

void WriteAndRename(benchmark::State& state, bool syncFolder) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const std::size_t rounded = (bytes + 4095) / 4096 * 4096;
    std::unique_ptr<char, decltype(&std::free)> data(static_cast<char*>(std::aligned_alloc(4096, rounded)),
                                                     &std::free);
    std::memset(data.get(), 0x5A, rounded);
    const std::string part = BenchFolder() + "/bench_rename.fits.part";
    const std::string final = BenchFolder() + "/bench_rename.fits";
    for (auto _ : state) {
        platform::File file;
        bool ok = file.open(part.c_str(), platform::FileMode::CreateUnbuffered) &&
                  file.write(data.get(), rounded) && file.sync();
        ok = file.close() && ok;
        ok = ok && (syncFolder ? platform::rename_file(part.c_str(), final.c_str()).ok()
                               : std::rename(part.c_str(), final.c_str()) == 0);
        if (!ok) {
            state.SkipWithError("write or rename failed");
            break;
        }
    }
    std::remove(final.c_str());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_RenamePlain(benchmark::State& state) { WriteAndRename(state, false); }
void BM_RenameSyncFolder(benchmark::State& state) { WriteAndRename(state, true); }

constexpr std::int64_t kDefaultFile = 10LL * 512 * 512 * 2 + 11 * 2880;
constexpr std::int64_t kSmallFile = 64 * 1024;

BENCHMARK(BM_RenamePlain)->Arg(kSmallFile)->Arg(kDefaultFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameSyncFolder)
    ->Arg(kSmallFile)
    ->Arg(kDefaultFile)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
