// The card library over simulated cards: registration, port configuration, output lines, and continuous
// multi-buffer input filled by one producer thread per card.
//
// One mutex guards every card's state; a producer holds it only to check and change buffer states and
// writes sample data with it released (into buffers the driver owns at that moment). Camera streams and
// replay positions belong to the producer while it runs and to the API thread otherwise (thread start
// and join order the two).
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "cards/pcidask.h"
#include "sim/camera_stream.h"
#include "sim/sim_control.h"
#include "sim/sim_settings.h"

static_assert(std::endian::native == std::endian::little, "samples are laid out as little-endian words");

// The environment variable the settings come from. The simulator built as a stand-in for the vendor's
// library reads another one, so that the program, which runs on the built-in simulator whenever
// PCIDASK_SIM is set, takes the library path.
#ifndef ZFG_SIM_SETTINGS_VARIABLE
#define ZFG_SIM_SETTINGS_VARIABLE "PCIDASK_SIM"
#endif

namespace sim {
namespace {

constexpr int kMaxCardNumbers = 32;
constexpr std::size_t kMaxChunkSamples = 65536;  // samples written per step between state checks

// pending: handed back, the hand-back not yet landed (late=).
enum class buffer_state : std::uint8_t { free, full, held, pending };

using sim_clock = std::chrono::steady_clock;

struct ring_buffer {
    void* address;
    std::uint32_t samples;
    buffer_state state;
    sim_clock::time_point lands{};  // when a pending hand-back lands
};

struct card {
    int index = 0;
    int number = -1;     // card number while registered
    int port_width = 0;  // 8, 16 or 32 bits; 0 until configured
    std::uint32_t output = 0;

    std::vector<ring_buffer> ring;
    bool running = false;  // started and not yet cleared
    bool stop = false;     // asks the producer to end
    std::thread producer;
    std::condition_variable wake;    // hand-backs and stop requests
    std::size_t fill_index = 0;      // buffer the producer fills next
    std::uint64_t filled = 0;        // buffers completed in this run
    std::uint64_t reported = 0;      // buffers reported through next-ready in this run
    std::uint64_t accessed = 0;      // samples written in this run
    std::uint64_t full_samples = 0;  // samples of the buffers completed in this run
    long empty_polls = 0;            // next-ready calls that found no new full buffer (stale=)
    bool stale_done = false;
    bool overrun_flag = false;
    long overruns = 0;
    long violations = 0;

    std::unique_ptr<camera_stream> streams[2];  // made at the first start (building the sky takes a while)
    const std::vector<unsigned char>* replay = nullptr;
    std::uint64_t replay_position = 0;  // bytes delivered or lost
};

// Reads a whole file; false with errno set when it cannot be read (a folder cannot either).
bool read_file(const std::string& path, std::vector<unsigned char>& data) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    unsigned char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) data.insert(data.end(), chunk, chunk + n);
    const bool ok = !std::ferror(file);
    const int saved = errno;
    std::fclose(file);
    errno = saved;
    return ok;
}

struct driver {
    std::mutex mutex;
    bool configured = false;
    settings config;
    std::vector<std::unique_ptr<card>> cards;
    std::map<std::string, std::vector<unsigned char>> replay_files;
    long calls[kFunctionCount] = {};
    card* by_number[kMaxCardNumbers] = {};
    // hang=: never freed, since a hung call may still wait on it when the process ends.
    std::condition_variable* hang_wake = new std::condition_variable;
    long hang_generation = 0;
    int hung = 0;
    int in_progress = 0;  // library calls entered and not yet returned

    ~driver() {
        std::unique_lock lock(mutex);
        drop_cards(lock);
    }

    // Stops the card's producer, if any; releases the lock while joining.
    static void stop_producer(std::unique_lock<std::mutex>& lock, card& c) {
        if (!c.producer.joinable()) return;
        c.stop = true;
        c.wake.notify_all();
        std::thread t = std::move(c.producer);
        lock.unlock();
        t.join();
        lock.lock();
    }

    void release_hangs() {
        ++hang_generation;
        hang_wake->notify_all();
    }

    void drop_cards(std::unique_lock<std::mutex>& lock) {
        for (auto& c : cards) stop_producer(lock, *c);
        cards.clear();
        for (auto& n : by_number) n = nullptr;
    }

    // Configures from text; the lock is held.
    bool configure_locked(std::unique_lock<std::mutex>& lock, const char* text) {
        release_hangs();
        drop_cards(lock);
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
            if (!path.empty()) c->replay = &replay_files.at(path);
            cards.push_back(std::move(c));
        }
        return true;
    }

    bool load_replays(std::string& error) {
        std::vector<std::string> paths;
        if (!config.replay.empty()) paths.push_back(config.replay);
        for (const auto& [card_index, path] : config.card_replay) paths.push_back(path);
        for (const auto& path : paths) {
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

    stream_settings stream_of(int card_index, int thread) const {
        stream_settings s = config.stream;
        s.ccd = static_cast<std::uint16_t>((s.ccd + 2 * card_index + thread) & 0x3FFF);
        s.seed =
            config.stream.seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(2 * card_index + thread);
        return s;
    }

    // Every library call starts here: configures on the first call, counts the call and returns the
    // status that a fail rule forces, if any.
    std::optional<I16> enter(std::unique_lock<std::mutex>& lock, function_id id) {
        if (!configured) configure_locked(lock, std::getenv(ZFG_SIM_SETTINGS_VARIABLE));
        const long n = ++calls[static_cast<int>(id)];
        for (const hang_rule& rule : config.hangs) {
            if (rule.function != id || rule.call != n) continue;
            const long generation = hang_generation;
            ++hung;
            hang_wake->wait(lock, [&] { return hang_generation != generation; });
            --hung;
        }
        for (const fail_rule& rule : config.fails)
            if (rule.function == id && (rule.call == n || (rule.onwards && n > rule.call))) return rule.code;
        return std::nullopt;
    }

    card* registered(U16 number) { return number < kMaxCardNumbers ? by_number[number] : nullptr; }

    card* card_at(int index) {
        return index >= 0 && index < static_cast<int>(cards.size()) ? cards[index].get() : nullptr;
    }
};

driver& the_driver() {
    static driver d;
    return d;
}

// Makes a pending hand-back of buffer b free once it has landed; true when b is free.
bool landed(ring_buffer& b, sim_clock::time_point now) {
    if (b.state == buffer_state::pending && now >= b.lands) b.state = buffer_state::free;
    return b.state == buffer_state::free;
}

// Producer side: writes samples [first, first + n) of buffer b from the card's source.
void fill_samples(card& c, int width, void* buffer, std::size_t first, std::size_t n) {
    const std::size_t bytes = static_cast<std::size_t>(width / 8);
    if (c.replay) {
        unsigned char* out = static_cast<unsigned char*>(buffer) + first * bytes;
        const std::size_t want = n * bytes;
        const std::uint64_t size = c.replay->size();
        const std::size_t have =
            c.replay_position < size
                ? static_cast<std::size_t>(std::min<std::uint64_t>(want, size - c.replay_position))
                : 0;
        if (have) std::memcpy(out, c.replay->data() + c.replay_position, have);
        std::memset(out + have, 0xFF, want - have);  // after the file: sync words
        c.replay_position += want;
        return;
    }
    if (width == 32) {
        std::uint16_t* words = static_cast<std::uint16_t*>(buffer) + 2 * first;
        c.streams[0]->fill(words, n, 2);
        c.streams[1]->fill(words + 1, n, 2);
    } else if (width == 16) {
        c.streams[0]->fill(static_cast<std::uint16_t*>(buffer) + first, n, 1);
    } else {
        unsigned char* out = static_cast<unsigned char*>(buffer) + first;
        std::uint16_t words[4096];
        while (n > 0) {
            const std::size_t k = std::min<std::size_t>(n, std::size(words));
            c.streams[0]->fill(words, k, 1);
            for (std::size_t i = 0; i < k; ++i) out[i] = static_cast<unsigned char>(words[i]);
            out += k;
            n -= k;
        }
    }
}

// Producer side: the camera goes on while samples are lost.
void skip_samples(card& c, int width, std::uint64_t n) {
    if (c.replay) {
        c.replay_position += n * static_cast<std::uint64_t>(width / 8);
        return;
    }
    c.streams[0]->skip(n);
    if (width == 32) c.streams[1]->skip(n);
}

void producer_main(driver* d, card* c, double rate, int width) {
    // Named apart from the program's own threads, so that its CPU time (a real card's DMA costs none) can
    // be told from the program's.
    pthread_setname_np(pthread_self(), "sim producer");
    using clock = std::chrono::steady_clock;
    // Samples due by time t: base + rate * (t - base_time). Samples accounted = written + lost.
    clock::time_point base_time = clock::now();
    std::uint64_t base = 0;
    std::uint64_t accounted = 0;
    const auto due_at = [&](clock::time_point t) {
        const double seconds = std::chrono::duration<double>(t - base_time).count();
        return base + static_cast<std::uint64_t>(std::max(0.0, std::floor(rate * seconds)));
    };
    // A producer that falls behind (busy machine) drops its backlog instead of bursting: that is the
    // simulator's slowness, not the program's.
    const std::uint64_t max_backlog =
        std::max<std::uint64_t>(kMaxChunkSamples, static_cast<std::uint64_t>(rate * 0.05));
    const std::uint64_t step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate * 0.001));

    std::size_t position = 0;  // within the buffer being filled
    bool stalled = false;
    std::unique_lock lock(d->mutex);
    while (!c->stop) {
        ring_buffer& b = c->ring[c->fill_index];
        if (position == 0 && !landed(b, clock::now())) {
            if (rate == 0.0) {
                if (b.state == buffer_state::pending)
                    c->wake.wait_until(lock, b.lands);
                else
                    c->wake.wait(lock);
                continue;
            }
            // Overrun: the card has nowhere to put the samples; they are lost while the camera runs on.
            if (!stalled) {
                stalled = true;
                c->overrun_flag = true;
                ++c->overruns;
            }
            lock.unlock();
            const std::uint64_t due = due_at(clock::now());
            if (due > accounted) {
                skip_samples(*c, width, due - accounted);
                accounted = due;
            }
            lock.lock();
            c->wake.wait_for(lock, std::chrono::milliseconds(1));
            continue;
        }
        stalled = false;
        std::size_t n = std::min<std::size_t>(b.samples - position, kMaxChunkSamples);
        if (rate > 0.0) {
            const clock::time_point now = clock::now();
            std::uint64_t due = due_at(now);
            if (due > accounted + max_backlog) {
                base = accounted + max_backlog;
                base_time = now;
                due = base;
            }
            const std::uint64_t want = std::min<std::uint64_t>(n, step);
            if (due < accounted + want) {
                const double wait = static_cast<double>(accounted + want - base) / rate;
                c->wake.wait_until(lock, base_time + std::chrono::duration_cast<clock::duration>(
                                                         std::chrono::duration<double>(wait)));
                continue;
            }
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, due - accounted));
        }
        void* address = b.address;
        lock.unlock();
        fill_samples(*c, width, address, position, n);
        lock.lock();
        position += n;
        accounted += n;
        c->accessed += n;
        if (position == c->ring[c->fill_index].samples) {
            c->ring[c->fill_index].state = buffer_state::full;
            c->full_samples += position;
            ++c->filled;
            c->fill_index = (c->fill_index + 1) % c->ring.size();
            position = 0;
        }
    }
}

// Stops input on the card and drops its ring.
void clear_input(std::unique_lock<std::mutex>& lock, card& c) {
    driver::stop_producer(lock, c);
    c.running = false;
    c.stop = false;
    c.ring.clear();
}

}  // namespace

bool configure(const char* settings) {
    driver& d = the_driver();
    std::unique_lock lock(d.mutex);
    return d.configure_locked(lock, settings ? settings : std::getenv(ZFG_SIM_SETTINGS_VARIABLE));
}

long call_count(const char* function_name) {
    const int id = function_index(function_name);
    if (id < 0) return -1;
    driver& d = the_driver();
    std::lock_guard lock(d.mutex);
    return d.calls[id];
}

long filled_buffers(int cardIndex) {
    driver& d = the_driver();
    std::lock_guard lock(d.mutex);
    const card* c = d.card_at(cardIndex);
    return c ? static_cast<long>(c->filled) : 0;
}

long overrun_count(int cardIndex) {
    driver& d = the_driver();
    std::lock_guard lock(d.mutex);
    const card* c = d.card_at(cardIndex);
    return c ? c->overruns : 0;
}

void release_hangs() {
    driver& d = the_driver();
    std::lock_guard lock(d.mutex);
    d.release_hangs();
}

int calls_in_progress() {
    driver& d = the_driver();
    std::lock_guard lock(d.mutex);
    return d.in_progress;
}

int hung_calls() {
    driver& d = the_driver();
    std::lock_guard lock(d.mutex);
    return d.hung;
}

long protocol_violations(int cardIndex) {
    driver& d = the_driver();
    std::lock_guard lock(d.mutex);
    const card* c = d.card_at(cardIndex);
    return c ? c->violations : 0;
}

bool is_registered(int cardIndex) {
    driver& d = the_driver();
    std::lock_guard lock(d.mutex);
    const card* c = d.card_at(cardIndex);
    return c && c->number >= 0;
}

std::uint32_t output_lines(int cardIndex) {
    driver& d = the_driver();
    std::lock_guard lock(d.mutex);
    const card* c = d.card_at(cardIndex);
    return c ? c->output : 0;
}

stream_settings card_stream_settings(int cardIndex, int thread) {
    driver& d = the_driver();
    std::lock_guard lock(d.mutex);
    return d.stream_of(cardIndex, thread);
}

}  // namespace sim

using sim::buffer_state;
using sim::card;
using sim::driver;
using sim::function_id;

// Counts a call in progress while it runs; destroyed before the call's lock, so it counts under the lock.
struct call_in_progress {
    explicit call_in_progress(sim::driver& d) : d_(d) { ++d_.in_progress; }
    ~call_in_progress() { --d_.in_progress; }
    sim::driver& d_;
};

#define SIM_ENTER(name)                       \
    driver& d = sim::the_driver();            \
    std::unique_lock lock(d.mutex);           \
    const call_in_progress in_progress_of(d); \
    if (auto forced = d.enter(lock, function_id::name)) return *forced

#define SIM_CARD()                      \
    card* c = d.registered(cardNumber); \
    if (!c) return ErrorCardNotRegistered

// The library functions; the program reaches them through SimulatedCardLibrary, the shared build also
// under their C names (library_exports.cpp).
namespace sim::library {

I16 Register_Card(U16 cardType, U16 cardIndex) {
    SIM_ENTER(Register_Card);
    if (cardType != PCI_7300A_RevB) return ErrorUnknownCardType;
    card* c = d.card_at(cardIndex);
    if (!c) return ErrorInvalidCardNumber;
    if (c->number >= 0) return ErrorTooManyCardRegistered;  // already open
    for (int n = 0; n < sim::kMaxCardNumbers; ++n) {
        if (!d.by_number[n]) {
            d.by_number[n] = c;
            c->number = n;
            c->port_width = 0;
            c->overrun_flag = false;
            return static_cast<I16>(n);
        }
    }
    return ErrorTooManyCardRegistered;
}

I16 Release_Card(U16 cardNumber) {
    SIM_ENTER(Release_Card);
    SIM_CARD();
    sim::clear_input(lock, *c);
    if (c->number == cardNumber) {  // not released meanwhile by another thread
        d.by_number[cardNumber] = nullptr;
        c->number = -1;
        c->port_width = 0;
    }
    return NoError;
}

I16 GetBaseAddr(U16 cardNumber, U32* baseAddress1, U32* baseAddress2) {
    SIM_ENTER(GetBaseAddr);
    SIM_CARD();
    if (baseAddress1) *baseAddress1 = 0xE000u + 0x100u * static_cast<U32>(c->index);
    if (baseAddress2) *baseAddress2 = 0xF000u + 0x100u * static_cast<U32>(c->index);
    return NoError;
}

I16 DI_7300B_Config(U16 cardNumber, U16 portWidth, U16 /*triggerSource*/, U16 /*waitStatus*/,
                    U16 /*terminator*/, U16 /*controlPolarity*/, BOOLEAN /*clearFifo*/,
                    BOOLEAN /*disableDi*/) {
    SIM_ENTER(DI_7300B_Config);
    SIM_CARD();
    if (portWidth != 8 && portWidth != 16 && portWidth != 32) return ErrorInvalidPortWidth;
    if (c->running) return ErrorContIoActive;
    c->port_width = portWidth;
    return NoError;
}

I16 DI_InitialMemoryAllocated(U16 cardNumber, U32* memSizeKb) {
    SIM_ENTER(DI_InitialMemoryAllocated);
    SIM_CARD();
    if (!memSizeKb) return ErrorUndefinedParameter;
    *memSizeKb = d.config.memory_kb;
    return NoError;
}

I16 DO_WritePort(U16 cardNumber, U16 port, U32 value) {
    SIM_ENTER(DO_WritePort);
    SIM_CARD();
    if (port != 1) return ErrorInvalidDioPort;
    c->output = value & 0xF;
    return NoError;
}

I16 DO_WriteLine(U16 cardNumber, U16 port, U16 line, U16 state) {
    SIM_ENTER(DO_WriteLine);
    SIM_CARD();
    if (port != 1) return ErrorInvalidDioPort;
    if (line > 3) return ErrorInvalidDioLine;
    if (state > 1) return ErrorUndefinedParameter;
    c->output = (c->output & ~(1u << line)) | (static_cast<U32>(state) << line);
    return NoError;
}

I16 DI_AsyncDblBufferOverrun(U16 cardNumber, U16 operation, U16* overrunStatus) {
    SIM_ENTER(DI_AsyncDblBufferOverrun);
    SIM_CARD();
    if (operation == 1) {
        c->overrun_flag = false;
        if (overrunStatus) *overrunStatus = 0;
        return NoError;
    }
    if (operation != 0 || !overrunStatus) return ErrorUndefinedParameter;
    *overrunStatus = c->overrun_flag ? 1 : 0;
    return NoError;
}

I16 DI_ContMultiBufferSetup(U16 cardNumber, void* buffer, U32 sampleCount, U16* bufferId) {
    SIM_ENTER(DI_ContMultiBufferSetup);
    SIM_CARD();
    if (!buffer || sampleCount == 0 || !bufferId) return ErrorUndefinedParameter;
    if ((sampleCount >> 16 >> 16) != 0) return ErrorTransferCountTooLarge;  // more than 32 bits
    if (c->port_width == 0) return ErrorDIODataWidthError;
    if (c->running) return ErrorContIoActive;
    std::uint64_t bytes = static_cast<std::uint64_t>(sampleCount) * (c->port_width / 8);
    for (const auto& b : c->ring) bytes += static_cast<std::uint64_t>(b.samples) * (c->port_width / 8);
    if (bytes > static_cast<std::uint64_t>(d.config.memory_kb) * 1024) return ErrorTransferCountTooLarge;
    if (c->ring.size() >= 0xFFFF) return ErrorInvalidBufferID;
    *bufferId = static_cast<U16>(c->ring.size());
    c->ring.push_back({buffer, static_cast<std::uint32_t>(sampleCount), buffer_state::free});
    return NoError;
}

I16 DI_ContMultiBufferStart(U16 cardNumber, U16 /*port*/, F64 sampleRate) {
    SIM_ENTER(DI_ContMultiBufferStart);
    SIM_CARD();
    if (!(sampleRate > 0.0)) return ErrorInvalidSampleRate;
    if (c->running) return ErrorContIoActive;
    if (c->ring.empty()) return ErrorContIoNotAllowed;
    c->running = true;
    c->stop = false;
    c->fill_index = 0;
    c->filled = 0;
    c->reported = 0;
    c->accessed = 0;
    c->full_samples = 0;
    c->empty_polls = 0;
    for (auto& b : c->ring) b.state = buffer_state::free;
    try {
        for (int t = 0; t < 2; ++t)
            if (!c->replay && !c->streams[t])
                c->streams[t] = std::make_unique<sim::camera_stream>(d.stream_of(c->index, t));
        c->producer = std::thread(sim::producer_main, &d, c, d.config.rate, c->port_width);
    } catch (const std::bad_alloc&) {
        c->running = false;
        return ErrorAllocateMemory;
    } catch (const std::system_error&) {
        c->running = false;
        return ErrorBeginThreadError;
    }
    return NoError;
}

I16 DI_ContStatus(U16 cardNumber, U16* contStatus) {
    SIM_ENTER(DI_ContStatus);
    SIM_CARD();
    if (!contStatus) return ErrorUndefinedParameter;
    *contStatus = c->overrun_flag ? 1 : 0;
    if (d.config.status_bit >= 0 &&
        d.calls[static_cast<int>(function_id::DI_ContStatus)] == d.config.status_call)
        *contStatus = static_cast<U16>(*contStatus | (1u << d.config.status_bit));
    return NoError;
}

I16 DI_AsyncMultiBufferNextReady(U16 cardNumber, BOOLEAN* nextReady, U16* bufferId) {
    SIM_ENTER(DI_AsyncMultiBufferNextReady);
    SIM_CARD();
    if (!nextReady || !bufferId) return ErrorUndefinedParameter;
    *nextReady = 0;
    *bufferId = 0;
    const std::size_t count = c->ring.size();
    if (c->running && c->filled == c->reported) {
        ++c->empty_polls;
        // stale=: the buffer before the last reported one, once, while the program still holds it.
        if (d.config.stale_call > 0 && !c->stale_done && c->empty_polls >= d.config.stale_call &&
            c->reported >= 2 && c->ring[(c->reported - 2) % count].state == buffer_state::held) {
            c->stale_done = true;
            *nextReady = 1;
            *bufferId = static_cast<U16>((c->reported - 2) % count);
            return NoError;
        }
        // repeat=oldest: the oldest buffer reported whose hand-back has not landed.
        if (d.config.repeat_oldest) {
            const auto now = sim_clock::now();
            for (std::uint64_t k = c->reported > count ? c->reported - count : 0; k < c->reported; ++k) {
                ring_buffer& b = c->ring[k % count];
                if (b.state == buffer_state::held ||
                    (b.state == buffer_state::pending && !sim::landed(b, now))) {
                    *nextReady = 1;
                    *bufferId = static_cast<U16>(k % count);
                    return NoError;
                }
            }
        }
    }
    if (!c->running || c->filled == c->reported) return NoError;
    // Newest: every full buffer at once, named by the newest. Each: the oldest one only.
    const std::uint64_t upto = d.config.ready_each ? c->reported + 1 : c->filled;
    for (std::uint64_t k = c->reported; k < upto; ++k) c->ring[k % count].state = buffer_state::held;
    c->reported = upto;
    *nextReady = 1;
    *bufferId = static_cast<U16>((upto - 1) % count);
    return NoError;
}

I16 DI_AsyncMultiBuffersHandled(U16 cardNumber, U16 count, U16* bufferIds) {
    SIM_ENTER(DI_AsyncMultiBuffersHandled);
    SIM_CARD();
    if (count == 0 || !bufferIds) return ErrorUndefinedParameter;
    // After the clear the buffers are the program's anyway; handing them back is refused, not a fault.
    if (!c->running) return ErrorContIoNotAllowed;
    I16 status = NoError;
    for (U16 i = 0; i < count; ++i) {
        const U16 id = bufferIds[i];
        if (id >= c->ring.size() || c->ring[id].state != buffer_state::held) {
            ++c->violations;
            status = ErrorInvalidBufferID;
            continue;
        }
        if (d.config.late_ms > 0) {
            c->ring[id].state = buffer_state::pending;
            c->ring[id].lands = sim_clock::now() + std::chrono::milliseconds(d.config.late_ms);
        } else {
            c->ring[id].state = buffer_state::free;
        }
    }
    c->wake.notify_all();
    return status;
}

I16 DI_AsyncClear(U16 cardNumber, U32* accessCount) {
    SIM_ENTER(DI_AsyncClear);
    SIM_CARD();
    const bool was_running = c->running;
    const int width = c->port_width;
    sim::clear_input(lock, *c);
    std::uint64_t count = c->accessed;
    if (d.config.clear_count == sim::clear_count_kind::bytes)
        count = c->accessed * static_cast<unsigned>(width / 8);
    if (d.config.clear_count == sim::clear_count_kind::partial) count = c->accessed - c->full_samples;
    if (accessCount) *accessCount = was_running ? static_cast<U32>(count) : 0;
    return NoError;
}

}  // namespace sim::library

const PciDaskEntryPoints SimulatedCardLibrary = {
#define SIM_ENTRY_POINT(name, parameters, arguments) &sim::library::name,
    PCIDASK_ENTRY_POINTS(SIM_ENTRY_POINT)
#undef SIM_ENTRY_POINT
};
