// Free-space awareness and atomic files: the disk line's rate and time left, the writer's temporary
// names, and a write that fails part-way (a file size limit, as on a full disk) leaving nothing behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "app/status_screen.h"
#include "storage/fits_file_buffer.h"
#include "tests/faults/fault_fixture.h"

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ULL;

struct RateCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::int64_t>> samples;  // (time, bytes written)
    std::int64_t freeBytes;
    double rate;
    std::int64_t secondsLeft;
};

TEST(DiskSpaceMonitor, RateAndTimeLeftFromTheWritersCounter) {
    const std::vector<RateCase> cases = {
        {"no sample", {}, -1, 0.0, -1},
        {"one sample", {{0, 0}}, 1000, 0.0, -1},
        {"nothing written", {{0, 500}, {kSecond, 500}}, 1000, 0.0, -1},
        {"steady", {{0, 0}, {kSecond, 100}, {2 * kSecond, 200}}, 1000, 100.0, 10},
        {"space unknown", {{0, 0}, {kSecond, 100}}, -1, 100.0, -1},
        // Only the last ten intervals count: an early burst drops out of the window.
        {"window",
         {{0, 0},
          {kSecond, 10000},
          {2 * kSecond, 10100},
          {3 * kSecond, 10200},
          {4 * kSecond, 10300},
          {5 * kSecond, 10400},
          {6 * kSecond, 10500},
          {7 * kSecond, 10600},
          {8 * kSecond, 10700},
          {9 * kSecond, 10800},
          {10 * kSecond, 10900},
          {11 * kSecond, 11000}},
         5000,
         100.0,
         50},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        DiskSpaceMonitor monitor;
        for (const auto& [time, bytes] : c.samples) monitor.Sample(time, bytes, c.freeBytes);
        EXPECT_DOUBLE_EQ(monitor.GetWriteRate(), c.rate);
        EXPECT_EQ(monitor.GetSecondsLeft(), c.secondsLeft);
    }
}

TEST(DiskSpaceMonitor, LineTextOverwritesALongerOne) {
    char line[kStatusTextSize];
    FormatDiskLine(76795699200LL, 150.3 * 1024 * 1024, 3 * 3600 + 8 * 60 + 7, 2, line);
    EXPECT_EQ(std::strlen(line), static_cast<std::size_t>(kStatusTextSize - 1));
    EXPECT_EQ(
        std::string(line).substr(0, 96),
        "FreeDiskSpace  = 71.52 GiB   WriteRate = 150.30 MiB/s   TimeLeft = 3:08:07   FilesNotWritten = 2");
    FormatDiskLine(-1, 0.0, -1, 0, line);
    EXPECT_EQ(std::string(line).substr(0, 82),
              "FreeDiskSpace  = unknown   WriteRate = 0 B/s   TimeLeft = -   FilesNotWritten = 0 ");
}

struct PartCase {
    const char* path;
    const char* part;  // null: refused
};

TEST(AtomicFiles, TemporaryNameIsADotNameInTheSameFolder) {
    const PartCase cases[] = {
        {"root/Image_0_1_02_000000003.fits", "root/.Image_0_1_02_000000003.fits.part"},
        {"/a/b/x.fits", "/a/b/.x.fits.part"},
        {"x.fits", ".x.fits.part"},
        {"folder/", nullptr},
        {"", nullptr},
    };
    for (const PartCase& c : cases) {
        SCOPED_TRACE(c.path);
        char out[TevFITSFileBuffer::kMaxPath + 8];
        EXPECT_EQ(TevFITSFileBuffer::MakePartPath(c.path, out, sizeof out), c.part != nullptr);
        EXPECT_STREQ(out, c.part != nullptr ? c.part : "");
    }
    char tiny[8];
    EXPECT_FALSE(TevFITSFileBuffer::MakePartPath("a/bcdef.fits", tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "");
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A write that fails part-way (the file size limit lets only part of the file be written, as a full disk
// would) is reported once with the final path, leaves neither the final nor the temporary name, and counts
// as not written; a file under the limit is written completely and counted in bytes. Also an existing
// file under the final name stays as it was until the new one is complete.
TEST(AtomicFiles, AFailedWriteLeavesNothingAndAnOldFileStaysWhole) {
    const std::string folder = zfg_faults::FreshFolder("atomic-files");
    TevFITSFileBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(64 * 2880));
    ASSERT_TRUE(buffer.StartWriter());

    const std::string big = folder + "/big.fits";
    const std::string small = folder + "/small.fits";
    // An old, complete file under the final name of the big one.
    {
        FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("old", f);
        std::fclose(f);
    }
    const std::int64_t bytesBefore = TevFITSFileBuffer::GetBytesWritten();
    const std::int64_t failedBefore = TevFITSFileBuffer::GetFilesNotWritten();

    // The limit applies to the whole process; SIGXFSZ ignored, so writes past it fail with EFBIG.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 10 * 2880;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    ::testing::internal::CaptureStdout();
    std::memset(buffer.GetData(), 'A', 64 * 2880);
    ASSERT_TRUE(buffer.SetLength(64 * 2880));
    ASSERT_TRUE(buffer.RequestSave(big.c_str()));
    ASSERT_TRUE(buffer.WaitIdle());
    ASSERT_TRUE(buffer.SetLength(2 * 2880));
    ASSERT_TRUE(buffer.RequestSave(small.c_str()));
    ASSERT_TRUE(buffer.WaitIdle());
    const std::string output = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, oldHandler);
    buffer.StopWriter();

    // Once, with the system's reason for the refused write.
    EXPECT_EQ(output, "Error writing file " + big + ": File too large\n");
    EXPECT_FALSE(Exists(folder + "/.big.fits.part"));
    struct stat st;
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3) << "the old file was replaced by a partial one";
    ASSERT_EQ(::stat(small.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * 2880);
    EXPECT_FALSE(Exists(folder + "/.small.fits.part"));
    EXPECT_EQ(TevFITSFileBuffer::GetBytesWritten() - bytesBefore, 2 * 2880);
    EXPECT_EQ(TevFITSFileBuffer::GetFilesNotWritten() - failedBefore, 1);
}

}  // namespace
