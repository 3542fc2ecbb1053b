// Card worker threads against the card simulator: hand-off of every filled buffer to every worker in ring
// order, hand-back only after all workers are done, runs started and stopped, overruns, library failures
// inside an input run, and ending the threads. Every test runs under a watchdog that aborts on a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cards/acquisition_card.h"
#include "cards/error_names.h"
#include "cards/pcidask.h"
#include "platform/event.h"
#include "sim/sim_control.h"
#include "tests/cards/debug_capture.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RequestTimeoutMs = 5000;

using zfg_test::WaitUntil;
using zfg_test::Watchdog;

long HandedBack() { return sim::call_count("DI_AsyncMultiBuffersHandled"); }

struct Call {
    int Phase;
    int Buffer;
    long HandedAtEntry;    // hand-backs counted by the driver when the callback began
    long HandedAtExit;     // ... and when it returned
    bool Filled;           // a Scan buffer held data (input zeroes the buffers before each run)
    bool Partial = false;  // the partly filled buffer scanned at a stop (never handed back)
    int Samples = 0;       // samples the Scan covered
    int DataEnd = 0;       // ... and the samples up to the last non-zero one among them
};

// The callback's receiver: records every call per worker.
class Recorder {
  public:
    bool Throw = false;       // every call throws after recording
    int SlowWorker = -1;      // this worker sleeps 1 ms on every third Scan
    int SlowFirstScanMs = 0;  // worker 0 sleeps this long on its first Scan

    static int Callback(void* context, int phase, AcquisitionCard* card, int worker, int buffer) {
        return static_cast<Recorder*>(context)->OnCall(phase, card, worker, buffer);
    }

    std::vector<Call> Calls(int worker) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls[worker];
    }
    int Count(int worker, int phase) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        int n = 0;
        for (const Call& call : m_Calls[worker]) n += call.Phase == phase ? 1 : 0;
        return n;
    }
    bool WaitFor(int worker, int phase, int count) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, zfg_test::kWaitLimit * zfg_test::TimeoutScale(), [&] {
            int n = 0;
            for (const Call& call : m_Calls[worker]) n += call.Phase == phase ? 1 : 0;
            return n >= count;
        });
    }
    int LastPhase(int worker) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls[worker].empty() ? -1 : m_Calls[worker].back().Phase;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& calls : m_Calls) calls.clear();
    }

  private:
    int OnCall(int phase, AcquisitionCard* card, int worker, int buffer) {
        Call call{phase, buffer, HandedBack(), 0, false};
        if (phase == AcquisitionCard::Scan) {
            const auto* bytes = static_cast<const unsigned char*>(card->GetBufferAddress(buffer));
            call.Partial = card->GetFilledSamples(buffer) < card->GetNumberOfSamples(buffer);
            const int sampleBytes = card->GetSampleBits() / 8;
            call.Samples = card->GetFilledSamples(buffer);
            const int length = call.Samples * sampleBytes;
            for (int i = length - 1; bytes != nullptr && i >= 0 && !call.Filled; --i) {
                call.Filled = bytes[i] != 0;
                if (call.Filled) call.DataEnd = i / sampleBytes + 1;
            }
            int scans = 0;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                for (const Call& c : m_Calls[worker]) scans += c.Phase == AcquisitionCard::Scan ? 1 : 0;
            }
            if (worker == SlowWorker && scans % 3 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (worker == 0 && scans == 0 && SlowFirstScanMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(SlowFirstScanMs));
        }
        call.HandedAtExit = HandedBack();
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Calls[worker].push_back(call);
        }
        m_Changed.notify_all();
        if (Throw) throw std::runtime_error("receiver failure");
        return 1;
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Call> m_Calls[AcquisitionCard::kMaxWorkers];
};

// The driver behaviour the suite runs under: simulator settings from ZFG_TEST_SIM_DRIVER, added to every
// test's own. CTest runs the suite once per behaviour (tests/cards/CMakeLists.txt): every full buffer at
// once, named by the newest (the default), one per call (ready=each), the oldest held one repeated
// (repeat=oldest), late hand-backs, a stale id, another meaning of the clear count, a transient status bit.
std::string DriverBehaviour() {
    const char* behaviour = std::getenv("ZFG_TEST_SIM_DRIVER");
    return behaviour != nullptr ? behaviour : "";
}

bool ReadyEach() { return DriverBehaviour().find("ready=each") != std::string::npos; }

bool ConfigureSim(const std::string& settings) {
    return sim::configure((settings + " " + DriverBehaviour()).c_str());
}

// A card opened the way the frame grabber opens it, with small buffers.
struct Rig {
    Recorder Receiver;  // outlives the card, whose threads call it
    AcquisitionCard Card;

    // A registered, configured card with buffers and the recorder as its callback, without threads.
    bool Prepare(const char* settings, int buffers, int samples, int workers = 2) {
        return ConfigureSim(settings) && Card.Register(0) && Card.Configure(16 * workers) &&
               Card.AllocateBuffers(buffers, samples) &&
               Card.SetCallback(&Recorder::Callback, &Receiver, workers);
    }
    // The same card with its threads created and running.
    bool Open(const char* settings, int buffers, int samples, int workers = 2) {
        return Prepare(settings, buffers, samples, workers) && Card.CreateThreads() && Card.RunThreads();
    }
};

// Checks one dispatch run as one worker saw it: Start, then batches of Scans in ring order from buffer 0,
// each closed by one Idle, then Stop. Every Scan saw filled data and exactly `scan index` hand-backs before
// it, none during it.
void ExpectOrderedRun(const std::vector<Call>& calls, int buffers, long handedBase) {
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().Phase, AcquisitionCard::Start);
    EXPECT_EQ(calls.back().Phase, AcquisitionCard::Stop);
    long scans = 0;
    int previous = AcquisitionCard::Start;
    for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
        const Call& call = calls[i];
        SCOPED_TRACE(testing::Message() << "call " << i);
        if (call.Phase == AcquisitionCard::Scan) {
            EXPECT_EQ(call.Buffer, scans % buffers);
            EXPECT_TRUE(call.Filled);
            EXPECT_EQ(call.HandedAtEntry, handedBase + scans);
            EXPECT_EQ(call.HandedAtExit, call.HandedAtEntry) << "buffer handed back while a worker held it";
            // Only the last scan of a run may read a partly filled buffer: the one the stop found.
            if (call.Partial) {
                EXPECT_EQ(i + 2, calls.size()) << "partly filled buffer before the end";
            }
            ++scans;
        } else {
            ASSERT_EQ(call.Phase, AcquisitionCard::Idle);
            EXPECT_EQ(previous, AcquisitionCard::Scan) << "Idle without a batch";
            EXPECT_EQ(call.Buffer, scans % buffers);
        }
        previous = call.Phase;
    }
}

// Starts acquisition on an opened two-worker rig, stops it once both workers have seen `scans` Scans, and
// checks each worker's calls as one ordered run over `buffers` buffers.
void RunOrderedScans(Rig& rig, int buffers, int scans) {
    const long handedBase = HandedBack();
    ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(rig.Receiver.WaitFor(0, AcquisitionCard::Scan, scans));
    ASSERT_TRUE(rig.Receiver.WaitFor(1, AcquisitionCard::Scan, scans));
    ASSERT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
    for (int w = 0; w < 2; ++w) ExpectOrderedRun(rig.Receiver.Calls(w), buffers, handedBase);
}

bool SamePhases(const std::vector<Call>& a, const std::vector<Call>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].Phase != b[i].Phase || a[i].Buffer != b[i].Buffer) return false;
    return true;
}

class CardThreads : public testing::Test {
  protected:
    Watchdog m_Watchdog{std::chrono::seconds(60)};
};

// --- Hand-off ---

TEST_F(CardThreads, EveryFilledBufferReachesEveryWorkerOnceInRingOrderAcrossTheWrap) {
    for (int workers : {1, 2}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        Rig rig;
        rig.Receiver.SlowWorker = workers - 1;
        ASSERT_TRUE(rig.Open("cards=1 rate=0", 4, 256, workers));
        const long handedBase = HandedBack();
        ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
        for (int w = 0; w < workers; ++w) {
            ASSERT_TRUE(rig.Receiver.WaitFor(w, AcquisitionCard::Scan, 30));
        }
        ASSERT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
        for (int w = 0; w < workers; ++w) {
            SCOPED_TRACE(testing::Message() << "worker " << w);
            ExpectOrderedRun(rig.Receiver.Calls(w), 4, handedBase);
        }
        if (workers == 2) {
            EXPECT_TRUE(SamePhases(rig.Receiver.Calls(0), rig.Receiver.Calls(1)));
        }
        // Every full buffer goes back to the driver; the partly filled one at the stop does not.
        const std::vector<Call> calls = rig.Receiver.Calls(0);
        const long partial = calls.size() >= 2 && calls[calls.size() - 2].Partial ? 1 : 0;
        EXPECT_EQ(HandedBack() - handedBase, rig.Receiver.Count(0, AcquisitionCard::Scan) - partial);
        EXPECT_EQ(sim::protocol_violations(0), 0);
        EXPECT_EQ(sim::overrun_count(0), 0);
    }
}

TEST_F(CardThreads, ThreeBuffersReadyAtOnceGiveThreeScansThenOneIdle) {
    Rig rig;
    ASSERT_TRUE(rig.Open("cards=1 rate=0", 3, 64));
    if (ReadyEach()) {
        // One buffer per poll: batches of one buffer each (or more, when the dispatch thread fell behind a
        // poll), still in ring order with nothing lost.
        ASSERT_NO_FATAL_FAILURE(RunOrderedScans(rig, 3, 3));
        EXPECT_EQ(sim::protocol_violations(0), 0);
        return;
    }
    ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(rig.Receiver.WaitFor(0, AcquisitionCard::Idle, 1));
    ASSERT_TRUE(rig.Receiver.WaitFor(1, AcquisitionCard::Idle, 1));
    ASSERT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
    for (int w = 0; w < 2; ++w) {
        const std::vector<Call> calls = rig.Receiver.Calls(w);
        ASSERT_GE(calls.size(), 5u);
        const int expected[5][2] = {{AcquisitionCard::Start, 0},
                                    {AcquisitionCard::Scan, 0},
                                    {AcquisitionCard::Scan, 1},
                                    {AcquisitionCard::Scan, 2},
                                    {AcquisitionCard::Idle, 0}};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(calls[i].Phase, expected[i][0]) << "worker " << w << " call " << i;
            EXPECT_EQ(calls[i].Buffer, expected[i][1]) << "worker " << w << " call " << i;
        }
    }
    EXPECT_EQ(sim::protocol_violations(0), 0);
}

TEST_F(CardThreads, StartStopAndStartAgain) {
    Rig rig;
    ASSERT_TRUE(rig.Open("cards=1 rate=0", 4, 128));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        rig.Receiver.Clear();
        ASSERT_NO_FATAL_FAILURE(RunOrderedScans(rig, 4, 6));
        EXPECT_EQ(rig.Card.GetLastInputResult(), AcquisitionCard::StopRequested);
    }
    EXPECT_EQ(sim::protocol_violations(0), 0);
    EXPECT_EQ(rig.Card.GetThreadExitCode(AcquisitionCard::InputThread), -1);
}

TEST_F(CardThreads, StopRequestMadeWhileIdleEndsTheNextRunAtItsFirstPoll) {
    Rig rig;
    ASSERT_TRUE(rig.Open("cards=1 rate=0", 4, 128));
    // Input idle: the stop is answered at once and stays pending.
    ASSERT_TRUE(rig.Card.StopInput(RequestTimeoutMs));
    const long nextReadyBefore = sim::call_count("DI_AsyncMultiBufferNextReady");
    ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(WaitUntil([&] { return rig.Card.GetLastInputResult() != 0; }));
    EXPECT_EQ(rig.Card.GetLastInputResult(), AcquisitionCard::StopRequested);
    EXPECT_EQ(sim::call_count("DI_AsyncClear"), 1);
    // The one poll still asks for the buffers the card filled before the clear (again after each report).
    EXPECT_GE(sim::call_count("DI_AsyncMultiBufferNextReady"), nextReadyBefore + 1);
    EXPECT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
    EXPECT_EQ(rig.Receiver.LastPhase(0), AcquisitionCard::Stop);
}

TEST_F(CardThreads, CallbackThatAlwaysThrowsDoesNotStopAcquisition) {
    Rig rig;
    rig.Receiver.Throw = true;
    ASSERT_TRUE(rig.Open("cards=1 rate=0", 4, 128));
    ASSERT_NO_FATAL_FAILURE(RunOrderedScans(rig, 4, 12));
    rig.Card.EndThreads();
    for (int slot = 0; slot < AcquisitionCard::FirstWorkerThread + 2; ++slot)
        EXPECT_EQ(rig.Card.GetThreadExitCode(slot), 1) << slot;
}

// --- Ending the threads ---

TEST_F(CardThreads, QuitWhileIdleEndsEveryThreadWithCodeOne) {
    for (bool ranBefore : {false, true}) {
        SCOPED_TRACE(ranBefore ? "after a run" : "never started");
        Rig rig;
        ASSERT_TRUE(rig.Open("cards=1 rate=0", 4, 128));
        if (ranBefore) {
            ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
            ASSERT_TRUE(rig.Receiver.WaitFor(1, AcquisitionCard::Scan, 1));
            ASSERT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
        }
        for (int slot = 0; slot < AcquisitionCard::FirstWorkerThread + 2; ++slot)
            EXPECT_EQ(rig.Card.GetThreadExitCode(slot), -1) << slot;
        rig.Card.EndThreads();
        for (int slot = 0; slot < AcquisitionCard::FirstWorkerThread + 2; ++slot)
            EXPECT_EQ(rig.Card.GetThreadExitCode(slot), 1) << slot;
        EXPECT_FALSE(rig.Card.StartAcquisition(RequestTimeoutMs));
        EXPECT_FALSE(rig.Card.StopAcquisition(RequestTimeoutMs));
    }
}

TEST_F(CardThreads, QuitDuringARunStillGivesEveryWorkerTheStopPhase) {
    Rig rig;
    ASSERT_TRUE(rig.Open("cards=1 rate=0", 4, 128));
    ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(rig.Receiver.WaitFor(0, AcquisitionCard::Scan, 5));
    rig.Card.EndThreads();
    for (int w = 0; w < 2; ++w) EXPECT_EQ(rig.Receiver.LastPhase(w), AcquisitionCard::Stop) << w;
    for (int slot = 0; slot < AcquisitionCard::FirstWorkerThread + 2; ++slot)
        EXPECT_EQ(rig.Card.GetThreadExitCode(slot), 1) << slot;
    EXPECT_EQ(rig.Card.GetLastInputResult(), AcquisitionCard::QuitSeen);
    EXPECT_EQ(sim::call_count("DI_AsyncClear"), 1);
    EXPECT_EQ(sim::protocol_violations(0), 0);
}

TEST_F(CardThreads, DestroyingARunningCardEndsItsThreadsAndReleasesIt) {
    Recorder receiver;
    {
        AcquisitionCard card;
        ASSERT_TRUE(ConfigureSim("cards=1 rate=0"));
        ASSERT_TRUE(card.Register(0) && card.Configure(32) && card.AllocateBuffers(4, 128));
        ASSERT_TRUE(card.SetCallback(&Recorder::Callback, &receiver, 2));
        ASSERT_TRUE(card.CreateThreads() && card.RunThreads());
        ASSERT_TRUE(card.StartAcquisition(RequestTimeoutMs));
        ASSERT_TRUE(receiver.WaitFor(1, AcquisitionCard::Scan, 5));
    }
    EXPECT_FALSE(sim::is_registered(0));
    for (int w = 0; w < 2; ++w) EXPECT_EQ(receiver.LastPhase(w), AcquisitionCard::Stop) << w;
}

TEST_F(CardThreads, CreatingThreadsAgainEndsTheEarlierOnesFirst) {
    Rig rig;
    ASSERT_TRUE(rig.Open("cards=1 rate=0", 4, 128));
    ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(rig.Receiver.WaitFor(1, AcquisitionCard::Scan, 3));
    ASSERT_TRUE(rig.Card.CreateThreads());
    for (int w = 0; w < 2; ++w) EXPECT_EQ(rig.Receiver.LastPhase(w), AcquisitionCard::Stop) << w;
    // The new threads exist but do not run yet.
    EXPECT_FALSE(rig.Card.StartAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(rig.Card.RunThreads());
    rig.Receiver.Clear();
    const long handedBase = HandedBack();
    ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(rig.Receiver.WaitFor(1, AcquisitionCard::Scan, 6));
    ASSERT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
    ExpectOrderedRun(rig.Receiver.Calls(0), 4, handedBase);
    ExpectOrderedRun(rig.Receiver.Calls(1), 4, handedBase);
    EXPECT_EQ(sim::protocol_violations(0), 0);
}

// --- Refusals ---

TEST_F(CardThreads, AcquisitionNeedsRunningThreads) {
    Rig rig;
    ASSERT_TRUE(rig.Prepare("cards=1 rate=0", 4, 128));
    AcquisitionCard& card = rig.Card;
    EXPECT_FALSE(card.RunThreads());
    EXPECT_FALSE(card.StartAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(card.CreateThreads());
    EXPECT_FALSE(card.StartAcquisition(RequestTimeoutMs)) << "threads created but not run";
    EXPECT_FALSE(card.StopAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(card.RunThreads());
    EXPECT_FALSE(card.RunThreads()) << "threads run already";
    EXPECT_TRUE(card.StartAcquisition(RequestTimeoutMs));
    EXPECT_TRUE(card.StopAcquisition(RequestTimeoutMs));
    card.EndThreads();
    EXPECT_FALSE(card.StartAcquisition(RequestTimeoutMs));
    EXPECT_EQ(sim::protocol_violations(0), 0);
}

TEST_F(CardThreads, StartIsRefusedAtOnceWhenTheCardCannotRun) {
    struct Case {
        const char* Name;
        std::function<void(AcquisitionCard&)> Spoil;
    };
    const Case cases[] = {
        {"no buffers", [](AcquisitionCard& card) { card.FreeBuffers(); }},
        {"card released", [](AcquisitionCard& card) { card.Release(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Rig rig;
        ASSERT_TRUE(rig.Open("cards=1 rate=0", 4, 128));
        c.Spoil(rig.Card);
        // No time-out: a request the input thread would refuse must not be left unanswered.
        EXPECT_FALSE(rig.Card.StartAcquisition(platform::kInfinite));
        EXPECT_EQ(rig.Card.GetLastInputResult(), 0) << "no input run was asked for";
        EXPECT_EQ(rig.Card.GetThreadExitCode(AcquisitionCard::InputThread), -1);
        EXPECT_EQ(sim::call_count("DI_ContMultiBufferStart"), 0);
    }
}

TEST_F(CardThreads, SetCallbackRefusesBadArgumentsAndExistingThreads) {
    Rig rig;
    ASSERT_TRUE(rig.Prepare("cards=1 rate=0", 4, 128));
    AcquisitionCard& card = rig.Card;
    Recorder other;
    EXPECT_FALSE(card.SetCallback(nullptr, &other, 2));
    EXPECT_FALSE(card.SetCallback(&Recorder::Callback, &other, 0));
    EXPECT_FALSE(card.SetCallback(&Recorder::Callback, &other, 17));
    ASSERT_TRUE(card.CreateThreads());
    EXPECT_FALSE(card.SetCallback(&Recorder::Callback, &other, 1)) << "threads exist";
    ASSERT_TRUE(card.RunThreads());
    ASSERT_TRUE(card.StartAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(card.StopAcquisition(RequestTimeoutMs));
    // The first registration stands: two workers, the first receiver.
    for (int w = 0; w < 2; ++w) {
        EXPECT_EQ(rig.Receiver.Count(w, AcquisitionCard::Start), 1) << w;
        EXPECT_EQ(rig.Receiver.Count(w, AcquisitionCard::Stop), 1) << w;
    }
    EXPECT_TRUE(other.Calls(0).empty());
    card.EndThreads();
    EXPECT_TRUE(card.SetCallback(&Recorder::Callback, &other, 1)) << "no threads any more";
}

// --- Overruns ---

TEST_F(CardThreads, OverrunOptions) {
    struct Case {
        bool StopOnOverrun;
        bool EndOnOverrun;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "stop " << c.StopOnOverrun << ", end " << c.EndOnOverrun);
        Rig rig;
        rig.Receiver.SlowFirstScanMs = 30;
        ASSERT_TRUE(rig.Open("cards=1 rate=10000000", 4, 256));
        rig.Card.SetStopOnOverrun(c.StopOnOverrun);
        rig.Card.SetEndOnOverrun(c.EndOnOverrun);
        ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
        ASSERT_TRUE(WaitUntil([] { return sim::overrun_count(0) > 0; }));
        const int overrunBits = AcquisitionCard::StatusOverrun | AcquisitionCard::OverrunFlag;
        if (!c.StopOnOverrun && !c.EndOnOverrun) {
            // Nothing visible changes: buffers keep coming after the overrun and the run stops on request.
            const int scansSoFar = rig.Receiver.Count(1, AcquisitionCard::Scan);
            ASSERT_TRUE(rig.Receiver.WaitFor(1, AcquisitionCard::Scan, scansSoFar + 20));
            EXPECT_EQ(rig.Card.GetLastInputResult(), 0) << "the run goes on";
            EXPECT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
            EXPECT_EQ(rig.Card.GetLastInputResult(), overrunBits | AcquisitionCard::StopRequested);
            EXPECT_EQ(rig.Card.GetThreadExitCode(AcquisitionCard::InputThread), -1);
        } else if (c.StopOnOverrun) {
            // The run stops by itself; the input thread waits for the next start.
            ASSERT_TRUE(WaitUntil([&] { return rig.Card.GetLastInputResult() != 0; }));
            EXPECT_EQ(rig.Card.GetLastInputResult(), overrunBits | AcquisitionCard::StopRequested);
            EXPECT_EQ(rig.Card.GetThreadExitCode(AcquisitionCard::InputThread), -1);
            EXPECT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
        } else {
            // The run and the input thread end; stopping fails but still ends the dispatch run.
            ASSERT_TRUE(
                WaitUntil([&] { return rig.Card.GetThreadExitCode(AcquisitionCard::InputThread) != -1; }));
            EXPECT_EQ(rig.Card.GetThreadExitCode(AcquisitionCard::InputThread), 0);
            EXPECT_EQ(rig.Card.GetLastInputResult(), overrunBits | AcquisitionCard::EndedOnOverrun);
            EXPECT_FALSE(rig.Card.StopAcquisition(RequestTimeoutMs));
            EXPECT_FALSE(rig.Card.StartAcquisition(RequestTimeoutMs));
        }
        for (int w = 0; w < 2; ++w) EXPECT_EQ(rig.Receiver.LastPhase(w), AcquisitionCard::Stop) << w;
        EXPECT_EQ(sim::protocol_violations(0), 0);
    }
}

// --- Library failures inside an input run ---

struct InputFailureCase {
    const char* Settings;
    bool StartSucceeds;
    bool StoppedByTest;  // the failing call is made only when the run is stopped
    int Bits;            // result of the input run
    bool EndsInputThread;
    const char* Trace;  // expected in the debug output
};

TEST_F(CardThreads, LibraryFailureInAnInputRunEndsItAsTheBitsSay) {
    const InputFailureCase cases[] = {
        {"fail=DI_AsyncDblBufferOverrun:1:-206", false, false, AcquisitionCard::OverrunQueryFailed, true,
         "DI_AsyncDblBufferOverrun( )\nErrorContStatusIoctl\n"},
        {"fail=DI_ContMultiBufferSetup:2:-15", false, false, AcquisitionCard::SetupFailed, true,
         "DI_ContMultiBufferSetup( )\nDI_ContMultiBufferSetup( )\nErrorTransferCountTooLarge\n"},
        {"fail=DI_ContMultiBufferStart:1:-33", false, false, AcquisitionCard::StartFailed, true,
         "DI_ContMultiBufferStart( )\nErrorContIoActive\n"},
        // A poll query that keeps failing ends the run after kPollAttempts polls in a row.
        {"fail=DI_ContStatus:2+:-206", true, false, AcquisitionCard::StatusQueryFailed, true,
         "ErrorContStatusIoctl\nDI_AsyncClear( )\n"},
        {"fail=DI_AsyncDblBufferOverrun:3+:-206", true, false, AcquisitionCard::OverrunQueryFailed, true,
         "ErrorContStatusIoctl\nDI_AsyncClear( )\n"},
        {"fail=DI_AsyncMultiBufferNextReady:2+:-209", true, false, AcquisitionCard::NextReadyQueryFailed,
         true, "ErrorWaitEvtIoctl\nDI_AsyncClear( )\n"},
        // One that fails now and then is tried again at the next poll: the run goes on until it is stopped.
        {"fail=DI_ContStatus:2:-206,fail=DI_ContStatus:4:-206", true, true, AcquisitionCard::StopRequested,
         false, "ErrorContStatusIoctl\n"},
        {"fail=DI_AsyncMultiBufferNextReady:2:-209", true, true, AcquisitionCard::StopRequested, false,
         "ErrorWaitEvtIoctl\n"},
        {"fail=DI_AsyncClear:1:-205", true, true,
         AcquisitionCard::StopRequested | AcquisitionCard::ClearFailed, true,
         "DI_AsyncClear( )\nErrorContOPIoctl\n"},
        // A failed hand-back is ignored: the run goes on until it is stopped.
        {"fail=DI_AsyncMultiBuffersHandled:1:-65", true, true, AcquisitionCard::StopRequested, false, ""},
    };
    for (const InputFailureCase& c : cases) {
        SCOPED_TRACE(c.Settings);
        const std::string settings = std::string("cards=1 rate=0 ") + c.Settings;
        Rig rig;
        ASSERT_TRUE(rig.Open(settings.c_str(), 4, 64));
        DebugCapture capture;
        // A start whose run cannot begin fails (the input thread ends) instead of waiting for ever.
        EXPECT_EQ(rig.Card.StartAcquisition(platform::kInfinite), c.StartSucceeds);
        if (c.StoppedByTest) {
            ASSERT_TRUE(rig.Receiver.WaitFor(1, AcquisitionCard::Idle, 1));
            const bool stopped = rig.Card.StopAcquisition(RequestTimeoutMs);
            if (!c.EndsInputThread) {
                EXPECT_TRUE(stopped);
            }
        }
        const AcquisitionCard& card = rig.Card;
        if (c.EndsInputThread) {
            ASSERT_TRUE(
                WaitUntil([&] { return card.GetThreadExitCode(AcquisitionCard::InputThread) != -1; }));
            EXPECT_EQ(card.GetThreadExitCode(AcquisitionCard::InputThread), 0);
            EXPECT_FALSE(rig.Card.StartAcquisition(RequestTimeoutMs));
            // Stopping fails with the input thread gone, but the dispatch run still ends.
            EXPECT_FALSE(rig.Card.StopAcquisition(RequestTimeoutMs));
        } else {
            EXPECT_EQ(card.GetThreadExitCode(AcquisitionCard::InputThread), -1);
        }
        EXPECT_EQ(card.GetLastInputResult(), c.Bits);
        // The library trace, without the card layer's own debug lines (ignored reports) and without the
        // dispatch thread's hand-backs that the clear refuses, which fall among the input thread's lines at
        // random.
        std::string trace;
        const std::string text = capture.Text();
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
            const std::string line = text.substr(at, end - at);
            if (line.rfind("Card ", 0) != 0 && line != "ErrorContIoNotAllowed\n") trace += line;
            at = end;
        }
        EXPECT_NE(trace.find(c.Trace), std::string::npos) << text;
        for (int w = 0; w < 2; ++w) EXPECT_EQ(rig.Receiver.LastPhase(w), AcquisitionCard::Stop) << w;
        EXPECT_EQ(card.GetThreadExitCode(AcquisitionCard::DispatchThread), -1);
        EXPECT_EQ(sim::protocol_violations(0), 0);
    }
}

// --- Drivers that report in other legal ways ---

// A rig at a finite rate, so that what the card can have filled since a report is bounded: a ring of 64
// buffers like the frame grabber's, of 1024 samples at 200,000 samples/s, about 5 ms each. Runs until worker
// 1 has seen `scans` Scans, stops, and returns worker 0's calls after checking both as one ordered run.
std::vector<Call> RunAtFiniteRate(Rig& rig, const std::string& behaviour, int scans) {
    const std::string settings = "cards=1 rate=200000 " + behaviour;
    EXPECT_TRUE(sim::configure(settings.c_str()));
    EXPECT_TRUE(rig.Card.Register(0) && rig.Card.Configure(32) && rig.Card.AllocateBuffers(64, 1024) &&
                rig.Card.SetCallback(&Recorder::Callback, &rig.Receiver, 2) && rig.Card.CreateThreads() &&
                rig.Card.RunThreads());
    const long handedBase = HandedBack();
    EXPECT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
    EXPECT_TRUE(rig.Receiver.WaitFor(1, AcquisitionCard::Scan, scans)) << "waited for " << scans << " scans";
    EXPECT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
    for (int w = 0; w < 2; ++w) ExpectOrderedRun(rig.Receiver.Calls(w), 64, handedBase);
    return rig.Receiver.Calls(0);
}

int PartialScans(const std::vector<Call>& calls) {
    int n = 0;
    for (const Call& call : calls) n += call.Phase == AcquisitionCard::Scan && call.Partial ? 1 : 0;
    return n;
}

TEST_F(CardThreads, ReportsThatNameNoNewBufferAreIgnoredAndEveryBufferIsScannedOnce) {
    // Each behaviour names buffers the program already has: the oldest one held until its hand-back
    // lands (also with hand-backs landing 25 ms late), a buffer before the last one, once.
    const char* behaviours[] = {
        "repeat=oldest", "repeat=oldest late=25", "ready=each repeat=oldest late=25", "late=25",
        "stale=1",       "ready=each stale=3",
    };
    for (const char* behaviour : behaviours) {
        SCOPED_TRACE(behaviour);
        Rig rig;
        DebugCapture capture;
        const std::vector<Call> calls = RunAtFiniteRate(rig, behaviour, 40);
        // A buffer scanned twice, or one the card had not filled, would be handed back while the driver
        // does not hold it: a protocol violation. Also after an overrun (a busy machine, a sanitizer
        // build), when a repeating driver names the next buffer in ring order: the fill mark tells.
        EXPECT_EQ(sim::protocol_violations(0), 0);
        // An overrun loses samples, not order: it is not checked here; that the card went on delivering is
        // (RunAtFiniteRate waited for the scans).
        int scans = 0;
        for (const Call& call : calls) scans += call.Phase == AcquisitionCard::Scan ? 1 : 0;
        // The simulator counts hand-backs from its configuration on.
        EXPECT_EQ(HandedBack(), scans - PartialScans(calls));
        if (std::string(behaviour).find("repeat") != std::string::npos) {
            EXPECT_NE(capture.Text().find(" ignored: it names no buffer filled since the last report"),
                      std::string::npos);
        }
    }
}

TEST_F(CardThreads, ABufferNamedFullAgainBeforeTheCardRefilledItIsNeverScannedTwice) {
    // The program falls more than a ring behind (its first scan takes 600 ms, the ring fills in 330 ms),
    // the card overruns; then the program hands every buffer back at once, and the driver, whose
    // hand-backs land 100 ms late, names the oldest buffer not yet landed: the next one in ring order,
    // long after the last report; or it names, once, the buffer before the last one it reported, after the
    // program handed that back. Only the card's own writes tell either from a new fill; taken for one, the
    // card would be handed back buffers it does not hold and stall for the rest of the run.
    if (!DriverBehaviour().empty()) GTEST_SKIP() << "a behaviour of its own: runs once";
    int counted = 0;
    for (const char* behaviour : {"ready=each repeat=oldest late=100", "repeat=oldest late=100",
                                  "previous=1 late=50", "ready=each previous=1 late=50"}) {
        SCOPED_TRACE(behaviour);
        Rig rig;
        rig.Receiver.SlowFirstScanMs = 600;
        testing::internal::CaptureStdout();
        const std::vector<Call> calls = RunAtFiniteRate(rig, behaviour, 150);
        const std::string console = testing::internal::GetCapturedStdout();
        // A failure inside the run was reported into the captured output: show it.
        if (HasFailure()) std::printf("%s", console.c_str());
        int scans = 0;
        for (const Call& call : calls) scans += call.Phase == AcquisitionCard::Scan && !call.Partial ? 1 : 0;
        EXPECT_GT(sim::overrun_count(0), 0) << "the program did not fall behind";
        // Every scan is a buffer the card filled, and every hand-back one the driver held.
        EXPECT_LE(scans, sim::filled_buffers(0));
        EXPECT_EQ(sim::protocol_violations(0), 0);
        // The driver names a buffer again only when its moment comes (for previous=, a call that finds
        // nothing new after the hand-back, which may come only as the run ends): a busy machine may give
        // it none while input runs. Refused or not seen, it was never scanned (above); the count and its
        // line are checked where the card saw one, and at least one behaviour must show them.
        if (sim::repeated_reports(0) == 0 || rig.Card.GetRepeatedBuffers() == 0) {
            std::printf("%s: no buffer named again while input ran\n", behaviour);
            continue;
        }
        ++counted;
        // One line per run of repeated reports, not per report: runs are separated by new buffers.
        const std::string line = "Card 0: the card library names buffer ";
        long lines = 0;
        for (std::size_t at = console.find(line); at != std::string::npos; at = console.find(line, at + 1))
            ++lines;
        EXPECT_GE(lines, 1) << console;
        EXPECT_LE(lines, rig.Card.GetRepeatedBuffers()) << console;
    }
    EXPECT_GT(counted, 0) << "no behaviour showed a refused repeat";
}

TEST_F(CardThreads, EndOfRunTakesOnlyWhatCanHaveFilledSinceTheLastPoll) {
    struct Case {
        const char* Behaviour;
        bool Dropped;  // the count cannot be placed: no partly filled buffer, one console line
    };
    const Case cases[] = {
        {"clear_count=samples", false},
        // Four times the samples at 32 bits: many buffers too many.
        {"clear_count=bytes", true},
        // The samples of the buffer being filled only: far fewer than the buffers received.
        {"clear_count=partial", true},
        // Reports 200 ms late: some 40 buffers full and not yet reported at the stop, which the count
        // covers and the card's writes confirm.
        {"lag=200", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Behaviour);
        Rig rig;
        testing::internal::CaptureStdout();
        const std::vector<Call> calls = RunAtFiniteRate(rig, c.Behaviour, 20);
        const std::string console = testing::internal::GetCapturedStdout();
        const bool droppedLine = console.find("the end of the run is dropped") != std::string::npos;
        EXPECT_EQ(droppedLine, c.Dropped) << console;
        if (c.Dropped) {
            EXPECT_EQ(PartialScans(calls), 0);
        }
        int scans = 0;
        for (const Call& call : calls) scans += call.Phase == AcquisitionCard::Scan ? 1 : 0;
        // The simulator counts hand-backs from its configuration on.
        EXPECT_EQ(HandedBack(), scans - PartialScans(calls));
        EXPECT_EQ(sim::protocol_violations(0), 0);
    }
}

TEST_F(CardThreads, ACountInBytesBeforeAnyReportCoversOnlyClearedSamples) {
    // Stopped before the first buffer is full, the count at the clear cannot be checked against any report:
    // in bytes it claims four times the samples. The buffers are cleared before every run, so what the
    // partial scan covers past the real samples is zeros, which complete no frame.
    Rig rig;
    // Without the suite's driver behaviour: it may set another clear count.
    ASSERT_TRUE(sim::configure("cards=1 rate=200000 clear_count=bytes"));
    ASSERT_TRUE(rig.Card.Register(0) && rig.Card.Configure(32) && rig.Card.AllocateBuffers(4, 1 << 20) &&
                rig.Card.SetCallback(&Recorder::Callback, &rig.Receiver, 2) && rig.Card.CreateThreads() &&
                rig.Card.RunThreads());
    ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
    // About 20,000 of the first buffer's 1,048,576 samples (0.1 of its 5 s), then the stop.
    ASSERT_TRUE(zfg_test::WaitUntil([] { return sim::written_samples(0) >= 20000; }))
        << sim::written_samples(0) << " samples written";
    ASSERT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(rig.Receiver.WaitFor(0, AcquisitionCard::Stop, 1)) << "waited for the Stop phase";
    const std::vector<Call> calls = rig.Receiver.Calls(0);
    ASSERT_EQ(PartialScans(calls), 1);
    for (const Call& call : calls) {
        if (!call.Partial) continue;
        EXPECT_GT(call.DataEnd, 0);
        EXPECT_LE(call.DataEnd * 4, call.Samples) << "data past a quarter of the claimed samples";
    }
    EXPECT_EQ(sim::protocol_violations(0), 0);
}

TEST_F(CardThreads, FailingCallsAndOverrunsAreNamedOnTheConsoleWithTheCardIndex) {
    struct Case {
        const char* Settings;
        const char* Line;
    };
    const Case cases[] = {
        {"fail=DI_ContMultiBufferStart:1:-33",
         "Card 0: DI_ContMultiBufferStart failed: ErrorContIoActive (-33)\n"},
        {"fail=DI_ContStatus:2+:-206", "Card 0: DI_ContStatus failed: ErrorContStatusIoctl (-206)\n"},
        {"fail=DI_AsyncClear:1:-205", "Card 0: DI_AsyncClear failed: ErrorContOPIoctl (-205)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        Rig rig;
        // Card index 0 gets card number 1 (another registration holds 0): the line names the index.
        ASSERT_TRUE(ConfigureSim(std::string("cards=2 rate=0 ") + c.Settings));
        const I16 other = Register_Card(PCI_7300A_RevB, 1);
        ASSERT_EQ(other, 0);
        ASSERT_TRUE(rig.Card.Register(0) && rig.Card.Configure(32) && rig.Card.AllocateBuffers(4, 64) &&
                    rig.Card.SetCallback(&Recorder::Callback, &rig.Receiver, 2) && rig.Card.CreateThreads() &&
                    rig.Card.RunThreads());
        testing::internal::CaptureStdout();
        if (rig.Card.StartAcquisition(RequestTimeoutMs)) {
            WaitUntil([&] { return rig.Card.GetThreadExitCode(AcquisitionCard::InputThread) != -1; },
                      std::chrono::milliseconds(300));
            rig.Card.StopAcquisition(RequestTimeoutMs);
        }
        const std::string console = testing::internal::GetCapturedStdout();
        std::size_t count = 0;
        for (std::size_t at = console.find(c.Line); at != std::string::npos;
             at = console.find(c.Line, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << console;
        EXPECT_EQ(console.find("Card 1:"), std::string::npos) << console;
        EXPECT_EQ(Release_Card(static_cast<U16>(other)), NoError);
    }
}

TEST_F(CardThreads, EachOverrunIsReportedOnceOnTheConsole) {
    Rig rig;
    rig.Receiver.SlowFirstScanMs = 30;
    ASSERT_TRUE(rig.Open("cards=1 rate=10000000", 4, 256));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rig.Card.StartAcquisition(RequestTimeoutMs));
    ASSERT_TRUE(WaitUntil([] { return sim::overrun_count(0) > 0; })) << "waited for an overrun";
    ASSERT_TRUE(rig.Card.StopAcquisition(RequestTimeoutMs));
    const std::string console = testing::internal::GetCapturedStdout();
    long lines = 0;
    for (std::size_t at = console.find("Card 0: overrun"); at != std::string::npos;
         at = console.find("Card 0: overrun", at + 1))
        ++lines;
    EXPECT_GE(lines, 1) << console;
    // Never more lines than the card had overruns (a line per poll would exceed them).
    EXPECT_LE(lines, sim::overrun_count(0)) << console;
}

TEST_F(CardThreads, HungLibraryCallIsAbandonedWithinTheBound) {
    if (!DriverBehaviour().empty()) GTEST_SKIP() << "a behaviour of its own: runs once";
    struct Case {
        const char* Settings;
        bool StartReturns;  // the hang comes after the start
        const char* Line;
    };
    const Case cases[] = {
        {"hang=DI_AsyncClear:1", true, "Card 0: DI_AsyncClear did not return within 5 s"},
        {"hang=DI_ContStatus:2", true, "Card 0: DI_ContStatus did not return within 5 s"},
        {"hang=DI_ContMultiBufferStart:1", false,
         "Card 0: DI_ContMultiBufferStart did not return within 5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        {
            Rig rig;
            ASSERT_TRUE(rig.Open((std::string("cards=1 rate=0 ") + c.Settings).c_str(), 4, 64));
            testing::internal::CaptureStdout();
            const auto start = Clock::now();
            EXPECT_EQ(rig.Card.StartAcquisition(platform::kInfinite), c.StartReturns);
            if (c.StartReturns) {
                EXPECT_TRUE(rig.Receiver.WaitFor(1, AcquisitionCard::Scan, 1));
                EXPECT_FALSE(rig.Card.StopAcquisition(platform::kInfinite));
            }
            const auto waited = Clock::now() - start;
            const std::string console = testing::internal::GetCapturedStdout();
            EXPECT_NE(console.find(c.Line), std::string::npos) << console;
            EXPECT_LT(waited, std::chrono::milliseconds(AcquisitionCard::kCallBoundMs + 4000));
            EXPECT_TRUE(rig.Card.HasAbandonedThreads());
            EXPECT_EQ(sim::hung_calls(), 1);
            for (int w = 0; w < 2 && c.StartReturns; ++w)
                EXPECT_EQ(rig.Receiver.LastPhase(w), AcquisitionCard::Stop) << w;
            // The card keeps what the abandoned thread can reach; the call may return later.
            sim::release_hangs();
        }
        // The released thread ends its run with the clear, its last library call, before the simulator is
        // configured anew (which also resets the call counts).
        EXPECT_TRUE(WaitUntil([&] {
            return sim::call_count("DI_AsyncClear") > 0 && sim::calls_in_progress() == 0;
        })) << "waited for the abandoned input thread's last library call";
    }
}

TEST_F(CardThreads, ACardThatStopsReportingIsNamedAndNamedAgainWhenReportsComeBack) {
    // The card goes on filling its ring for 1.5 s while the driver reports nothing (and overruns): one
    // line naming what the card waits for once a second has passed, one when reports come back. Also when
    // it had reported fewer than three buffers before: the silence must not explain itself by lowering the
    // card's measured rate.
    if (!DriverBehaviour().empty()) GTEST_SKIP() << "a behaviour of its own: runs once";
    struct Case {
        const char* Settings;
        int Scans;  // more than the reports before the silence can cover
    };
    const Case cases[] = {
        // 64 buffers of 5 ms each: the reports before the silence cover at most 60 buffers.
        {"mute=300:1500", 150},
        // Buffers of 51 ms: at most two reported before the silence.
        {"rate=20000 mute=120:1500", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        Rig rig;
        testing::internal::CaptureStdout();
        RunAtFiniteRate(rig, c.Settings, c.Scans);
        const std::string console = testing::internal::GetCapturedStdout();
        const std::size_t quiet = console.find("Card 0: no buffer reported for ");
        ASSERT_NE(quiet, std::string::npos) << console;
        EXPECT_NE(console.find("s: it waits for buffer ", quiet), std::string::npos) << console;
        EXPECT_EQ(console.find("Card 0: no buffer reported for ", quiet + 1), std::string::npos) << console;
        const std::size_t again = console.find("Card 0: buffers are reported again\n");
        EXPECT_NE(again, std::string::npos) << console;
        EXPECT_GT(again, quiet);
        EXPECT_EQ(sim::protocol_violations(0), 0);
    }
}

TEST_F(CardThreads, ACallThatHangsDuringTheRunIsNamedAndTheCardLeft) {
    // A hand-back that does not return holds the dispatch thread: the input thread names it after the
    // bound and ends the card's input; the stop leaves the dispatch thread behind within the bound. A poll
    // that does not return is named by the dispatch thread, and the stop leaves the input thread at once.
    if (!DriverBehaviour().empty()) GTEST_SKIP() << "a behaviour of its own: runs once";
    struct Case {
        const char* Settings;
        const char* Line;
    };
    const Case cases[] = {
        {"hang=DI_AsyncMultiBuffersHandled:5",
         "Card 0: DI_AsyncMultiBuffersHandled did not return within 5 s; no buffer goes back to the card"},
        {"hang=DI_ContStatus:20", "Card 0: DI_ContStatus did not return within 5 s; its card input thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        {
            Rig rig;
            ASSERT_TRUE(rig.Open((std::string("cards=1 rate=0 ") + c.Settings).c_str(), 4, 64));
            testing::internal::CaptureStdout();
            ASSERT_TRUE(rig.Card.StartAcquisition(platform::kInfinite));
            EXPECT_TRUE(WaitUntil([] { return sim::hung_calls() == 1; })) << "waited for the hang";
            // Named without any stop request.
            EXPECT_TRUE(WaitUntil([&] { return rig.Card.HasHungCall(); })) << "waited for the line";
            const auto stop = Clock::now();
            EXPECT_FALSE(rig.Card.StopAcquisition(platform::kInfinite));
            EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(AcquisitionCard::kCallBoundMs))
                << "the stop waited again";
            const std::string console = testing::internal::GetCapturedStdout();
            EXPECT_NE(console.find(c.Line), std::string::npos) << console;
            EXPECT_TRUE(rig.Card.HasAbandonedThreads());
            // The receivers still get their Stop phase (a left dispatch thread's from the stop itself).
            for (int w = 0; w < 2; ++w) EXPECT_EQ(rig.Receiver.LastPhase(w), AcquisitionCard::Stop) << w;
            sim::release_hangs();
        }
        EXPECT_TRUE(WaitUntil([&] { return sim::calls_in_progress() == 0; }))
            << "waited for the released call";
    }
}

TEST_F(CardThreads, AnAbandonedStopLeavesAHungCallAtOnce) {
    // A second ESC: the stop does not wait the full bound for a card thread inside a card-library call,
    // a dispatch thread inside a hand-back or an input thread inside the clear at the stop, and the
    // receivers still get their Stop phase (from the stop itself when the dispatch thread is left).
    if (!DriverBehaviour().empty()) GTEST_SKIP() << "a behaviour of its own: runs once";
    struct Case {
        const char* Settings;
        bool AtClear;  // the hang comes with the stop of input
        const char* Line;
    };
    const Case cases[] = {
        {"hang=DI_AsyncMultiBuffersHandled:5", false,
         "Card 0: DI_AsyncMultiBuffersHandled did not return within 0.5 s; the card's dispatch thread is "
         "left"},
        {"hang=DI_AsyncClear:1", true,
         "Card 0: DI_AsyncClear did not return within 0.5 s; its card input thread is left behind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        {
            Rig rig;
            ASSERT_TRUE(rig.Open((std::string("cards=1 rate=0 ") + c.Settings).c_str(), 4, 64));
            testing::internal::CaptureStdout();
            ASSERT_TRUE(rig.Card.StartAcquisition(platform::kInfinite));
            Clock::duration waited{};
            if (c.AtClear) {
                EXPECT_TRUE(rig.Receiver.WaitFor(1, AcquisitionCard::Scan, 1));
                ASSERT_TRUE(rig.Card.RequestStopInput());
                EXPECT_TRUE(WaitUntil([] { return sim::hung_calls() == 1; })) << "waited for the hang";
                rig.Card.HurryStop();
                const auto start = Clock::now();
                EXPECT_TRUE(rig.Card.WaitInputStopped(platform::kInfinite));
                waited = Clock::now() - start;
                EXPECT_FALSE(rig.Card.IsInputStopped());
                ASSERT_TRUE(rig.Card.RequestStopDispatch());
                EXPECT_TRUE(rig.Card.WaitDispatchStopped(platform::kInfinite));
            } else {
                EXPECT_TRUE(WaitUntil([] { return sim::hung_calls() == 1; })) << "waited for the hang";
                ASSERT_TRUE(rig.Card.StopInput(platform::kInfinite));
                ASSERT_TRUE(rig.Card.RequestStopDispatch());
                rig.Card.HurryStop();
                const auto start = Clock::now();
                EXPECT_TRUE(rig.Card.WaitDispatchStopped(platform::kInfinite));
                waited = Clock::now() - start;
            }
            EXPECT_LT(waited, std::chrono::milliseconds(AcquisitionCard::kCallBoundMs));
            const std::string console = testing::internal::GetCapturedStdout();
            EXPECT_NE(console.find(c.Line), std::string::npos) << console;
            for (int w = 0; w < 2; ++w) EXPECT_EQ(rig.Receiver.LastPhase(w), AcquisitionCard::Stop) << w;
            rig.Card.EndThreads();
            EXPECT_TRUE(rig.Card.HasAbandonedThreads());
            sim::release_hangs();
        }
        EXPECT_TRUE(WaitUntil([&] { return sim::calls_in_progress() == 0; }))
            << "waited for the released call";
    }
}

}  // namespace
