// The error value's common part; the kind of a system code comes from each system's file code.
#include "platform/status.h"

#include <cerrno>
#include <initializer_list>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "platform/shared/internal.h"

namespace platform {

// The kind comes from status_kind_of, whose mapping lives in each system's own file; the code
// itself is stored unchanged.
Status Status::system_error(std::string_view context, int code) {
    return Status(std::make_unique<State>(State{status_kind_of(code), code, std::string(context)}));
}

Status Status::error(Kind kind, std::string_view context) {
    // ok() tests only for a null state, so a stored Kind::Ok would give a failure that reports
    // itself as ok; it is turned into Failed instead.
    if (kind == Kind::Ok) kind = Kind::Failed;
    return Status(std::make_unique<State>(State{kind, 0, std::string(context)}));
}

Status::Kind Status::kind() const { return ok() ? Kind::Ok : state_->kind; }

int Status::system_code() const { return ok() ? 0 : state_->code; }

const std::string& Status::context() const {
    // A static empty string, so the reference returned for an ok Status stays valid after the
    // call.
    static const std::string kNone;
    return ok() ? kNone : state_->context;
}

std::string Status::text() const {
    if (ok()) return "ok";
    // A code of 0 means the program found the fault itself: the context is the whole message and
    // no system reason is looked up.
    if (state_->code == 0) return state_->context;
    char reason[256];
    describe_file_error(state_->code, reason, sizeof reason);
    // Example: context "open run1" and reason "not found" give "open run1: not found"; an empty
    // context gives the reason alone, with no leading ": ".
    return state_->context.empty() ? std::string(reason) : state_->context + ": " + reason;
}

std::string Status::reason() const {
    if (ok()) return {};
    if (state_->code == 0) return state_->context;
    char reason[256];
    describe_file_error(state_->code, reason, sizeof reason);
    return reason;
}

Status Status::reworded(std::string_view context) const {
    if (ok()) return *this;
    return Status(std::make_unique<State>(State{state_->kind, state_->code, std::string(context)}));
}

Status Status::with_context(std::string_view outer) const {
    // An empty outer returns the failure unchanged rather than one whose context starts with ": ".
    if (ok() || outer.empty()) return *this;
    std::string context(outer);
    // Example: outer "save" over context "open run1" gives "save: open run1"; an empty inner
    // context leaves just "save".
    if (!state_->context.empty()) context += ": " + state_->context;
    return Status(std::make_unique<State>(State{state_->kind, state_->code, std::move(context)}));
}

namespace shared {

namespace {

// Joins with one space: "open" and "run1" give "open run1"; an empty object gives the call alone.
std::string context_of(std::string_view call, std::string_view object) {
    std::string context(call);
    if (!object.empty()) {
        context += ' ';
        context += object;
    }
    return context;
}

}  // namespace

Status failure(std::string_view call, std::string_view object) {
    const int code = last_file_error();
    // A failed call with no recorded code still gets EIO's code, so it is never stored with code
    // 0, which text() and reason() would treat as having no system reason.
    return Status::system_error(context_of(call, object), code != 0 ? code : file_error_code(EIO));
}

Status failure_of(int errno_value, std::string_view call, std::string_view object) {
    // errno is also set, so code that reads errno after this call sees the same failure.
    errno = errno_value;
    return Status::system_error(context_of(call, object), file_error_code(errno_value));
}

Status failure_in(std::string_view call, const OpenFolder& folder, const char* name) {
    const int code = last_file_error();
    std::string object = folder.path();
    if (name != nullptr) {
        // The separator goes only between a non-empty folder path and the name; a folder whose
        // path is empty gives the name alone.
        if (!object.empty()) object += kPathSeparator;
        object += name;
    }
    return Status::system_error(context_of(call, object), code != 0 ? code : file_error_code(EIO));
}

Status::Kind status_kind_of_errno(int value) {
    // An if chain rather than a switch: some of these values are one and the same on a system.
    const auto any = [value](std::initializer_list<int> values) {
        for (int v : values)
            if (v == value) return true;
        return false;
    };
    if (any({ENOENT, ENOTDIR})) return Status::Kind::NotFound;
    if (any({EEXIST, ENOTEMPTY})) return Status::Kind::Exists;
    if (any({EACCES, EPERM, EROFS})) return Status::Kind::Denied;
    if (any({ENOSPC, EFBIG})) return Status::Kind::NoSpace;
#ifdef EDQUOT
    // EDQUOT is checked only where the system defines it.
    if (value == EDQUOT) return Status::Kind::NoSpace;
#endif
    if (any({EINVAL, EISDIR, ELOOP, ENAMETOOLONG, EILSEQ})) return Status::Kind::Invalid;
    if (any({EBUSY, EAGAIN, EWOULDBLOCK, ETXTBSY})) return Status::Kind::Busy;
    if (value == ETIMEDOUT) return Status::Kind::TimedOut;
    if (any({ENOTSUP, EOPNOTSUPP, ENOSYS, EXDEV})) return Status::Kind::Unsupported;
    if (value == EIO) return Status::Kind::IoError;
    // Any value that no check above matches, 0 included, is Failed.
    return Status::Kind::Failed;
}

}  // namespace shared
}  // namespace platform
