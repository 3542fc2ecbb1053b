// remove_folder_contents: links removed as links, a tree deeper than any path limit, and a folder swapped
// for a link while the delete runs.
#include "platform/folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class RemoveFolderContents : public ::testing::Test {
  protected:
    std::string path(const std::string& relative) const { return (base_ / relative).string(); }
    void make_file(const std::string& relative) const {
        fs::create_directories(fs::path(path(relative)).parent_path());
        std::ofstream(path(relative)) << "data";
    }
    // Files the delete must never reach.
    void make_outside() const {
        make_file("outside/precious");
        make_file("outside/inner/precious");
    }
    void expect_outside_intact() const {
        EXPECT_TRUE(fs::exists(path("outside/precious")));
        EXPECT_TRUE(fs::exists(path("outside/inner/precious")));
    }
    zfg_test::TempFolder folder_;
    fs::path base_ = folder_.Path();
};

TEST_F(RemoveFolderContents, EmptiesTheFolderAndRemovesLinksAsLinks) {
    make_outside();
    make_file("root/a.fits");
    make_file("root/.hidden");
    make_file("root/sub/deeper/c.fits");
    fs::create_directories(path("root/empty/inner"));
    ASSERT_EQ(mkfifo(path("root/sub/fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(path("outside"), path("root/link-to-outside"));
    fs::create_directory_symlink(path("outside"), path("root/sub/link-to-outside"));
    fs::create_symlink(path("outside/precious"), path("root/link-to-file"));
    fs::create_symlink("missing", path("root/dangling"));

    EXPECT_TRUE(platform::remove_folder_contents(path("root").c_str()));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(path("root"))));
    EXPECT_TRUE(fs::is_empty(path("root")));
    expect_outside_intact();
    // An empty folder, with or without a trailing slash.
    EXPECT_TRUE(platform::remove_folder_contents((path("root") + "//").c_str()));
}

TEST_F(RemoveFolderContents, RefusesALinkAndWhatIsNoFolder) {
    make_outside();
    make_file("file");
    fs::create_directory_symlink(path("outside"), path("link"));
    for (const std::string& given :
         {path("link"), path("link") + "/", path("file"), path("missing"), std::string()}) {
        EXPECT_FALSE(platform::remove_folder_contents(given.c_str())) << given;
    }
    EXPECT_FALSE(platform::remove_folder_contents(nullptr));
    EXPECT_TRUE(fs::is_symlink(path("link")));
    expect_outside_intact();
}

// Far deeper than the path length limit allows to name: deleted completely.
TEST_F(RemoveFolderContents, DeletesATreeThreeThousandLevelsDeep) {
    constexpr int kDepth = 3000;
    fs::create_directory(path("root"));
    int fd = open(path("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(mkdirat(fd, "level", 0700), 0) << i;
        int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        close(file);
        int next = openat(fd, "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0) << i;
        close(fd);
        fd = next;
    }
    close(fd);

    EXPECT_TRUE(platform::remove_folder_contents(path("root").c_str()));
    EXPECT_TRUE(fs::is_empty(path("root")));
}

// The attack the old path-based delete fell to: as soon as the delete opens folder a, another thread
// swaps a's subfolder b for a link to a folder outside the tree. The files listed in a with b keep the
// delete busy long enough for the swap to land between the listing and the descent into b. The delete may
// fail under such a race, but it must never remove anything outside.
TEST_F(RemoveFolderContents, AFolderSwappedForALinkIsNeverFollowed) {
    constexpr int kRounds = 20;
    constexpr int kFilesBesideTheFolder = 400;
    make_outside();
    const std::string a = path("root/a");
    const std::string sub = path("root/a/b");
    const std::string moved = path("root/moved");
    const std::string outside = path("outside");
    int swaps = 0;
    for (int round = 0; round < kRounds; ++round) {
        make_file("root/a/b/precious");
        for (int i = 0; i < kFilesBesideTheFolder; ++i) make_file("root/a/f" + std::to_string(i));
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, a.c_str(), IN_OPEN), 0);
        std::thread swapper([&] {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return;
            if (rename(sub.c_str(), moved.c_str()) == 0 && symlink(outside.c_str(), sub.c_str()) == 0)
                ++swaps;
        });
        (void)platform::remove_folder_contents(path("root").c_str());
        swapper.join();
        close(watch);
        expect_outside_intact();
        ASSERT_FALSE(HasFailure()) << "outside the tree deleted in round " << round;
        std::error_code ignored;
        fs::remove_all(path("root"), ignored);
    }
    EXPECT_GT(swaps, 0) << "the swap never happened: the test proves nothing";
}

// The run's folder: emptied around its lock entry, stoppable, and locked against a second holder.
TEST_F(RemoveFolderContents, AnOpenFolderKeepsItsLockEntryAndStopsOnRequest) {
    make_outside();
    for (int i = 0; i < 20; ++i) make_file("root/f" + std::to_string(i));
    make_file("root/sub/deeper/c.fits");
    fs::create_directory_symlink(path("outside"), path("root/link-to-outside"));
    platform::OpenFolder folder;
    ASSERT_TRUE(folder.open(path("root").c_str()));
    ASSERT_EQ(folder.lock("run.lock"), platform::LockResult::Locked);

    // Stopped after five entries: what was removed stays removed, the rest is counted.
    int asked = 0;
    platform::RemoveCount count;
    EXPECT_EQ(platform::remove_folder_contents(
                  folder, "run.lock", [&] { return ++asked > 5; }, count),
              platform::RemoveResult::Stopped);
    EXPECT_EQ(count.removed, 5u);
    EXPECT_EQ(count.left, 22u - 5u);

    EXPECT_EQ(platform::remove_folder_contents(folder, "run.lock", nullptr, count),
              platform::RemoveResult::Done);
    EXPECT_GE(count.removed, 17u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(path("root"))) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"run.lock"});
    expect_outside_intact();
    folder.close();
    EXPECT_TRUE(fs::is_empty(path("root"))) << "the lock entry goes with the lock";
}

TEST_F(RemoveFolderContents, ALockIsHeldOnceWhateverPathLeadsToTheFolder) {
    fs::create_directories(path("root"));
    fs::create_directory_symlink(path("root"), path("alias"));
    platform::OpenFolder first;
    platform::OpenFolder second;
    ASSERT_TRUE(first.open(path("root").c_str()));
    ASSERT_FALSE(second.open(path("alias").c_str())) << "a link at the last element is not opened";
    ASSERT_TRUE(second.open((path("alias") + "/.").c_str()));
    ASSERT_EQ(first.lock("run.lock"), platform::LockResult::Locked);
    EXPECT_EQ(second.lock("run.lock"), platform::LockResult::Busy);
    first.close();
    EXPECT_EQ(second.lock("run.lock"), platform::LockResult::Locked);
    // A stale lock entry (its holder died) does not block; a link or a pipe under the name is never opened.
    second.close();
    make_file("root/run.lock");
    ASSERT_TRUE(first.open(path("root").c_str()));
    EXPECT_EQ(first.lock("run.lock"), platform::LockResult::Locked);
    first.close();
    make_outside();
    fs::create_symlink(path("outside/precious"), path("root/run.lock"));
    ASSERT_TRUE(first.open(path("root").c_str()));
    EXPECT_EQ(first.lock("run.lock"), platform::LockResult::Failed);
    first.close();
    fs::remove(path("root/run.lock"));
    ASSERT_EQ(mkfifo(path("root/run.lock").c_str(), 0600), 0);
    ASSERT_TRUE(first.open(path("root").c_str()));
    EXPECT_EQ(first.lock("run.lock"), platform::LockResult::Failed);
    expect_outside_intact();
}

TEST_F(RemoveFolderContents, PathsAreResolvedAndComparedByIdentity) {
    make_file("root/sub/file");
    fs::create_directory_symlink(path("root"), path("alias"));
    const std::string root = fs::canonical(path("root")).string();
    struct Case {
        std::string typed;
        std::string absolute;  // "" when it cannot be resolved
    };
    const Case cases[] = {
        {path("root"), root},
        {path("root") + "//", root},
        {path("root/sub/../../root"), root},
        {path("alias"), root},
        {path("root/missing"), root + "/missing"},
        {path("root/missing/"), root + "/missing"},
        {path("no/such/parent"), ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::absolute_path(c.typed.c_str()), c.absolute) << c.typed;

    EXPECT_TRUE(platform::folder_holds(path("root").c_str(), path("root/sub/file").c_str()));
    EXPECT_TRUE(platform::folder_holds(path("alias").c_str(), path("root/sub").c_str()));
    EXPECT_TRUE(platform::folder_holds(path("root").c_str(), path("root").c_str()));
    EXPECT_FALSE(platform::folder_holds(path("root/sub").c_str(), path("root").c_str()));
    EXPECT_FALSE(platform::folder_holds(path("root/sub/file").c_str(), path("root/sub/file").c_str()));

    // As many ".." as the test folder lies deep (wherever the build tree is) lead to the root; one fewer
    // ends in a top-level folder, which is not the root by identity.
    const fs::path below_root = fs::path(root).relative_path();
    const auto depth = std::distance(below_root.begin(), below_root.end());
    std::string up = path("root");
    for (std::ptrdiff_t i = 0; i + 1 < depth; ++i) up += "/..";
    EXPECT_FALSE(platform::is_file_system_root(up.c_str())) << up;
    up += "/..";
    EXPECT_TRUE(platform::is_file_system_root(up.c_str())) << up;
    EXPECT_TRUE(platform::is_file_system_root((up + "/../..").c_str())) << "above the root is the root";
    EXPECT_TRUE(platform::is_file_system_root("/"));
    EXPECT_FALSE(platform::is_file_system_root(path("root").c_str()));
}

}  // namespace
