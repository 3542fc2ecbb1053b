// Frame saver: configuration refusals, start conditions, and which frames end up in which file.
#include "storage/frame_saver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/storage/fits_test_frames.h"
#include "tests/support/held_files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace {

// One HDU as a test reads it back: whether it is the primary one, and its FRAMINDX and SAVEINDX.
struct Hdu {
    bool primary;
    std::int64_t frameIndex;
    std::int64_t saveIndex;
};

// Reads the HDUs of a file written by the saver (header cards until END, then the padded data).
std::vector<Hdu> ReadHdus(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Hdu> hdus;
    std::size_t at = 0;
    while (at + 2880 <= bytes.size()) {
        Hdu hdu{bytes.compare(at, 6, "SIMPLE") == 0, -9, -9};
        std::int64_t width = 0, height = 0;
        for (;; at += 80) {
            const std::string card = bytes.substr(at, 80);
            const std::string key = card.substr(0, 8);
            const auto value = [&] { return std::strtoll(card.c_str() + 10, nullptr, 10); };
            if (key == "NAXIS1  ") width = value();
            if (key == "NAXIS2  ") height = value();
            if (key == "FRAMINDX") hdu.frameIndex = value();
            if (key == "SAVEINDX") hdu.saveIndex = value();
            if (key == "END     ") break;
        }
        at = (at / 2880 + 1) * 2880;
        at += static_cast<std::size_t>((width * height * 2 + 2879) / 2880 * 2880);
        hdus.push_back(hdu);
    }
    EXPECT_EQ(at, bytes.size()) << path;
    return hdus;
}

std::string FileName(std::int32_t fileIndex) {
    char name[64];
    std::snprintf(name, sizeof name, "Seq_1_0_07_%09d.fits", fileIndex);
    return name;
}

class Saver : public ::testing::Test {
  protected:
    void Configure(const std::string& folderName, std::int32_t framesPerFile, std::int32_t maxFrames = 0,
                   std::int32_t bufferBytes = 64 * 2880) {
        m_TempFolder.reset();  // a second Configure of a test may name the same folder
        m_TempFolder = std::make_unique<zfg_test::TempFolder>(folderName);
        m_Folder = m_TempFolder->Path();
        ASSERT_TRUE(m_Saver.AllocateBuffers(bufferBytes));
        ASSERT_TRUE(m_Saver.StartWriters());
        ASSERT_TRUE(m_Saver.SetFramesPerFile(framesPerFile));
        ASSERT_TRUE(m_Saver.SetMaxFrameCount(maxFrames));
        ASSERT_TRUE(m_Saver.SetRootFolder(m_Folder.c_str()));
        ASSERT_TRUE(m_Saver.SetSequenceName("Seq"));
        ASSERT_TRUE(m_Saver.SetFileExtension("fits"));
        MakeFrame(m_Frame, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
        m_Frame.SetCardIndex(1);
        m_Frame.SetThreadIndex(0);
        m_Frame.SetCcdNumber(7);
    }

    // Waits until neither buffer is being written: a disk that keeps up with the camera.
    void WaitWriters() {
        while (m_Saver.GetBuffer(0).IsSavePending() || m_Saver.GetBuffer(1).IsSavePending())
            std::this_thread::yield();
    }

    bool Save(std::int32_t frameIndex, bool waitWriters = true) {
        if (waitWriters) WaitWriters();
        if (frameIndex >= 0) {
            m_Frame.SetFrameIndex(frameIndex);
        } else {
            m_Frame.ClearFrameIndex();
        }
        return m_Saver.SaveFrame(m_Frame);
    }

    // Files in the folder: name -> frame indices of its HDUs (the first one primary, the rest extensions).
    std::map<std::string, std::vector<std::int64_t>> Files() {
        std::map<std::string, std::vector<std::int64_t>> files;
        for (std::int32_t f = 0; f < 40; ++f) {
            const std::string path = m_Folder + "/" + FileName(f);
            struct stat st;
            if (::stat(path.c_str(), &st) != 0) continue;
            const std::vector<Hdu> hdus = ReadHdus(path);
            std::vector<std::int64_t> indices;
            for (std::size_t i = 0; i < hdus.size(); ++i) {
                EXPECT_EQ(hdus[i].primary, i == 0) << path << " HDU " << i;
                indices.push_back(hdus[i].frameIndex);
            }
            files[FileName(f)] = indices;
        }
        return files;
    }

    std::unique_ptr<zfg_test::TempFolder> m_TempFolder;  // first: goes after the saver's writers
    std::string m_Folder;
    FrameSaver m_Saver;
    FrameImage m_Frame;
};

// The temporary name the writer creates for file f.
std::string PartName(std::int32_t f) {
    std::string name = ".";
    name += FileName(f);
    name += ".part";
    return name;
}

std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
    return v;
}

struct SequenceCase {
    const char* name;
    std::int32_t framesPerFile, maxFrames;
    std::vector<std::int32_t> frames;       // frame indices; -1: a frame whose index came out negative
    std::vector<std::int32_t> saveIndices;  // SAVEINDX each frame carries afterwards (empty: not checked)
    std::map<std::string, std::vector<std::int64_t>> files;
};

std::vector<SequenceCase> SequenceCases() {
    std::vector<SequenceCase> cases;
    {
        SequenceCase c{"0..19 with 10 per file", 10, 0, {}, {}, {}};
        for (int i = 0; i < 20; ++i) c.frames.push_back(i), c.saveIndices.push_back(i);
        c.files = {{FileName(0), Range(0, 9)}, {FileName(1), Range(10, 19)}};
        cases.push_back(c);
    }
    cases.push_back({"jump from 5 to 25",
                     10,
                     0,
                     {0, 1, 2, 3, 4, 5, 25, 26},
                     {0, 1, 2, 3, 4, 5, 6, 7},
                     {{FileName(0), Range(0, 5)}, {FileName(2), {25, 26}}}});
    {
        SequenceCase c{"maximum frame count 100", 10, 100, {}, {}, {}};
        for (int i = 0; i < 106; ++i) c.frames.push_back(i), c.saveIndices.push_back(i < 100 ? i : 99);
        for (int f = 0; f < 10; ++f) c.files[FileName(f)] = Range(f * 10, f * 10 + 9);
        cases.push_back(c);
    }
    cases.push_back({"negative index before any saved frame keeps SAVEINDX",
                     10,
                     0,
                     {-1, 0, 1},
                     {29, 0, 1},  // 29: what the frame carried before
                     {{FileName(0), {0, 1}}}});
    cases.push_back({"negative index inside a file neither saves nor splits the file",
                     10,
                     0,
                     {30, 31, 32, -1, 33, 34, 35, 36, 37, 38, 39, 40},
                     {0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                     {{FileName(3), Range(30, 39)}, {FileName(4), {40}}}});
    cases.push_back({"repeated file index begins the file anew",
                     10,
                     0,
                     {0, 1, 2, 10, 11, 12, 5, 6},
                     {0, 1, 2, 3, 4, 5, 6, 7},
                     {{FileName(0), {5, 6}}, {FileName(1), {10, 11, 12}}}});
    cases.push_back({"one frame per file",
                     1,
                     0,
                     {0, 1, 2},
                     {0, 1, 2},
                     {{FileName(0), {0}}, {FileName(1), {1}}, {FileName(2), {2}}}});
    return cases;
}

TEST_F(Saver, FramesGoToTheFilesTheirIndicesSelect) {
    int n = 0;
    for (const SequenceCase& c : SequenceCases()) {
        SCOPED_TRACE(c.name);
        Configure("sequence" + std::to_string(n++), c.framesPerFile, c.maxFrames);
        ASSERT_TRUE(m_Saver.Start());
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_TRUE(Save(c.frames[i])) << "frame " << i;
            if (!c.saveIndices.empty()) {
                EXPECT_EQ(m_Frame.GetSaveIndex(), c.saveIndices[i]) << "frame " << i;
            }
            EXPECT_STREQ(m_Frame.GetSequenceName(), "Seq");
            EXPECT_EQ(m_Frame.GetFramesPerFile(), c.framesPerFile);
        }
        m_Saver.Stop();
        EXPECT_FALSE(m_Saver.IsStarted());
        EXPECT_EQ(Files(), c.files);
    }
}

TEST_F(Saver, FirstFrameChangesTheFileIntoTheSecondBuffer) {
    Configure("first", 10);
    ASSERT_TRUE(m_Saver.Start());
    EXPECT_EQ(m_Saver.GetBufferIndex(), 0);
    EXPECT_EQ(m_Saver.GetFileIndex(), -1);
    ASSERT_TRUE(Save(3));
    EXPECT_EQ(m_Saver.GetBufferIndex(), 1);
    EXPECT_EQ(m_Saver.GetFileIndex(), 0);
    EXPECT_TRUE(m_Saver.GetBuffer(0).IsEmpty());
    EXPECT_STREQ(m_Saver.GetBuffer(1).GetFileName(), "Seq_1_0_07_000000000");
}

TEST_F(Saver, StopWritesTheLastFileBeforeItReturns) {
    Configure("stop", 10);
    ASSERT_TRUE(m_Saver.Start());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Save(i));
    m_Saver.Stop();  // no WaitWriters: Stop itself must wait
    EXPECT_EQ(Files(), (std::map<std::string, std::vector<std::int64_t>>{{FileName(0), Range(0, 3)}}));
    EXPECT_FALSE(m_Saver.SaveFrame(m_Frame));
    m_Saver.Stop();  // stopped: nothing happens
    EXPECT_FALSE(m_Saver.Flush());
}

// A frame whose file name (99 characters) or path (399) cannot be made is refused, never written, and
// reported once per run; a name or path just within the limits is saved.
TEST_F(Saver, FrameWithoutAPossibleFileNameIsRefusedAndReportedOnce) {
    struct Case {
        const char* label;
        int sequenceLength;
        int ccd;
        int folderLength;  // 0: the test's own folder; else a folder path of exactly that many characters
        bool saved;
    };
    // The name is SequenceName + 17 characters here ("_1_0_07_000000000"), 19 with a four-digit CCD.
    const Case cases[] = {
        {"name of 99 characters", 82, 7, 0, true},
        {"name of 100 characters", 83, 7, 0, false},
        {"CCD number above 99 makes the name too long", 81, 1234, 0, false},
        {"path of 399 characters", 82, 7, 294, true},
        {"path of 400 characters", 82, 7, 295, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Configure("names", 10);
        std::string folder = m_Folder;
        if (c.folderLength > 0) {
            ASSERT_LT(folder.size() + 2, static_cast<std::size_t>(c.folderLength))
                << "checkout path too deep";
            while (folder.size() < static_cast<std::size_t>(c.folderLength)) {
                const std::size_t room = c.folderLength - folder.size() - 1;
                folder.append("/").append(room > 100 ? 50 : room, 'd');
                ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
            }
            ASSERT_TRUE(m_Saver.SetRootFolder(folder.c_str()));
        }
        ASSERT_TRUE(m_Saver.SetSequenceName(std::string(c.sequenceLength, 's').c_str()));
        m_Frame.SetCcdNumber(c.ccd);
        ASSERT_TRUE(m_Saver.Start());
        ::testing::internal::CaptureStdout();
        std::vector<bool> results;
        for (int i = 0; i < 12; ++i) results.push_back(Save(i));
        m_Saver.Stop();
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(results, std::vector<bool>(12, c.saved));
        // A refused frame takes no save index (so it counts as dropped): with none saved the twelfth frame
        // shows -1, so that GrabIndex - SaveIndex counts all twelve.
        EXPECT_EQ(m_Frame.GetSaveIndex(), c.saved ? 11 : -1);
        const std::string report =
            "thread 0: frames of CCD number " + std::to_string(c.ccd) + " are not saved";
        std::size_t reports = 0;
        for (std::size_t at = output.find(report); at != std::string::npos; at = output.find(report, at + 1))
            ++reports;
        EXPECT_EQ(reports, c.saved ? 0u : 1u) << output;
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, c.saved ? 2u : 0u);
    }
}

TEST_F(Saver, FrameTooLargeForTheFileBufferIsReportedOncePerRun) {
    Configure("toolarge", 10, 0, 5000);  // one HDU of a 4 x 2 frame needs 5760 bytes
    ASSERT_TRUE(m_Saver.Start());
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(Save(0));
    EXPECT_FALSE(Save(1));
    EXPECT_FALSE(Save(10));
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("FileBufferBytes=57600"), std::string::npos) << output;
    EXPECT_EQ(output.find("FileBufferBytes", output.find("FileBufferBytes") + 1), std::string::npos)
        << output;
    // A frame no file holds gives its save index back: none was saved.
    EXPECT_EQ(m_Frame.GetSaveIndex(), -1);
    // A buffer that holds no frame is never written or named, neither at a file change nor at the stop.
    m_Saver.Stop();
    EXPECT_TRUE(Files().empty());
    for (const auto& entry : std::filesystem::directory_iterator(m_Folder))
        ADD_FAILURE() << "left in the folder: " << entry.path().filename().string();
    // The next run reports again.
    ASSERT_TRUE(m_Saver.Start());
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(Save(0));
    output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("FileBufferBytes=57600"), std::string::npos) << output;
}

TEST_F(Saver, FileChangeWithBothBuffersBusyRefusesAndNeverRewritesAFile) {
    Configure("busy", 4);
    // File 0's writer stalls in the create of its temporary file until the test releases it.
    const std::string held = PartName(0);
    held_files::Hold(held);
    const std::int64_t bytesBefore = TevFITSFileBuffer::GetBytesWritten();
    ASSERT_TRUE(m_Saver.Start());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Save(i));  // file 0 in buffer 1
    ASSERT_TRUE(Save(4, false));                       // file 0 requested (stalls), file 1 in buffer 0
    ASSERT_TRUE(held_files::WaitUntilWaiting(held, 20000)) << "file 0's writer never started";
    for (int i = 5; i < 8; ++i) ASSERT_TRUE(Save(i, false));
    // File 1 requested; buffer 1 is still busy with file 0: refused without using a save index.
    EXPECT_FALSE(Save(8, false));
    EXPECT_EQ(m_Frame.GetSaveIndex(), 7);
    // While both buffers are busy every frame is refused; nothing is requested a second time.
    EXPECT_FALSE(Save(9, false));
    EXPECT_EQ(m_Frame.GetSaveIndex(), 7);

    held_files::Release(held);
    WaitWriters();

    // A buffer is idle again: frame 10 starts file 2 there. File 0 is written once, from its own content.
    EXPECT_TRUE(Save(10));
    EXPECT_EQ(m_Frame.GetSaveIndex(), 8);
    EXPECT_TRUE(Save(11));
    m_Saver.Stop();
    EXPECT_EQ(Files(), (std::map<std::string, std::vector<std::int64_t>>{
                           {FileName(0), Range(0, 3)}, {FileName(1), Range(4, 7)}, {FileName(2), {10, 11}}}));
    // Each file counted once: files 0 and 1 (4 HDUs each) and 2 (2 HDUs) of two blocks per HDU.
    EXPECT_EQ(TevFITSFileBuffer::GetBytesWritten() - bytesBefore, 10 * 2 * 2880);
}

// A permit that allows waits while the test says so, and counts the questions.
struct Permit {
    std::atomic<bool> m_Allow{true};
    std::atomic<int> m_Asked{0};
    static bool Ask(void* context, std::int32_t cardIndex) {
        auto* self = static_cast<Permit*>(context);
        EXPECT_EQ(cardIndex, 1);
        ++self->m_Asked;
        return self->m_Allow.load();
    }
};

TEST_F(Saver, FileChangeWaitsForABusyWriterWhileThePermitAllows) {
    for (const bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "permit allows the wait" : "permit withdrawn after a while");
        Configure(allow ? "wait-allowed" : "wait-withdrawn", 2);
        Permit permit;
        ASSERT_TRUE(m_Saver.SetDiskWaitPermit(&Permit::Ask, &permit));
        // The writers of files 0 and 1 stall in their creates until the test releases them.
        const std::string held0 = PartName(0);
        const std::string held1 = PartName(1);
        held_files::Hold(held0);
        held_files::Hold(held1);
        ASSERT_TRUE(m_Saver.Start());
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(Save(i));
        ASSERT_TRUE(Save(2, false));  // file 0 requested (stalls), file 1 in buffer 0
        ASSERT_TRUE(Save(3, false));
        // File 2 needs a buffer while both are busy (file 1 requested too): the saver waits until file 0's
        // writer is done (released once the saver has asked the permit twice, so waits) or the permit is
        // withdrawn.
        std::thread helper([&] {
            EXPECT_TRUE(zfg_test::WaitUntil([&] { return permit.m_Asked.load() >= 2; }))
                << "the saver did not ask the permit while it waited";
            if (allow)
                held_files::Release(held0);
            else
                permit.m_Allow = false;
        });
        EXPECT_EQ(Save(4, false), allow);
        helper.join();
        EXPECT_GT(permit.m_Asked.load(), 1);
        held_files::Release(held0);
        held_files::Release(held1);
        WaitWriters();
        ASSERT_TRUE(Save(5));
        m_Saver.Stop();
        std::map<std::string, std::vector<std::int64_t>> expected;
        expected[FileName(0)] = Range(0, 1);
        expected[FileName(1)] = Range(2, 3);
        expected[FileName(2)] = allow ? std::vector<std::int64_t>{4, 5} : std::vector<std::int64_t>{5};
        EXPECT_EQ(Files(), expected);
    }
}

struct TextCase {
    const char* name;
    std::string text;
    bool accepted;
};

const std::vector<TextCase> kSequenceNameCases = {
    {"plain", "Image", true},
    {"99 characters", std::string(99, 'n'), true},
    {"100 characters", std::string(100, 'n'), false},
    {"empty", "", false},
    {"slash", "a/b", false},
    {"backslash", "a\\b", false},
    {"tab", "a\tb", false},
    {"delete", "a\x7f", false},
    {"byte above ASCII", "caf\xc3\xa9", false},
    {"apostrophe and blank", "O'Brien run", true},
    {"parent folder", "..", true},  // only a prefix of the name: ".._0_0_..." stays in the root folder
};

const std::vector<TextCase> kExtensionCases = {
    {"plain", "fits", true},
    {"9 characters", std::string(9, 'e'), true},
    {"10 characters", std::string(10, 'e'), false},
    {"empty", "", false},
    {"slash", "a/b", false},
    {"newline", "fi\nts", false},
};

TEST(FrameSaverConfiguration, TextSettersRefuseAndLeaveTheTextEmpty) {
    FrameSaver saver;
    for (const TextCase& c : kSequenceNameCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(saver.SetSequenceName("previous"));
        EXPECT_EQ(saver.SetSequenceName(c.text.c_str()), c.accepted);
        EXPECT_EQ(std::string(saver.GetSequenceName()), c.accepted ? c.text : "");
    }
    EXPECT_FALSE(saver.SetSequenceName(nullptr));
    for (const TextCase& c : kExtensionCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(saver.SetFileExtension("old"));
        EXPECT_EQ(saver.SetFileExtension(c.text.c_str()), c.accepted);
        for (int b = 0; b < 2; ++b)
            EXPECT_EQ(std::string(saver.GetBuffer(b).GetFileExtension()), c.accepted ? c.text : "");
    }
    EXPECT_FALSE(saver.SetFileExtension(nullptr));
    EXPECT_TRUE(saver.SetRootFolder(std::string(299, 'r').c_str()));
    EXPECT_FALSE(saver.SetRootFolder(std::string(300, 'r').c_str()));
    EXPECT_STREQ(saver.GetRootFolder(), "");
    EXPECT_FALSE(saver.SetRootFolder(""));
    EXPECT_FALSE(saver.SetRootFolder(nullptr));
}

TEST(FrameSaverConfiguration, NumericSettersRefuseAndKeepTheValue) {
    FrameSaver saver;
    EXPECT_EQ(saver.GetFramesPerFile(), 1);
    EXPECT_TRUE(saver.SetFramesPerFile(10));
    EXPECT_FALSE(saver.SetFramesPerFile(0));
    EXPECT_FALSE(saver.SetFramesPerFile(-3));
    EXPECT_EQ(saver.GetFramesPerFile(), 10);
    EXPECT_TRUE(saver.SetMaxFrameCount(0));
    EXPECT_TRUE(saver.SetMaxFrameCount(100));
    EXPECT_FALSE(saver.SetMaxFrameCount(-1));
    EXPECT_EQ(saver.GetMaxFrameCount(), 100);
    EXPECT_FALSE(saver.AllocateBuffers(0));
    EXPECT_FALSE(saver.GetBuffer(0).IsAllocated());
    EXPECT_FALSE(saver.GetBuffer(1).IsAllocated());
}

TEST_F(Saver, WhileStartedConfigurationIsRefused) {
    Configure("started", 10);
    ASSERT_TRUE(m_Saver.Start());
    EXPECT_FALSE(m_Saver.SetFramesPerFile(5));
    EXPECT_FALSE(m_Saver.SetMaxFrameCount(5));
    EXPECT_FALSE(m_Saver.AllocateBuffers(5760));
    EXPECT_FALSE(m_Saver.StartWriters());
    m_Saver.FreeBuffers();
    EXPECT_TRUE(m_Saver.GetBuffer(0).IsAllocated());
    EXPECT_EQ(m_Saver.GetFramesPerFile(), 10);
    m_Saver.Stop();
    EXPECT_TRUE(m_Saver.SetFramesPerFile(5));
}

struct StartCase {
    const char* name;
    void (*spoil)(FrameSaver& saver, const std::string& folder);
};

const StartCase kStartCases[] = {
    {"no buffers", [](FrameSaver& s, const std::string&) { s.FreeBuffers(); }},
    {"no writers", [](FrameSaver& s, const std::string&) { s.StopWriters(); }},
    {"missing folder",
     [](FrameSaver& s, const std::string& f) { s.SetRootFolder((f + "/missing").c_str()); }},
    {"folder is a file",
     [](FrameSaver& s, const std::string& f) {
         std::ofstream((f + "/file")).put('x');
         s.SetRootFolder((f + "/file").c_str());
     }},
    {"no sequence name", [](FrameSaver& s, const std::string&) { s.SetSequenceName(""); }},
    {"no extension", [](FrameSaver& s, const std::string&) { s.SetFileExtension(""); }},
};

TEST_F(Saver, StartRefusesWhatIsMissing) {
    int n = 0;
    for (const StartCase& c : kStartCases) {
        SCOPED_TRACE(c.name);
        Configure("start" + std::to_string(n++), 10);
        c.spoil(m_Saver, m_Folder);
        EXPECT_FALSE(m_Saver.Start());
        EXPECT_FALSE(m_Saver.IsStarted());
        EXPECT_FALSE(m_Saver.SaveFrame(m_Frame));
    }
}

}  // namespace
