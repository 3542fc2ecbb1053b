// The card library over simulated cards: registration, port configuration, output lines, and continuous
// multi-buffer input filled by one producer thread per card (sim_producer.cpp). The program reaches the
// functions through SimulatedCardLibrary; the shared build also under their C names (library_exports.cpp).
#include <bit>
#include <new>
#include <system_error>

#include "cards/pcidask.h"
#include "sim/sim_driver.h"

static_assert(std::endian::native == std::endian::little, "samples are laid out as little-endian words");

namespace sim {
namespace {

// One library call, from its entry (see driver::enter) to its return, under the driver's lock. It is
// counted as in progress while it runs: the count drops before the lock is released. `status`, when set,
// is what the call returns at once: a status a fail rule forces, or (given a card number) that no card has
// that number.
class SCOPED_CAPABILITY library_call {
  public:
    // A scoped lock of driver_mutex for the analysis; the member lock holds it.
    explicit library_call(function_id id) ACQUIRE(driver_mutex) NO_THREAD_SAFETY_ANALYSIS
        : d(the_driver()),
          lock(driver_mutex) {
        ++d.in_progress;
        forced = d.enter(lock, id);
    }
    library_call(function_id id, U16 cardNumber) ACQUIRE(driver_mutex) NO_THREAD_SAFETY_ANALYSIS
        : library_call(id) {
        status = forced;
        if (status) return;
        c = d.registered(cardNumber);
        if (c == nullptr) {
            status = ErrorCardNotRegistered;
        } else if (c->hold_index != kNoHold) {
            // The program has looked at the buffer named again before this call: it may be refilled now.
            c->hold_index = kNoHold;
            c->wake.notify_all();
        }
    }
    ~library_call() RELEASE() NO_THREAD_SAFETY_ANALYSIS { --d.in_progress; }
    library_call(const library_call&) = delete;
    library_call& operator=(const library_call&) = delete;

    driver& d;
    platform::MutexLock lock;
    std::optional<I16> forced;
    std::optional<I16> status;
    card* c = nullptr;
};

}  // namespace
}  // namespace sim

namespace sim::library {

using sim::buffer_state;
using sim::card;
using sim::driver;
using sim::function_id;
using sim::library_call;
using sim::ring_buffer;
using sim::sim_clock;

I16 Register_Card(U16 cardType, U16 cardIndex) {
    library_call call(function_id::Register_Card);
    if (call.forced) return *call.forced;
    driver& d = call.d;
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
    library_call call(function_id::Release_Card, cardNumber);
    if (call.status) return *call.status;
    driver& d = call.d;
    card* c = call.c;
    sim::clear_input(*c);
    if (c->number == cardNumber) {  // not released meanwhile by another thread
        d.by_number[cardNumber] = nullptr;
        c->number = -1;
        c->port_width = 0;
    }
    return NoError;
}

I16 GetBaseAddr(U16 cardNumber, U32* baseAddress1, U32* baseAddress2) {
    library_call call(function_id::GetBaseAddr, cardNumber);
    if (call.status) return *call.status;
    card* c = call.c;
    if (baseAddress1) *baseAddress1 = 0xE000u + 0x100u * static_cast<U32>(c->index);
    if (baseAddress2) *baseAddress2 = 0xF000u + 0x100u * static_cast<U32>(c->index);
    return NoError;
}

I16 DI_7300B_Config(U16 cardNumber, U16 portWidth, U16 /*triggerSource*/, U16 /*waitStatus*/,
                    U16 /*terminator*/, U16 /*controlPolarity*/, BOOLEAN /*clearFifo*/,
                    BOOLEAN /*disableDi*/) {
    library_call call(function_id::DI_7300B_Config, cardNumber);
    if (call.status) return *call.status;
    card* c = call.c;
    if (portWidth != 8 && portWidth != 16 && portWidth != 32) return ErrorInvalidPortWidth;
    if (c->running) return ErrorContIoActive;
    c->port_width = portWidth;
    return NoError;
}

I16 DI_InitialMemoryAllocated(U16 cardNumber, U32* memSizeKb) {
    library_call call(function_id::DI_InitialMemoryAllocated, cardNumber);
    if (call.status) return *call.status;
    driver& d = call.d;
    if (!memSizeKb) return ErrorUndefinedParameter;
    *memSizeKb = d.config.memory_kb;
    return NoError;
}

I16 DO_WritePort(U16 cardNumber, U16 port, U32 value) {
    library_call call(function_id::DO_WritePort, cardNumber);
    if (call.status) return *call.status;
    card* c = call.c;
    if (port != 1) return ErrorInvalidDioPort;
    c->output = value & 0xF;
    return NoError;
}

I16 DO_WriteLine(U16 cardNumber, U16 port, U16 line, U16 state) {
    library_call call(function_id::DO_WriteLine, cardNumber);
    if (call.status) return *call.status;
    card* c = call.c;
    if (port != 1) return ErrorInvalidDioPort;
    if (line > 3) return ErrorInvalidDioLine;
    if (state > 1) return ErrorUndefinedParameter;
    c->output = (c->output & ~(1u << line)) | (static_cast<U32>(state) << line);
    return NoError;
}

I16 DI_AsyncDblBufferOverrun(U16 cardNumber, U16 operation, U16* overrunStatus) {
    library_call call(function_id::DI_AsyncDblBufferOverrun, cardNumber);
    if (call.status) return *call.status;
    card* c = call.c;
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
    library_call call(function_id::DI_ContMultiBufferSetup, cardNumber);
    if (call.status) return *call.status;
    driver& d = call.d;
    card* c = call.c;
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
    library_call call(function_id::DI_ContMultiBufferStart, cardNumber);
    if (call.status) return *call.status;
    driver& d = call.d;
    card* c = call.c;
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
    c->started = sim_clock::now();
    c->last_report = c->started;
    c->report_gaps_ms.clear();
    c->random_state = d.config.stream.seed * 0xD1B54A32D192ED03ull + static_cast<std::uint64_t>(c->index);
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
    library_call call(function_id::DI_ContStatus, cardNumber);
    if (call.status) return *call.status;
    driver& d = call.d;
    card* c = call.c;
    if (!contStatus) return ErrorUndefinedParameter;
    *contStatus = c->overrun_flag ? 1 : 0;
    if (d.config.status_bit >= 0 &&
        d.calls[static_cast<int>(function_id::DI_ContStatus)] == d.config.status_call)
        *contStatus = static_cast<U16>(*contStatus | (1u << d.config.status_bit));
    return NoError;
}

I16 DI_AsyncMultiBufferNextReady(U16 cardNumber, BOOLEAN* nextReady, U16* bufferId) {
    library_call call(function_id::DI_AsyncMultiBufferNextReady, cardNumber);
    if (call.status) return *call.status;
    driver& d = call.d;
    card* c = call.c;
    if (!nextReady || !bufferId) return ErrorUndefinedParameter;
    *nextReady = 0;
    *bufferId = 0;
    const std::size_t count = c->ring.size();
    const auto now = sim_clock::now();
    const settings& config = d.config;
    // mute=: the card fills its buffers, but nothing is reported for that time.
    if (c->running && config.mute_from_ms >= 0 &&
        now >= c->started + std::chrono::milliseconds(config.mute_from_ms) &&
        (config.mute_for_ms == 0 ||
         now < c->started + std::chrono::milliseconds(config.mute_from_ms + config.mute_for_ms)))
        return NoError;
    // The full buffers that may be reported now: in fill order, each once its lag has passed.
    std::uint64_t ready = c->reported;
    while (c->running && ready < c->filled && c->ring[ready % count].reportable <= now) ++ready;
    if (c->running && ready == c->reported) {
        ++c->empty_polls;
        const auto name = [&](std::uint64_t k) REQUIRES(driver_mutex) {
            c->hold_index = static_cast<std::size_t>(k % count);
            ++c->repeated_reports;
            *nextReady = 1;
            *bufferId = static_cast<U16>(k % count);
            return NoError;
        };
        // stale=: the buffer before the last reported one, once, while the program still holds it.
        if (config.stale_call > 0 && !c->stale_done && c->empty_polls >= config.stale_call &&
            c->reported >= 2 && c->ring[(c->reported - 2) % count].state == buffer_state::held) {
            c->stale_done = true;
            return name(c->reported - 2);
        }
        // previous=: the same, once, after the program handed it back (it is not refilled: the producer fills
        // in ring order from the buffer after the last reported one).
        const bool random_previous = config.ready_random && random_below(*c, 50) == 0;
        if (((config.previous_call > 0 && !c->previous_done && c->empty_polls >= config.previous_call) ||
             random_previous) &&
            c->reported >= 2 && count > 2 && c->ring[(c->reported - 2) % count].state != buffer_state::held) {
            c->previous_done = c->previous_done || !random_previous;
            return name(c->reported - 2);
        }
        // repeat=oldest: the oldest buffer reported whose hand-back has not landed.
        if (config.repeat_oldest || (config.ready_random && random_below(*c, 3) == 0)) {
            for (std::uint64_t k = c->reported > count ? c->reported - count : 0; k < c->reported; ++k) {
                ring_buffer& b = c->ring[k % count];
                if (b.state == buffer_state::held ||
                    (b.state == buffer_state::pending && !sim::landed(b, now)))
                    return name(k);
            }
        }
    }
    if (!c->running || ready == c->reported) return NoError;
    // Newest: every full buffer at once, named by the newest. Each: the oldest one only.
    const bool each = config.ready_random ? random_below(*c, 2) == 0 : config.ready_each;
    const std::uint64_t upto = each ? c->reported + 1 : ready;
    for (std::uint64_t k = c->reported; k < upto; ++k) c->ring[k % count].state = buffer_state::held;
    c->reported = upto;
    sim::note_report(*c, now);
    *nextReady = 1;
    *bufferId = static_cast<U16>((upto - 1) % count);
    return NoError;
}

I16 DI_AsyncMultiBuffersHandled(U16 cardNumber, U16 count, U16* bufferIds) {
    library_call call(function_id::DI_AsyncMultiBuffersHandled, cardNumber);
    if (call.status) return *call.status;
    driver& d = call.d;
    card* c = call.c;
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
        const int late =
            d.config.ready_random ? static_cast<int>(sim::random_below(*c, 51)) : d.config.late_ms;
        if (late > 0) {
            c->ring[id].state = buffer_state::pending;
            c->ring[id].lands = sim_clock::now() + std::chrono::milliseconds(late);
        } else {
            c->ring[id].state = buffer_state::free;
        }
    }
    c->wake.notify_all();
    return status;
}

I16 DI_AsyncClear(U16 cardNumber, U32* accessCount) {
    library_call call(function_id::DI_AsyncClear, cardNumber);
    if (call.status) return *call.status;
    driver& d = call.d;
    card* c = call.c;
    const bool was_running = c->running;
    const int width = c->port_width;
    sim::clear_input(*c);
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
