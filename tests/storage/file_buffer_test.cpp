// File buffer storage, synchronous file operations and the writer thread's protocol.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/folder.h"
#include "storage/file_syncer.h"
#include "storage/fits_file_buffer.h"
#include "tests/support/held_files.h"
#include "tests/support/temp_folder.h"

namespace {

using Buffer = TevFITSFileBuffer;

using zfg_test::TempFolder;

std::int64_t FileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
    }
    return bytes;
}

void WriteAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Fills the first n bytes of the content with a pattern and sets the length.
void Fill(Buffer& buffer, std::int32_t n, std::uint8_t seed) {
    for (std::int32_t i = 0; i < n; ++i) buffer.GetData()[i] = static_cast<std::uint8_t>(seed + i * 7);
    ASSERT_TRUE(buffer.SetLength(n));
}

TEST(FileBufferStorage, AllocateAlignsTheDataArea) {
    Buffer buffer;
    EXPECT_FALSE(buffer.IsAllocated());
    EXPECT_FALSE(buffer.Allocate(0));
    EXPECT_FALSE(buffer.Allocate(-1));
    EXPECT_FALSE(buffer.IsAllocated());
    ASSERT_TRUE(buffer.Allocate(1));
    EXPECT_EQ(buffer.GetCapacity(), 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.GetData()) % 4096, 0u);
    ASSERT_TRUE(buffer.Allocate(100000));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.GetData()) % 4096, 0u);
    // A write rounded up to 512 bytes stays inside the storage (ASan checks this).
    std::memset(buffer.GetData(), 0, 100000 + 511);
    buffer.Free();
    EXPECT_FALSE(buffer.IsAllocated());
    EXPECT_EQ(buffer.GetCapacity(), 0);
    EXPECT_EQ(buffer.GetData(), nullptr);
}

struct LengthCase {
    const char* name;
    bool advance;  // Advance, else SetLength
    std::int32_t start, n;
    bool accepted;
    std::int32_t length;
};

const LengthCase kLengthCases[] = {
    {"set 0", false, 50, 0, true, 0},
    {"set capacity", false, 0, 100, true, 100},
    {"set above capacity", false, 50, 101, false, 50},
    {"set negative", false, 50, -1, false, 50},
    {"advance to capacity", true, 40, 60, true, 100},
    {"advance past free space", true, 40, 61, false, 40},
    {"advance negative", true, 40, -1, false, 40},
};

TEST(FileBufferStorage, LengthAndAdvance) {
    for (const LengthCase& c : kLengthCases) {
        SCOPED_TRACE(c.name);
        Buffer buffer;
        ASSERT_TRUE(buffer.Allocate(100));
        ASSERT_TRUE(buffer.SetLength(c.start));
        EXPECT_EQ(c.advance ? buffer.Advance(c.n) : buffer.SetLength(c.n), c.accepted);
        EXPECT_EQ(buffer.GetLength(), c.length);
        EXPECT_EQ(buffer.GetFreeSpace(), 100 - c.length);
        EXPECT_EQ(buffer.IsEmpty(), c.length == 0);
    }
}

TEST(FileBufferStorage, FileNameAndExtensionLimits) {
    Buffer buffer;
    EXPECT_TRUE(buffer.SetFileName(std::string(99, 'n').c_str()));
    EXPECT_FALSE(buffer.SetFileName(std::string(100, 'n').c_str()));
    EXPECT_STREQ(buffer.GetFileName(), "");
    EXPECT_TRUE(buffer.SetFileName("x"));
    EXPECT_FALSE(buffer.SetFileName(nullptr));
    EXPECT_STREQ(buffer.GetFileName(), "");
    EXPECT_TRUE(buffer.SetFileExtension(std::string(9, 'e').c_str()));
    EXPECT_FALSE(buffer.SetFileExtension(std::string(10, 'e').c_str()));
    EXPECT_STREQ(buffer.GetFileExtension(), "");
    EXPECT_FALSE(buffer.SetFileExtension(""));
    ASSERT_TRUE(buffer.Allocate(10));
    ASSERT_TRUE(buffer.SetFileName("y"));
    ASSERT_TRUE(buffer.SetLength(5));
    buffer.Reset();
    EXPECT_EQ(buffer.GetLength(), 0);
    EXPECT_STREQ(buffer.GetFileName(), "");
}

struct LoadCase {
    const char* name;
    std::int64_t offset;
    std::int32_t count;
    std::int32_t capacity;
    bool loaded;
    std::int32_t length;  // after success
};

// The file holds 1000 bytes.
const LoadCase kLoadCases[] = {
    {"whole file with count 0", 0, 0, 1000, true, 1000},
    {"count 0 at a later offset", 10, 0, 1000, false, 0},
    {"a range", 100, 200, 1000, true, 200},
    {"range reaching the end", 900, 100, 1000, true, 100},
    {"range past the end", 901, 100, 1000, false, 0},
    {"count above capacity", 0, 600, 500, false, 0},
    {"whole file above capacity", 0, 0, 999, false, 0},
    {"negative offset", -1, 10, 1000, false, 0},
    {"negative count", 0, -10, 1000, false, 0},
};

TEST(FileBufferFiles, LoadFileRange) {
    TempFolder folder;
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const std::string path = folder / "source.bin";
    WriteAll(path, bytes);
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        Buffer buffer;
        ASSERT_TRUE(buffer.Allocate(c.capacity));
        EXPECT_EQ(buffer.LoadFileRange(path.c_str(), c.offset, c.count), c.loaded);
        if (c.loaded) {
            ASSERT_EQ(buffer.GetLength(), c.length);
            EXPECT_EQ(
                std::memcmp(buffer.GetData(), bytes.data() + c.offset, static_cast<std::size_t>(c.length)),
                0);
        } else {
            EXPECT_EQ(buffer.GetLength(), 0);
        }
    }
    Buffer buffer;
    ASSERT_TRUE(buffer.Allocate(1000));
    EXPECT_TRUE(buffer.LoadFile(path.c_str()));
    EXPECT_EQ(buffer.GetLength(), 1000);
    EXPECT_FALSE(buffer.LoadFile((folder / "missing.bin").c_str()));
}

TEST(FileBufferFiles, SaveFileAndRanges) {
    TempFolder folder;
    Buffer buffer;
    ASSERT_TRUE(buffer.Allocate(1000));
    Fill(buffer, 700, 3);
    const std::vector<std::uint8_t> content(buffer.GetData(), buffer.GetData() + 700);

    const std::string whole = folder / "whole.bin";
    WriteAll(whole, std::vector<std::uint8_t>(5000, 0xEE));  // replaced, not overwritten in place
    ASSERT_TRUE(buffer.SaveFile(whole.c_str()));
    EXPECT_EQ(ReadAll(whole), content);

    const std::string part = folder / "part.bin";
    ASSERT_TRUE(buffer.SaveFileRange(part.c_str(), 100, 600));
    EXPECT_EQ(ReadAll(part), std::vector<std::uint8_t>(content.begin() + 100, content.end()));
    EXPECT_FALSE(buffer.SaveFileRange(part.c_str(), 101, 600));
    EXPECT_FALSE(buffer.SaveFileRange(part.c_str(), -1, 10));
    EXPECT_FALSE(buffer.SaveFileRange(part.c_str(), 0, -10));
    EXPECT_FALSE(buffer.SaveFile((folder / "no-such-folder/x.bin").c_str()));

    // Round trip through LoadFile.
    Buffer other;
    ASSERT_TRUE(other.Allocate(700));
    ASSERT_TRUE(other.LoadFile(whole.c_str()));
    EXPECT_EQ(std::vector<std::uint8_t>(other.GetData(), other.GetData() + 700), content);
}

// --- Writer thread ---

class FileWriter : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        platform::set_direct_io_allowed(GetParam());
        ASSERT_TRUE(m_Buffer.Allocate(30000));
        ASSERT_TRUE(m_Buffer.StartWriter());
        ASSERT_TRUE(m_Buffer.IsWriterRunning());
    }
    void TearDown() override {
        m_Buffer.StopWriter();
        EXPECT_FALSE(m_Buffer.IsWriterRunning());
        platform::set_direct_io_allowed(true);
    }
    TempFolder m_Folder;
    Buffer m_Buffer;
};

TEST_P(FileWriter, WaitIdleReturnsOnlyWhenTheFileHasItsExactLength) {
    const std::int32_t lengths[] = {2880, 23040, 0, 1, 512, 29999};
    for (std::int32_t length : lengths) {
        SCOPED_TRACE(length);
        // Appended rather than "f" + ...: GCC 12 at -O3 reports a false -Wrestrict in operator+(const char*,
        // std::string&&).
        const std::string path = m_Folder / std::string("f").append(std::to_string(length)).append(".fits");
        Fill(m_Buffer, length, static_cast<std::uint8_t>(length));
        // Junk after the content: the rounded write carries it, the cut must remove it.
        std::memset(m_Buffer.GetData() + length, 0xCC, 512);
        ASSERT_TRUE(m_Buffer.RequestSave(path.c_str()));
        ASSERT_TRUE(m_Buffer.WaitIdle());
        ASSERT_EQ(FileSize(path), length);
        EXPECT_EQ(ReadAll(path), std::vector<std::uint8_t>(m_Buffer.GetData(), m_Buffer.GetData() + length));
        // The save event is cleared right after idle is set; wait for it before the next request.
        while (m_Buffer.IsSavePending()) std::this_thread::yield();
    }
}

TEST_P(FileWriter, SaveToComposesThePath) {
    Fill(m_Buffer, 2880, 1);
    EXPECT_FALSE(m_Buffer.SaveTo(m_Folder.Path().c_str()));  // no name yet
    ASSERT_TRUE(m_Buffer.SetFileName("Image_0_1_02_000000003"));
    EXPECT_FALSE(m_Buffer.SaveTo(m_Folder.Path().c_str()));  // no extension
    ASSERT_TRUE(m_Buffer.SetFileExtension("fits"));
    EXPECT_FALSE(m_Buffer.SaveTo(""));
    EXPECT_FALSE(m_Buffer.SaveTo(nullptr));
    EXPECT_FALSE(m_Buffer.SaveTo(std::string(380, 'd').c_str()));  // path over 399 characters
    EXPECT_FALSE(m_Buffer.IsSavePending());
    ASSERT_TRUE(m_Buffer.SaveTo(m_Folder.Path().c_str()));
    ASSERT_TRUE(m_Buffer.WaitIdle());
    const std::string expected = m_Folder / "Image_0_1_02_000000003.fits";
    EXPECT_STREQ(m_Buffer.GetSavePath(), expected.c_str());
    EXPECT_EQ(FileSize(expected), 2880);
}

TEST_P(FileWriter, AFileThatCannotBeWrittenIsReportedAndTheWriterGoesOn) {
    const std::string blocker = m_Folder / "plain-file";
    WriteAll(blocker, {1});
    const std::string impossible = blocker + "/x.fits";  // a folder that is a file: fails even for root
    Fill(m_Buffer, 2880, 9);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(m_Buffer.RequestSave(impossible.c_str()));
    ASSERT_TRUE(m_Buffer.WaitIdle());
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find(impossible), std::string::npos) << output;
    while (m_Buffer.IsSavePending()) std::this_thread::yield();

    const std::string good = m_Folder / "good.fits";
    ASSERT_TRUE(m_Buffer.RequestSave(good.c_str()));
    ASSERT_TRUE(m_Buffer.WaitIdle());
    EXPECT_EQ(FileSize(good), 2880);
}

// A file written and flushed completely whose rename fails (a folder that is not empty stands under its final
// name) stays under its temporary name: the report names it, and nothing is lost. A file that fails before it
// is complete leaves no temporary file.
TEST_P(FileWriter, ACompleteFileWhoseRenameFailsIsKeptUnderItsTemporaryName) {
    const std::string target = m_Folder / "blocked.fits";
    const std::string part = m_Folder / ".blocked.fits.part";
    ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
    WriteAll(target + "/inside", {1});
    Fill(m_Buffer, 2880, 4);
    const std::int64_t failed = Buffer::GetFilesNotWritten();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(m_Buffer.RequestSave(target.c_str()));
    ASSERT_TRUE(m_Buffer.WaitIdleFor(20000)) << "the writer did not finish within 20 s";
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Buffer::GetFilesNotWritten(), failed + 1);
    EXPECT_EQ(ReadAll(part), std::vector<std::uint8_t>(m_Buffer.GetData(), m_Buffer.GetData() + 2880));
    const std::string kept = "; the complete data is kept as " + part + "\n";
    EXPECT_NE(output.find("Error writing file " + target + ": "), std::string::npos) << output;
    EXPECT_NE(output.find(kept), std::string::npos) << output;
    const std::vector<std::string> failures = Buffer::GetFileFailures();
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back(), output.substr(output.find(target), output.size() - output.find(target) - 1));
    while (m_Buffer.IsSavePending()) std::this_thread::yield();

    // Not complete (its folder is missing): reported without a kept file.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(m_Buffer.RequestSave((m_Folder / "missing/x.fits").c_str()));
    ASSERT_TRUE(m_Buffer.WaitIdleFor(20000)) << "the writer did not finish within 20 s";
    const std::string missing = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(missing.find("Error writing file " + (m_Folder / "missing/x.fits")), std::string::npos)
        << missing;
    EXPECT_EQ(missing.find("kept"), std::string::npos) << missing;
}

INSTANTIATE_TEST_SUITE_P(DirectAndFallback, FileWriter, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Direct" : "Fallback"; });

TEST(FileWriterProtocol, RequestWhilePendingIsRefusedAndKeepsThePath) {
    TempFolder folder;
    Buffer buffer;
    ASSERT_TRUE(buffer.Allocate(23040));
    ASSERT_TRUE(buffer.StartWriter());
    Fill(buffer, 23040, 5);
    // The create of the file's temporary name waits until the test releases it: the save stays pending.
    const std::string target = folder / "slow.fits";
    held_files::Hold(".slow.fits.part");
    ASSERT_TRUE(buffer.RequestSave(target.c_str()));
    ASSERT_TRUE(held_files::WaitUntilWaiting(".slow.fits.part", 20000))
        << "the writer never created the file";
    EXPECT_TRUE(buffer.IsSavePending());
    EXPECT_FALSE(buffer.RequestSave((folder / "other.fits").c_str()));
    EXPECT_FALSE(buffer.SaveTo(folder.Path().c_str()));
    EXPECT_STREQ(buffer.GetSavePath(), target.c_str());
    EXPECT_TRUE(buffer.IsSavePending());

    // Released, the writer finishes the pending save with the bytes of the content.
    held_files::Release(".slow.fits.part");
    ASSERT_TRUE(buffer.WaitIdle());
    EXPECT_EQ(ReadAll(target), std::vector<std::uint8_t>(buffer.GetData(), buffer.GetData() + 23040));
    while (buffer.IsSavePending()) std::this_thread::yield();
    EXPECT_TRUE(buffer.RequestSave((folder / "other.fits").c_str()));
    EXPECT_TRUE(buffer.WaitIdle());
    buffer.StopWriter();
}

// Whatever stands under a file's temporary name (left by a killed run, or planted by another user of a
// shared folder) is removed as an entry, never opened or followed: a link does not lead the writer to
// overwrite its target, a FIFO does not block it, and the file is written.
TEST(FileWriterProtocol, AnEntryUnderTheTemporaryNameIsReplacedNeverFollowed) {
    struct Case {
        const char* name;
        void (*plant)(const std::string& part, const std::string& victim);
    };
    const Case cases[] = {
        {"stale file",
         [](const std::string& part, const std::string&) {
             WriteAll(part, {9, 9, 9});
         }},
        {"link to another file",
         [](const std::string& part, const std::string& victim) {
             ASSERT_EQ(::symlink(victim.c_str(), part.c_str()), 0);
         }},
        {"link to nothing",
         [](const std::string& part, const std::string& victim) {
             ASSERT_EQ(::symlink((victim + "-missing").c_str(), part.c_str()), 0);
         }},
        {"named pipe",
         [](const std::string& part, const std::string&) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string victim = folder / "victim.txt";
        WriteAll(victim, {1, 2, 3});
        c.plant(folder / ".planted.fits.part", victim);
        Buffer buffer;
        ASSERT_TRUE(buffer.Allocate(2880));
        ASSERT_TRUE(buffer.StartWriter());
        Fill(buffer, 2880, 7);
        ASSERT_TRUE(buffer.RequestSave((folder / "planted.fits").c_str()));
        ASSERT_TRUE(buffer.WaitIdleFor(20000)) << "the writer did not finish within 20 s";
        EXPECT_EQ(ReadAll(folder / "planted.fits"),
                  std::vector<std::uint8_t>(buffer.GetData(), buffer.GetData() + 2880));
        EXPECT_EQ(ReadAll(victim), (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_NE(::access((folder / ".planted.fits.part").c_str(), F_OK), 0);
        buffer.StopWriter();
    }
}

// With an output folder the writer creates its files in the folder it was given, whatever its path names
// later: a folder moved away keeps receiving the run's files, and a new folder at the old path gets none.
TEST(FileWriterProtocol, FilesGoIntoTheOpenOutputFolder) {
    TempFolder folder;
    const std::string run = folder / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0777), 0);
    platform::OpenFolder output;
    ASSERT_TRUE(output.open(run.c_str()));
    Buffer buffer;
    ASSERT_TRUE(buffer.Allocate(2880));
    ASSERT_TRUE(buffer.SetOutputFolder(&output));
    ASSERT_TRUE(buffer.StartWriter());
    Fill(buffer, 2880, 3);
    ASSERT_EQ(::rename(run.c_str(), (folder / "moved").c_str()), 0);
    ASSERT_EQ(::mkdir(run.c_str(), 0777), 0);
    ASSERT_TRUE(buffer.SetFileName("a"));
    ASSERT_TRUE(buffer.SetFileExtension("fits"));
    ASSERT_TRUE(buffer.SaveTo(run.c_str()));
    ASSERT_TRUE(buffer.WaitIdleFor(20000));
    // Files of an output folder get their final names in the file syncer's batch.
    ASSERT_TRUE(FileSyncer::Instance().Flush(20000)) << "the file syncer's batch did not end within 20 s";
    EXPECT_EQ(FileSize(folder / "moved/a.fits"), 2880);
    EXPECT_NE(::access((run + "/a.fits").c_str(), F_OK), 0);
    buffer.StopWriter();
}

TEST(FileWriterProtocol, WithoutEventsNothingIsRequested) {
    Buffer buffer;
    ASSERT_TRUE(buffer.Allocate(2880));
    EXPECT_FALSE(buffer.WaitIdle());
    EXPECT_FALSE(buffer.RequestSave("x"));
    EXPECT_FALSE(buffer.IsSavePending());
    ASSERT_TRUE(buffer.CreateEvents());
    EXPECT_TRUE(buffer.WaitIdle());  // idle from the start
    EXPECT_FALSE(buffer.IsWriterRunning());
}

TEST(FileWriterProtocol, StopWithoutWriterAndRestart) {
    Buffer buffer;
    buffer.StopWriter();  // never started: nothing happens
    EXPECT_FALSE(buffer.IsWriterRunning());
    ASSERT_TRUE(buffer.Allocate(4096));
    ASSERT_TRUE(buffer.StartWriter());
    ASSERT_TRUE(buffer.StartWriter());  // stops the first writer, starts another
    EXPECT_TRUE(buffer.IsWriterRunning());
    buffer.StopWriter();
    EXPECT_FALSE(buffer.IsWriterRunning());
    buffer.StopWriter();
}

}  // namespace
