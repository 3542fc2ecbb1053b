// Files, folders, time and run-time libraries on the Win32 platform layer (run under wine in `make test`).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/folders.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "platform/shared_library.h"
#include "platform/win32/internal.h"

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
        set_direct_io_refusal(DirectRefusal::None);
        EXPECT_EQ(DeleteFolderContents(dir_.c_str()), 1);
        EXPECT_TRUE(remove_empty_folder(dir_.c_str()));
    }
    std::string path(const std::string& name) const { return dir_ + kPathSeparator + name; }
    std::string dir_;
};

struct UnbufferedCase {
    std::size_t bytes;
    bool direct_allowed;
    DirectRefusal refusal;  // made to happen at the open or at the first write
};

class UnbufferedWrite : public TempFolder, public ::testing::WithParamInterface<UnbufferedCase> {};

// The writer's way: whole write units (the volume's sectors while unbuffered) from a 4096-aligned area, then
// the cut to the exact length. A refused unbuffered open or first write carries on buffered, with every byte.
TEST_P(UnbufferedWrite, WritesExactBytes) {
    const UnbufferedCase c = GetParam();
    set_direct_io_allowed(c.direct_allowed);
    set_direct_io_refusal(c.refusal);
    File f;
    ASSERT_TRUE(f.open(path("u.part").c_str(), FileMode::CreateUnbuffered));
    EXPECT_EQ(f.is_direct(), c.direct_allowed && c.refusal != DirectRefusal::AtOpen);
    const std::size_t unit = f.write_unit();
    EXPECT_TRUE(unit == 1 || (unit >= 512 && unit <= 4096 && (unit & (unit - 1)) == 0)) << unit;
    EXPECT_EQ(unit == 1, !f.is_direct()) << unit;
    const std::size_t rounded = (c.bytes + unit - 1) / unit * unit;
    std::vector<unsigned char> storage(rounded + 4096);
    auto* area = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(storage.data()) + 4095) &
                                                  ~std::uintptr_t{4095});
    for (std::size_t i = 0; i < rounded; ++i) area[i] = static_cast<unsigned char>(i * 7 + 3);

    ASSERT_TRUE(f.write(area, rounded));
    EXPECT_EQ(f.is_direct(), c.direct_allowed && c.refusal == DirectRefusal::None);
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
                         ::testing::Values(UnbufferedCase{1, true, DirectRefusal::None},
                                           UnbufferedCase{512, true, DirectRefusal::None},
                                           UnbufferedCase{4096 + 7, true, DirectRefusal::None},
                                           UnbufferedCase{(1 << 20) + 3, true, DirectRefusal::None},
                                           UnbufferedCase{4096 + 7, false, DirectRefusal::None},
                                           UnbufferedCase{4096 + 7, true, DirectRefusal::AtOpen},
                                           UnbufferedCase{(1 << 20) + 3, true, DirectRefusal::AtFirstWrite}));

// Reading, writing in place, the cut that keeps the position, and a rename over an existing file.
TEST_F(TempFolder, FileModesAndRename) {
    File f;
    EXPECT_FALSE(f.open(path("missing").c_str(), FileMode::ReadExisting));
    EXPECT_FALSE(f.open(path("missing").c_str(), FileMode::WriteExisting));
    ASSERT_TRUE(f.open(path("a").c_str(), FileMode::Create));
    ASSERT_TRUE(f.write("hello world", 11));
    ASSERT_TRUE(f.set_end(5));
    ASSERT_TRUE(f.write("!", 1));  // at offset 11: the gap reads as zeros
    ASSERT_TRUE(f.close());
    EXPECT_TRUE(f.close());
    EXPECT_EQ(get(path("a")), std::string("hello\0\0\0\0\0\0!", 12));

    ASSERT_TRUE(f.open(path("a").c_str(), FileMode::WriteExisting));
    ASSERT_TRUE(f.seek(1));
    ASSERT_TRUE(f.write("E", 1));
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

// A failed call leaves its Win32 code, which reads as the system's own message with the code; a failure the
// platform finds itself leaves its errno value, marked as its own, which reads as the C library's text.
TEST_F(TempFolder, FailedFileCallLeavesItsError) {
    put(path("held"), "x");
    ASSERT_TRUE(create_folder(path("sub").c_str()));
    HANDLE held = CreateFileA(path("held").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    OpenFolder folder;
    ASSERT_TRUE(folder.open(dir_.c_str()));
    File f;
    struct Case {
        const char* what;
        std::function<Status()> call;  // fails
        int code;
    };
    const Case cases[] = {
        {"missing file", [&] { return f.open(path("missing").c_str(), FileMode::ReadExisting); },
         ERROR_FILE_NOT_FOUND},
        {"missing folder", [&] { return f.open(path("none\\below").c_str(), FileMode::Create); },
         ERROR_PATH_NOT_FOUND},
        {"file held by another", [&] { return f.open(path("held").c_str(), FileMode::WriteExisting); },
         ERROR_SHARING_VIOLATION},
        {"folder written as a file", [&] { return f.open(path("sub").c_str(), FileMode::WriteExisting); },
         ERROR_ACCESS_DENIED},
        {"name with a wildcard", [&] { return f.create_in(folder, "what?.fits", false); },
         ERROR_INVALID_NAME},
        {"folder removed as a file", [&] { return remove_in(folder, "sub"); }, file_error_code(EISDIR)},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Status failed = c.call();
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.system_code(), c.code) << failed.text();
        EXPECT_EQ(last_file_error(), c.code);
        char text[200] = {};
        describe_file_error(last_file_error(), text, sizeof text);
        const std::string shown = text;
        if ((c.code & (1 << 29)) == 0) {
            const std::size_t at = shown.find(" (Windows error " + std::to_string(c.code) + ")");
            EXPECT_NE(at, std::string::npos) << shown;
            EXPECT_GT(at, 0u) << "the system's message comes first: " << shown;
        } else {
            EXPECT_EQ(shown, std::strerror(EISDIR));
        }
        EXPECT_EQ(std::count(texts.begin(), texts.end(), shown), 0)
            << "each error reads differently: " << shown;
        texts.push_back(shown);
    }
    CloseHandle(held);
    char tiny[4] = {'x', 'x', 'x', 'x'};
    describe_file_error(ERROR_ACCESS_DENIED, tiny, sizeof tiny);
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

    const bool emptied = remove_folder_contents(root.c_str()).ok();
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

// --- The open folder: its lock, the folder delete, exclusive creates and paths ---

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Creates a file under a name given in wide characters, as a program that does not use the ANSI code page
// would.
bool put_wide(const std::wstring& p, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool ok = WriteFile(h, "x", 1, &put, nullptr) != 0 && put == 1;
    return CloseHandle(h) != 0 && ok;
}

bool exists_wide(const std::wstring& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

void make_read_only(const std::string& p) {
    ASSERT_TRUE(SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_READONLY));
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    list_folder(folder.c_str(), [&](const std::string& name, PathKind) {
        names.push_back(name);
        return true;
    });
    std::sort(names.begin(), names.end());
    return names;
}

// Greek, CJK and Devanagari together: no ANSI code page holds all three (only UTF-8 does), so this name
// can be reached only through the wide-character calls.
const std::wstring kWideName = L"\u03a9\u03bc\u03ad\u03b3\u03b1-\u89b3\u6e2c-\u0926\u0947\u0935.fits";

// What stands under the name of the lock's note before the lock is taken. The lock is the folder itself: the
// note only names the holder, and whatever stands under its name never blocks.
enum class Before { Nothing, StaleFile, Folder, HeldByAnother };

struct LockCase {
    const char* what;
    Before before;
    LockResult result;
    bool noted;           // the holder's note made under the name
    PathKind while_held;  // what stands under the name while this OpenFolder holds the lock, or tried to
    PathKind after;       // after close()
};

class OpenFolderLock : public TempFolder, public ::testing::WithParamInterface<LockCase> {};

TEST_P(OpenFolderLock, TakesTheLockOfAFolderNobodyHolds) {
    const LockCase c = GetParam();
    const std::string entry = path("run.lock");
    OpenFolder other;
    switch (c.before) {
        case Before::Nothing:
            break;
        case Before::StaleFile:
            put(entry, "left by a run that ended without closing");
            break;
        case Before::Folder:
            ASSERT_TRUE(create_folder(entry.c_str()));
            put(entry + "\\inside", "x");
            break;
        case Before::HeldByAnother:
            ASSERT_TRUE(other.open(dir_.c_str()));
            ASSERT_EQ(other.lock("run.lock"), LockResult::Locked);
            break;
    }
    OpenFolder folder;
    ASSERT_TRUE(folder.open((dir_ + "\\\\").c_str()));
    EXPECT_EQ(folder.path(), dir_) << "trailing separators dropped";
    EXPECT_EQ(folder.lock("run.lock"), c.result);
    EXPECT_EQ(folder.is_locked(), c.result == LockResult::Locked);
    EXPECT_EQ(folder.lock_name(), c.noted ? "run.lock" : "");
    EXPECT_EQ(path_kind(entry.c_str()), c.while_held);
    if (c.before == Before::HeldByAnother) {
        LockHolder holder;
        ASSERT_TRUE(folder.lock_holder("run.lock", holder));
        EXPECT_EQ(holder.process_id, static_cast<long long>(GetCurrentProcessId()));
        EXPECT_NE(holder.start_time, 0u);
    }
    folder.close();
    EXPECT_FALSE(folder.is_open());
    EXPECT_EQ(folder.path(), "");
    EXPECT_EQ(path_kind(entry.c_str()), c.after);
    if (c.before == Before::Folder) {
        EXPECT_EQ(get(entry + "\\inside"), "x");
    }
    if (c.before == Before::HeldByAnother) {
        // Free once its holder lets go: the entry went with the lock, and a new lock makes it again.
        other.close();
        EXPECT_EQ(path_kind(entry.c_str()), PathKind::Missing);
        ASSERT_TRUE(folder.open(dir_.c_str()));
        EXPECT_EQ(folder.lock("run.lock"), LockResult::Locked);
        EXPECT_EQ(path_kind(entry.c_str()), PathKind::File);
        folder.close();
        EXPECT_EQ(path_kind(entry.c_str()), PathKind::Missing);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Platform, OpenFolderLock,
    ::testing::Values(
        LockCase{"Nothing", Before::Nothing, LockResult::Locked, true, PathKind::File, PathKind::Missing},
        LockCase{"StaleFile", Before::StaleFile, LockResult::Locked, true, PathKind::File, PathKind::Missing},
        LockCase{"Folder", Before::Folder, LockResult::Locked, false, PathKind::Folder, PathKind::Folder},
        LockCase{"HeldByAnother", Before::HeldByAnother, LockResult::Busy, false, PathKind::File,
                 PathKind::File}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.what); });

TEST_F(TempFolder, OpenFolderTakesOnlyAFolder) {
    put(path("file"), "x");
    OpenFolder folder;
    for (const std::string& given : {path("file"), path("missing"), path("missing\\below"), std::string()}) {
        EXPECT_FALSE(folder.open(given.c_str())) << given;
        EXPECT_FALSE(folder.is_open()) << given;
    }
    EXPECT_FALSE(folder.open(nullptr));
    EXPECT_EQ(folder.lock("run.lock"), LockResult::Failed);
    ASSERT_TRUE(folder.open(dir_.c_str()));
    for (const char* bad : {"", "sub\\run.lock", "..\\run.lock", "c:run.lock"}) {
        EXPECT_EQ(folder.lock(bad), LockResult::Failed) << bad;
    }
}

// Held without delete sharing, the folder cannot be moved or removed while a run records into it.
TEST_F(TempFolder, AnOpenFolderCannotBeMovedOrRemoved) {
    const std::string moved = dir_ + "-moved";
    OpenFolder folder;
    ASSERT_TRUE(folder.open(dir_.c_str()));
    const bool moved_while_open = MoveFileA(dir_.c_str(), moved.c_str()) != 0;
    if (moved_while_open) {
        ASSERT_TRUE(MoveFileA(moved.c_str(), dir_.c_str()));
    }
    if (under_wine() && moved_while_open)
        GTEST_SKIP() << "wine does not keep a folder opened without delete sharing";
    EXPECT_FALSE(moved_while_open);
    folder.close();
    ASSERT_TRUE(MoveFileA(dir_.c_str(), moved.c_str()));
    ASSERT_TRUE(MoveFileA(moved.c_str(), dir_.c_str()));
}

// The run's folder emptied around its lock entry: read-only entries, names no ANSI code page holds, folders
// at every depth.
TEST_F(TempFolder, RemoveFolderContentsReachesEveryEntryButTheKeptOne) {
    OpenFolder folder;
    ASSERT_TRUE(folder.open(dir_.c_str()));
    ASSERT_EQ(folder.lock("run.lock"), LockResult::Locked);
    put(path("plain.fits"), "x");
    put(path("read-only.fits"), "x");
    make_read_only(path("read-only.fits"));
    ASSERT_TRUE(create_folder(path("read-only folder").c_str()));
    put(path("read-only folder\\inside"), "x");
    make_read_only(path("read-only folder\\inside"));
    make_read_only(path("read-only folder"));
    ASSERT_TRUE(put_wide(wide(dir_) + L"\\" + kWideName));
    ASSERT_TRUE(CreateDirectoryW((wide(dir_) + L"\\" + kWideName + L"-folder").c_str(), nullptr));
    ASSERT_TRUE(put_wide(wide(dir_) + L"\\" + kWideName + L"-folder\\" + kWideName, FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(create_folder(path("a").c_str()));
    ASSERT_TRUE(create_folder(path("a\\b").c_str()));
    put(path("a\\b\\deep"), "x");

    RemoveCount count;
    ASSERT_EQ(remove_folder_contents(folder, "run.lock", nullptr, count), RemoveResult::Done);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"run.lock"});
    EXPECT_FALSE(exists_wide(wide(dir_) + L"\\" + kWideName));
    // plain, read-only, the read-only folder and its file, the wide-named file, folder and its file, a, b,
    // deep
    EXPECT_EQ(count.removed, 10u);
    EXPECT_EQ(count.left, 0u);

    // The kept entry is matched as the system matches names: case does not count.
    put(path("more"), "x");
    ASSERT_EQ(remove_folder_contents(folder, "RUN.LOCK", nullptr, count), RemoveResult::Done);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"run.lock"});

    // Without a kept entry the held lock entry cannot go: Failed, and it is what is left.
    EXPECT_EQ(remove_folder_contents(folder, nullptr, nullptr, count), RemoveResult::Failed);
    EXPECT_EQ(count.left, 1u);
    folder.close();
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{});

    // The path-based delete reaches the same names.
    ASSERT_TRUE(put_wide(wide(dir_) + L"\\" + kWideName, FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(remove_folder_contents(dir_.c_str()));
    EXPECT_FALSE(exists_wide(wide(dir_) + L"\\" + kWideName));
    RemoveCount closed;
    EXPECT_EQ(remove_folder_contents(folder, nullptr, nullptr, closed), RemoveResult::Failed);
}

struct StopCase {
    int files;
    int answers;  // stop() answers false this many times, then true
    RemoveResult result;
    std::uint64_t removed;
    std::uint64_t left;
};

class RemoveStops : public TempFolder, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RemoveStops, EndsWhenAskedAndCountsWhatIsLeft) {
    const StopCase c = GetParam();
    for (int i = 0; i < c.files; ++i) put(path("f" + std::to_string(i)), "x");
    OpenFolder folder;
    ASSERT_TRUE(folder.open(dir_.c_str()));
    ASSERT_EQ(folder.lock("run.lock"), LockResult::Locked);
    int asked = 0;
    RemoveCount count;
    EXPECT_EQ(remove_folder_contents(
                  folder, "run.lock", [&] { return ++asked > c.answers; }, count),
              c.result);
    EXPECT_EQ(count.removed, c.removed);
    EXPECT_EQ(count.left, c.left);
    EXPECT_EQ(names_in(dir_).size(), 1 + c.left) << "the lock entry and what was left";
    EXPECT_EQ(asked, std::min(c.answers + 1, c.files)) << "asked once before each entry";
}

INSTANTIATE_TEST_SUITE_P(Platform, RemoveStops,
                         ::testing::Values(StopCase{6, 0, RemoveResult::Stopped, 0, 6},
                                           StopCase{6, 2, RemoveResult::Stopped, 2, 4},
                                           StopCase{6, 5, RemoveResult::Stopped, 5, 1},
                                           StopCase{6, 6, RemoveResult::Done, 6, 0},
                                           StopCase{0, 0, RemoveResult::Done, 0, 0}));

// What stands under the name create_in is given.
enum class Taken { Nothing, StaleFile, ReadOnlyFile, Folder };

struct CreateCase {
    const char* what;
    Taken taken;
    bool unbuffered;
    bool direct_allowed;
    bool created;
    DirectRefusal refusal = DirectRefusal::None;
};

class CreateIn : public TempFolder, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateIn, ReplacesAStaleEntryButNeverAFolder) {
    const CreateCase c = GetParam();
    const std::string entry = path("frame.fits.part");
    switch (c.taken) {
        case Taken::Nothing:
            break;
        case Taken::StaleFile:
            put(entry, "stale contents, longer than the new ones");
            break;
        case Taken::ReadOnlyFile:
            put(entry, "stale contents, longer than the new ones");
            make_read_only(entry);
            break;
        case Taken::Folder:
            ASSERT_TRUE(create_folder(entry.c_str()));
            put(entry + "\\inside", "kept");
            break;
    }
    set_direct_io_allowed(c.direct_allowed);
    set_direct_io_refusal(c.refusal);
    OpenFolder folder;
    ASSERT_TRUE(folder.open(dir_.c_str()));
    File f;
    const Status created = f.create_in(folder, "frame.fits.part", c.unbuffered);
    ASSERT_EQ(created.ok(), c.created);
    if (!c.created) {
        EXPECT_EQ(created.system_code(), file_error_code(EISDIR));
        EXPECT_EQ(last_file_error(), file_error_code(EISDIR));
        EXPECT_EQ(path_kind(entry.c_str()), PathKind::Folder);
        EXPECT_EQ(get(entry + "\\inside"), "kept");
        return;
    }
    EXPECT_EQ(f.is_direct(), c.unbuffered && c.direct_allowed && c.refusal != DirectRefusal::AtOpen);
    std::vector<char> sector(4096 + 4096);
    char* aligned = sector.data() + (4096 - reinterpret_cast<std::uintptr_t>(sector.data()) % 4096) % 4096;
    const auto unit = static_cast<std::int64_t>(f.write_unit() > 512 ? f.write_unit() : 512);
    std::memset(aligned, 'n', static_cast<std::size_t>(unit));
    ASSERT_TRUE(f.write(aligned, static_cast<std::size_t>(unit)));
    EXPECT_EQ(f.is_direct(), c.unbuffered && c.direct_allowed && c.refusal == DirectRefusal::None);
    ASSERT_TRUE(f.set_end(3));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(get(entry), "nnn");
    EXPECT_EQ(GetFileAttributesA(entry.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

    // A second create under the same name replaces the first file; rename and remove work on entries.
    ASSERT_TRUE(f.create_in(folder, "frame.fits.part", c.unbuffered));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(get(entry), "");
    put(path("frame.fits"), "older file of that name");
    ASSERT_TRUE(rename_in(folder, "frame.fits.part", "frame.fits"));
    EXPECT_EQ(path_kind(entry.c_str()), PathKind::Missing);
    EXPECT_EQ(get(path("frame.fits")), "");
    make_read_only(path("frame.fits"));
    EXPECT_TRUE(remove_in(folder, "frame.fits"));
    EXPECT_FALSE(remove_in(folder, "frame.fits"));
    EXPECT_EQ(last_file_error(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Platform, CreateIn,
    ::testing::Values(
        CreateCase{"Nothing", Taken::Nothing, false, true, true},
        CreateCase{"StaleFile", Taken::StaleFile, false, true, true},
        CreateCase{"ReadOnlyFileUnbuffered", Taken::ReadOnlyFile, true, true, true},
        CreateCase{"StaleFileBuffered", Taken::StaleFile, true, false, true},
        CreateCase{"Folder", Taken::Folder, false, true, false},
        CreateCase{"FolderUnbuffered", Taken::Folder, true, true, false},
        CreateCase{"StaleFileRefusedAtOpen", Taken::StaleFile, true, true, true, DirectRefusal::AtOpen},
        CreateCase{"RefusedAtFirstWrite", Taken::Nothing, true, true, true, DirectRefusal::AtFirstWrite}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.what); });

TEST_F(TempFolder, EntryCallsRefuseAFolderAndAClosedFolder) {
    ASSERT_TRUE(create_folder(path("sub").c_str()));
    OpenFolder folder;
    File f;
    EXPECT_FALSE(f.create_in(folder, "x", false));
    EXPECT_FALSE(rename_in(folder, "a", "b"));
    EXPECT_FALSE(remove_in(folder, "a"));
    ASSERT_TRUE(folder.open(dir_.c_str()));
    EXPECT_FALSE(remove_in(folder, "sub"));
    EXPECT_EQ(last_file_error(), file_error_code(EISDIR));
    EXPECT_EQ(path_kind(path("sub").c_str()), PathKind::Folder);
}

// A rename another program refuses for a moment (it holds the file without delete sharing, as a virus
// scanner or an indexer may) succeeds once the file is let go within 2 s; held longer, the rename fails with
// the sharing violation and the file stays under its old name.
TEST_F(TempFolder, RenameWaitsForAFileHeldForAMoment) {
    OpenFolder folder;
    ASSERT_TRUE(folder.open(dir_.c_str()));
    for (const DWORD hold_ms : {DWORD{300}, DWORD{INFINITE}}) {
        SCOPED_TRACE(hold_ms);
        put(path("a.part"), "complete");
        HANDLE held = CreateFileA(path("a.part").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::thread holder([&] {
            WaitForSingleObject(release, hold_ms);  // the hold, or until the rename has failed
            CloseHandle(held);
        });
        bool renamed = true;
        const Status moved = rename_in(folder, "a.part", "a", &renamed);
        const bool done = moved.ok();
        const int error = moved.system_code();
        SetEvent(release);
        holder.join();
        CloseHandle(release);
        EXPECT_EQ(renamed, done);
        if (hold_ms != INFINITE) {
            EXPECT_TRUE(done) << error;
            EXPECT_EQ(get(path("a")), "complete");
            EXPECT_TRUE(remove_file(path("a").c_str()));
        } else {
            EXPECT_FALSE(done);
            EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) << error;
            EXPECT_EQ(get(path("a.part")), "complete");
            EXPECT_EQ(path_kind(path("a").c_str()), PathKind::Missing);
            EXPECT_TRUE(remove_file(path("a.part").c_str()));
        }
    }
}

// The names a file can have: characters, ends and device names, with what the refusal says.
TEST(FileNames, WindowsRefusesWhatItCannotStore) {
    struct Case {
        std::string name;
        std::string problem;  // "" when the name can be stored
    };
    std::vector<Case> cases = {
        {"Image_0_1_01_000000003.fits", ""},
        {"CON_0_0_00_000000000.fits", ""},
        {"com10.txt", ""},
        {"COM0", ""},
        {"LPT", ""},
        {"auxiliary", ""},
        {".Image_0_0_00_000000000.fits.part", ""},
        {"", "file names cannot be empty"},
        {"fits.", "Windows file names cannot end in a dot"},
        {"fits ", "Windows file names cannot end in a space"},
        {"a\tb", "Windows file names cannot contain control characters"},
        {std::string("a\x1f"), "Windows file names cannot contain control characters"},
        {"CON", "Windows keeps the name CON for a device"},
        {"con.fits", "Windows keeps the name con for a device"},
        {"Nul .x_0_0_00_000000000.fits", "Windows keeps the name Nul for a device"},
        {"prn.a.b", "Windows keeps the name prn for a device"},
        {"aux", "Windows keeps the name aux for a device"},
        {"CONIN$.txt", "Windows keeps the name CONIN$ for a device"},
        {"conout$", "Windows keeps the name conout$ for a device"},
    };
    for (int n = 1; n <= 9; ++n) {
        for (const char* device : {"COM", "lpt"}) {
            const std::string name = device + std::to_string(n);
            cases.push_back({name + ".fits", "Windows keeps the name " + name + " for a device"});
        }
    }
    for (const char c : std::string("<>:\"/\\|?*")) {
        cases.push_back(
            {std::string("M31") + c + "x", std::string("Windows file names cannot contain ") + c});
    }
    if (GetACP() == 1252) {  // the superscript digits are single bytes there
        cases.push_back({"COM\xB9.fits", "Windows keeps the name COM\xB9 for a device"});
        cases.push_back({"lpt\xB3", "Windows keeps the name lpt\xB3 for a device"});
        cases.push_back({"COM\xB9x.fits", ""});
    }
    for (const Case& c : cases) EXPECT_EQ(file_name_problem(c.name.c_str()), c.problem) << c.name;
    EXPECT_EQ(file_name_problem(nullptr), "file names cannot be empty");
}

// Sets the current folder for one test and puts the old one back.
class CurrentFolder {
  public:
    explicit CurrentFolder(const std::wstring& folder) {
        wchar_t old[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, old);
        old_ = old;
        set_ = SetCurrentDirectoryW(folder.c_str()) != 0;
    }
    ~CurrentFolder() { SetCurrentDirectoryW(old_.c_str()); }
    bool set() const { return set_; }

  private:
    std::wstring old_;
    bool set_ = false;
};

// GetFullPathNameW's answer, without the separator it leaves after a drive's current folder.
std::string full_path_of(const std::string& path) {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = GetFullPathNameW(wide(path).c_str(), MAX_PATH, buffer, nullptr);
    std::string result;
    for (DWORD i = 0; i < n && n < MAX_PATH; ++i) result += static_cast<char>(buffer[i]);  // ASCII here
    if (result.size() > 3 && result.back() == '\\') result.pop_back();
    return result;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Drive-relative forms name the drive's current folder, never its root; "." and ".." resolve.
TEST(Paths, AbsolutePathResolvesAgainstTheCurrentFolders) {
    // A folder of its own on the temporary folder's drive, made the current folder.
    wchar_t temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 3u);
    wchar_t long_temp[MAX_PATH] = {};
    ASSERT_GT(GetLongPathNameW(temp, long_temp, MAX_PATH), 3u);
    const std::wstring here =
        std::wstring(long_temp) + L"zfg-paths-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(here.c_str(), nullptr));
    {
        CurrentFolder current(here);
        ASSERT_TRUE(current.set());
        ASSERT_TRUE(create_folder("sub"));
        const std::string drive(1, static_cast<char>(here[0]));
        const std::string folder = full_path_of(".");
        ASSERT_EQ(folder.size(), here.size());
        struct Case {
            std::string typed;
            std::string absolute;  // "" when it cannot be resolved
        };
        const Case cases[] = {
            {drive + ":", full_path_of(drive + ":")},
            {drive + ":", folder},
            {drive + ":sub", folder + "\\sub"},
            {drive + ":missing", folder + "\\missing"},
            {drive + ":\\", drive + ":\\"},
            {drive + ":\\\\", drive + ":\\"},
            {".", folder},
            {".\\sub\\..\\sub\\", folder + "\\sub"},
            {"sub\\missing", folder + "\\sub\\missing"},
            {"no\\such\\parent", ""},
            {"", ""},
            // Missing, right under the volume root in the system's long form: the root is its parent.
            {"\\\\?\\" + drive + ":\\zfg-missing-" + std::to_string(GetCurrentProcessId()),
             drive + ":\\zfg-missing-" + std::to_string(GetCurrentProcessId())},
        };
        for (const Case& c : cases)
            EXPECT_EQ(lower(absolute_path(c.typed.c_str())), lower(c.absolute)) << c.typed;
        EXPECT_FALSE(is_file_system_root((drive + ":").c_str()))
            << "the drive's current folder, not its root";
        EXPECT_TRUE(is_file_system_root((drive + ":\\").c_str()));
        EXPECT_TRUE(remove_empty_folder("sub"));
    }
    EXPECT_TRUE(RemoveDirectoryW(here.c_str()));
}

TEST_F(TempFolder, FolderHoldsComparesWholeFolderNames) {
    ASSERT_TRUE(create_folder(path("ab").c_str()));
    ASSERT_TRUE(create_folder(path("ab\\sub").c_str()));
    ASSERT_TRUE(create_folder(path("abc").c_str()));
    put(path("ab\\sub\\file"), "x");
    put(path("abc\\file"), "x");
    std::string upper = path("AB");
    struct Case {
        std::string folder;
        std::string path;
        bool holds;
    };
    const Case cases[] = {
        {path("ab"), path("ab\\sub\\file"), true},
        {path("ab"), path("ab"), true},
        {path("ab") + "\\", path("ab\\sub\\.."), true},
        {upper, path("ab\\sub"), true},
        {dir_, path("ab\\sub\\file"), true},
        {path("ab\\sub"), path("ab"), false},
        {path("ab"), path("abc\\file"), false},
        {path("ab\\sub\\file"), path("ab\\sub\\file"), false},
        {path("missing"), path("missing"), false},
        {path("ab"), path("ab\\missing"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(folder_holds(c.folder.c_str(), c.path.c_str()), c.holds) << c.folder << " " << c.path;
}

TEST(Paths, HomeAndExecutable) {
    char profile[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("USERPROFILE", profile, MAX_PATH);
    EXPECT_EQ(home_folder(), n > 0 && n < MAX_PATH ? std::string(profile, n) : std::string());
    const std::string exe = executable_path();
    EXPECT_EQ(path_kind(exe.c_str()), PathKind::File) << exe;
    EXPECT_EQ(lower(exe.substr(exe.find_last_of('\\') + 1)), "windows_tests.exe") << exe;
    EXPECT_EQ(lower(exe), lower(absolute_path(exe.c_str())));
}

// The open folder and its entries never follow a link to a folder: alias -> target, a Unix symbolic link
// the test command made in ZFG_LINK_TREE (under wine), else a junction made here. Links to files are tried
// on Windows only, where an unprivileged symbolic link can be made (developer mode): wine shows a Unix
// link to a file as the file itself.
TEST(FolderLinks, OpenFolderAndItsEntriesNeverFollowALink) {
    std::string tree;
    const char* given = std::getenv("ZFG_LINK_TREE");
    if (given != nullptr) {
        tree = given;
    } else {
        tree = "win32-test-open-links";
        ASSERT_EQ(ReplaceFolder(tree.c_str()), 1);
        ASSERT_TRUE(create_folder((tree + "\\target").c_str()));
        put(tree + "\\target\\keep", "keep");
        if (!make_junction(tree + "\\alias", resolve_path((tree + "\\target").c_str()))) {
            GTEST_SKIP() << "no junctions here";
        }
    }
    const std::string alias = tree + "\\alias";
    OpenFolder folder;
    EXPECT_FALSE(folder.open(alias.c_str()));
    EXPECT_FALSE(folder.open((alias + "\\").c_str()));
    ASSERT_TRUE(folder.open(tree.c_str()));
    // A link under the note's name is never opened: the folder is locked without a note.
    EXPECT_EQ(folder.lock("alias"), LockResult::Locked);
    EXPECT_EQ(folder.lock_name(), "");
    EXPECT_EQ(path_kind(alias.c_str()), PathKind::Link);
    folder.close();
    ASSERT_TRUE(folder.open(tree.c_str()));

    // A link planted at a temporary name is removed as a link and the file made in its place (wine cannot
    // remove a Unix link to a folder: there the create fails).
    File f;
    const bool created = f.create_in(folder, "alias", false).ok();
    EXPECT_EQ(created, !under_wine());
    if (created) {
        EXPECT_TRUE(f.close());
        EXPECT_EQ(path_kind(alias.c_str()), PathKind::File);
    }
    EXPECT_EQ(get(tree + "\\target\\keep"), "keep");

    const std::wstring file_link = wide(tree + "\\keep-link");
    const std::wstring target = wide(resolve_path((tree + "\\target\\keep").c_str()));
    if (!under_wine() && CreateSymbolicLinkW(file_link.c_str(), target.c_str(),
                                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        ASSERT_TRUE(f.create_in(folder, "keep-link", false));
        EXPECT_TRUE(f.close());
        EXPECT_EQ(path_kind((tree + "\\keep-link").c_str()), PathKind::File);
        EXPECT_EQ(get(tree + "\\target\\keep"), "keep");
    }
    folder.close();
    if (given == nullptr) {
        EXPECT_EQ(DeleteFolderContents(tree.c_str()), 1);
        EXPECT_TRUE(remove_empty_folder(tree.c_str()));
    }
}

TEST(Clock, TimeBiasFollowsTheZone) {
    const char* expected = std::getenv("ZFG_EXPECT_BIAS_MINUTES");
    if (expected == nullptr) GTEST_SKIP() << "no expected bias given";
    EXPECT_EQ(time_bias_minutes(), std::atoi(expected));
}

TEST(SharedLibrary, LoadsAndFindsSymbols) {
    Status error;
    auto library = SharedLibrary::load(ZFG_TEST_DLL, &error);
    ASSERT_NE(library, nullptr) << error.text();
    using Answer = int (*)(int);
    auto answer = reinterpret_cast<Answer>(library->symbol("zfg_test_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(20), 41);
    EXPECT_EQ(library->symbol("no_such_symbol"), nullptr);

    EXPECT_EQ(SharedLibrary::load("zfg-no-such-library.dll", &error), nullptr);
    EXPECT_NE(error.text().find("zfg-no-such-library.dll"), std::string::npos) << error.text();
    EXPECT_EQ(error.system_code(), ERROR_MOD_NOT_FOUND) << error.text();
    EXPECT_EQ(SharedLibrary::load("zfg-no-such-library.dll", nullptr), nullptr);
}

// Reparse points by tag: links (symbolic, junction, tags unknown here, wine's 0) are links; a mount point
// that leads to a volume is a mounted volume; cloud files stand for what they hold. Wine makes neither
// junctions nor mounted volumes, so the tags are given here.
TEST(FolderLinks, ReparsePointsAreToldApartByTag) {
    using platform::win32::reparse_kind_of;
    using platform::win32::ReparseKind;
    struct Case {
        DWORD tag;
        const wchar_t* substitute;
        ReparseKind kind;
    };
    const Case cases[] = {
        {IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\target", ReparseKind::Link},
        {IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\C:\\target", ReparseKind::Link},  // a junction
        {IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\Volume{12345678-1234-1234-1234-123456789abc}\\",
         ReparseKind::Volume},
        {0x9000001A, L"", ReparseKind::Cloud},  // IO_REPARSE_TAG_CLOUD
        {0x9000F01A, L"", ReparseKind::Cloud},  // IO_REPARSE_TAG_CLOUD_F
        {0x80000023, L"", ReparseKind::Link},   // IO_REPARSE_TAG_AF_UNIX: not a folder to enter
        {0, L"", ReparseKind::Link},            // wine's Unix symbolic link to a folder
    };
    for (const Case& c : cases) EXPECT_EQ(reparse_kind_of(c.tag, c.substitute), c.kind) << std::hex << c.tag;
}

// A link to a file outside the root folder: wine shows a Unix symbolic link to a file as that file and
// opens the target even as a reparse point, so it is named before anything is deleted and never deleted
// (deleting it would delete the target); on Windows a symbolic link (where one can be made) is removed as a
// link. ZFG_LINK_TREE holds files\file-link -> ..\target\keep beside files\plain (made by the test
// command); without it the test makes a symbolic link.
TEST(FolderLinks, ALinkToAFileOutsideIsNeverDeletedThrough) {
    std::string tree;
    if (const char* given = std::getenv("ZFG_LINK_TREE")) {
        tree = given;
    } else if (under_wine()) {
        GTEST_SKIP()
            << "wine's own symbolic links are not listed; the test command makes Unix ones (ZFG_LINK_TREE)";
    } else {
        tree = "win32-test-file-links";
        ASSERT_EQ(ReplaceFolder(tree.c_str()), 1);
        ASSERT_TRUE(create_folder((tree + "\\files").c_str()));
        ASSERT_TRUE(create_folder((tree + "\\target").c_str()));
        put(tree + "\\target\\keep", "keep");
        put(tree + "\\files\\plain", "x");
        const std::wstring target = wide(resolve_path((tree + "\\target\\keep").c_str()));
        if (!CreateSymbolicLinkW(wide(tree + "\\files\\file-link").c_str(), target.c_str(),
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
            GTEST_SKIP() << "no symbolic links here";
        }
    }
    const std::string files = tree + "\\files";
    OpenFolder folder;
    ASSERT_TRUE(folder.open(files.c_str()));
    std::vector<Obstacle> found;
    EXPECT_TRUE(find_obstacles(folder, nullptr, 10, nullptr, found));
    RemoveCount count;
    const RemoveResult result = remove_folder_contents(folder, nullptr, nullptr, count);
    EXPECT_EQ(get(tree + "\\target\\keep"), "keep");
    if (under_wine()) {
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].path, "file-link");
        EXPECT_NE(found[0].why.find("shows as the file it leads to"), std::string::npos) << found[0].why;
        EXPECT_EQ(result, RemoveResult::Failed);
        EXPECT_EQ(count.failed, "file-link");
        // A link planted at a temporary name is refused the same way: the create fails, the target stays.
        File f;
        EXPECT_FALSE(f.create_in(folder, "file-link", false));
        EXPECT_EQ(get(tree + "\\target\\keep"), "keep");
    } else {
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(result, RemoveResult::Done);
        EXPECT_EQ(path_kind((files + "\\file-link").c_str()), PathKind::Missing);
    }
}

// The lock is the folder's own handle: a second holder by another path is refused and told who holds it,
// and the folder cannot be renamed while locked.
TEST_F(TempFolder, TheLockHoldsTheFolderItself) {
    ASSERT_TRUE(create_folder(path("sub").c_str()));
    OpenFolder first, second;
    ASSERT_TRUE(first.open(dir_.c_str()));
    ASSERT_EQ(first.lock("ZarnoFrameGrabber.lock"), LockResult::Locked);
    ASSERT_TRUE(second.open((path("sub") + "\\..").c_str()));
    EXPECT_EQ(second.lock("ZarnoFrameGrabber.lock"), LockResult::Busy);
    LockHolder holder;
    EXPECT_TRUE(second.lock_holder("ZarnoFrameGrabber.lock", holder));
    EXPECT_EQ(holder.process_id, static_cast<long long>(GetCurrentProcessId()));
    const std::string moved = dir_ + "-moved";
    const bool renamed = MoveFileA(dir_.c_str(), moved.c_str()) != 0;
    if (renamed) MoveFileA(moved.c_str(), dir_.c_str());
    EXPECT_FALSE(renamed) << "a locked folder was renamed";
    first.close();
    EXPECT_EQ(second.lock("ZarnoFrameGrabber.lock"), LockResult::Locked);
}

// The profile folder the system keeps for the user counts as a home folder whatever %USERPROFILE% says.
TEST(Paths, TheRecordedProfileIsAHomeFolderToo) {
    char saved[MAX_PATH] = {};
    const DWORD had = GetEnvironmentVariableA("USERPROFILE", saved, sizeof saved);
    ASSERT_TRUE(SetEnvironmentVariableA("USERPROFILE", "C:\\nowhere"));
    const std::vector<std::string> homes = home_folders();
    SetEnvironmentVariableA("USERPROFILE", had > 0 ? saved : nullptr);
    ASSERT_EQ(homes.size(), 2u);
    EXPECT_EQ(homes[0], "C:\\nowhere");
    EXPECT_EQ(path_kind(homes[1].c_str()), PathKind::Folder) << homes[1];
}

// Before the question: unfinished files counted (plain files only), nothing in an ordinary tree in the way.
TEST_F(TempFolder, UnfinishedFilesAreCountedAndAPlainTreeHasNoObstacle) {
    put(path(".Image_0_0_00_000000001.fits.part"), "x");
    put(path(".Image_0_1_01_000000001.fits.PART"), "x");
    put(path("Image_0_0_00_000000000.fits"), "x");
    put(path("read-only.fits"), "x");
    make_read_only(path("read-only.fits"));
    ASSERT_TRUE(create_folder(path(".folder.part").c_str()));
    put(path(".folder.part\\inside"), "x");
    OpenFolder folder;
    ASSERT_TRUE(folder.open(dir_.c_str()));
    EXPECT_EQ(count_hidden_with_suffix(folder, ".part"), 2) << "names compared as the system compares them";
    std::vector<Obstacle> found;
    EXPECT_TRUE(find_obstacles(folder, nullptr, 10, nullptr, found));
    EXPECT_TRUE(found.empty()) << found[0].path << " " << found[0].why;
}
}  // namespace
