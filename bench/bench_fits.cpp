// FITS output against its peers, on 1024 x 1024 frames of 16-bit pixels:
//   - encoding one frame's pixels into the file buffer (big-endian, with and without the -32768 offset)
//     against memcpy of the same bytes; also with the data checksum (DATASUM) summed in the same pass, on
//     the best path and on the portable one;
//   - a file of 100 frames (primary HDU + 99 IMAGE extensions) built in memory, and written to disk,
//     against CFITSIO (fits_create_img + fits_write_img with TUSHORT) writing the same frames; the disk
//     runs of both end with the data on the disk (our writer thread syncs; CFITSIO's file is synced after
//     closing);
//   - the writer thread's write of a finished 100-frame file (unbuffered, synced, renamed); run_all.sh
//     puts `dd oflag=direct` of the same size beside it.
// Disk files go to the folder in ZFG_BENCH_DIR (default: the current folder).
#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/frame_image.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "storage/file_syncer.h"
#include "storage/fits_file_buffer.h"
#include "storage/pixel_encoding.h"

namespace {

constexpr std::int32_t kWidth = 1024;
constexpr std::int32_t kHeight = 1024;
constexpr std::int32_t kPixels = kWidth * kHeight;
constexpr std::int32_t kFrameBytes = kPixels * 2;
constexpr int kFramesPerFile = 100;

std::string BenchFolder() {
    const char* dir = std::getenv("ZFG_BENCH_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : ".";
}

// A frame of noisy sky values below 16384 (offset = false) or spread over the whole 16-bit range (true).
void MakeFrame(FrameImage& image, bool offset) {
    image.AllocatePixels(kFrameBytes);
    image.SetSize(kWidth, kHeight, 2);
    std::mt19937 random(offset ? 2 : 1);
    std::uint16_t* p = image.GetPixels();
    std::int32_t lo = 65535, hi = 0;
    for (std::int32_t i = 0; i < kPixels; ++i) {
        p[i] = static_cast<std::uint16_t>(offset ? random() : 1000 + random() % 600);
        lo = std::min<std::int32_t>(lo, p[i]);
        hi = std::max<std::int32_t>(hi, p[i]);
    }
    image.SetDataMin(lo);
    image.SetDataMax(hi);
    image.SetSequenceName("Bench");
    image.SetFramesPerFile(kFramesPerFile);
    image.SetFrameIndex(0);
    image.SetCcdNumber(0);
    image.SetFrameNumber(0);
    image.SetGrabIndex(0);
    image.SetSaveIndex(0);
    image.StampTime();
    image.StampTimeBias();
    image.SetPixelClockHz(20000000);
}

const FrameImage& Frame(bool offset) {
    static FrameImage frames[2];
    static bool made[2] = {false, false};
    if (!made[offset]) {
        MakeFrame(frames[offset], offset);
        made[offset] = true;
    }
    return frames[offset];
}

constexpr std::int32_t FileCapacity() { return kFramesPerFile * (2 * 2880 + kFrameBytes + 2880); }

// ---- Pixel encoding ----

void BM_EncodeFrame(benchmark::State& state, bool offset) {
    const FrameImage& frame = Frame(offset);
    TevFITSFileBuffer buffer;
    buffer.Allocate(kFrameBytes + 2880);
    for (auto _ : state) {
        buffer.Reset();
        if (!buffer.AppendPixelData(frame)) state.SkipWithError("append refused");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// The encoding with its data checksum (FitsStandardKeys=1), as AppendFrame runs it.
void BM_EncodeFrameChecksum(benchmark::State& state, bool offset, std::int32_t path) {
    const FrameImage& frame = Frame(offset);
    TevFITSFileBuffer buffer;
    buffer.Allocate(kFrameBytes + 2880);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EncodePixelsBigEndianSummed(frame.GetPixels(), buffer.GetData(), kPixels,
                                                             offset ? 0x8000 : 0, path));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void BM_MemcpyFrame(benchmark::State& state) {
    const FrameImage& frame = Frame(false);
    TevFITSFileBuffer buffer;
    buffer.Allocate(kFrameBytes + 2880);
    for (auto _ : state) {
        std::memcpy(buffer.GetData(), frame.GetPixels(), kFrameBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// ---- 100-frame files ----

bool FillOurs(TevFITSFileBuffer& buffer, FrameImage& frame) {
    buffer.Reset();
    frame.SetStartTime(frame.GetTime());
    buffer.SetFileExtension("fits");
    for (int i = 0; i < kFramesPerFile; ++i) {
        frame.SetFrameIndex(i);
        frame.SetSaveIndex(i);
        if (!buffer.AppendFrame(frame)) return false;
    }
    return true;
}

FrameImage& MutableFrame() { return const_cast<FrameImage&>(Frame(false)); }

void BM_File100Memory_Ours(benchmark::State& state) {
    TevFITSFileBuffer buffer;
    buffer.Allocate(FileCapacity());
    FillOurs(buffer, MutableFrame());
    for (auto _ : state) {
        if (!FillOurs(buffer, MutableFrame())) state.SkipWithError("append refused");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFramesPerFile * std::int64_t{kFrameBytes});
}

// The same file with FitsStandardKeys=1: DATE-OBS, TIMESYS, CHECKSUM and DATASUM in every HDU.
void BM_File100Memory_OursStandardKeys(benchmark::State& state) {
    TevFITSFileBuffer buffer;
    buffer.Allocate(FileCapacity());
    buffer.SetStandardKeys(true);
    FillOurs(buffer, MutableFrame());
    for (auto _ : state) {
        if (!FillOurs(buffer, MutableFrame())) state.SkipWithError("append refused");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFramesPerFile * std::int64_t{kFrameBytes});
}

// Writes the 100 frames with CFITSIO into an open file; false on a CFITSIO error.
bool WriteCfitsio(fitsfile* file, const FrameImage& frame) {
    int status = 0;
    long axes[2] = {kWidth, kHeight};
    for (int i = 0; i < kFramesPerFile && status == 0; ++i) {
        fits_create_img(file, USHORT_IMG, 2, axes, &status);
        fits_write_img(file, TUSHORT, 1, kPixels, const_cast<std::uint16_t*>(frame.GetPixels()), &status);
    }
    return status == 0;
}

void* KeepOrGrow(void* p, std::size_t size) { return std::realloc(p, size); }

void BM_File100Memory_Cfitsio(benchmark::State& state) {
    const FrameImage& frame = Frame(false);
    std::size_t size = static_cast<std::size_t>(FileCapacity());
    void* memory = std::malloc(size);
    std::memset(memory, 0, size);
    for (auto _ : state) {
        fitsfile* file = nullptr;
        int status = 0;
        fits_create_memfile(&file, &memory, &size, 2880 * 100, &KeepOrGrow, &status);
        const bool ok = status == 0 && WriteCfitsio(file, frame);
        fits_close_file(file, &status);
        if (!ok || status != 0) state.SkipWithError("CFITSIO failed");
        benchmark::ClobberMemory();
    }
    std::free(memory);
    state.SetBytesProcessed(state.iterations() * kFramesPerFile * std::int64_t{kFrameBytes});
}

bool SyncFile(const std::string& path) {
    platform::File file;
    if (!file.open(path.c_str(), platform::FileMode::WriteExisting).ok()) return false;
    const bool ok = file.sync().ok();
    return file.close().ok() && ok;
}

// Every iteration writes a new file, as the program does; the files are removed after the timed loop
// (replacing or removing a file frees its blocks, which can cost as much as writing them).
std::string IterationName(const char* stem, std::int64_t i) { return stem + std::to_string(i); }

void RemoveFiles(const std::string& folder, const char* stem, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i)
        std::remove((folder + "/" + IterationName(stem, i) + ".fits").c_str());
}

void BM_File100Disk_Ours(benchmark::State& state) {
    TevFITSFileBuffer buffer;
    buffer.Allocate(FileCapacity());
    if (!buffer.StartWriter()) {
        state.SkipWithError("no writer thread");
        return;
    }
    const std::string folder = BenchFolder();
    FillOurs(buffer, MutableFrame());  // the first touch of the storage is not part of a file's cost
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!FillOurs(buffer, MutableFrame()) ||
            !buffer.SetFileName(IterationName("bench_ours_", n++).c_str()) ||
            !buffer.SaveTo(folder.c_str()) || !buffer.WaitIdle())
            state.SkipWithError("save failed");
        // The writer clears its save event just after it turns idle.
        while (buffer.IsSavePending()) std::this_thread::yield();
    }
    buffer.StopWriter();
    RemoveFiles(folder, "bench_ours_", n);
    state.SetBytesProcessed(state.iterations() * kFramesPerFile * std::int64_t{kFrameBytes});
}

void BM_File100Disk_Cfitsio(benchmark::State& state) {
    const FrameImage& frame = Frame(false);
    const std::string folder = BenchFolder();
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string path = folder + "/" + IterationName("bench_cfitsio_", n++) + ".fits";
        fitsfile* file = nullptr;
        int status = 0;
        fits_create_file(&file, ("!" + path).c_str(), &status);
        const bool ok = status == 0 && WriteCfitsio(file, frame);
        fits_close_file(file, &status);
        if (!ok || status != 0 || !SyncFile(path)) state.SkipWithError("CFITSIO failed");
    }
    RemoveFiles(folder, "bench_cfitsio_", n);
    state.SetBytesProcessed(state.iterations() * kFramesPerFile * std::int64_t{kFrameBytes});
}

// ---- The writer thread alone ----

void BM_WriterThread(benchmark::State& state) {
    TevFITSFileBuffer buffer;
    buffer.Allocate(FileCapacity());
    if (!buffer.StartWriter() || !FillOurs(buffer, MutableFrame())) {
        state.SkipWithError("no writer thread or file");
        return;
    }
    const std::string folder = BenchFolder();
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!buffer.SetFileName(IterationName("bench_writer_", n++).c_str()) ||
            !buffer.SaveTo(folder.c_str()) || !buffer.WaitIdle())
            state.SkipWithError("save failed");
        while (buffer.IsSavePending()) std::this_thread::yield();
    }
    buffer.StopWriter();
    RemoveFiles(folder, "bench_writer_", n);
    state.counters["file_bytes"] = buffer.GetLength();
    state.SetBytesProcessed(state.iterations() * std::int64_t{buffer.GetLength()});
}

// The program's pattern: files written into the run's open folder, made durable in batches by the file
// syncer (one file-system flush per batch, then the renames). One iteration: a batch of kBatchFiles files,
// then the syncer's flush, so the time counts the whole pattern.
constexpr int kBatchFiles = 16;

void BM_WriterThreadBatched(benchmark::State& state) {
    TevFITSFileBuffer buffer;
    buffer.Allocate(FileCapacity());
    const std::string folder = BenchFolder();
    platform::OpenFolder output;
    if (!output.open(folder.c_str()) || !buffer.SetOutputFolder(&output) || !buffer.StartWriter() ||
        !FillOurs(buffer, MutableFrame())) {
        state.SkipWithError("no writer thread, folder or file");
        return;
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatchFiles; ++i) {
            if (!buffer.SetFileName(IterationName("bench_batched_", n++).c_str()) ||
                !buffer.SaveTo(folder.c_str()) || !buffer.WaitIdle())
                state.SkipWithError("save failed");
            while (buffer.IsSavePending()) std::this_thread::yield();
        }
        if (!FileSyncer::Instance().Flush(platform::kInfinite)) state.SkipWithError("flush failed");
    }
    buffer.StopWriter();
    RemoveFiles(folder, "bench_batched_", n);
    state.counters["file_bytes"] = buffer.GetLength();
    state.SetBytesProcessed(state.iterations() * kBatchFiles * std::int64_t{buffer.GetLength()});
}

}  // namespace

BENCHMARK(BM_MemcpyFrame);
BENCHMARK_CAPTURE(BM_EncodeFrame, plain, false);
BENCHMARK_CAPTURE(BM_EncodeFrame, offset, true);
BENCHMARK_CAPTURE(BM_EncodeFrameChecksum, plain, false, PixelEncodingBest);
BENCHMARK_CAPTURE(BM_EncodeFrameChecksum, offset, true, PixelEncodingBest);
BENCHMARK_CAPTURE(BM_EncodeFrameChecksum, portable, false, PixelEncodingPortable);
BENCHMARK(BM_File100Memory_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File100Memory_OursStandardKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File100Memory_Cfitsio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File100Disk_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_File100Disk_Cfitsio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterThreadBatched)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
