// The producers of the simulated cards: one thread per running card fills its ring from the card's camera
// streams or replay file, at the configured rate, and counts overruns when no buffer is free.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "platform/thread.h"
#include "sim/sim_driver.h"

namespace sim {
namespace {

constexpr std::size_t kMaxChunkSamples = 65536;  // samples written per step between state checks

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

// The record of times=: when the simulated camera produced each frame's first header word. A sample's time
// is that of the producer's clock model (base_time + (n - base) / rate for the n-th sample accounted, which
// holds also when the producer writes late); at rate=0 it is the moment the producer wrote it.
class frame_times {
  public:
    frame_times(card& c, bool on) : card_(c) {
        if (!on || c.replay || !c.streams[0]) return;
        c.streams[0]->set_log(&log_);
        gap_ = static_cast<std::uint64_t>(c.streams[0]->settings().gap);
        start_position_ = c.streams[0]->position();
        // steady_clock to UTC: one pair of readings at the producer's start.
        offset_ = std::chrono::system_clock::now().time_since_epoch() -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      sim_clock::now().time_since_epoch());
        on_ = true;
    }
    ~frame_times() {
        if (on_) card_.streams[0]->set_log(nullptr);
    }
    // After samples up to stream position `end` were written: the frames whose first header word they
    // hold, timed by the model, or by now at rate 0. lost = samples skipped so far in this run.
    void note(double rate, sim_clock::time_point base_time, std::uint64_t base, std::uint64_t lost) {
        if (!on_) return;
        const std::uint64_t end = card_.streams[0]->position();
        for (; next_ < log_.size(); ++next_) {
            const frame_record& r = log_[next_];
            const std::uint64_t header = r.first_word + gap_;
            if (header >= end) break;
            if (header < start_position_) continue;  // produced before this run
            const std::uint64_t accounted = header - start_position_;
            const sim_clock::time_point at =
                rate > 0.0
                    ? base_time +
                          std::chrono::duration_cast<sim_clock::duration>(std::chrono::duration<double>(
                              (static_cast<double>(accounted) - static_cast<double>(base)) / rate))
                    : sim_clock::now();
            const auto utc = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(at.time_since_epoch()) +
                offset_);
            constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ULL;
            lines_.push_back({accounted - lost, r.frame_number,
                              kUnixEpochIn100ns + static_cast<std::uint64_t>(utc.count() / 100)});
        }
    }
    // After samples were skipped (lost): the frames whose first header word they held are not recorded.
    void skipped() {
        if (!on_) return;
        const std::uint64_t end = card_.streams[0]->position();
        while (next_ < log_.size() && log_[next_].first_word + gap_ < end) ++next_;
    }
    // Appends the record to path (the driver's mutex held: producers of several cards share the file).
    void write(const std::string& path) const REQUIRES(driver_mutex) {
        if (!on_) return;
        if (std::FILE* out = std::fopen(path.c_str(), "a")) {
            for (const line& l : lines_)
                std::fprintf(out, "%d %llu %u %llu\n", card_.index, static_cast<unsigned long long>(l.clock),
                             static_cast<unsigned>(l.frame_number), static_cast<unsigned long long>(l.utc));
            std::fclose(out);
        }
    }

  private:
    struct line {
        std::uint64_t clock;  // samples delivered before the header word: the recorder's DATCLOCK
        std::uint16_t frame_number;
        std::uint64_t utc;  // 100-ns units since 1601-01-01
    };
    card& card_;
    bool on_ = false;
    std::vector<frame_record> log_;
    std::size_t next_ = 0;
    std::uint64_t gap_ = 0;
    std::uint64_t start_position_ = 0;
    std::chrono::system_clock::duration offset_{};
    std::vector<line> lines_;
};

}  // namespace

void producer_main(driver* d, card* c, double rate, int width) {
    // Named apart from the program's own threads, so that its CPU time (a real card's DMA costs none) can
    // be told from the program's.
    platform::set_current_thread_name("sim producer");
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
    platform::MutexLock lock(driver_mutex);
    frame_times times(*c, !d->config.times.empty());
    while (!c->stop) {
        ring_buffer& b = c->ring[c->fill_index];
        // A free buffer just named again waits for the program's next call (at most a poll): the samples
        // due meanwhile come late, none is lost. A buffer not free is an overrun as always.
        if (position == 0 && c->fill_index == c->hold_index && landed(b, clock::now())) {
            c->wake.wait_for(lock, std::chrono::milliseconds(1));
            continue;
        }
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
                times.skipped();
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
        times.note(rate, base_time, base, accounted - c->accessed);
        if (position == c->ring[c->fill_index].samples) {
            c->ring[c->fill_index].state = buffer_state::full;
            // lag= and ready=random: the driver reports the buffer only some time after it is full.
            const int lag =
                d->config.ready_random ? static_cast<int>(random_below(*c, 31)) : d->config.lag_ms;
            c->ring[c->fill_index].reportable = clock::now() + std::chrono::milliseconds(lag);
            c->full_samples += position;
            ++c->filled;
            c->fill_index = (c->fill_index + 1) % c->ring.size();
            position = 0;
        }
    }
    times.write(d->config.times);
}

void clear_input(card& c) {
    if (c.running) note_report(c, sim_clock::now());
    driver::stop_producer(c);
    c.running = false;
    c.stop = false;
    c.ring.clear();
}

}  // namespace sim
