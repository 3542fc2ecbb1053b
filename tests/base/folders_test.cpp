#include "base/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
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
#include <utility>
#include <vector>

#include "platform/file.h"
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

// Control characters never reach the terminal raw: the question shows what the path holds.
TEST(ShownText, EscapesControlCharacters) {
    const std::vector<std::pair<std::string, std::string>> Cases = {
        {"/data/scratch1", "/data/scratch1"},
        {"/data/precious\x1b[8Dscratch1", "/data/precious\\x1B[8Dscratch1"},
        {"a\tb\nc\rd\x7f", "a\\x09b\\x0Ac\\x0Dd\\x7F"},
        {"C:\\Zarno", "C:\\Zarno"},
        {"\xc5\x81\xc3\xb3"
         "d\xc5\xba",
         "\xc5\x81\xc3\xb3"
         "d\xc5\xba"},  // Łódź stays
        {"x\xc2\x9b"
         "2J",
         "x\\xC2\\x9B2J"},  // U+009B, a CSI
        {"", ""},
    };
    for (const auto& [Given, Shown] : Cases) EXPECT_EQ(ShownText(Given), Shown) << Given;
}

// The checks are made on the open folder: what the path led to when it was opened, whatever its name says.
class RootFolderChecks : public Folders {
  public:
    void SetUp() override {
        const char* Home = std::getenv("HOME");
        m_SavedHome = Home != nullptr ? Home : "";
        fs::create_directories(Path("people/me"));
        setenv("HOME", Path("people/me").c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", m_SavedHome.c_str(), 1);
        Folders::TearDown();
    }
    std::string m_SavedHome;
};

TEST_F(RootFolderChecks, RefusedBeforeAnythingIsTouched) {
    MakeFile("thesis.txt");
    MakeFile("data/night1.fits");
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    fs::create_symlink(Path("nowhere"), Path("dangling"));
    fs::create_directory_symlink(Path("people"), Path("s"));  // "s/me" is the home folder by another name
    struct Case {
        std::string Typed;
        std::string Problem;  // "" when accepted
        bool Exists;
    };
    const std::vector<Case> Cases = {
        {Path("data"), "", true},
        {Path("data/new"), "", false},
        {Path("data/../data/"), "", true},
        {Path("thesis.txt"), "is a file, not a folder", false},
        {Path("thesis.txt/"), "is a file, not a folder", false},
        {Path("pipe"), "is a device, pipe or socket", false},
        {Path("dangling"), "is a link that leads nowhere", false},
        {Path("no/such/folder"), "cannot be resolved: No such file or directory", false},
        {Path("people"), "holds your home folder " + Path("people/me"), false},
        {Path("s/me"), "holds your home folder", false},
        {Path("s/me") + "/..", "holds your home folder", false},
        {"/", "is the root of a file system", false},
        {"", "RootFolder is empty", false},
    };
    for (const Case& C : Cases) {
        RootFolderCheck Root;
        const platform::Status Checked = CheckRootFolder(C.Typed.c_str(), Root);
        const std::string Problem = Checked.ok() ? std::string() : Checked.text();
        const bool Accepted = Checked.ok();
        EXPECT_EQ(Accepted, C.Problem.empty()) << C.Typed << ": " << Problem;
        if (!C.Problem.empty()) {
            EXPECT_NE(Problem.find(C.Problem), std::string::npos) << C.Typed << ": " << Problem;
            EXPECT_FALSE(Root.Folder.is_open()) << C.Typed;
        } else {
            EXPECT_EQ(Root.Exists, C.Exists) << C.Typed;
            EXPECT_EQ(Root.Folder.is_open(), C.Exists) << C.Typed;
        }
    }
    EXPECT_TRUE(fs::exists(Path("data/night1.fits")));
    EXPECT_FALSE(fs::exists(Path("data/new")));
}

// The home the system records for the user counts as well as $HOME, whatever $HOME says.
TEST_F(RootFolderChecks, TheRecordedHomeIsProtectedToo) {
    const passwd* Entry = getpwuid(geteuid());
    if (Entry == nullptr || Entry->pw_dir == nullptr || !fs::is_directory(Entry->pw_dir)) {
        GTEST_SKIP() << "the user has no home folder on record";
    }
    RootFolderCheck Root;
    const platform::Status Problem = CheckRootFolder(Entry->pw_dir, Root);
    EXPECT_FALSE(Problem.ok());
    EXPECT_NE(Problem.text().find("holds your home folder"), std::string::npos) << Problem.text();
}

// A folder that does not exist yet is made in the parent that was opened and checked, even when the parent's
// path leads elsewhere by then (here swapped for a link to the home folder's parent).
TEST_F(RootFolderChecks, AMissingFolderIsMadeInTheParentThatWasChecked) {
    fs::create_directories(Path("s"));
    RootFolderCheck Root;
    const platform::Status Checked = CheckRootFolder(Path("s/me").c_str(), Root);
    ASSERT_TRUE(Checked.ok()) << Checked.text();
    ASSERT_FALSE(Root.Exists);
    fs::rename(Path("s"), Path("s.old"));
    fs::create_directory_symlink(Path("people"), Path("s"));
    MakeFile("people/me/thesis");
    const platform::Status Created = CreateRootFolder(Root);
    ASSERT_TRUE(Created.ok()) << Created.text();
    EXPECT_FALSE(Root.Exists);
    EXPECT_TRUE(IsEmptyFolder(Path("s.old/me")));
    EXPECT_TRUE(fs::exists(Path("people/me/thesis")));
    EXPECT_EQ(Root.Folder.current_path(), fs::canonical(Path("s.old/me")).string());
}

// A folder that cannot be made says why, as the system said it: here a read-only file system (in a mount
// namespace of this test's own).
TEST_F(RootFolderChecks, AFolderThatCannotBeMadeGivesTheSystemsReason) {
    fs::create_directories(Path("ro"));
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of its own here: " << std::strerror(errno);
    }
    if (mount("zfg-test", Path("ro").c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a read-only tmpfs here: " << std::strerror(errno);
    }
    RootFolderCheck Root;
    const platform::Status Checked = CheckRootFolder(Path("ro/new").c_str(), Root);
    ASSERT_TRUE(Checked.ok()) << Checked.text();
    const platform::Status Problem = CreateRootFolder(Root);
    EXPECT_EQ(Problem.text(), "RootFolder " + Path("ro/new") + " cannot be created: Read-only file system");
    // The system's code travels with the words: a caller can tell a read-only disk from a full one.
    EXPECT_EQ(Problem.system_code(), platform::file_error_code(EROFS));
    EXPECT_EQ(Problem.kind(), platform::Status::Kind::Denied);
    umount2(Path("ro").c_str(), MNT_DETACH);
}

}  // namespace
