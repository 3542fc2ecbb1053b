#include "output/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A fresh temporary folder per test, with helpers to build trees in it. remove_all never follows links.
class Folders : public ::testing::Test {
  public:
    // The folder itself goes with m_Folder, once every part of it can be entered again.
    void TearDown() override { RestorePermissions(m_Base); }
    static void RestorePermissions(const fs::path& Root) {
        std::error_code Ignored;
        chmod(Root.c_str(), 0700);
        for (auto It = fs::recursive_directory_iterator(Root, Ignored);
             It != fs::recursive_directory_iterator(); It.increment(Ignored)) {
            if (It->is_directory(Ignored) && !It->is_symlink(Ignored)) {
                chmod(It->path().c_str(), 0700);
            }
        }
    }
    std::string Path(const std::string& Relative) const { return (m_Base / Relative).string(); }
    void MakeFile(const std::string& Relative, const std::string& Text = "data") const {
        fs::create_directories(fs::path(Path(Relative)).parent_path());
        std::ofstream(Path(Relative)) << Text;
    }
    // A tree with files, hidden files, nested and empty folders, a FIFO and links (one dangling).
    void MakeTree(const std::string& Relative) const {
        MakeFile(Relative + "/a.fits");
        MakeFile(Relative + "/.hidden");
        MakeFile(Relative + "/sub/b.fits");
        MakeFile(Relative + "/sub/deeper/deepest/c.fits");
        fs::create_directories(Path(Relative + "/empty/inner"));
        ASSERT_EQ(mkfifo(Path(Relative + "/sub/fifo").c_str(), 0600), 0);
        fs::create_symlink("missing-target", Path(Relative + "/dangling"));
        fs::create_symlink("sub", Path(Relative + "/link-to-sub"));
    }
    static bool IsEmptyFolder(const std::string& Folder) {
        return fs::is_directory(fs::symlink_status(Folder)) && fs::is_empty(Folder);
    }
    zfg_test::TempFolder m_Folder;
    fs::path m_Base = m_Folder.Path();
};

TEST_F(Folders, FolderExistsByKind) {
    MakeFile("file");
    fs::create_directory(Path("folder"));
    fs::create_directory_symlink(Path("folder"), Path("link-to-folder"));
    fs::create_symlink(Path("file"), Path("link-to-file"));
    fs::create_symlink(Path("nothing"), Path("dangling"));
    struct Case {
        const char* Relative;
        int Expected;
    };
    const std::vector<Case> Cases = {
        {"folder", 1}, {"folder/", 1},      {"link-to-folder", 1}, {"missing", 0},
        {"file", 0},   {"link-to-file", 0}, {"dangling", 0},       {"missing/child", 0},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(FolderExists(Path(C.Relative).c_str()), C.Expected) << C.Relative;
    }
    EXPECT_EQ(FolderExists(nullptr), 0);
}

TEST_F(Folders, DeleteFolderContentsEmptiesEveryDepth) {
    MakeTree("root");
    EXPECT_EQ(DeleteFolderContents(Path("root").c_str()), 1);
    EXPECT_TRUE(IsEmptyFolder(Path("root")));

    // Already empty, and a missing folder: nothing to delete.
    EXPECT_EQ(DeleteFolderContents(Path("root").c_str()), 1);
    EXPECT_EQ(DeleteFolderContents(Path("missing").c_str()), 1);
    // A plain file is no folder.
    MakeFile("file");
    EXPECT_EQ(DeleteFolderContents(Path("file").c_str()), 0);
    EXPECT_TRUE(fs::exists(Path("file")));
}

// Links inside the folder, and a link given as the folder itself, are removed as links: the trees they
// point at survive.
TEST_F(Folders, LinksAreRemovedNeverFollowed) {
    MakeTree("outside");
    MakeFile("root/own.fits");
    fs::create_directory_symlink(Path("outside"), Path("root/link-out"));
    fs::create_symlink(Path("outside/a.fits"), Path("root/file-link-out"));

    EXPECT_EQ(DeleteFolderContents(Path("root").c_str()), 1);
    EXPECT_TRUE(IsEmptyFolder(Path("root")));

    // A link standing at the path (also written with a trailing slash) is replaced, not emptied.
    for (const char* Given : {"root-link/", "root-link"}) {
        fs::create_directory_symlink(Path("outside"), Path("root-link"));
        EXPECT_EQ(ReplaceFolder(Path(Given).c_str()), 1) << Given;
        EXPECT_TRUE(IsEmptyFolder(Path("root-link"))) << Given;
        fs::remove(Path("root-link"));
    }
    // A link passed to DeleteFolderContents is no folder of its own: nothing is deleted.
    fs::create_directory_symlink(Path("outside"), Path("root-link"));
    EXPECT_EQ(DeleteFolderContents(Path("root-link").c_str()), 0);
    EXPECT_EQ(DeleteFolderContents(Path("root-link/").c_str()), 0);

    EXPECT_TRUE(fs::exists(Path("outside/a.fits")));
    EXPECT_TRUE(fs::exists(Path("outside/sub/deeper/deepest/c.fits")));
    EXPECT_TRUE(fs::exists(Path("outside/.hidden")));
}

TEST_F(Folders, ReplaceFolderLeavesAnEmptyFolder) {
    struct Case {
        const char* Label;
        std::function<void(const Folders&)> Prepare;
        const char* Relative;
        int Expected;
        bool EmptyFolderAfter;
    };
    const std::vector<Case> Cases = {
        {"nested tree", [](const Folders& F) { F.MakeTree("tree"); }, "tree", 1, true},
        {"missing, parent present", [](const Folders&) {}, "new", 1, true},
        {"plain file", [](const Folders& F) { F.MakeFile("plain"); }, "plain", 1, true},
        {"dangling link", [](const Folders& F) { fs::create_symlink(F.Path("none"), F.Path("dangle")); },
         "dangle", 1, true},
        {"empty folder", [](const Folders& F) { fs::create_directory(F.Path("empty")); }, "empty", 1, true},
        {"missing parent", [](const Folders&) {}, "no-parent/child", 0, false},
        {"parent is a file", [](const Folders& F) { F.MakeFile("parent-file"); }, "parent-file/child", 0,
         false},
    };
    for (const Case& C : Cases) {
        C.Prepare(*this);
        EXPECT_EQ(ReplaceFolder(Path(C.Relative).c_str()), C.Expected) << C.Label;
        EXPECT_EQ(IsEmptyFolder(Path(C.Relative)), C.EmptyFolderAfter) << C.Label;
    }
    EXPECT_FALSE(fs::exists(Path("no-parent")));
    EXPECT_EQ(ReplaceFolder(nullptr), 0);
}

// The current folder cannot be removed (rmdir of "." fails): it is emptied and kept as the folder.
TEST_F(Folders, CurrentFolderIsEmptiedAndKept) {
    const fs::path Previous = fs::current_path();
    for (const char* Given : {".", "./", ".//"}) {
        MakeTree("here");
        struct stat Before {};
        ASSERT_EQ(stat(Path("here").c_str(), &Before), 0);
        fs::current_path(Path("here"));
        const int Result = ReplaceFolder(Given);
        fs::current_path(Previous);
        EXPECT_EQ(Result, 1) << Given;
        EXPECT_TRUE(IsEmptyFolder(Path("here"))) << Given;
        struct stat After {};
        ASSERT_EQ(stat(Path("here").c_str(), &After), 0);
        EXPECT_EQ(After.st_ino, Before.st_ino) << Given << ": the folder was replaced, not kept";
    }
}

// A mount point cannot be removed (EBUSY): it is emptied and stays mounted, so the run writes to its disk.
TEST_F(Folders, MountPointIsEmptiedAndKept) {
    fs::create_directory(Path("disk"));
    if (mount("zfg-test", Path("disk").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    }
    struct Unmount {
        std::string Point;
        ~Unmount() { umount2(Point.c_str(), MNT_DETACH); }
    } Guard{Path("disk")};
    MakeTree("disk");
    struct stat Parent {};
    ASSERT_EQ(stat(m_Base.c_str(), &Parent), 0);
    EXPECT_EQ(ReplaceFolder(Path("disk").c_str()), 1);
    EXPECT_EQ(ReplaceFolder((Path("disk") + "/").c_str()), 1);
    EXPECT_TRUE(IsEmptyFolder(Path("disk")));
    struct stat Disk {};
    ASSERT_EQ(stat(Path("disk").c_str(), &Disk), 0);
    EXPECT_NE(Disk.st_dev, Parent.st_dev) << "the mount point was replaced by a folder on the parent's disk";
}

// An entry that cannot be deleted makes the whole call fail; what went before stays deleted.
TEST_F(Folders, UndeletableEntryFails) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    MakeFile("root/locked/kept.fits");
    ASSERT_EQ(chmod(Path("root/locked").c_str(), 0500), 0);
    EXPECT_EQ(DeleteFolderContents(Path("root").c_str()), 0);
    EXPECT_EQ(ReplaceFolder(Path("root").c_str()), 0);
    EXPECT_TRUE(fs::exists(Path("root/locked/kept.fits")));
}

// Only queries here: the file system root itself is never handed to a deleting call by a test.
TEST_F(Folders, FileSystemRootIsRecognised) {
    fs::create_directory_symlink("/", Path("link-to-root"));
    struct Case {
        std::string Given;
        bool Root;
    };
    const std::vector<Case> Cases = {
        {"/", true},
        {"//", true},
        {"/tmp/..", true},
        {"/./", true},
        {Path("link-to-root"), true},
        {Path("link-to-root") + "/", true},
        {m_Base.string(), false},
        {m_Base.string() + "/missing", false},
        {"", false},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(ResolvesToFileSystemRoot(C.Given.c_str()), C.Root) << C.Given;
    }
    // A link to the root is refused too (before anything is removed), so the link stays.
    EXPECT_EQ(ReplaceFolder(Path("link-to-root").c_str()), 0);
    EXPECT_TRUE(fs::is_symlink(Path("link-to-root")));
}

}  // namespace
