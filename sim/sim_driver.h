#pragma once
// The simulated driver's state, shared by its parts inside the simulator: the library functions
// (pcidask_sim.cpp), the driver and its control functions (sim_driver.cpp) and the producers that fill the
// cards' buffers (sim_producer.cpp). Nothing outside sim/ includes this.
//
// One mutex guards every card's state; a producer holds it only to check and change buffer states and
// writes sample data with it released (into buffers the driver owns at that moment). Camera streams and
// replay positions belong to the producer while it runs and to the API thread otherwise (thread start
// and join order the two).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cards/pcidask.h"
#include "sim/camera_stream.h"
#include "sim/sim_settings.h"

namespace sim {

inline constexpr int kMaxCardNumbers = 32;
inline constexpr std::size_t kNoHold = static_cast<std::size_t>(-1);

// pending: handed back, the hand-back not yet landed (late=).
enum class buffer_state : std::uint8_t { free, full, held, pending };

using sim_clock = std::chrono::steady_clock;

struct ring_buffer {
    void* address;
    std::uint32_t samples;
    buffer_state state;
    sim_clock::time_point lands{};       // when a pending hand-back lands
    sim_clock::time_point reportable{};  // a full buffer is reported from then on (lag=, ready=random)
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
    bool previous_done = false;
    // A buffer named full again (repeat=, previous=, stale=) is not refilled before the program's next call
    // on the card: the program reads what a report names before it calls again (as a real card's transfer
    // into a buffer starts long after its hand-back lands), so the simulated refill never overlaps it.
    std::size_t hold_index = kNoHold;
    sim_clock::time_point started{};  // the start of input (mute=)
    std::uint64_t random_state = 0;   // ready=random: the card's own generator, from the seed
    bool overrun_flag = false;
    long overruns = 0;
    long violations = 0;
    long repeated_reports = 0;  // reports naming a buffer again (see sim::repeated_reports)
    // The start of input or the last report naming newly full buffers, and the long gaps between them in
    // this run (see sim::report_gaps_ms).
    sim_clock::time_point last_report{};
    std::vector<long> report_gaps_ms;

    std::unique_ptr<camera_stream> streams[2];  // made at the first start (building the sky takes a while)
    const std::vector<unsigned char>* replay = nullptr;
    std::uint64_t replay_position = 0;  // bytes delivered or lost
};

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

    ~driver();

    // Stops the card's producer, if any; releases the lock while joining.
    static void stop_producer(std::unique_lock<std::mutex>& lock, card& c);
    void release_hangs();
    void drop_cards(std::unique_lock<std::mutex>& lock);
    // Configures from text (null: no settings); the lock is held. False, with one message on standard
    // error, for bad settings: the driver then has no card.
    bool configure_locked(std::unique_lock<std::mutex>& lock, const char* text);
    bool load_replays(std::string& error);
    stream_settings stream_of(int card_index, int thread) const;
    // Every library call starts here: configures on the first call, counts the call, blocks it when a hang
    // rule says so, and returns the status that a fail rule forces, if any.
    std::optional<I16> enter(std::unique_lock<std::mutex>& lock, function_id id);

    card* registered(U16 number) { return number < kMaxCardNumbers ? by_number[number] : nullptr; }
    card* card_at(int index) {
        return index >= 0 && index < static_cast<int>(cards.size()) ? cards[index].get() : nullptr;
    }
};

driver& the_driver();

// ready=random: the next number of the card's generator, below n (n >= 1).
std::uint64_t random_below(card& c, std::uint64_t n);

// The shortest gap between two reports of newly full buffers that is recorded, and the most recorded
// per run.
inline constexpr long kReportGapMs = 250;
inline constexpr std::size_t kMaxReportGaps = 1000;
// Card c names newly full buffers at `now` (or its input is cleared then): records the gap since the
// last such report, or since the start of input, when it is long.
void note_report(card& c, sim_clock::time_point now);

// Makes a pending hand-back of buffer b free once it has landed; true when b is free.
bool landed(ring_buffer& b, sim_clock::time_point now);

// The producer thread of card c: fills its ring at `rate` samples per second (0: as fast as buffers come
// back) with samples of `width` bits until c->stop.
void producer_main(driver* d, card* c, double rate, int width);

// Stops input on the card and drops its ring.
void clear_input(std::unique_lock<std::mutex>& lock, card& c);

}  // namespace sim
