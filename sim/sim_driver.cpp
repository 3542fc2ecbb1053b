// The simulated driver: its configuration, its cards and the entry of every library call, and the control
// functions tests and tools use (sim/sim_control.h).
#include "sim/sim_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim_control.h"

// The environment variable the settings come from. The simulator built as a stand-in for the vendor's
// library reads another one, so that the program, which runs on the built-in simulator whenever
// PCIDASK_SIM is set, takes the library path.
#ifndef ZFG_SIM_SETTINGS_VARIABLE
#define ZFG_SIM_SETTINGS_VARIABLE "PCIDASK_SIM"
#endif

namespace sim {
namespace {

// Reads a whole file; false with errno set when it cannot be read (a folder cannot either).
bool read_file(const std::string& path, std::vector<unsigned char>& data) {
    // Appends the file's bytes to whatever data already holds, so callers pass an empty vector;
    // "rb" keeps the bytes unchanged on every platform.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    unsigned char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) data.insert(data.end(), chunk, chunk + n);
    const bool ok = !std::ferror(file);
    // fclose may overwrite errno, so the read's errno is restored afterwards: load_replays puts
    // strerror(errno) into its message.
    const int saved = errno;
    std::fclose(file);
    errno = saved;
    return ok;
}

}  // namespace

driver::~driver() {
    // The lock is taken because drop_cards requires it; stop_producer drops it while joining, so a
    // producer still waiting for the mutex can finish.
    platform::MutexLock lock(driver_mutex);
    drop_cards();
}

void driver::stop_producer(card& c) {
    if (!c.producer.joinable()) return;
    c.stop = true;
    c.wake.notify_all();
    // The thread is moved out before unlocking, so a second stop_producer on the same card finds
    // it not joinable and returns. Joining with the lock held would deadlock, since the producer
    // needs driver_mutex to see stop and leave its loop. stop stays true here; clear_input resets
    // it.
    std::thread t = std::move(c.producer);
    driver_mutex.unlock();
    t.join();
    driver_mutex.lock();
}

void driver::release_hangs() {
    // Each blocked call in enter captured the old generation, so its wait predicate becomes true
    // after this increment and it resumes.
    ++hang_generation;
    hang_wake->notify_all();
}

void driver::drop_cards() {
    // Producers run on their cards, so every producer is joined before the cards are destroyed.
    // by_number is then nulled so that registered() cannot return a pointer to a destroyed card.
    for (auto& c : cards) stop_producer(*c);
    cards.clear();
    for (auto& n : by_number) n = nullptr;
}

bool driver::configure_locked(const char* text) {
    // Blocked calls are released first and then continue under the new configuration. configured
    // is set even when parsing fails, so enter does not parse again on every call.
    release_hangs();
    drop_cards();
    configured = true;
    for (auto& n : calls) n = 0;
    replay_files.clear();
    std::string error;
    if (!parse_settings(text, config, error) || !load_replays(error)) {
        std::fprintf(stderr, "%s; the simulated driver reports no card\n", error.c_str());
        config = settings{};
        config.cards = 0;
        replay_files.clear();
        return false;
    }
    for (int i = 0; i < config.cards; ++i) {
        auto c = std::make_unique<card>();
        c->index = i;
        const auto own = config.card_replay.find(i);
        const std::string& path = own != config.card_replay.end() ? own->second : config.replay;
        // The pointer stays valid because std::map does not move its nodes. replay_files is
        // cleared only after drop_cards, when no card refers to it any more.
        if (!path.empty()) c->replay = &replay_files.at(path);
        cards.push_back(std::move(c));
    }
    return true;
}

bool driver::load_replays(std::string& error) {
    std::vector<std::string> paths;
    if (!config.replay.empty()) paths.push_back(config.replay);
    for (const auto& [card_index, path] : config.card_replay) paths.push_back(path);
    for (const auto& path : paths) {
        // A path named both globally and for a card, or by several cards, is read only once.
        if (replay_files.count(path)) continue;
        std::vector<unsigned char> data;
        if (!read_file(path, data)) {
            error = "PCIDASK_SIM: cannot read replay file '" + path + "': " + std::strerror(errno);
            return false;
        }
        replay_files.emplace(path, std::move(data));
    }
    return true;
}

stream_settings driver::stream_of(int card_index, int thread) const {
    stream_settings s = config.stream;
    // Each card and thread is shifted by 2 * card_index + thread and kept to 14 bits. For example,
    // with a base ccd of 100, card 1 thread 1 gets 103. The same offset is added to the mixed
    // seed, so each stream differs.
    s.ccd = static_cast<std::uint16_t>((s.ccd + 2 * card_index + thread) & 0x3FFF);
    s.seed = config.stream.seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(2 * card_index + thread);
    return s;
}

std::optional<I16> driver::enter(platform::MutexLock& lock, function_id id) {
    // The first library call configures from the environment when configure() has not run.
    if (!configured) configure_locked(std::getenv(ZFG_SIM_SETTINGS_VARIABLE));
    // n counts from 1, so a rule with call=3 matches the third call of that function since the
    // last configure().
    const long n = ++calls[static_cast<int>(id)];
    for (const hang_rule& rule : config.hangs) {
        if (rule.function != id || rule.call != n) continue;
        const long generation = hang_generation;
        ++hung;
        // The wait releases driver_mutex, so other calls and release_hangs proceed meanwhile. A
        // call matching several hang rules blocks once for each rule.
        hang_wake->wait(lock, [&]() REQUIRES(driver_mutex) { return hang_generation != generation; });
        --hung;
    }
    for (const fail_rule& rule : config.fails)
        if (rule.function == id && (rule.call == n || (rule.onwards && n > rule.call))) return rule.code;
    return std::nullopt;
}

driver& the_driver() {
    // The static is built on first use, and its construction is thread-safe. Its destructor joins
    // any producers still running at exit.
    static driver d;
    return d;
}

std::uint64_t random_below(card& c, std::uint64_t n) {
    // splitmix64: small, fast and the same on every system.
    std::uint64_t z = (c.random_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // The state advances on every call, so draws follow the seed deterministically. n must be at
    // least 1; the producer's lag uses n=31, giving 0 to 30 ms.
    return (z ^ (z >> 31)) % n;
}

bool landed(ring_buffer& b, sim_clock::time_point now) {
    // A pending hand-back becomes free here, lazily, at the first check after its landing time.
    // full and held buffers are never free.
    if (b.state == buffer_state::pending && now >= b.lands) b.state = buffer_state::free;
    return b.state == buffer_state::free;
}

bool configure(const char* settings) {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    return d.configure_locked(settings ? settings : std::getenv(ZFG_SIM_SETTINGS_VARIABLE));
}

long call_count(const char* function_name) {
    const int id = function_index(function_name);
    // An unknown name returns -1 without taking the lock.
    if (id < 0) return -1;
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    return d.calls[id];
}

long filled_buffers(int cardIndex) {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    const card* c = d.card_at(cardIndex);
    // A missing card yields 0, the same as a card that has filled nothing.
    return c ? static_cast<long>(c->filled) : 0;
}

long written_samples(int cardIndex) {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    const card* c = d.card_at(cardIndex);
    return c ? static_cast<long>(c->accessed) : 0;
}

long overrun_count(int cardIndex) {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    const card* c = d.card_at(cardIndex);
    return c ? c->overruns : 0;
}

void release_hangs() {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    d.release_hangs();
}

int calls_in_progress() {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    return d.in_progress;
}

int hung_calls() {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    return d.hung;
}

long protocol_violations(int cardIndex) {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    const card* c = d.card_at(cardIndex);
    return c ? c->violations : 0;
}

long repeated_reports(int cardIndex) {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    const card* c = d.card_at(cardIndex);
    return c ? c->repeated_reports : 0;
}

std::vector<long> report_gaps_ms(int cardIndex) {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    card* c = d.card_at(cardIndex);
    if (!c) return {};
    std::vector<long> gaps = c->report_gaps_ms;
    // While input runs, the open gap since the last report is added to the copy only. For example,
    // a report 400 ms ago adds 400, and the card's own record is unchanged.
    if (c->running) {
        const long open = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(sim_clock::now() - c->last_report).count());
        if (open >= kReportGapMs && gaps.size() < kMaxReportGaps) gaps.push_back(open);
    }
    return gaps;
}

void note_report(card& c, sim_clock::time_point now) {
    const long gap =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - c.last_report).count());
    // A 300 ms gap is recorded and a 100 ms one is not. last_report moves on even once the list
    // holds 1000 entries.
    if (gap >= kReportGapMs && c.report_gaps_ms.size() < kMaxReportGaps) c.report_gaps_ms.push_back(gap);
    c.last_report = now;
}

bool is_registered(int cardIndex) {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    const card* c = d.card_at(cardIndex);
    // number is -1 while the card is unregistered.
    return c && c->number >= 0;
}

std::uint32_t output_lines(int cardIndex) {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    const card* c = d.card_at(cardIndex);
    return c ? c->output : 0;
}

stream_settings card_stream_settings(int cardIndex, int thread) {
    driver& d = the_driver();
    platform::MutexLock lock(driver_mutex);
    // No card check is made here: the settings are computed from config alone.
    return d.stream_of(cardIndex, thread);
}

}  // namespace sim
