// The start-up steps' refusals: the line each returns, its kind, and that nothing is touched before the
// root folder is prepared.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/startup.h"
#include "platform/status.h"
#include "storage/fits_file_buffer.h"
#include "tests/support/temp_folder.h"

namespace {

using Kind = platform::Status::Kind;

// A plan whose settings and root folder passed the checks (as CheckSettings leaves it), for the later
// steps.
void CheckedPlan(StartPlan& plan, const std::string& root, std::int32_t cards) {
    const char* argv[] = {"ZarnoFrameGrabber", "FrameBufferBytes=1000", "FileBufferBytes=2000"};
    ASSERT_TRUE(ParseSettings(3, argv, plan).ok());
    const platform::Status checked = CheckRootFolder(root.c_str(), plan.Root);
    ASSERT_TRUE(checked.ok()) << checked.text();
    plan.Settings.m_RootFolder = plan.Root.Resolved;
    SetSaverSettings(plan);
    plan.CardCount = cards;
}

TEST(StartupSteps, TheMemoryCheckRefusesOnlyWhatTheMachineCannotGive) {
    const zfg_test::TempFolder folder("memory");
    StartPlan plan;
    CheckedPlan(plan, folder / "run", 2);
    const std::int64_t needed = MemoryNeeded(plan);
    // Per data thread its frame buffer and two file buffers, each with the file buffer's spare bytes.
    EXPECT_EQ(needed,
              2 * 2 * (1000 + 2 * TevFITSFileBuffer::StorageBytes(2000)) + FrameGrabber::kSampleBufferBytes);
    EXPECT_GT(TevFITSFileBuffer::StorageBytes(2000), 2000);

    EXPECT_TRUE(CheckMemory(plan, -1).ok()) << "unknown: nothing refused";
    EXPECT_TRUE(CheckMemory(plan, needed).ok());
    const platform::Status refused = CheckMemory(plan, needed - 1);
    EXPECT_EQ(refused.kind(), Kind::NoSpace);
    EXPECT_EQ(refused.text(), "Not enough memory: FileBufferBytes=2000 and FrameBufferBytes=1000 need " +
                                  std::to_string(needed >> 20) + " MiB for 2 card(s), the machine has " +
                                  std::to_string((needed - 1) >> 20) + " MiB available");
}

TEST(StartupSteps, ASaverMissingForACardIsNamed) {
    const zfg_test::TempFolder folder("savers");
    StartPlan plan;
    CheckedPlan(plan, folder / "run", 2);
    SavingFrameGrabber grabber(1);  // savers for one card, the plan has two
    const platform::Status status = ReserveFileBuffers(plan, grabber);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.text(), "Card 1 thread 0 has no frame saver");
}

TEST(StartupSteps, AStopDuringStartUpLeavesTheRootFolderUntouched) {
    const zfg_test::TempFolder folder("stopped");
    const std::string root = folder / "run";
    {
        StartPlan plan;
        CheckedPlan(plan, root, 1);
        const platform::Status status = PrepareRootFolder(plan, [] { return true; });
        EXPECT_EQ(status.text(),
                  "Stopped by a signal before recording; RootFolder " + plan.Root.Resolved + " is untouched");
        EXPECT_FALSE(std::filesystem::exists(root));
    }
    StartPlan plan;
    CheckedPlan(plan, root, 1);
    EXPECT_TRUE(PrepareRootFolder(plan, [] { return false; }).ok());
    EXPECT_TRUE(std::filesystem::is_directory(root)) << "a missing folder is made";
}

}  // namespace
