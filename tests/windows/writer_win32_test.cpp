// The file writer on Windows (run under wine in `make test`): unbuffered files that the system refuses are
// written buffered with every byte, and a complete file whose rename another program refuses stays under
// its temporary name, reported with the system's message.
#include <gtest/gtest.h>
#include <windows.h>
#undef GetFreeSpace  // a macro of the 16-bit era that would rename the file buffer's method

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/folders.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "storage/fits_file_buffer.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Writer : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Folder = std::string("writer-test-") + std::to_string(GetCurrentProcessId()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(ReplaceFolder(m_Folder.c_str()), 1);
        ASSERT_TRUE(m_Buffer.Allocate(30000));
        ASSERT_TRUE(m_Buffer.StartWriter());
    }
    void TearDown() override {
        m_Buffer.StopWriter();
        platform::set_direct_io_refusal(platform::DirectRefusal::None);
        EXPECT_EQ(DeleteFolderContents(m_Folder.c_str()), 1);
        EXPECT_TRUE(RemoveDirectoryA(m_Folder.c_str()));
    }
    std::string Path(const std::string& name) const { return m_Folder + "\\" + name; }
    // Fills n bytes of content, followed by other bytes that the cut after the rounded write must drop.
    std::string Fill(std::int32_t n) {
        for (std::int32_t i = 0; i < n + 4096; ++i)
            m_Buffer.GetData()[i] = static_cast<std::uint8_t>(i < n ? i * 7 + 1 : 0xCC);
        EXPECT_TRUE(m_Buffer.SetLength(n));
        return std::string(reinterpret_cast<const char*>(m_Buffer.GetData()), static_cast<std::size_t>(n));
    }
    // Saves to path and waits (at most 20 s) until the writer has finished that file.
    void Save(const std::string& path) {
        ASSERT_TRUE(m_Buffer.RequestSave(path.c_str()));
        ASSERT_TRUE(m_Buffer.WaitIdleFor(20000)) << "the writer did not finish " << path << " within 20 s";
    }
    std::string m_Folder;
    TevFITSFileBuffer m_Buffer;
};

// Whatever refuses the unbuffered file, the file has exactly its content and no temporary file stays.
TEST_F(Writer, RefusedUnbufferedFilesAreWrittenBuffered) {
    const platform::DirectRefusal refusals[] = {platform::DirectRefusal::None,
                                                platform::DirectRefusal::AtOpen,
                                                platform::DirectRefusal::AtFirstWrite};
    const std::int32_t lengths[] = {1, 2880, 4097, 29999};
    int file = 0;
    for (const platform::DirectRefusal refusal : refusals) {
        platform::set_direct_io_refusal(refusal);
        for (const std::int32_t length : lengths) {
            SCOPED_TRACE(static_cast<int>(refusal));
            SCOPED_TRACE(length);
            const std::string name = "f" + std::to_string(++file) + ".fits";
            const std::string content = Fill(length);
            const std::int64_t failed = TevFITSFileBuffer::GetFilesNotWritten();
            Save(Path(name));
            EXPECT_EQ(TevFITSFileBuffer::GetFilesNotWritten(), failed);
            EXPECT_EQ(Read(Path(name)), content);
            EXPECT_EQ(GetFileAttributesA(Path("." + name + ".part").c_str()), INVALID_FILE_ATTRIBUTES);
        }
    }
}

// The final name is held open without sharing by another program for longer than the writer retries
// (2 s): the complete file stays under its temporary name, and the report says so after the system's reason.
TEST_F(Writer, ACompleteFileWhoseRenameIsRefusedIsKept) {
    const std::string target = Path("held.fits");
    const std::string part = Path(".held.fits.part");
    std::ofstream(target, std::ios::binary) << "older";
    HANDLE held = CreateFileA(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string content = Fill(2880);
    const std::int64_t failed = TevFITSFileBuffer::GetFilesNotWritten();
    Save(target);
    CloseHandle(held);
    EXPECT_EQ(TevFITSFileBuffer::GetFilesNotWritten(), failed + 1);
    EXPECT_EQ(Read(part), content);
    EXPECT_EQ(Read(target), "older");
    const std::vector<std::string> failures = TevFITSFileBuffer::GetFileFailures();
    ASSERT_FALSE(failures.empty());
    const std::string& report = failures.back();
    EXPECT_EQ(report.rfind(target + ": ", 0), 0u) << report;
    EXPECT_NE(report.find("(Windows error "), std::string::npos) << report;
    EXPECT_NE(report.find("; the complete data is kept as " + part), std::string::npos) << report;

    // Let go, the next file of that name is written and renamed as usual.
    const std::string next = Fill(512);
    Save(target);
    EXPECT_EQ(Read(target), next);
}

}  // namespace
