// The watch thread of the controlling thread's card-library calls.
#include "cards/call_watch.h"

#include <cstdio>
#include <memory>
#include <new>

#include "base/messages.h"
#include "cards/acquisition_card.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/signals.h"
#include "platform/thread.h"

namespace card_watch {

namespace {

struct State {
    platform::Mutex Mutex;
    bool Active GUARDED_BY(Mutex) = false;
    int Card GUARDED_BY(Mutex) = -1;
    const char* Function GUARDED_BY(Mutex) = nullptr;
    std::uint64_t DeadlineNs GUARDED_BY(Mutex) = 0;
    platform::Event Wake{platform::ResetMode::Auto, false};  // a call began
    platform::Thread* Thread GUARDED_BY(Mutex) = nullptr;    // kept for the process: it never ends
};

State& TheState() {
    // Never freed: the watch thread uses it until the process ends.
    static State* state = [] {
        auto* s = new State;
        platform::keep_for_process(s);
        return s;
    }();
    return *state;
}

int WatchMain(State& state) {
    for (;;) {
        std::uint64_t waitNs = 0;
        {
            platform::MutexLock lock(state.Mutex);
            if (state.Active) {
                const std::uint64_t now = platform::monotonic_ns();
                if (now >= state.DeadlineNs) {
                    char card[32] = "";
                    if (state.Card >= 0) std::snprintf(card, sizeof card, "Card %d: ", state.Card);
                    ConsoleOutput()(
                        "%s%s did not return within %d s: the card library does not answer. The program "
                        "ends; a call stuck in a driver cannot be ended any other way\n",
                        card, state.Function, AcquisitionCard::kCallBoundMs / 1000);
                    platform::end_process_now(kProgramEndedCode);
                }
                waitNs = state.DeadlineNs - now;
            }
        }
        const int waitMs = waitNs == 0 ? platform::kInfinite : static_cast<int>(waitNs / 1'000'000 + 1);
        state.Wake.wait(waitMs);
    }
}

}  // namespace

bool Begin(int cardIndex, const char* function) {
    State& state = TheState();
    platform::MutexLock lock(state.Mutex);
    if (state.Active) return false;
    if (state.Thread == nullptr) {
        // The watch thread starts with the first watched call. When the system gives no thread, the call
        // runs unwatched (false) and the next call tries again.
        auto* thread = new (std::nothrow) platform::Thread;
        if (thread == nullptr) return false;
        if (!thread->create([&state] { return WatchMain(state); }, platform::Priority::Normal,
                            "zfg-call-watch")) {
            delete thread;
            return false;
        }
        platform::keep_for_process(thread);
        thread->resume();
        state.Thread = thread;
    }
    state.Active = true;
    state.Card = cardIndex;
    state.Function = function;
    state.DeadlineNs =
        platform::monotonic_ns() + static_cast<std::uint64_t>(AcquisitionCard::kCallBoundMs) * 1'000'000;
    state.Wake.set();
    return true;
}

void End() {
    State& state = TheState();
    platform::MutexLock lock(state.Mutex);
    state.Active = false;
}

}  // namespace card_watch
