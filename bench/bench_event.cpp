// Cost of handing work to a thread through events while other threads wait on events of their own: one
// set and wait there and one back, as the dispatch thread and a worker do per buffer. Only the two threads
// concerned should wake, so the round trip should not grow with the number of other waiting threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace {

using platform::Event;
using platform::ResetMode;

void BM_SetWaitRoundTrip(benchmark::State& state) {
    const auto others = static_cast<std::size_t>(state.range(0));
    Event quit(ResetMode::Manual, false);
    Event ping(ResetMode::Auto, false);
    Event pong(ResetMode::Auto, false);
    std::vector<std::unique_ptr<Event>> own;
    std::vector<std::thread> idle;
    for (std::size_t i = 0; i < others; ++i) {
        own.push_back(std::make_unique<Event>(ResetMode::Auto, false));
        Event* mine = own.back().get();
        idle.emplace_back([&quit, mine] { platform::wait_any({&quit, mine}, platform::kInfinite); });
    }
    std::thread echo([&] {
        while (platform::wait_any({&quit, &ping}, platform::kInfinite) == 1) pong.set();
    });
    for (auto _ : state) {
        ping.set();
        pong.wait(platform::kInfinite);
    }
    quit.set();
    echo.join();
    for (auto& t : idle) t.join();
}
BENCHMARK(BM_SetWaitRoundTrip)->ArgName("other_waiters")->Arg(0)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
