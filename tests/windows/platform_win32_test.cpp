// Files, folders, time and run-time libraries on the Win32 platform layer (run under wine in `make test`).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/folders.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "platform/shared_library.h"

using namespace platform;

namespace {

bool under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder in the working folder, removed (without following links) afterwards.
class TempFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::string("win32-test-") + std::to_string(GetCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : dir_) c = c == '/' ? '_' : c;
        ASSERT_EQ(ReplaceFolder(dir_.c_str()), 1);
    }
    void TearDown() override {
        set_direct_io_allowed(true);
        EXPECT_EQ(DeleteFolderContents(dir_.c_str()), 1);
        EXPECT_TRUE(remove_empty_folder(dir_.c_str()));
    }
    std::string path(const std::string& name) const { return dir_ + kPathSeparator + name; }
    std::string dir_;
};

struct UnbufferedCase {
    std::size_t bytes;
    bool direct_allowed;
};

class UnbufferedWrite : public TempFolder, public ::testing::WithParamInterface<UnbufferedCase> {};

// The writer's way: whole 512-byte sectors from a 4096-aligned area, then the cut to the exact length.
TEST_P(UnbufferedWrite, WritesExactBytes) {
    const UnbufferedCase c = GetParam();
    set_direct_io_allowed(c.direct_allowed);
    const std::size_t rounded = (c.bytes + 511) / 512 * 512;
    std::vector<unsigned char> storage(rounded + 4096);
    auto* area = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(storage.data()) + 4095) &
                                                  ~std::uintptr_t{4095});
    for (std::size_t i = 0; i < rounded; ++i) area[i] = static_cast<unsigned char>(i * 7 + 3);

    File f;
    ASSERT_TRUE(f.open(path("u.part").c_str(), FileMode::CreateUnbuffered));
    EXPECT_EQ(f.is_direct(), c.direct_allowed);
    ASSERT_EQ(f.write(area, rounded), static_cast<std::int64_t>(rounded));
    ASSERT_TRUE(f.set_end(static_cast<std::int64_t>(c.bytes)));
    ASSERT_TRUE(f.sync());
    EXPECT_EQ(f.size(), static_cast<std::int64_t>(c.bytes));
    ASSERT_TRUE(f.close());
    ASSERT_TRUE(rename_file(path("u.part").c_str(), path("u").c_str()));
    EXPECT_EQ(path_kind(path("u.part").c_str()), PathKind::Missing);

    const std::string back = get(path("u"));
    ASSERT_EQ(back.size(), c.bytes);
    EXPECT_EQ(std::memcmp(back.data(), area, c.bytes), 0);
}

INSTANTIATE_TEST_SUITE_P(Platform, UnbufferedWrite,
                         ::testing::Values(UnbufferedCase{1, true}, UnbufferedCase{512, true},
                                           UnbufferedCase{4096 + 7, true},
                                           UnbufferedCase{(1 << 20) + 3, true},
                                           UnbufferedCase{4096 + 7, false}));

// Reading, writing in place, the cut that keeps the position, and a rename over an existing file.
TEST_F(TempFolder, FileModesAndRename) {
    File f;
    EXPECT_FALSE(f.open(path("missing").c_str(), FileMode::ReadExisting));
    EXPECT_FALSE(f.open(path("missing").c_str(), FileMode::WriteExisting));
    ASSERT_TRUE(f.open(path("a").c_str(), FileMode::Create));
    ASSERT_EQ(f.write("hello world", 11), 11);
    ASSERT_TRUE(f.set_end(5));
    ASSERT_EQ(f.write("!", 1), 1);  // at offset 11: the gap reads as zeros
    ASSERT_TRUE(f.close());
    EXPECT_TRUE(f.close());
    EXPECT_EQ(get(path("a")), std::string("hello\0\0\0\0\0\0!", 12));

    ASSERT_TRUE(f.open(path("a").c_str(), FileMode::WriteExisting));
    ASSERT_TRUE(f.seek(1));
    ASSERT_EQ(f.write("E", 1), 1);
    ASSERT_TRUE(f.close());
    ASSERT_TRUE(f.open(path("a").c_str(), FileMode::ReadExisting));
    char buffer[32] = {};
    EXPECT_EQ(f.read(buffer, sizeof buffer), 12);
    EXPECT_EQ(std::string(buffer, 5), "hEllo");
    ASSERT_TRUE(f.close());

    put(path("b"), "old");
    ASSERT_TRUE(rename_file(path("a").c_str(), path("b").c_str()));
    EXPECT_EQ(get(path("b")).size(), 12u);
    EXPECT_TRUE(remove_file(path("b").c_str()));
    EXPECT_FALSE(remove_file(path("b").c_str()));
    EXPECT_GT(free_disk_bytes(dir_.c_str()), 0);
    EXPECT_EQ(free_disk_bytes(path("no/such/folder").c_str()), -1);
}

// A failed file call leaves an error code that the writer reports as the system's text.
TEST_F(TempFolder, FailedFileCallLeavesItsError) {
    File f;
    EXPECT_FALSE(f.open(path("missing").c_str(), FileMode::ReadExisting));
    const int code = last_file_error();
    EXPECT_EQ(code, ENOENT);
    char text[64] = {};
    describe_file_error(code, text, sizeof text);
    EXPECT_STREQ(text, "No such file or directory");
    char tiny[4] = {'x', 'x', 'x', 'x'};
    describe_file_error(code, tiny, sizeof tiny);
    EXPECT_EQ(std::strlen(tiny), 3u);  // cut, still terminated
}

TEST_F(TempFolder, PathKindsAndListing) {
    put(path("file"), "x");
    ASSERT_TRUE(create_folder(path("sub").c_str()));
    EXPECT_FALSE(create_folder(path("sub").c_str()));
    EXPECT_EQ(path_kind(path("file").c_str()), PathKind::File);
    EXPECT_EQ(path_kind(path("sub").c_str()), PathKind::Folder);
    EXPECT_EQ(path_kind(path("none").c_str()), PathKind::Missing);
    EXPECT_EQ(path_kind(path("none\\below").c_str()), PathKind::Error);

    std::vector<std::string> seen;
    EXPECT_TRUE(list_folder(dir_.c_str(), [&](const std::string& name, PathKind kind) {
        seen.push_back(name + (kind == PathKind::Folder ? "/" : ""));
        return true;
    }));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"file", "sub/"}));
    EXPECT_FALSE(list_folder(path("none").c_str(), [](const std::string&, PathKind) { return true; }));

    const std::string resolved = resolve_path(path("sub").c_str());
    EXPECT_EQ(resolved.substr(resolved.size() - 4), "\\sub") << resolved;
    EXPECT_EQ(resolved[1], ':') << resolved;
    EXPECT_TRUE(is_file_system_root("C:\\"));
    EXPECT_TRUE(is_file_system_root("C:\\Windows\\.."));
    EXPECT_FALSE(is_file_system_root(dir_.c_str()));
    EXPECT_EQ(ReplaceFolder("C:\\"), 0);
    EXPECT_EQ(DeleteFolderContents("C:\\"), 0);
}

TEST_F(TempFolder, RemoveFolderContentsEmptiesEveryDepth) {
    ASSERT_TRUE(create_folder(path("a").c_str()));
    ASSERT_TRUE(create_folder(path("a\\b").c_str()));
    put(path("a\\b\\deep"), "x");
    put(path("a\\mid"), "x");
    put(path("top"), "x");
    EXPECT_TRUE(remove_folder_contents(dir_.c_str()));
    EXPECT_EQ(path_kind(dir_.c_str()), PathKind::Folder);
    EXPECT_TRUE(list_folder(dir_.c_str(), [](const std::string& name, PathKind) {
        ADD_FAILURE() << name << " left behind";
        return true;
    }));
    EXPECT_TRUE(remove_folder_contents(dir_.c_str()));  // an empty folder
    EXPECT_FALSE(remove_folder_contents(path("none\\below").c_str()));
}

// Makes a junction at link that leads to target (an absolute folder path); false when the file system or
// the system (wine) does not support it.
bool make_junction(const std::string& link, const std::string& target) {
    if (!CreateDirectoryA(link.c_str(), nullptr)) return false;
    HANDLE h = CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + std::wstring(target.begin(), target.end());
    const std::wstring print(target.begin(), target.end());
    // REPARSE_DATA_BUFFER for a mount point: tag, length, reserved, then four offsets/lengths and the names.
    std::vector<unsigned char> data(8 + 8 + (substitute.size() + print.size() + 2) * 2);
    auto put16 = [&](std::size_t at, std::size_t v) {
        data[at] = static_cast<unsigned char>(v);
        data[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    const std::size_t sub_bytes = substitute.size() * 2, print_bytes = print.size() * 2;
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, 4);
    put16(4, data.size() - 8);
    put16(8, 0);
    put16(10, sub_bytes);
    put16(12, sub_bytes + 2);
    put16(14, print_bytes);
    std::memcpy(data.data() + 16, substitute.c_str(), sub_bytes);
    std::memcpy(data.data() + 16 + sub_bytes + 2, print.c_str(), print_bytes);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                                    nullptr, 0, &returned, nullptr);
    CloseHandle(h);
    const DWORD attributes = GetFileAttributesA(link.c_str());
    return ok && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A link inside the root folder is removed as a link: the tree it leads to keeps its files. The link is a
// junction made here, or (under wine, which cannot make one) a Unix symbolic link the test command made
// in ZFG_LINK_TREE: root\link -> target, with target\keep.
TEST(FolderLinks, ReplaceFolderNeverFollowsALink) {
    std::string tree;
    if (const char* given = std::getenv("ZFG_LINK_TREE")) {
        tree = given;
    } else {
        tree = "win32-test-links";
        ASSERT_EQ(ReplaceFolder(tree.c_str()), 1);
        ASSERT_TRUE(create_folder((tree + "\\root").c_str()));
        ASSERT_TRUE(create_folder((tree + "\\target").c_str()));
        put(tree + "\\target\\keep", "keep");
        const std::string target = resolve_path((tree + "\\target").c_str());
        if (!make_junction(tree + "\\root\\link", target)) GTEST_SKIP() << "no junctions here";
    }
    const std::string root = tree + "\\root";
    ASSERT_TRUE(create_folder((root + "\\sub").c_str()));
    put(root + "\\sub\\file", "x");
    EXPECT_EQ(path_kind((root + "\\link").c_str()), PathKind::Link);

    const bool emptied = remove_folder_contents(root.c_str());
    EXPECT_EQ(get(tree + "\\target\\keep"), "keep");
    const int replaced = ReplaceFolder(root.c_str());
    EXPECT_EQ(get(tree + "\\target\\keep"),
              "keep");  // what the link leads to is untouched, whatever happened
    if (under_wine()) {
        // wine cannot remove a Unix symbolic link to a folder through RemoveDirectoryA: the call says so.
        EXPECT_FALSE(emptied);
        EXPECT_EQ(replaced, 0);
    } else {
        EXPECT_TRUE(emptied);
        EXPECT_EQ(replaced, 1);
        EXPECT_EQ(path_kind((root + "\\link").c_str()), PathKind::Missing);
    }
}

TEST(Clock, TimeBiasFollowsTheZone) {
    const char* expected = std::getenv("ZFG_EXPECT_BIAS_MINUTES");
    if (expected == nullptr) GTEST_SKIP() << "no expected bias given";
    EXPECT_EQ(time_bias_minutes(), std::atoi(expected));
}

TEST(SharedLibrary, LoadsAndFindsSymbols) {
    std::string error;
    auto library = SharedLibrary::load(ZFG_TEST_DLL, &error);
    ASSERT_NE(library, nullptr) << error;
    using Answer = int (*)(int);
    auto answer = reinterpret_cast<Answer>(library->symbol("zfg_test_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(20), 41);
    EXPECT_EQ(library->symbol("no_such_symbol"), nullptr);

    error.clear();
    EXPECT_EQ(SharedLibrary::load("zfg-no-such-library.dll", &error), nullptr);
    EXPECT_NE(error.find("zfg-no-such-library.dll"), std::string::npos) << error;
    EXPECT_EQ(SharedLibrary::load("zfg-no-such-library.dll", nullptr), nullptr);
}

}  // namespace
