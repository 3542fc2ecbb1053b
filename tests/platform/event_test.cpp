// Events and threads: the Windows event semantics the card layer relies on, and suspended threads.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"

using namespace platform;

namespace {

// One scenario runs steps against a few events. Event index kEnded is the ended event of the scenario's
// thread (created suspended; it returns 5 once resumed by a Resume step); index kNull is a null entry.
constexpr int kEnded = 100;
constexpr int kNull = -1;

enum class Op {
    Set,       // set events[ev[0]]
    Reset,     // reset events[ev[0]]
    IsSet,     // is_set() == expect
    Wait,      // wait(timeout) == expect
    Any,       // wait_any(ev, timeout) == expect
    All,       // wait_all(ev, timeout) == expect
    SetLater,  // another thread sets ev[0] after `timeout` ms (the next wait blocks until then)
    Waiters,   // three threads wait(timeout) on ev[0], then one set(); `expect` of them succeed
    Resume,    // lets the scenario's thread run
};

struct Step {
    Op op;
    std::vector<int> ev;
    int timeout = 0;
    int expect = 0;
};

struct Scenario {
    const char* name;
    std::vector<std::pair<ResetMode, bool>> events;
    std::vector<Step> steps;
};

constexpr auto A = ResetMode::Auto;
constexpr auto M = ResetMode::Manual;

const std::vector<Scenario> kScenarios = {
    {"auto reset is consumed by one wait",
     {{A, false}},
     {{Op::Set, {0}},
      {Op::Set, {0}},
      {Op::IsSet, {0}, 0, 1},
      {Op::Wait, {0}, 0, 1},
      {Op::Wait, {0}, 20, 0},
      {Op::IsSet, {0}, 0, 0}}},
    {"initially set auto event", {{A, true}}, {{Op::Wait, {0}, 0, 1}, {Op::Wait, {0}, 0, 0}}},
    {"manual reset stays set until reset",
     {{M, false}},
     {{Op::Set, {0}},
      {Op::Wait, {0}, 0, 1},
      {Op::Wait, {0}, 0, 1},
      {Op::Reset, {0}},
      {Op::Wait, {0}, 10, 0}}},
    {"is_set never consumes",
     {{A, true}},
     {{Op::IsSet, {0}, 0, 1}, {Op::IsSet, {0}, 0, 1}, {Op::Wait, {0}, 0, 1}}},
    {"reset clears an early set", {{A, false}}, {{Op::Set, {0}}, {Op::Reset, {0}}, {Op::Wait, {0}, 10, 0}}},
    {"a set made before the wait is remembered",
     {{A, false}, {A, false}},
     {{Op::Set, {1}}, {Op::Any, {0, 1}, 1000, 1}, {Op::Any, {0, 1}, 10, kWaitTimeout}}},
    {"wait any returns the first signalled entry and consumes only it",
     {{A, true}, {A, true}, {M, true}},
     {{Op::Any, {2, 1, 0}, 0, 0},
      {Op::IsSet, {1}, 0, 1},
      {Op::IsSet, {0}, 0, 1},
      {Op::Any, {1, 0}, 0, 0},
      {Op::IsSet, {0}, 0, 1},
      {Op::Any, {1, 0}, 0, 1},
      {Op::Any, {1, 0}, 0, kWaitTimeout},
      {Op::Any, {0, 2}, 0, 1},
      {Op::IsSet, {2}, 0, 1}}},
    {"wait any in list order, not in order of setting",
     {{A, false}, {A, false}},
     {{Op::Set, {1}}, {Op::Set, {0}}, {Op::Any, {0, 1}, 0, 0}, {Op::Any, {0, 1}, 0, 1}}},
    {"wait any wakes on a later set",
     {{A, false}, {A, false}},
     {{Op::SetLater, {1}, 30}, {Op::Any, {0, 1}, 5000, 1}, {Op::IsSet, {1}, 0, 0}}},
    {"wait all needs every entry at once and consumes nothing on failure",
     {{A, true}, {A, false}, {M, true}},
     {{Op::All, {0, 1, 2}, 20, 0},
      {Op::IsSet, {0}, 0, 1},
      {Op::Set, {1}},
      {Op::All, {0, 1, 2}, 0, 1},
      {Op::IsSet, {0}, 0, 0},
      {Op::IsSet, {1}, 0, 0},
      {Op::IsSet, {2}, 0, 1}}},
    {"wait all wakes when the last entry is set",
     {{A, true}, {A, false}},
     {{Op::SetLater, {1}, 30}, {Op::All, {0, 1}, 5000, 1}, {Op::IsSet, {0}, 0, 0}, {Op::IsSet, {1}, 0, 0}}},
    {"time-outs",
     {{A, false}, {M, false}},
     {{Op::Wait, {0}, 40, 0},
      {Op::Any, {0, 1}, 40, kWaitTimeout},
      {Op::All, {0, 1}, 40, 0},
      {Op::Wait, {1}, 0, 0}}},
    {"empty and null lists fail",
     {{A, true}},
     {{Op::Any, {}, 0, kWaitFailed},
      {Op::Any, {0, kNull}, 0, kWaitFailed},
      {Op::All, {}, 0, 0},
      {Op::All, {0, kNull}, 0, 0},
      {Op::IsSet, {0}, 0, 1}}},
    {"an ended thread's event is signalled and stays so",
     {{A, false}},
     {{Op::Any, {0, kEnded}, 20, kWaitTimeout},
      {Op::Resume, {}},
      {Op::Any, {0, kEnded}, 5000, 1},
      {Op::Any, {kEnded, 0}, 0, 0},
      {Op::All, {kEnded}, 0, 1},
      {Op::IsSet, {kEnded}, 0, 1}}},
    {"one set of an auto event releases exactly one waiter",
     {{A, false}},
     {{Op::Waiters, {0}, 300, 1}, {Op::IsSet, {0}, 0, 0}}},
    {"a set of a manual event releases every waiter",
     {{M, false}},
     {{Op::Waiters, {0}, 5000, 3}, {Op::IsSet, {0}, 0, 1}}},
};

class EventScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(EventScenario, Runs) {
    const Scenario& sc = GetParam();
    std::vector<std::unique_ptr<Event>> events;
    for (auto [mode, set] : sc.events) events.push_back(std::make_unique<Event>(mode, set));
    Thread thread;
    ASSERT_TRUE(thread.create([] { return 5; }, Priority::Normal, "scenario"));
    std::vector<std::thread> setters;

    auto ev = [&](int i) -> Event* {
        if (i == kEnded) return &thread.ended_event();
        if (i == kNull) return nullptr;
        return events.at(static_cast<std::size_t>(i)).get();
    };

    for (std::size_t n = 0; n < sc.steps.size(); ++n) {
        const Step& s = sc.steps[n];
        SCOPED_TRACE("step " + std::to_string(n));
        std::vector<Event*> list;
        for (int i : s.ev) list.push_back(ev(i));
        const std::uint64_t start = monotonic_ns();
        bool timed_out = false;
        switch (s.op) {
            case Op::Set:
                list[0]->set();
                break;
            case Op::Reset:
                list[0]->reset();
                break;
            case Op::IsSet:
                EXPECT_EQ(list[0]->is_set(), s.expect != 0);
                break;
            case Op::Wait: {
                bool r = list[0]->wait(s.timeout);
                EXPECT_EQ(r, s.expect != 0);
                timed_out = !r;
                break;
            }
            case Op::Any: {
                int r = wait_any(list.data(), list.size(), s.timeout);
                EXPECT_EQ(r, s.expect);
                timed_out = r == kWaitTimeout;
                break;
            }
            case Op::All: {
                bool r = wait_all(list.data(), list.size(), s.timeout);
                EXPECT_EQ(r, s.expect != 0);
                timed_out = !r && !list.empty();
                break;
            }
            case Op::SetLater: {
                Event* e = list[0];
                int delay = s.timeout;
                setters.emplace_back([e, delay] {
                    sleep_ms(delay);
                    e->set();
                });
                break;
            }
            case Op::Waiters: {
                Event* e = list[0];
                std::atomic<int> released{0};
                std::vector<std::thread> waiters;
                for (int i = 0; i < 3; ++i) {
                    waiters.emplace_back([e, &released, &s] {
                        if (e->wait(s.timeout)) ++released;
                    });
                }
                e->set();
                for (auto& w : waiters) w.join();
                EXPECT_EQ(released.load(), s.expect);
                break;
            }
            case Op::Resume:
                thread.resume();
                break;
        }
        // A wait that timed out must have waited its whole time.
        if (timed_out && s.timeout > 0) {
            EXPECT_GE(monotonic_ns() - start, static_cast<std::uint64_t>(s.timeout) * 1000000ULL);
        }
    }
    for (auto& t : setters) t.join();
    thread.resume();
    EXPECT_TRUE(thread.join(5000));
}

INSTANTIATE_TEST_SUITE_P(Platform, EventScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(Thread, RunsOnlyAfterResumeAndReportsItsExitCode) {
    std::atomic<bool> ran{false};
    std::atomic<std::uint64_t> id{0};
    Thread t;
    EXPECT_FALSE(t.exists());
    ASSERT_TRUE(t.create(
        [&] {
            ran = true;
            id = Thread::current_id();
            return 7;
        },
        Priority::TimeCritical, "a-rather-long-thread-name"));
    EXPECT_FALSE(t.create([] { return 0; }, Priority::Normal)) << "a second thread in one object";
    EXPECT_TRUE(t.exists());
    EXPECT_FALSE(t.join(30));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(t.has_ended());
    EXPECT_FALSE(t.ended_event().is_set());
    EXPECT_EQ(t.exit_code(), -1);
    t.resume();
    t.resume();
    ASSERT_TRUE(t.join(5000));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(t.has_ended());
    EXPECT_TRUE(t.ended_event().is_set());
    EXPECT_EQ(t.exit_code(), 7);
    EXPECT_NE(id.load(), Thread::current_id());
    EXPECT_TRUE(t.release());
    EXPECT_FALSE(t.exists());
    EXPECT_FALSE(t.ended_event().is_set()) << "an empty object has no ended thread";
}

TEST(Thread, SuspendedThreadEndsWithoutRunning) {
    std::atomic<bool> ran{false};
    {
        Thread t;
        ASSERT_TRUE(t.create([&] { return ran = true, 1; }, Priority::Highest));
    }
    EXPECT_FALSE(ran);

    Thread t;
    ASSERT_TRUE(t.create([&] { return ran = true, 1; }, Priority::Normal));
    EXPECT_TRUE(t.release());
    EXPECT_FALSE(t.exists());
    EXPECT_FALSE(ran);
    EXPECT_EQ(t.exit_code(), -1);
    // The object can hold a new thread afterwards.
    ASSERT_TRUE(t.create([] { return 3; }, Priority::Normal));
    t.resume();
    ASSERT_TRUE(t.join(5000));
    EXPECT_EQ(t.exit_code(), 3);
}

TEST(Thread, JoinTimesOutWhileTheThreadRuns) {
    Event go(ResetMode::Manual, false);
    Thread t;
    ASSERT_TRUE(t.create([&] { return go.wait(10000) ? 9 : 0; }, Priority::Normal));
    t.resume();
    EXPECT_FALSE(t.join(30));
    EXPECT_EQ(t.exit_code(), -1);
    EXPECT_FALSE(t.release()) << "release must not touch a running thread";
    EXPECT_TRUE(t.exists());
    go.set();
    ASSERT_TRUE(t.join(5000));
    EXPECT_EQ(t.exit_code(), 9);
}

TEST(Thread, DestructorWaitsForARunningThread) {
    std::atomic<bool> done{false};
    {
        Thread t;
        ASSERT_TRUE(t.create(
            [&] {
                sleep_ms(30);
                done = true;
                return 0;
            },
            Priority::Normal));
        t.resume();
    }
    EXPECT_TRUE(done);
}

TEST(Thread, AbandonedThreadKeepsItsState) {
    // Outlives the test on purpose: the abandoned thread still waits on it.
    static Event* const gate = new Event(ResetMode::Manual, false);
    auto t = std::make_unique<Thread>();
    std::vector<int> payload(1000, 1);
    ASSERT_TRUE(t->create([payload] { return gate->wait(10000) ? static_cast<int>(payload.size()) : 0; },
                          Priority::Normal));
    t->resume();
    EXPECT_FALSE(t->join(20));
    Event& ended = t->ended_event();
    ::testing::internal::CaptureStderr();
    t->abandon("frame saver");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("frame saver"), std::string::npos) << err;
    EXPECT_FALSE(t->exists());
    EXPECT_EQ(t->exit_code(), -1);
    t.reset();  // the abandoned thread's function object and ended event must survive this
    gate->set();
    EXPECT_TRUE(ended.wait(5000));
}

}  // namespace

// A set of a manual-reset event releases the threads already waiting even when a reset follows at once,
// as with wait_any over a list that holds it.
TEST(Event, ManualSetThenResetStillReleasesWaitingThreads) {
    Event gate(ResetMode::Manual, false);
    Event other(ResetMode::Auto, false);
    std::atomic<int> waiting{0};
    std::atomic<bool> single{false};
    std::atomic<int> any{-3};
    std::atomic<int> returned{0};
    std::thread a([&] {
        ++waiting;
        single = gate.wait(10000);
        ++returned;
    });
    std::thread b([&] {
        ++waiting;
        Event* list[] = {&other, &gate};
        any = wait_any(list, 2, 10000);
        ++returned;
    });
    while (waiting.load() < 2) sleep_ms(1);
    // Pulses until both waits have returned: a pulse before a thread is inside its wait misses it, the
    // first one while it waits must release it (the waits' own limit bounds the loop).
    while (returned.load() < 2) {
        gate.set();
        gate.reset();
        sleep_ms(5);
    }
    a.join();
    b.join();
    EXPECT_TRUE(single.load());
    EXPECT_EQ(any.load(), 1);
    EXPECT_FALSE(gate.is_set());
}

// A manual-reset event that is set and reset at once releases every wait that its set satisfied, whichever
// call waits: a single wait, wait_any, and wait_all whose other entries were signalled at that moment. A
// wait_all whose other entry was not signalled keeps waiting and consumes nothing.
TEST(Event, ManualPulseReleasesEveryKindOfWaitThatItSatisfies) {
    Event gate(ResetMode::Manual, false);
    Event open(ResetMode::Manual, true);
    Event ready(ResetMode::Auto, true);
    Event unset(ResetMode::Auto, false);
    struct Case {
        const char* what;
        std::function<bool(int)> wait;
        bool released;
    };
    const std::vector<Case> cases = {
        {"wait", [&](int t) { return gate.wait(t); }, true},
        {"wait_any",
         [&](int t) {
             return wait_any({&unset, &gate}, t) == 1;
         },
         true},
        {"wait_all of the gate alone", [&](int t) { return wait_all({&gate}, t); }, true},
        {"wait_all with a set manual event",
         [&](int t) {
             return wait_all({&open, &gate}, t);
         },
         true},
        {"wait_all with a set auto event",
         [&](int t) {
             return wait_all({&gate, &ready}, t);
         },
         true},
        {"wait_all with an unset event",
         [&](int t) {
             return wait_all({&gate, &unset}, t);
         },
         false},
    };
    std::atomic<int> waiting{0};
    std::vector<std::atomic<int>> result(cases.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        result[i] = -1;
        threads.emplace_back([&, i] {
            ++waiting;
            result[i] = cases[i].wait(cases[i].released ? 10000 : 600) ? 1 : 0;
        });
    }
    while (waiting.load() < static_cast<int>(cases.size())) sleep_ms(1);
    // Pulses until every wait the pulse satisfies has returned: a pulse before a thread is inside its
    // wait misses it, the first one while it waits must release it (the waits' own limits bound the loop).
    // The wait_all with an unset entry sees every pulse and must still time out.
    const auto released_pending = [&] {
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (cases[i].released && result[i].load() == -1) return true;
        return false;
    };
    while (released_pending()) {
        gate.set();
        gate.reset();
        sleep_ms(5);
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(result[i].load(), cases[i].released ? 1 : 0) << cases[i].what;
    }
    EXPECT_FALSE(ready.is_set()) << "the released wait_all consumed its auto entry";
    EXPECT_FALSE(unset.is_set());
    EXPECT_TRUE(open.is_set());
}

// Many threads wait on the same auto-reset events at once through wait, wait_any (the same event in several
// lists and twice in one), and wait_all, while a manual-reset event that stands in some of the lists is set
// and reset all the time. Each auto event carries one token: whoever consumes it holds it alone, then sets
// the event again. A set consumed twice shows as two holders; a consume that is not reported, or a set
// lost, leaves an event unset at the end or a wait that never returns.
TEST(Event, StressManyWaitersShareEvents) {
    constexpr int kAuto = 4;
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    constexpr int kLongWait = 20000;
    std::vector<std::unique_ptr<Event>> tokens;
    for (int i = 0; i < kAuto; ++i) tokens.push_back(std::make_unique<Event>(ResetMode::Auto, true));
    Event blink(ResetMode::Manual, false);
    std::atomic<bool> held[kAuto] = {};
    std::atomic<long> consumed[kAuto] = {};
    std::atomic<int> double_holds{0};
    std::atomic<int> lost_waits{0};
    std::atomic<bool> stop_blinking{false};

    auto take = [&](int j) {
        if (held[j].exchange(true)) ++double_holds;
        ++consumed[j];
        std::this_thread::yield();
        held[j] = false;
        tokens[static_cast<std::size_t>(j)]->set();
    };

    std::thread blinker([&] {
        while (!stop_blinking.load()) {
            blink.set();
            std::this_thread::yield();
            blink.reset();
            sleep_ms(1);
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(w) * 7919u;
            auto next = [&x](int n) {  // xorshift: small, and the same run every time
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                return static_cast<int>(x % static_cast<std::uint32_t>(n));
            };
            for (int r = 0; r < kRounds; ++r) {
                const int a = next(kAuto);
                const int b = (a + 1 + next(kAuto - 1)) % kAuto;
                Event* ea = tokens[static_cast<std::size_t>(a)].get();
                Event* eb = tokens[static_cast<std::size_t>(b)].get();
                switch (next(5)) {
                    case 0:
                        if (ea->wait(kLongWait))
                            take(a);
                        else
                            ++lost_waits;
                        break;
                    case 1: {
                        const int got = wait_any({ea, eb, ea}, kLongWait);
                        if (got == 0 || got == 2)
                            take(a);
                        else if (got == 1)
                            take(b);
                        else
                            ++lost_waits;
                        break;
                    }
                    case 2:
                        // May time out when the other tokens are busy; it must then consume nothing.
                        if (wait_all({ea, eb}, 5)) {
                            take(a);
                            take(b);
                        }
                        break;
                    case 3: {
                        const int got = wait_any({&blink, ea}, kLongWait);
                        if (got == 1)
                            take(a);
                        else if (got != 0)
                            ++lost_waits;
                        break;
                    }
                    default:
                        if (wait_all({&blink, ea}, 5)) take(a);
                        break;
                }
            }
        });
    }
    for (auto& t : workers) t.join();
    stop_blinking = true;
    blinker.join();

    EXPECT_EQ(double_holds.load(), 0) << "one set was consumed by two waits";
    EXPECT_EQ(lost_waits.load(), 0) << "a wait missed a set";
    long total = 0;
    for (int j = 0; j < kAuto; ++j) {
        EXPECT_TRUE(tokens[static_cast<std::size_t>(j)]->is_set()) << "token " << j << " was lost";
        total += consumed[j].load();
    }
    // The stress must have moved tokens, not only timed out: how many depends on the scheduler (a starved
    // process times out more of its 5 ms waits), so the bound is loose.
    EXPECT_GE(total, static_cast<long>(kThreads) * kRounds / 4);
}
