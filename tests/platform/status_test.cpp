// The error value: its kind follows the system's code, its text names the context and the system's reason,
// and context added in front keeps the code.
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/file.h"

namespace {

using platform::Status;
using Kind = Status::Kind;

// A default Status is the ok value, with kind Ok, no system code and the text "ok", and adding
// context to it leaves it ok rather than turning it into a failure.
TEST(Status, DefaultIsOkAndHoldsNothing) {
    const Status s;
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.kind(), Kind::Ok);
    EXPECT_EQ(s.system_code(), 0);
    EXPECT_EQ(s.text(), "ok");
    EXPECT_TRUE(s.with_context("open x").ok());
}

TEST(Status, KindFollowsTheSystemCode) {
    const struct {
        int errnoValue;
        Kind kind;
    } cases[] = {
        {ENOENT, Kind::NotFound}, {EEXIST, Kind::Exists},      {EACCES, Kind::Denied},
        {ENOSPC, Kind::NoSpace},  {EINVAL, Kind::Invalid},     {EBUSY, Kind::Busy},
        {EIO, Kind::IoError},     {ENOSYS, Kind::Unsupported}, {ETIMEDOUT, Kind::TimedOut},
        {EMFILE, Kind::Failed},
    };
    for (const auto& c : cases) {
        // Each errno value goes through file_error_code first, so the table checks the mapping
        // from the platform's own codes; EMFILE has no kind of its own and falls to Failed.
        const Status s = Status::system_error("open run", platform::file_error_code(c.errnoValue));
        EXPECT_FALSE(s.ok()) << c.errnoValue;
        EXPECT_EQ(s.kind(), c.kind) << c.errnoValue;
        EXPECT_EQ(s.system_code(), platform::file_error_code(c.errnoValue));
    }
}

TEST(Status, TextNamesTheContextAndTheSystemsReason) {
    const int code = platform::file_error_code(ENOSPC);
    char reason[256];
    platform::describe_file_error(code, reason, sizeof reason);
    // with_context puts its words in front of the inner context and the system's reason comes
    // last, each part joined by ": ", while kind and code stay those of the inner error.
    const Status s = Status::system_error("write run/a.fits", code).with_context("save frame 7");
    EXPECT_EQ(s.text(), std::string("save frame 7: write run/a.fits: ") + reason);
    EXPECT_EQ(s.kind(), Kind::NoSpace);
    EXPECT_EQ(s.system_code(), code);

    const Status own = Status::error(Kind::Invalid, "FramesPerFile must be at least 1");
    EXPECT_EQ(own.text(), "FramesPerFile must be at least 1");
    EXPECT_EQ(own.system_code(), 0);
    // Asking error() for kind Ok still gives a failure of kind Failed, so error() never yields an
    // ok Status.
    EXPECT_EQ(Status::error(Kind::Ok, "x").kind(), Kind::Failed);
}

TEST(Status, RewordedKeepsTheCodeUnderTheCallersWordsAndCopiesStandAlone) {
    const int code = platform::file_error_code(EROFS);
    char reason[256];
    platform::describe_file_error(code, reason, sizeof reason);
    const Status made = Status::system_error("create folder new in /data", code);
    EXPECT_EQ(made.reason(), reason);
    // Unlike with_context, reworded replaces the context instead of prefixing it, and the reason,
    // the kind (EROFS gives Denied) and the code come through unchanged.
    const Status shown = made.reworded("RootFolder /data/new cannot be created");
    EXPECT_EQ(shown.text(), std::string("RootFolder /data/new cannot be created: ") + reason);
    EXPECT_EQ(shown.kind(), Kind::Denied);
    EXPECT_EQ(shown.system_code(), code);
    EXPECT_EQ(made.context(), "create folder new in /data") << "the original is unchanged";

    // Without a system code the context is the whole reason.
    const Status own = Status::error(Kind::Invalid, "SequenceName a/b refused");
    EXPECT_EQ(own.reason(), "SequenceName a/b refused");
    EXPECT_EQ(Status().reason(), "");
    EXPECT_TRUE(Status().reworded("x").ok());

    // Copies are values of their own; a moved-from failure is left ok.
    Status copy = made;
    // Moving leaves the source ok, so a failure is not reported twice, and the copy assignment
    // back afterwards brings the code along with it.
    Status moved = std::move(copy);
    EXPECT_TRUE(copy.ok());  // NOLINT(bugprone-use-after-move): a moved-from Status is ok by design
    EXPECT_EQ(moved.text(), made.text());
    copy = moved;
    moved = Status();
    EXPECT_EQ(copy.system_code(), code);
    EXPECT_TRUE(moved.ok());
}

}  // namespace
