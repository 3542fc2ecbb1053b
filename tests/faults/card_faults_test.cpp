// Every card library call of an open, start, run, stop and close failing once, one at a time: the
// acquisition either refuses cleanly (Open or Start false) or goes on cleanly; in every case each card is
// released afterwards, no thread is left, the ring protocol is kept and nothing hangs.
//
// A fault-free run first records how many calls of each function every phase makes; the cases are then
// the N-th call of each function for every N of the open, start, stop and close phases, and the first
// calls of the run phase (whose count depends on timing).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cards/call_watch.h"
#include "cards/pcidask_library.h"
#include "tests/faults/fault_fixture.h"

namespace {

using namespace zfg_faults;

constexpr int kCards = 2;
constexpr const char* kSim = "cards=2 rate=10000000 width=64 height=32";
constexpr std::int32_t kFrameBufferBytes = 64 * 32 * 2;
constexpr std::int32_t kFileBufferBytes = 100 * (2880 + 5760);
constexpr int kFramesPerRun = 3;
constexpr int kFramesPerFile = 100;
constexpr int kFailCode = -35;
constexpr int kFrameWaitMs = 15000;
// Under ThreadSanitizer every run is many times slower: there, one case per function.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedThreads = true;
#else
constexpr bool kSanitizedThreads = false;
#endif

constexpr auto& kFunctions = kPciDaskFunctionNames;

enum Phase { Opened, Started, Ran, Stopped, Closed, PhaseCount };
const char* const kPhaseNames[] = {"open", "start", "run", "stop", "close"};

using Counts = std::map<std::string, long>;

Counts CountsNow() {
    Counts counts;
    for (const char* f : kFunctions) counts[f] = sim::call_count(f);
    return counts;
}

struct Outcome {
    bool configured = false;
    bool opened = false;
    bool started = false;
    bool framesOnEveryThread = false;
    bool stopped = false;
    Counts after[PhaseCount];
    int registeredCards = 0;  // after Close
    int threadsAfter = 0;
    long protocolViolations = 0;
};

// The main program's sequence over simulated cards: construct, count, open, configure, start, run a few
// frames, stop, close, destroy.
// frameWaitMs bounds the wait for the first frames (a run a fault has ended never delivers them). A joined
// thread stays listed in /proc/self/task for a moment after its join (longer on a busy machine): the count
// after the run waits (bounded) for it to come down to threadsBefore, the count before any run.
Outcome RunOnce(const std::string& settings, const std::string& root, int frameWaitMs, int threadsBefore) {
    Outcome o;
    o.configured = sim::configure(settings.c_str());
    {
        SavingFrameGrabber data;
        const int cards = CountCards();
        o.opened = data.Open(cards, kThreadsPerCard, kFrameBufferBytes) &&
                   data.SetFrameCallback(FrameEventHandler, &data) &&
                   ConfigureSavers(data, cards, kFileBufferBytes, kFramesPerFile, root);
        o.after[Opened] = CountsNow();
        if (o.opened) {
            o.started = data.Start();
            o.after[Started] = CountsNow();
            // Frames are awaited only after a start that reported success.
            o.framesOnEveryThread = o.started && WaitForFrames(data, cards, kFramesPerRun, frameWaitMs);
            o.after[Ran] = CountsNow();
            o.stopped = data.Stop();
            o.after[Stopped] = CountsNow();
        } else {
            o.after[Started] = o.after[Ran] = o.after[Stopped] = o.after[Opened];
        }
        data.Close();
        o.after[Closed] = CountsNow();
        for (int c = 0; c < kCards; ++c) o.registeredCards += sim::is_registered(c) ? 1 : 0;
        for (int c = 0; c < kCards; ++c) o.protocolViolations += sim::protocol_violations(c);
    }
    zfg_test::WaitUntil([&] { return (o.threadsAfter = ThreadCount()) <= threadsBefore; });
    return o;
}

struct FaultCase {
    long call;
    Phase phase;  // where the fault-free run makes that call
};

// Functions the card's threads call over and over while a run goes on (status polls, buffer hand-backs).
// One failing call ends that card's input run, so frames may stop; everything must still end cleanly.
bool IsRunCall(const std::string& f) {
    return f == "DI_ContStatus" || f == "DI_AsyncDblBufferOverrun" || f == "DI_AsyncMultiBufferNextReady" ||
           f == "DI_AsyncMultiBuffersHandled";
}

// The fault-free reference run, once per process, with the thread count before it.
struct Reference {
    int threadsBefore = 0;
    Outcome outcome;
};

const Reference& GetReference() {
    static const Reference ref = [] {
        Reference r;
        // The process's card-call watch starts at the first watched call and stays for the process: it is
        // started before the count, so that only threads a run leaves behind count.
        card_watch::Watched(-1, "a first watched call", [] { return std::int16_t{0}; });
        // Counted on a watchdog thread, like the runs' own counts.
        WithinSeconds(10, "thread count", [&] { r.threadsBefore = ThreadCount(); });
        const std::string root = FreshFolder("card-faults-reference");
        WithinSeconds(60, "fault-free run",
                      [&] { r.outcome = RunOnce(kSim, root, kFrameWaitMs, r.threadsBefore); });
        return r;
    }();
    return ref;
}

// The calls of function f to fail: every phase's calls except the run's (whose count varies between runs
// for polled functions, so the stop phase's may also land late in the run: still a valid case), plus the
// first two calls of the run. A long series in one phase (64 buffer set-ups per card) is sampled: its first
// two, middle two and last two calls.
std::vector<FaultCase> CasesOf(const std::string& f, const Outcome& ref) {
    std::set<long> calls;
    auto range = [&calls](long lo, long hi) {
        const long mid = (lo + hi) / 2;
        for (long n : {lo, lo + 1, mid, mid + 1, hi - 1, hi})
            if (n >= lo && n <= hi) calls.insert(n);
    };
    for (int p = Opened; p < PhaseCount; ++p) {
        if (p == Ran) continue;
        range(p == Opened ? 1 : ref.after[p - 1].at(f) + 1, ref.after[p].at(f));
    }
    range(ref.after[Started].at(f) + 1, ref.after[Started].at(f) + 2);
    if (kSanitizedThreads && !calls.empty()) {
        // One case: the first call after the start when there is one (the threaded paths), else the last.
        const auto late = calls.upper_bound(ref.after[Started].at(f));
        const long n = late != calls.end() ? *late : *calls.rbegin();
        calls = {n};
    }
    std::vector<FaultCase> cases;
    for (long n : calls) {
        Phase phase = Closed;
        for (int p = Opened; p < PhaseCount; ++p)
            if (n <= ref.after[p].at(f)) {
                phase = static_cast<Phase>(p);
                break;
            }
        cases.push_back({n, phase});
    }
    return cases;
}

class CardFaults : public ::testing::TestWithParam<const char*> {
  protected:
    void TearDown() override { sim::configure("cards=0"); }
};

TEST_P(CardFaults, EachCallFailingOnceEndsCleanly) {
    const std::string f = GetParam();
    // Under ThreadSanitizer only the calls made by the card's own threads while it runs: the others
    // fail on the controlling thread alone, and the normal and ASan builds run them all.
    if (kSanitizedThreads && f != "DI_ContStatus" && f != "DI_AsyncDblBufferOverrun" &&
        f != "DI_AsyncMultiBufferNextReady" && f != "DI_AsyncMultiBuffersHandled" && f != "DI_AsyncClear")
        GTEST_SKIP() << f << " fails on the controlling thread only";
    const Reference& ref = GetReference();
    ASSERT_TRUE(ref.outcome.configured);
    ASSERT_TRUE(ref.outcome.opened);
    ASSERT_TRUE(ref.outcome.started);
    ASSERT_TRUE(ref.outcome.framesOnEveryThread);
    ASSERT_TRUE(ref.outcome.stopped);
    ASSERT_EQ(ref.outcome.registeredCards, 0);
    ASSERT_EQ(ref.outcome.threadsAfter, ref.threadsBefore);
    const std::string root = FreshFolder(std::string("card-faults-") + f);

    // ZFG_FAULT_ONLY=N runs only the N-th call's case (to study one).
    const char* only = std::getenv("ZFG_FAULT_ONLY");
    for (const FaultCase& c : CasesOf(f, ref.outcome)) {
        if (only != nullptr && std::to_string(c.call) != only) continue;
        const std::string label = f + " call " + std::to_string(c.call) + " (" + kPhaseNames[c.phase] + ")";
        SCOPED_TRACE(label);
        const std::string settings =
            std::string(kSim) + " fail=" + f + ":" + std::to_string(c.call) + ":" + std::to_string(kFailCode);
        Outcome o;
        // Where frames are expected, a generous wait (sanitizer builds on a busy machine); where a fault may
        // end the run, a short one.
        WithinSeconds(60, label, [&] {
            o = RunOnce(settings, root, IsRunCall(f) ? 300 : kFrameWaitMs, ref.threadsBefore);
        });
        ASSERT_TRUE(o.configured);
        EXPECT_EQ(o.threadsAfter, ref.threadsBefore) << "threads left behind";
        EXPECT_EQ(o.protocolViolations, 0);
        if (f == "Release_Card") {
            // The library refused to release: that one card stays registered, no other.
            EXPECT_LE(o.registeredCards, 1) << "more cards than the refused one stay registered";
        } else {
            EXPECT_EQ(o.registeredCards, 0) << "a card stays registered";
        }
        // A fault in the open or start phase either refuses the open or start, or leaves working cards:
        // frames on every data thread. Calls repeated during the run may end a card's run instead.
        if ((c.phase == Opened || c.phase == Started) && !IsRunCall(f) && o.opened && o.started) {
            EXPECT_TRUE(o.framesOnEveryThread) << "open and start reported success, but frames stay away";
        }
        // A fault after the start can no longer refuse the open or the start.
        if (c.phase == Stopped || c.phase == Closed) {
            EXPECT_TRUE(o.opened && o.started) << "a late fault changed the open or start";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LibraryFunctions, CardFaults, ::testing::ValuesIn(kFunctions),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
