#pragma once
// The simulated driver's state, shared by its parts inside the simulator: the library functions
// (pcidask_sim.cpp), the driver and its control functions (sim_driver.cpp) and the producers that fill the
// cards' buffers (sim_producer.cpp). Nothing outside sim/ includes this.
//
// One mutex (driver_mutex) guards every card's state; a producer holds it only to check and change buffer
// states and writes sample data with it released (into buffers the driver owns at that moment). Camera
// streams and replay positions belong to the producer while it runs and to the API thread otherwise (thread
// start and join order the two).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cards/pcidask.h"
#include "platform/mutex.h"
#include "sim/camera_stream.h"
#include "sim/sim_settings.h"

namespace sim {

inline constexpr int kMaxCardNumbers = 32;
inline constexpr std::size_t kNoHold = static_cast<std::size_t>(-1);

// The driver's lock (see above): one for the process, as the driver is.
inline platform::Mutex driver_mutex;

// pending: handed back, the hand-back not yet landed (late=).
enum class buffer_state : std::uint8_t { free, full, held, pending };

using sim_clock = std::chrono::steady_clock;

struct ring_buffer {
    void* address;
    std::uint32_t samples;
    buffer_state state GUARDED_BY(driver_mutex);
    sim_clock::time_point lands GUARDED_BY(driver_mutex){};  // when a pending hand-back lands
    // A full buffer is reported from then on (lag=, ready=random).
    sim_clock::time_point reportable GUARDED_BY(driver_mutex){};
};

struct card {
    int index = 0;
    int number GUARDED_BY(driver_mutex) = -1;     // card number while registered
    int port_width GUARDED_BY(driver_mutex) = 0;  // 8, 16 or 32 bits; 0 until configured
    std::uint32_t output GUARDED_BY(driver_mutex) = 0;

    std::vector<ring_buffer> ring GUARDED_BY(driver_mutex);
    bool running GUARDED_BY(driver_mutex) = false;  // started and not yet cleared
    bool stop GUARDED_BY(driver_mutex) = false;     // asks the producer to end
    std::thread producer;
    platform::CondVar wake;                               // hand-backs and stop requests
    std::size_t fill_index GUARDED_BY(driver_mutex) = 0;  // buffer the producer fills next
    std::uint64_t filled GUARDED_BY(driver_mutex) = 0;    // buffers completed in this run
    std::uint64_t reported GUARDED_BY(driver_mutex) = 0;  // buffers reported through next-ready in this run
    std::uint64_t accessed GUARDED_BY(driver_mutex) = 0;  // samples written in this run
    std::uint64_t full_samples GUARDED_BY(driver_mutex) = 0;  // samples of the buffers completed in this run
    long empty_polls GUARDED_BY(driver_mutex) = 0;  // next-ready calls that found no new full buffer (stale=)
    bool stale_done GUARDED_BY(driver_mutex) = false;
    bool previous_done GUARDED_BY(driver_mutex) = false;
    // A buffer named full again (repeat=, previous=, stale=) is not refilled before the program's next call
    // on the card: the program reads what a report names before it calls again (as a real card's transfer
    // into a buffer starts long after its hand-back lands), so the simulated refill never overlaps it.
    std::size_t hold_index GUARDED_BY(driver_mutex) = kNoHold;
    sim_clock::time_point started GUARDED_BY(driver_mutex){};  // the start of input (mute=)
    // ready=random: the card's own generator, from the seed.
    std::uint64_t random_state GUARDED_BY(driver_mutex) = 0;
    bool overrun_flag GUARDED_BY(driver_mutex) = false;
    long overruns GUARDED_BY(driver_mutex) = 0;
    long violations GUARDED_BY(driver_mutex) = 0;
    // Reports naming a buffer again (see sim::repeated_reports).
    long repeated_reports GUARDED_BY(driver_mutex) = 0;
    // The start of input or the last report naming newly full buffers, and the long gaps between them in
    // this run (see sim::report_gaps_ms).
    sim_clock::time_point last_report GUARDED_BY(driver_mutex){};
    std::vector<long> report_gaps_ms GUARDED_BY(driver_mutex);

    std::unique_ptr<camera_stream> streams[2];  // made at the first start (building the sky takes a while)
    const std::vector<unsigned char>* replay = nullptr;
    std::uint64_t replay_position = 0;  // bytes delivered or lost
};

struct driver {
    bool configured GUARDED_BY(driver_mutex) = false;
    settings config GUARDED_BY(driver_mutex);
    std::vector<std::unique_ptr<card>> cards GUARDED_BY(driver_mutex);
    std::map<std::string, std::vector<unsigned char>> replay_files GUARDED_BY(driver_mutex);
    long calls[kFunctionCount] GUARDED_BY(driver_mutex) = {};
    card* by_number[kMaxCardNumbers] GUARDED_BY(driver_mutex) = {};
    // hang=: never freed, since a hung call may still wait on it when the process ends.
    platform::CondVar* hang_wake = new platform::CondVar;
    long hang_generation GUARDED_BY(driver_mutex) = 0;
    int hung GUARDED_BY(driver_mutex) = 0;
    int in_progress GUARDED_BY(driver_mutex) = 0;  // library calls entered and not yet returned

    ~driver();

    // Stops the card's producer, if any; releases the lock while joining.
    static void stop_producer(card& c) REQUIRES(driver_mutex);
    void release_hangs() REQUIRES(driver_mutex);
    void drop_cards() REQUIRES(driver_mutex);
    // Configures from text (null: no settings); the lock is held. False, with one message on standard
    // error, for bad settings: the driver then has no card.
    bool configure_locked(const char* text) REQUIRES(driver_mutex);
    bool load_replays(std::string& error) REQUIRES(driver_mutex);
    stream_settings stream_of(int card_index, int thread) const REQUIRES(driver_mutex);
    // Every library call starts here: configures on the first call, counts the call, blocks it when a hang
    // rule says so, and returns the status that a fail rule forces, if any.
    std::optional<I16> enter(platform::MutexLock& lock, function_id id) REQUIRES(driver_mutex);

    card* registered(U16 number) REQUIRES(driver_mutex) {
        return number < kMaxCardNumbers ? by_number[number] : nullptr;
    }
    card* card_at(int index) REQUIRES(driver_mutex) {
        return index >= 0 && index < static_cast<int>(cards.size()) ? cards[index].get() : nullptr;
    }
};

driver& the_driver();

// ready=random: the next number of the card's generator, below n (n >= 1).
std::uint64_t random_below(card& c, std::uint64_t n) REQUIRES(driver_mutex);

// The shortest gap between two reports of newly full buffers that is recorded, and the most recorded
// per run.
inline constexpr long kReportGapMs = 250;
inline constexpr std::size_t kMaxReportGaps = 1000;
// Card c names newly full buffers at `now` (or its input is cleared then): records the gap since the
// last such report, or since the start of input, when it is long.
void note_report(card& c, sim_clock::time_point now) REQUIRES(driver_mutex);

// Makes a pending hand-back of buffer b free once it has landed; true when b is free.
bool landed(ring_buffer& b, sim_clock::time_point now) REQUIRES(driver_mutex);

// The producer thread of card c: fills its ring at `rate` samples per second (0: as fast as buffers come
// back) with samples of `width` bits until c->stop.
void producer_main(driver* d, card* c, double rate, int width);

// Stops input on the card and drops its ring.
void clear_input(card& c) REQUIRES(driver_mutex);

}  // namespace sim
