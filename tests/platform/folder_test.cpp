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
#include <string>
#include <thread>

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

}  // namespace
