// Files, folders and time on the POSIX platform layer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "tests/support/temp_folder.h"

using namespace platform;

namespace {

// A fresh folder under the build tree (a disk file system, where O_DIRECT normally works).
class TempFolder : public ::testing::Test {
  protected:
    // The direct-I/O switches are process-wide, so each test sets them back to allowed with no
    // forced refusal. Otherwise a case that turned them off would carry over into later tests.
    void TearDown() override {
        set_direct_io_allowed(true);
        set_direct_io_refusal(DirectRefusal::None);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static void put(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
    static std::string get(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    zfg_test::TempFolder folder_;
    // This is initialised from folder_, which is declared just above and so is already constructed
    // when Path() is called; swapping the two declarations would call Path() on an unconstructed
    // member.
    std::string dir_ = folder_.Path();
};

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

struct UnbufferedCase {
    const char* name;
    std::size_t bytes;
    // When false, set_direct_io_allowed(false) keeps CreateUnbuffered from going direct, so the
    // file is buffered from the start.
    bool direct_allowed;
    std::size_t misalign;                         // offset of the data from a 4096-aligned address
    DirectRefusal refusal = DirectRefusal::None;  // made to happen at the open or at the first write
};

class UnbufferedWrite : public TempFolder, public ::testing::WithParamInterface<UnbufferedCase> {};

// The writer's way: whole sectors from an aligned buffer, then the file is cut to the exact length.
TEST_P(UnbufferedWrite, WritesExactBytes) {
    const UnbufferedCase& c = GetParam();
    set_direct_io_allowed(c.direct_allowed);
    set_direct_io_refusal(c.refusal);
    // Rounds the length up to whole 512-byte sectors, the unit of a direct write: 2880 becomes
    // 3072, and 23040 stays 23040.
    const std::size_t padded = (c.bytes + 511) / 512 * 512;
    // aligned_alloc() wants a size that is a multiple of the alignment.
    const std::size_t area_bytes = (padded + 4096 + 4095) / 4096 * 4096;
    std::unique_ptr<char, AlignedFree> area(static_cast<char*>(std::aligned_alloc(4096, area_bytes)));
    ASSERT_NE(area, nullptr);
    char* data = area.get() + c.misalign;
    // Fills the whole padded length with a pattern that depends on the position, so bytes written
    // in the wrong place fail the memcmp. Bytes past c.bytes are the ones set_end cuts away later.
    for (std::size_t i = 0; i < padded; ++i) data[i] = static_cast<char>(i * 7 + i / 251);

    File f;
    ASSERT_TRUE(f.open(path("frames.fits").c_str(), FileMode::CreateUnbuffered));
    // With direct I/O switched off or refused at the open, the file starts buffered, and its write
    // unit of 1 accepts any length.
    if (!c.direct_allowed || c.refusal == DirectRefusal::AtOpen) {
        EXPECT_FALSE(f.is_direct());
        EXPECT_EQ(f.write_unit(), 1u);
    }
    if (f.is_direct()) {
        EXPECT_EQ(f.write_unit(), 512u);
    }
    ASSERT_TRUE(f.write(data, padded).ok());
    // A buffer 8 bytes off a 4096 boundary, or a refusal forced at open or at the first write,
    // must leave the file buffered after the write, and the write itself must still succeed.
    if (c.misalign != 0 || c.refusal != DirectRefusal::None) {
        EXPECT_FALSE(f.is_direct()) << "a refused direct write falls back";
        EXPECT_EQ(f.write_unit(), 1u);
    }
    // Cuts off the sector padding, so 3072 bytes written become the 2880 asked for, and the size
    // and the bytes read back must both be exactly c.bytes.
    ASSERT_TRUE(f.set_end(static_cast<std::int64_t>(c.bytes)));
    EXPECT_EQ(f.size(), static_cast<std::int64_t>(c.bytes));
    EXPECT_TRUE(f.close());
    EXPECT_FALSE(f.is_open());

    std::string back = get(path("frames.fits"));
    ASSERT_EQ(back.size(), c.bytes);
    EXPECT_EQ(std::memcmp(back.data(), data, c.bytes), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, UnbufferedWrite,
    ::testing::Values(UnbufferedCase{"one_header_direct", 2880, true, 0},
                      UnbufferedCase{"one_header_fallback", 2880, false, 0},
                      UnbufferedCase{"whole_sectors_direct", 23040, true, 0},
                      UnbufferedCase{"whole_sectors_fallback", 23040, false, 0},
                      UnbufferedCase{"misaligned_buffer", 23040, true, 8},
                      UnbufferedCase{"refused_at_open", 2880, true, 0, DirectRefusal::AtOpen},
                      UnbufferedCase{"refused_at_first_write", 23040, true, 0, DirectRefusal::AtFirstWrite}),
    [](const auto& info) { return std::string(info.param.name); });

// Files made in an open folder fall back the same way, also over a stale entry under the name.
TEST_F(TempFolder, CreateInFallsBackWhenUnbufferedIsRefused) {
    const DirectRefusal refusals[] = {DirectRefusal::None, DirectRefusal::AtOpen,
                                      DirectRefusal::AtFirstWrite};
    std::unique_ptr<char, AlignedFree> area(static_cast<char*>(std::aligned_alloc(4096, 4096)));
    ASSERT_NE(area, nullptr);
    std::memset(area.get(), 'n', 4096);
    OpenFolder folder;
    ASSERT_TRUE(folder.open(dir_.c_str()));
    for (const DirectRefusal refusal : refusals) {
        for (const bool stale : {false, true}) {
            SCOPED_TRACE(static_cast<int>(refusal));
            SCOPED_TRACE(stale);
            // The stale pass first leaves a longer file under the same name, so create_in must
            // truncate it: the read-back is exactly "nnn", with no old text after it.
            if (stale) put(path("x.part"), "stale contents, longer than the new ones");
            set_direct_io_refusal(refusal);
            File f;
            ASSERT_TRUE(f.create_in(folder, "x.part", true));
            if (refusal == DirectRefusal::AtOpen) {
                EXPECT_FALSE(f.is_direct());
            }
            ASSERT_TRUE(f.write(area.get(), 512).ok());
            // After a forced refusal, whether at the open or at the first write, the 512-byte
            // write has still succeeded as a buffered write.
            if (refusal != DirectRefusal::None) {
                EXPECT_FALSE(f.is_direct());
            }
            ASSERT_TRUE(f.set_end(3));
            ASSERT_TRUE(f.close());
            EXPECT_EQ(get(path("x.part")), "nnn");
            // Removing the file through the open folder means the next pass creates it anew, so
            // only the stale pass meets an existing entry.
            ASSERT_TRUE(remove_in(folder, "x.part"));
        }
    }
}

TEST_F(TempFolder, FileModes) {
    File f;
    EXPECT_FALSE(f.open(path("missing").c_str(), FileMode::ReadExisting));
    EXPECT_FALSE(f.open(path("missing").c_str(), FileMode::WriteExisting));
    EXPECT_TRUE(f.close()) << "closing a closed file";

    put(path("log.txt"), "0123456789");
    ASSERT_TRUE(f.open(path("log.txt").c_str(), FileMode::WriteExisting));
    EXPECT_FALSE(f.open(path("log.txt").c_str(), FileMode::Create)) << "already open";
    EXPECT_FALSE(f.seek(-1)) << "lseek's error value must not pass for offset -1";
    // -5 checks that the refusal covers negative offsets in general, not only the one value that
    // matches lseek's error.
    EXPECT_FALSE(f.seek(-5));
    EXPECT_TRUE(f.seek(4));
    EXPECT_TRUE(f.write("ab", 2));
    EXPECT_TRUE(f.close());
    EXPECT_EQ(get(path("log.txt")), "0123ab6789") << "WriteExisting must not truncate";

    ASSERT_TRUE(f.open(path("log.txt").c_str(), FileMode::ReadExisting));
    char buf[32] = {};
    // After the earlier seek(4) and write, bytes 4 to 6 are "ab6". From offset 8 only 2 of the 10
    // bytes remain, from 10 none remain, and a negative offset gives -1.
    EXPECT_EQ(f.read_at(4, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "ab6");
    EXPECT_EQ(f.read_at(8, buf, sizeof buf), 2) << "short at the end of the file";
    EXPECT_EQ(f.read_at(10, buf, 4), 0);
    EXPECT_EQ(f.read_at(-1, buf, 4), -1);
    EXPECT_EQ(f.read(buf, sizeof buf), 10) << "read_at leaves the position alone";
    EXPECT_EQ(f.read(buf, sizeof buf), 0);
    // A file opened ReadExisting refuses writes. The Status it returns tests false, carries the
    // context "write file" and the code left by the failing call, which is compared before any
    // other file call can change it.
    const platform::Status refused = f.write("x", 1);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.context(), "write file");
    EXPECT_EQ(refused.system_code(), platform::last_file_error()) << "made at the failing call";
    EXPECT_TRUE(f.close());

    ASSERT_TRUE(f.open(path("log.txt").c_str(), FileMode::Create));
    EXPECT_EQ(f.size(), 0) << "Create truncates";
    EXPECT_TRUE(f.set_end(100));
    EXPECT_EQ(f.size(), 100);
    EXPECT_TRUE(f.close());
}

TEST_F(TempFolder, RenameRemoveAndFreeSpace) {
    put(path("a"), "new");
    put(path("b"), "old");
    // rename_file replaces an existing target, so b ends up with a's text, and it fails once the
    // source is gone.
    EXPECT_TRUE(rename_file(path("a").c_str(), path("b").c_str()));
    EXPECT_EQ(get(path("b")), "new");
    EXPECT_FALSE(rename_file(path("a").c_str(), path("c").c_str()));

    ASSERT_EQ(symlink(path("b").c_str(), path("link").c_str()), 0);
    EXPECT_TRUE(remove_file(path("link").c_str()));
    EXPECT_EQ(get(path("b")), "new") << "removing a link keeps its target";
    EXPECT_TRUE(remove_file(path("b").c_str()));
    EXPECT_FALSE(remove_file(path("b").c_str()));

    EXPECT_GT(free_disk_bytes(dir_.c_str()), 0);
    // free_disk_bytes gives a positive count for a real folder and -1 when the path's folder does
    // not exist.
    EXPECT_EQ(free_disk_bytes(path("missing/x").c_str()), -1);
}

TEST_F(TempFolder, PathKinds) {
    put(path("file"), "x");
    ASSERT_TRUE(create_folder(path("folder").c_str()));
    ASSERT_EQ(symlink(path("folder").c_str(), path("folder_link").c_str()), 0);
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);

    // A trailing slash still names the folder, and a link is reported as Link whether or not its
    // target exists, so path_kind does not follow links. A missing last part is Missing, but a
    // missing or non-folder parent, or an empty path, is Error.
    const std::vector<std::pair<std::string, PathKind>> cases = {
        {path("file"), PathKind::File},
        {path("folder"), PathKind::Folder},
        {path("folder/"), PathKind::Folder},
        {path("folder_link"), PathKind::Link},
        {path("dangling"), PathKind::Link},
        {path("fifo"), PathKind::Other},
        {path("missing"), PathKind::Missing},
        {path("folder/missing"), PathKind::Missing},
        {path("missing/child"), PathKind::Error},
        {path("file/child"), PathKind::Error},
        {"", PathKind::Error},
    };
    for (const auto& [p, kind] : cases) EXPECT_EQ(path_kind(p.c_str()), kind) << p;

    std::map<std::string, PathKind> seen;
    // Each entry comes as a bare name with its kind, and the map must equal exactly the five
    // entries made above, so . and .. are not reported.
    EXPECT_TRUE(list_folder(dir_.c_str(), [&](const std::string& name, PathKind k) {
        seen[name] = k;
        return true;
    }));
    const std::map<std::string, PathKind> expected = {{"file", PathKind::File},
                                                      {"folder", PathKind::Folder},
                                                      {"folder_link", PathKind::Link},
                                                      {"dangling", PathKind::Link},
                                                      {"fifo", PathKind::Other}};
    EXPECT_EQ(seen, expected);

    int calls = 0;
    // A callback returning false stops the listing after the first entry and makes list_folder
    // return false. A missing path or a regular file also gives false.
    EXPECT_FALSE(list_folder(dir_.c_str(), [&](const std::string&, PathKind) { return ++calls, false; }));
    EXPECT_EQ(calls, 1) << "listing stops when the callback says so";
    EXPECT_FALSE(list_folder(path("missing").c_str(), [](const std::string&, PathKind) { return true; }));
    EXPECT_FALSE(list_folder(path("file").c_str(), [](const std::string&, PathKind) { return true; }));

    // Entries removed while listing do not upset the listing.
    std::vector<std::string> removed;
    // Every entry that is not a folder, the links included, is removed from inside the callback,
    // and the listing must still report five names in all.
    EXPECT_TRUE(list_folder(dir_.c_str(), [&](const std::string& name, PathKind k) {
        if (k != PathKind::Folder) {
            EXPECT_TRUE(remove_file(path(name).c_str())) << name;
        }
        removed.push_back(name);
        return true;
    }));
    EXPECT_EQ(removed.size(), expected.size());
    EXPECT_EQ(path_kind(path("folder").c_str()), PathKind::Folder) << "the link's target survives";
}

TEST_F(TempFolder, CreateRemoveResolve) {
    EXPECT_TRUE(create_folder(path("f").c_str()));
    EXPECT_FALSE(create_folder(path("f").c_str())) << "exists already";
    EXPECT_FALSE(create_folder(path("missing/f").c_str()));
    put(path("f/x"), "x");
    EXPECT_FALSE(remove_empty_folder(path("f").c_str())) << "not empty";
    ASSERT_EQ(symlink(path("f").c_str(), path("l").c_str()), 0);
    EXPECT_FALSE(remove_empty_folder(path("l").c_str())) << "a link is no folder";

    // resolve_path gives an absolute path with links, . and .. resolved, or "" when the path does
    // not exist. The expected results are built on real because the temporary folder may itself
    // lie under a link.
    const std::string real = resolve_path(dir_.c_str());
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real.front(), '/');
    EXPECT_EQ(resolve_path(path("l").c_str()), real + "/f");
    EXPECT_EQ(resolve_path(path("l/../f/./x").c_str()), real + "/f/x");
    EXPECT_EQ(resolve_path(path("missing").c_str()), "");

    EXPECT_TRUE(remove_file(path("f/x").c_str()));
    EXPECT_TRUE(remove_empty_folder(path("f").c_str()));
    EXPECT_EQ(path_kind(path("f").c_str()), PathKind::Missing);
}

// Only a regular file is opened for reading: a link, FIFO, folder or device is refused as not regular at
// once (a FIFO with no writer would block an ordinary open), and the open file's reopen path reads the same
// file after its entry was renamed and replaced.
TEST_F(TempFolder, OpenRegularInRefusesWhatIsNoFile) {
    put(path("file"), "content");
    ASSERT_EQ(symlink(path("file").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_TRUE(create_folder(path("folder").c_str()));
    OpenFolder open;
    ASSERT_TRUE(open.open(dir_.c_str()));
    struct Case {
        const char* m_Name;
        bool m_Opens;
        bool m_NotRegular;
    };
    const Case cases[] = {{"file", true, false},
                          {"link", false, true},
                          {"fifo", false, true},
                          {"folder", false, true},
                          {"missing", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_Name);
        File file;
        // The out-flag starts at the opposite of the expected value, so the check below proves
        // that open_regular_in set it on every path, including a missing name, where it must end
        // false.
        bool notRegular = !c.m_NotRegular;
        EXPECT_EQ(file.open_regular_in(open, c.m_Name, notRegular).ok(), c.m_Opens);
        EXPECT_EQ(notRegular, c.m_NotRegular);
        EXPECT_EQ(file.is_open(), c.m_Opens);
        if (!c.m_Opens && !c.m_NotRegular) {
            // A missing name fails without being marked as not regular and leaves ENOENT as the
            // last file error, so a caller can tell absence apart from the wrong kind of entry.
            EXPECT_EQ(last_file_error(), ENOENT);
        }
    }
    File file;
    bool notRegular = true;
    ASSERT_TRUE(file.open_regular_in(open, "file", notRegular));
    // reopen_path names the open file rather than its folder entry. After the entry is renamed
    // away and a new file is put under the name, reading reopen_path still gives "content", and
    // the open file still reads its 7 bytes.
    const std::string reopen = file.reopen_path();
    ASSERT_FALSE(reopen.empty());
    ASSERT_TRUE(rename_file(path("file").c_str(), path("moved").c_str()));
    put(path("file"), "another file");
    EXPECT_EQ(get(reopen), "content");
    char text[16] = {};
    EXPECT_EQ(file.read(text, sizeof text), 7);
    EXPECT_EQ(file.size(), 7);
}

TEST(Clock, TimeBiasFollowsTheZone) {
    // TZ is saved and restored at the end because it affects every later time conversion in the
    // process.
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    // The bias is the minutes added to local time to get UTC, so its sign is opposite to the
    // offset east. EST5 gives +300 and JST-9 gives -540, and the bracketed names check half-hour
    // offsets: +05:30 gives -330 and -03:30 gives 210.
    const std::vector<std::pair<const char*, int>> cases = {
        {"UTC0", 0}, {"EST5", 300}, {"JST-9", -540}, {"<+0530>-5:30", -330}, {"<-0330>3:30", 210},
    };
    for (const auto& [zone, bias] : cases) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(time_bias_minutes(), bias) << zone;
    }
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
