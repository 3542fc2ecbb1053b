#pragma once
// One error value for the whole program: a kind, the system's own error code (0 when the program found the
// fault itself) and a context text that names the call and the object ("open C:\data\run1: ..."). It is made
// where the call fails, with the system's code read at that moment, and handed up unchanged; a caller that
// knows more adds it in front (with_context), or, where its own message names the call and the object in
// its own words, keeps the failure under them (reworded). An ok Status is one null pointer: making,
// returning and testing it allocates nothing; only a failure allocates its state.
//
// A plain value, copied and moved freely (a moved-from Status is ok), used by any thread.
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Status {
  public:
    enum class Kind {
        Ok,
        NotFound,     // the object does not exist
        Exists,       // the object exists where it must not
        Denied,       // the system refuses access
        NoSpace,      // the disk or a quota is full
        Invalid,      // a value or an object of the wrong kind
        Busy,         // held by another program or thread
        TimedOut,     // did not answer within its bound
        Unsupported,  // the system or file system cannot do it
        IoError,      // the device failed
        Failed,       // any other failure
    };

    Status() = default;  // ok
    Status(const Status& other) : state_(other.state_ ? std::make_unique<State>(*other.state_) : nullptr) {}
    Status& operator=(const Status& other) {
        if (this != &other) state_ = other.state_ ? std::make_unique<State>(*other.state_) : nullptr;
        return *this;
    }
    Status(Status&&) noexcept = default;
    Status& operator=(Status&&) noexcept = default;
    // A failure of a system call: code in last_file_error()'s terms (POSIX: errno; Windows: the Win32 code,
    // or file_error_code() of an errno value); the kind follows from the code.
    static Status system_error(std::string_view context, int code);
    // A failure the program finds itself, without a system code.
    static Status error(Kind kind, std::string_view context);

    bool ok() const { return state_ == nullptr; }
    explicit operator bool() const { return ok(); }
    Kind kind() const;
    int system_code() const;
    const std::string& context() const;
    // "context: the system's reason" (the reason as describe_file_error gives it), or the context alone
    // without a system code; "ok" for an ok Status.
    std::string text() const;
    // The system's reason alone (as describe_file_error gives it), or the context without a system code;
    // "" for an ok Status. For a caller whose message already names the call and the object.
    std::string reason() const;
    // The same failure with outer in front of its context ("outer: context"); an ok Status stays ok.
    Status with_context(std::string_view outer) const;
    // The same failure (kind and system code) under the context the caller words itself; ok stays ok.
    Status reworded(std::string_view context) const;

  private:
    struct State {
        Kind kind;
        int code;
        std::string context;
    };
    explicit Status(std::unique_ptr<State> state) : state_(std::move(state)) {}
    std::unique_ptr<State> state_;
};

static_assert(sizeof(Status) == sizeof(void*), "an ok Status is one null pointer");

// The kind a system error code stands for (ENOENT, ERROR_FILE_NOT_FOUND: NotFound; ...).
Status::Kind status_kind_of(int code);

}  // namespace platform
