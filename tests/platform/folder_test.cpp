// remove_folder_contents: links removed as links, a tree deeper than any path limit, and a folder swapped
// for a link while the delete runs.
#include "platform/folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class RemoveFolderContents : public ::testing::Test {
  public:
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

// The run's folder: emptied around a kept entry and stoppable.
TEST_F(RemoveFolderContents, AnOpenFolderKeepsAnEntryAndStopsOnRequest) {
    make_outside();
    for (int i = 0; i < 20; ++i) make_file("root/f" + std::to_string(i));
    make_file("root/sub/deeper/c.fits");
    make_file("root/kept");
    fs::create_directory_symlink(path("outside"), path("root/link-to-outside"));
    platform::OpenFolder folder;
    ASSERT_TRUE(folder.open(path("root").c_str()));
    ASSERT_EQ(folder.lock("run.lock"), platform::LockResult::Locked);

    // Stopped after five entries: what was removed stays removed, the rest is counted.
    int asked = 0;
    platform::RemoveCount count;
    EXPECT_EQ(platform::remove_folder_contents(
                  folder, "kept", [&] { return ++asked > 5; }, count),
              platform::RemoveResult::Stopped);
    EXPECT_EQ(count.removed, 5u);
    EXPECT_EQ(count.left, 22u - 5u);

    EXPECT_EQ(platform::remove_folder_contents(folder, "kept", nullptr, count), platform::RemoveResult::Done);
    EXPECT_GE(count.removed, 17u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(path("root"))) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"kept"}) << "the lock makes no entry of its own";
    expect_outside_intact();
}

// No link anywhere on the path is followed, with openat2 and with the walk one element at a time; a path
// whose element was swapped for a link after it was resolved (the check-then-use race, done here before the
// open so that it always lands) is refused.
TEST_F(RemoveFolderContents, AFolderIsOpenedThroughNoLinkOnItsPath) {
    make_file("real/leaf/file");
    make_file("home/me/thesis");
    fs::create_directory_symlink(path("real"), path("alias"));
    fs::create_directory_symlink(path("real/leaf"), path("real/leaf-link"));
    struct Case {
        std::string path;
        int error;  // 0: opened
    };
    const Case cases[] = {
        {path("real/leaf"), 0},          {path("real//leaf/"), 0},          {path("alias/leaf"), ELOOP},
        {path("real/leaf-link"), ELOOP}, {path("real/leaf/file"), ENOTDIR}, {path("real/missing"), ENOENT},
    };
    for (const bool whole : {true, false}) {
        const char* mode = whole ? " (openat2)" : " (walk)";
        platform::set_whole_path_open_allowed(whole);
        for (const Case& c : cases) {
            platform::OpenFolder folder;
            errno = 0;
            const platform::Status opened = folder.open(c.path.c_str());
            EXPECT_EQ(opened.ok(), c.error == 0) << c.path << mode;
            if (c.error != 0) {
                EXPECT_EQ(opened.system_code(), c.error) << c.path << mode;
                EXPECT_EQ(opened.context(), "open " + c.path.substr(0, c.path.find_last_not_of('/') + 1))
                    << mode;
                EXPECT_EQ(errno, c.error) << c.path << mode;
            }
        }
        // Resolved and checked as real/leaf, then real is swapped for a link to home: refused.
        const std::string resolved = platform::absolute_path(path("real/leaf").c_str());
        fs::rename(path("real"), path("real.old"));
        fs::create_directory_symlink(path("home"), path("real"));
        fs::create_directory(path("home/leaf"));
        platform::OpenFolder folder;
        EXPECT_FALSE(folder.open(resolved.c_str())) << mode;
        EXPECT_EQ(errno, ELOOP) << mode;
        fs::remove(path("real"));
        fs::remove(path("home/leaf"));
        fs::rename(path("real.old"), path("real"));
    }
    platform::set_whole_path_open_allowed(true);
    EXPECT_TRUE(fs::exists(path("home/me/thesis")));
}

TEST_F(RemoveFolderContents, AFolderIsMadeAndOpenedInItsParent) {
    fs::create_directories(path("parent"));
    make_outside();
    fs::create_directory_symlink(path("outside"), path("parent/link"));
    platform::OpenFolder parent;
    ASSERT_TRUE(parent.open(path("parent").c_str()));
    EXPECT_EQ(parent.entry_kind("new"), platform::PathKind::Missing);
    EXPECT_EQ(parent.entry_kind("link"), platform::PathKind::Link);
    platform::OpenFolder folder;
    bool created = false;
    ASSERT_TRUE(folder.open_in(parent, "new", true, &created));
    EXPECT_TRUE(created);
    EXPECT_EQ(folder.path(), path("parent/new"));
    EXPECT_EQ(folder.current_path(), fs::canonical(path("parent/new")).string());
    ASSERT_TRUE(folder.open_in(parent, "new", true, &created));
    EXPECT_FALSE(created) << "made by an earlier call";
    EXPECT_FALSE(folder.open_in(parent, "link", true, &created));
    EXPECT_EQ(errno, ELOOP);
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(folder.open_in(parent, bad, true)) << bad;
    // The open folder is the one the run uses, wherever its path moves.
    ASSERT_TRUE(folder.open_in(parent, "new", false));
    fs::rename(path("parent/new"), path("parent/moved"));
    EXPECT_EQ(folder.current_path(), fs::canonical(path("parent/moved")).string());
    fs::remove(path("parent/moved"));
    EXPECT_EQ(folder.current_path(), "") << "a removed folder has no path";
}

// The lock is the folder's own: a second holder is refused whatever path it took to the folder and whatever
// happened to the folder's entries or name, and is told which process holds it.
TEST_F(RemoveFolderContents, TheLockHoldsTheFolderItself) {
    fs::create_directories(path("root/sub"));
    make_file("root/ZarnoFrameGrabber.lock");
    platform::OpenFolder first;
    platform::OpenFolder second;
    ASSERT_TRUE(first.open(path("root").c_str()));
    ASSERT_EQ(first.lock("ZarnoFrameGrabber.lock"), platform::LockResult::Locked);
    EXPECT_EQ(first.lock_name(), "") << "no entry is made on this system";
    // Every entry removed and the folder renamed: still locked.
    fs::remove(path("root/ZarnoFrameGrabber.lock"));
    fs::rename(path("root"), path("renamed"));
    ASSERT_TRUE(second.open(path("renamed/sub/..").c_str()));
    EXPECT_EQ(second.lock("ZarnoFrameGrabber.lock"), platform::LockResult::Busy);
    platform::LockHolder holder;
    ASSERT_TRUE(second.lock_holder("ZarnoFrameGrabber.lock", holder));
    EXPECT_EQ(holder.process_id, static_cast<long long>(getpid()));
    EXPECT_NEAR(static_cast<double>(holder.start_time), static_cast<double>(platform::file_time_now()),
                3600.0 * 1e7)
        << "the process started within the last hour";
    first.close();
    EXPECT_EQ(second.lock("ZarnoFrameGrabber.lock"), platform::LockResult::Locked);
}

// A lock dies with its process; a leftover entry of the old lock's name, of any owner and mode, is nothing.
TEST_F(RemoveFolderContents, ALeftoverOfAnotherProcessNeverBlocks) {
    fs::create_directories(path("root"));
    make_file("root/ZarnoFrameGrabber.lock");
    ASSERT_EQ(chmod(path("root/ZarnoFrameGrabber.lock").c_str(), 0), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(path("root/ZarnoFrameGrabber.lock").c_str(), 65534, 65534), 0);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::OpenFolder held;
        const bool locked = held.open(path("root").c_str()) && held.lock("x") == platform::LockResult::Locked;
        const char answer = locked ? 'L' : 'F';
        (void)!write(ready[1], &answer, 1);
        pause();  // until killed
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'L');
    platform::OpenFolder folder;
    ASSERT_TRUE(folder.open(path("root").c_str()));
    EXPECT_EQ(folder.lock("x"), platform::LockResult::Busy);
    platform::LockHolder holder;
    EXPECT_TRUE(folder.lock_holder("x", holder));
    EXPECT_EQ(holder.process_id, static_cast<long long>(child));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(folder.lock("x"), platform::LockResult::Locked) << "the killed holder's lock went with it";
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

// Inode flags through the system's own call, as chattr sets them; false when the file system or the
// program's rights do not allow it.
bool set_inode_flags(const std::string& path, int add, int remove) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = (flags | add) & ~remove;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

// Mounts made by a test stay in a mount namespace of this test's process alone; "" when it has one, else why
// not.
std::string private_mounts() {
    static const std::string why = [] {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mount --make-rprivate /: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

// What cannot be removed is found before anything is, named with the entry's path; the delete then fails at
// such an entry and names it with the reason of the call that failed. One case per kind of obstacle, each
// with plain files beside it that the scan must leave alone.
TEST_F(RemoveFolderContents, WhatCannotBeRemovedIsFoundFirstAndNamed) {
    struct Case {
        const char* label;
        std::function<std::string(const RemoveFolderContents&)> make;  // "" when made, else why not
        std::string obstacle;                                          // its path in the root folder
        std::string why;                                               // the start of the scan's reason
        std::string failed;                                            // the entry the delete fails at
        int error;                                                     // and its reason
        std::function<void(const RemoveFolderContents&)> undo;
    };
    const auto mount_needed = [](const char* what, const std::function<int()>& do_mount) {
        if (std::string why = private_mounts(); !why.empty()) return why;
        return do_mount() == 0 ? std::string() : std::string(what) + ": " + std::strerror(errno);
    };
    const Case cases[] = {
        {"immutable file",
         [](const RemoveFolderContents& t) {
             t.make_file("root/sub/locked");
             return set_inode_flags(t.path("root/sub/locked"), FS_IMMUTABLE_FL, 0) ? ""
                                                                                   : "cannot set chattr +i";
         },
         "sub/locked", "is immutable", "sub/locked", EPERM,
         [](const RemoveFolderContents& t) {
             set_inode_flags(t.path("root/sub/locked"), 0, FS_IMMUTABLE_FL);
         }},
        {"append-only folder",
         [](const RemoveFolderContents& t) {
             t.make_file("root/logs/f");
             return set_inode_flags(t.path("root/logs"), FS_APPEND_FL, 0) ? "" : "cannot set chattr +a";
         },
         "logs", "is append-only (chattr +a): nothing in it can be removed", "logs", EPERM,
         [](const RemoveFolderContents& t) { set_inode_flags(t.path("root/logs"), 0, FS_APPEND_FL); }},
        {"immutable folder",
         [](const RemoveFolderContents& t) {
             t.make_file("root/frozen/f");
             return set_inode_flags(t.path("root/frozen"), FS_IMMUTABLE_FL, 0) ? "" : "cannot set chattr +i";
         },
         "frozen", "is immutable (chattr +i): nothing in it can be removed", "frozen", EPERM,
         [](const RemoveFolderContents& t) { set_inode_flags(t.path("root/frozen"), 0, FS_IMMUTABLE_FL); }},
        {"file system mounted inside",
         [&](const RemoveFolderContents& t) {
             t.make_file("root/disk/.keep");
             return mount_needed("mount tmpfs", [&] {
                 return mount("zfg-test", t.path("root/disk").c_str(), "tmpfs", 0, "size=1m");
             });
         },
         "disk", "has a file system mounted on it", "disk", EBUSY,
         [](const RemoveFolderContents& t) { umount2(t.path("root/disk").c_str(), MNT_DETACH); }},
        {"bind mount of a folder outside",
         [&](const RemoveFolderContents& t) {
             fs::create_directories(t.path("root/bound"));
             return mount_needed("mount --bind", [&] {
                 return mount(t.path("outside").c_str(), t.path("root/bound").c_str(), nullptr, MS_BIND,
                              nullptr);
             });
         },
         "bound", "has a file system mounted on it", "bound", EBUSY,
         [](const RemoveFolderContents& t) { umount2(t.path("root/bound").c_str(), MNT_DETACH); }},
    };
    for (const Case& c : cases) {
        make_outside();
        make_file("root/a.fits");
        make_file("root/z/z.fits");
        const std::string not_made = c.make(*this);
        if (!not_made.empty()) {
            std::printf("%s: skipped: %s\n", c.label, not_made.c_str());
        } else {
            platform::OpenFolder folder;
            ASSERT_TRUE(folder.open(path("root").c_str()));
            std::vector<platform::Obstacle> found;
            EXPECT_TRUE(platform::find_obstacles(folder, nullptr, 10, nullptr, found)) << c.label;
            ASSERT_EQ(found.size(), 1u) << c.label;
            EXPECT_EQ(found[0].path, c.obstacle) << c.label;
            EXPECT_EQ(found[0].why.rfind(c.why, 0), 0u) << c.label << ": " << found[0].why;
            EXPECT_TRUE(fs::exists(path("root/a.fits"))) << c.label << ": the scan removed something";

            platform::RemoveCount count;
            EXPECT_EQ(platform::remove_folder_contents(folder, nullptr, nullptr, count),
                      platform::RemoveResult::Failed)
                << c.label;
            EXPECT_EQ(count.failed, c.failed) << c.label;
            EXPECT_EQ(count.error.system_code(), c.error) << c.label << ": " << count.error.text();
            EXPECT_EQ(count.error.context(),
                      "remove " + path("root") + (c.failed.empty() ? "" : "/" + c.failed))
                << c.label;
            EXPECT_EQ(platform::last_file_error(), c.error)
                << c.label << ": " << std::strerror(platform::last_file_error());
            expect_outside_intact();
        }
        c.undo(*this);
        std::error_code ignored;
        fs::remove_all(path("root"), ignored);
        ASSERT_FALSE(fs::exists(path("root"))) << c.label << ": not cleaned up";
    }
}

TEST_F(RemoveFolderContents, UnfinishedFilesAreCounted) {
    make_file("root/.Image_0_0_00_000000001.fits.part");
    make_file("root/.Image_0_1_01_000000001.fits.part");
    make_file("root/Image_0_0_00_000000000.fits");
    make_file("root/.part");
    fs::create_directories(path("root/.folder.part"));
    fs::create_symlink("nowhere", path("root/.link.part"));
    platform::OpenFolder folder;
    ASSERT_TRUE(folder.open(path("root").c_str()));
    EXPECT_EQ(platform::count_hidden_with_suffix(folder, ".part"), 2) << "plain files only";
}

}  // namespace

// Every failing call hands back a Status made where the system refused: it names the call and the object,
// carries the system's code, and keeps both whatever the thread's errno becomes afterwards.
TEST_F(RemoveFolderContents, FailuresCarryTheCallTheObjectAndTheSystemsCode) {
    make_file("full/entry");
    make_file("file");
    platform::OpenFolder open;
    ASSERT_TRUE(open.open(path("full").c_str()));
    platform::File file;
    struct Case {
        const char* label;
        std::function<platform::Status()> call;
        std::string context;
        int error;
    };
    platform::Status examined;
    const Case cases[] = {
        {"open a missing file",
         [&] { return file.open(path("missing").c_str(), platform::FileMode::ReadExisting); },
         "open " + path("missing"), ENOENT},
        {"create an existing folder", [&] { return platform::create_folder(path("full").c_str()); },
         "create folder " + path("full"), EEXIST},
        {"remove a folder that holds something",
         [&] { return platform::remove_empty_folder(path("full").c_str()); }, "remove folder " + path("full"),
         ENOTEMPTY},
        {"rename a missing file",
         [&] { return platform::rename_file(path("missing").c_str(), path("other").c_str()); },
         "rename " + path("missing") + " to " + path("other"), ENOENT},
        {"open a file as a folder", [&] { return platform::OpenFolder().open(path("file").c_str()); },
         "open " + path("file"), ENOTDIR},
        {"remove a missing entry", [&] { return platform::remove_in(open, "missing"); },
         "remove " + path("full") + "/missing", ENOENT},
        {"open a missing entry as a folder",
         [&] { return platform::OpenFolder().open_in(open, "missing", false); },
         "open " + path("full") + "/missing", ENOENT},
        {"list a missing folder",
         [&] {
             return platform::list_folder(path("missing").c_str(),
                                          [](const std::string&, platform::PathKind) { return true; });
         },
         "list folder " + path("missing"), ENOENT},
        {"examine below a missing folder",
         [&] {
             EXPECT_EQ(platform::path_kind(path("missing/below").c_str(), &examined),
                       platform::PathKind::Error);
             return examined;
         },
         "examine " + path("missing"), ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const platform::Status failed = c.call();
        errno = EPERM;  // whatever happens later on this thread
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.context(), c.context);
        EXPECT_EQ(failed.system_code(), c.error) << failed.text();
        EXPECT_EQ(failed.text(), c.context + ": " + std::strerror(c.error));
        EXPECT_EQ(failed.reason(), std::strerror(c.error));
    }
    // Success is an ok Status, and an answer that is no failure fills in nothing.
    platform::Status untouched;
    EXPECT_EQ(platform::path_kind(path("missing").c_str(), &untouched), platform::PathKind::Missing);
    EXPECT_TRUE(untouched.ok());
    EXPECT_TRUE(platform::create_folder(path("new").c_str()).ok());
}
