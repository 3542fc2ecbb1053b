#pragma once
// Threads that are created suspended and resumed later, with a priority hint, and whose end is an event.
//
// Ownership: a Thread object owns its thread. Destroying a Thread whose thread was never resumed ends it
// without running the function. Destroying one whose thread still runs waits for it to end (call join()
// with a time-out first when the thread may hang).
//
// POSIX cannot end a thread safely, so a thread that does not end in time is abandoned: abandon() detaches
// it, prints a message on standard error, and keeps every resource the thread may still touch (its
// function object and its state are never freed). The caller must likewise keep alive whatever the thread
// uses, through keep_for_process: the one list of such blocks, reachable for the rest of the process.
//
// One owner thread drives a Thread object; has_ended(), exit_code() and ended_event() may be used from any
// thread. The reference ended_event() returns stays valid while the object lives (after abandon(), the old
// event lives on with the abandoned thread; after release() the same event is reset for the next thread).
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event.h"

namespace platform {

// Priority hints, mapped to best-effort nice values relative to the process's nice value at start:
// time-critical 10 and highest 5 below it, normal at it, low 5 above it. When the program was started at a
// lower priority (a positive nice value) every thread but a low one stays at that value; a low one is 5
// above it. On Windows the hints are THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST and
// THREAD_PRIORITY_BELOW_NORMAL. Never a real-time class (a busy real-time thread can freeze a small
// machine). Low is for helpers that must never take time from the recording (the monitor's server).
enum class Priority { Normal, Highest, TimeCritical, Low };

// Keeps block for the rest of the process: never freed, and reachable from one never-freed list, so that
// leak checkers do not report it. For what an abandoned thread may still touch. Any thread may call these;
// block must not be null.
void keep_for_process(std::shared_ptr<const void> block);
void keep_for_process(const void* block);

// Names the calling thread for debuggers and process viewers (top -H, a debugger's thread list): the first
// 15 bytes on Linux, the whole name on Windows (SetThreadDescription, where the system has it). Best effort:
// a name the system refuses is left out. For threads the program does not create through Thread (the
// simulator's producers); a Thread is named by create(). name must not be null.
void set_current_thread_name(const char* name);

class Thread {
  public:
    Thread();
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates the thread suspended; fn runs after resume() and its result becomes the exit code.
    // False when a thread already exists in this object or the system refuses a thread.
    bool create(std::function<int()> fn, Priority priority, const char* name = nullptr);
    // Lets a created thread run. Calling it twice does nothing.
    void resume();
    bool exists() const;
    bool has_ended() const;
    // Manual-reset event, set once the thread has ended (never set before create()).
    Event& ended_event();
    // Waits up to timeout_ms for the end. True when the thread has ended.
    bool join(int timeout_ms);
    // Exit code of an ended thread; -1 while it runs, when abandoned, or when it never ran.
    int exit_code() const;
    // Detaches a thread that did not end (see above) with a message naming `what`; the object becomes empty.
    void abandon(const char* what);
    // Ends a suspended thread without running it, or joins an ended one; the object becomes empty.
    // Returns false (and does nothing) when the thread runs.
    bool release();

    // Identifier of the calling thread.
    static std::uint64_t current_id();

    struct Control;

  private:
    std::shared_ptr<Control> control_;
};

}  // namespace platform
