// The simulated card library through its public functions: registration, arguments, fail injection,
// call counting, the ring protocol with its producer thread, and replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cards/pcidask.h"
#include "sim/camera_stream.h"
#include "sim/sim_control.h"
#include "tests/sim/stream_parser.h"
#include "tests/support/wait.h"

namespace {

using zfg_test::WaitUntil;

using clock_type = std::chrono::steady_clock;

// Drives one card's continuous input the way the card layer does: clear the overrun flag, set up the
// buffers in order, start, then poll; buffers are taken in ring order and handed back one by one.
class ring_consumer {
  public:
    // Each buffer gets samples × width / 8 bytes, so 1000 samples at width 32 give 4000 bytes and
    // 4000 samples at width 16 give 8000 bytes. The buffers live as long as the consumer, because
    // the card keeps writing into them between start() and stop().
    ring_consumer(U16 number, int width, int buffers, std::uint32_t samples)
        : number_(number), width_(width) {
        for (int i = 0; i < buffers; ++i)
            buffers_.emplace_back(static_cast<std::size_t>(samples) * width / 8);
    }

    // A failing ASSERT here returns only from start(), not from the test. The caller's loops check
    // HasFailure() or get empty results from take(), so they stop without waiting for data that
    // never comes.
    void start() {
        // Mode 1 clears the overrun flag, as the stall test shows when it reads with 0 and then
        // clears with 1. The starting value 7 only makes sure the call writes the variable and
        // leaves nothing over from before.
        U16 overrun = 7;
        ASSERT_EQ(DI_AsyncDblBufferOverrun(number_, 1, &overrun), NoError);
        // Buffers must be set up in ring order, because the card hands out ids in setup order and
        // the test expects buffer i to get id i. The sample count passed back is bytes × 8 /
        // width, which undoes the constructor's sizing.
        for (std::size_t i = 0; i < buffers_.size(); ++i) {
            U16 id = 0xFFFF;
            ASSERT_EQ(
                DI_ContMultiBufferSetup(number_, buffers_[i].data(),
                                        static_cast<std::uint32_t>(buffers_[i].size() * 8 / width_), &id),
                NoError);
            ASSERT_EQ(id, i);
        }
        // The ring order restarts at buffer 0 on every start. TheCameraRunsOnFromOneRunToTheNext
        // calls start() three times on one consumer and relies on this.
        next_ = 0;
        ASSERT_EQ(DI_ContMultiBufferStart(number_, 0, 500000.0), NoError);
    }

    // Polls until at least one new buffer is reported (or the deadline passes); returns the newly owned
    // ids in ring order. Checks that the reported id continues the ring order.
    std::vector<int> take(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        // The limit is scaled by the shared timeout factor, so slow machines get proportionally
        // longer before a missing report counts as a failure.
        const auto deadline = clock_type::now() + limit * zfg_test::TimeoutScale();
        while (clock_type::now() < deadline) {
            bool ready = false;
            U16 id = 0;
            EXPECT_EQ(DI_AsyncMultiBufferNextReady(number_, &ready, &id), NoError);
            if (ready) {
                EXPECT_LT(id, buffers_.size());
                std::vector<int> ids;
                // The card names only the newest ready buffer, so the result is every id from
                // next_ up to and including that id, wrapping around the ring. Example: with 4
                // buffers, next_ 2 and reported id 0, the result is {2, 3, 0} and next_ becomes 1.
                // If the reported id equals next_, the result is that id alone.
                for (;;) {
                    ids.push_back(next_);
                    EXPECT_LE(ids.size(), buffers_.size())
                        << "reported id " << id << " is not ahead in ring order";
                    // For any id inside the ring the walk ends within one round. An id outside the
                    // ring is never reached, so the walk stops after one id more than the ring
                    // holds instead of looping forever.
                    if (ids.size() > buffers_.size()) break;
                    const bool last = next_ == id;
                    next_ = (next_ + 1) % static_cast<int>(buffers_.size());
                    if (last) break;
                }
                return ids;
            }
            // The 200 µs pause keeps the poll from spinning on the library while the producer
            // thread fills buffers.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The empty result tells calling loops that nothing arrived. Together with HasFailure() it
        // ends their waiting.
        ADD_FAILURE() << "no buffer reported within the time limit";
        return {};
    }

    // One hand-back per call, one id at a time. It leaves next_ alone, so handing back buffers
    // without taking them does not move the ring order.
    void hand_back(int id) {
        U16 one = static_cast<U16>(id);
        EXPECT_EQ(DI_AsyncMultiBuffersHandled(number_, 1, &one), NoError);
    }

    // The count comes from the clear. By default it is in samples; the clear_count case shows that
    // its unit depends on the settings.
    std::uint32_t stop() {
        std::uint32_t count = 0;
        EXPECT_EQ(DI_AsyncClear(number_, &count), NoError);
        return count;
    }

    // The result is a reference to the memory the card writes into. Tests copy it and compare
    // later, to see whether the card wrote into a buffer the program held.
    std::vector<unsigned char>& buffer(int id) { return buffers_[id]; }
    int count() const { return static_cast<int>(buffers_.size()); }

  private:
    U16 number_;
    int width_;
    // The id of the oldest buffer not yet taken, which is where the next take() begins.
    int next_ = 0;
    std::vector<std::vector<unsigned char>> buffers_;
};

// Appends a buffer's samples as 16-bit words.
void append_words(std::vector<std::uint16_t>& words, const std::vector<unsigned char>& bytes) {
    // Only whole 16-bit words are copied; an odd last byte is dropped. The bytes are copied as
    // they lie in memory, so the words keep the host byte order the card wrote them in.
    const std::size_t n = bytes.size() / 2;
    const std::size_t at = words.size();
    words.resize(at + n);
    std::memcpy(words.data() + at, bytes.data(), n * 2);
}

// The words the card should deliver for data thread `thread` from the start, without loss.
std::vector<std::uint16_t> reference_words(int card, int thread, std::size_t count) {
    // A new stream built from the card's settings starts at the camera's first word. Comparing
    // against it therefore proves that nothing was lost or reordered since the run began.
    sim::camera_stream stream(sim::card_stream_settings(card, thread));
    std::vector<std::uint16_t> words(count);
    stream.fill(words.data(), count);
    return words;
}

U16 register_card(int index) {
    // A negative number is recorded as a test failure, but the test goes on.
    const I16 number = Register_Card(PCI_7300A_RevB, static_cast<U16>(index));
    EXPECT_GE(number, 0);
    return static_cast<U16>(number);
}

U16 open_card(int index, int width) {
    const U16 number = register_card(index);
    // Only the port width varies between tests; the other configuration arguments stay fixed.
    EXPECT_EQ(DI_7300B_Config(number, static_cast<U16>(width), 2, 0, 1, 0, 1, 1), NoError);
    return number;
}

class SimDriver : public ::testing::Test {
  protected:
    // An empty configuration restores the defaults and, as the call-counting test shows, resets
    // the counters. Each test therefore starts from one default card whatever the one before it
    // set.
    void TearDown() override { sim::configure(""); }
};

// ---------------------------------------------------------------------------------------------------
// Registration and plain calls.

TEST_F(SimDriver, CardsAreFoundByIndexUpToTheConfiguredCount) {
    const struct {
        const char* settings;
        int cards;
    } cases[] = {{"", 1}, {"cards=0", 0}, {"cards=3", 3}, {"cards=32", 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_TRUE(sim::configure(c.settings));
        int found = 0;
        // Indices are probed upward until registration fails, the way a program counts cards. Each
        // card is released at once, so the next probe is not refused because a card is still open.
        for (;;) {
            const I16 number = Register_Card(PCI_7300A_RevB, static_cast<U16>(found));
            if (number < 0) {
                EXPECT_EQ(number, ErrorInvalidCardNumber);
                break;
            }
            EXPECT_LT(number, 32);
            EXPECT_EQ(Release_Card(static_cast<U16>(number)), NoError);
            ++found;
        }
        EXPECT_EQ(found, c.cards);
        // Once released, no index may stay registered, or later cases would find it taken.
        for (int i = 0; i < c.cards; ++i) EXPECT_FALSE(sim::is_registered(i));
    }
}

TEST_F(SimDriver, RegistrationRefusesWrongTypeAndSecondOpenAndFreesOnRelease) {
    ASSERT_TRUE(sim::configure("cards=2"));
    // Card type 1 is not the simulated type, so the call is refused before the index is looked at.
    EXPECT_EQ(Register_Card(1, 0), ErrorUnknownCardType);
    const I16 a = Register_Card(PCI_7300A_RevB, 1);
    ASSERT_GE(a, 0);
    EXPECT_TRUE(sim::is_registered(1));
    // Opening an index that is already open is refused, and a release frees the index again for a
    // new registration.
    EXPECT_LT(Register_Card(PCI_7300A_RevB, 1), 0);
    const I16 b = Register_Card(PCI_7300A_RevB, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(Release_Card(static_cast<U16>(a)), NoError);
    EXPECT_FALSE(sim::is_registered(1));
    EXPECT_EQ(Release_Card(static_cast<U16>(a)), ErrorCardNotRegistered);
    EXPECT_GE(Register_Card(PCI_7300A_RevB, 1), 0);
}

// Every function on a card number that is not registered fails like the real library.
TEST_F(SimDriver, CallsOnUnregisteredCardNumbersFail) {
    ASSERT_TRUE(sim::configure("cards=2"));
    // Registering card 0 makes number 0 valid. Number 1 is then a plausible number that was never
    // handed out, and 31, 32 and 0xFFFF lie at and beyond the top of the range.
    ASSERT_EQ(register_card(0), 0);
    std::vector<unsigned char> buffer(64);
    for (U16 number : {U16{1}, U16{31}, U16{32}, U16{0xFFFF}}) {
        SCOPED_TRACE(number);
        std::uint32_t a = 0, b = 0;
        U16 u = 0;
        bool ready = false;
        EXPECT_EQ(Release_Card(number), ErrorCardNotRegistered);
        EXPECT_EQ(GetBaseAddr(number, &a, &b), ErrorCardNotRegistered);
        EXPECT_EQ(DI_7300B_Config(number, 32, 2, 0, 1, 0, 1, 1), ErrorCardNotRegistered);
        EXPECT_EQ(DI_InitialMemoryAllocated(number, &a), ErrorCardNotRegistered);
        EXPECT_EQ(DO_WritePort(number, 1, 0), ErrorCardNotRegistered);
        EXPECT_EQ(DO_WriteLine(number, 1, 3, 1), ErrorCardNotRegistered);
        EXPECT_EQ(DI_AsyncDblBufferOverrun(number, 0, &u), ErrorCardNotRegistered);
        EXPECT_EQ(DI_ContMultiBufferSetup(number, buffer.data(), 16, &u), ErrorCardNotRegistered);
        EXPECT_EQ(DI_ContMultiBufferStart(number, 0, 500000.0), ErrorCardNotRegistered);
        EXPECT_EQ(DI_ContStatus(number, &u), ErrorCardNotRegistered);
        EXPECT_EQ(DI_AsyncMultiBufferNextReady(number, &ready, &u), ErrorCardNotRegistered);
        EXPECT_EQ(DI_AsyncMultiBuffersHandled(number, 1, &u), ErrorCardNotRegistered);
        EXPECT_EQ(DI_AsyncClear(number, &a), ErrorCardNotRegistered);
    }
}

TEST_F(SimDriver, ArgumentsAreChecked) {
    // One KiB of simulated DMA memory makes the transfer limit small enough to test exactly.
    ASSERT_TRUE(sim::configure("memory_kb=1"));
    const U16 n = register_card(0);
    U16 id = 0;
    std::vector<unsigned char> memory(2048);

    // Width 24 is refused. Setting up a buffer before any successful configure fails with the
    // data-width error, because no width is known yet.
    EXPECT_EQ(DI_7300B_Config(n, 24, 2, 0, 1, 0, 1, 1), ErrorInvalidPortWidth);
    EXPECT_EQ(DI_ContMultiBufferSetup(n, memory.data(), 16, &id), ErrorDIODataWidthError) << "not configured";
    EXPECT_EQ(DI_7300B_Config(n, 32, 2, 0, 1, 0, 1, 1), NoError);

    std::uint32_t kb = 0;
    EXPECT_EQ(DI_InitialMemoryAllocated(n, &kb), NoError);
    EXPECT_EQ(kb, 1u);
    // 1 KiB of DMA memory: 256 samples of 32 bits in all; exactly that much is accepted, more is not.
    EXPECT_EQ(DI_ContMultiBufferSetup(n, memory.data(), 128, &id), NoError);
    EXPECT_EQ(id, 0);
    // The first 128 samples use 512 bytes. Another 130 would make 258 samples, over the 256 that
    // fit. The refused call takes no memory: a second 128 still fits and gets id 1.
    EXPECT_EQ(DI_ContMultiBufferSetup(n, memory.data() + 512, 130, &id), ErrorTransferCountTooLarge);
    EXPECT_EQ(DI_ContMultiBufferSetup(n, memory.data() + 512, 128, &id), NoError);
    EXPECT_EQ(id, 1);
    // A null buffer and a zero sample count are both refused as undefined parameters, and a sample
    // rate of 0 is refused.
    EXPECT_EQ(DI_ContMultiBufferSetup(n, nullptr, 2, &id), ErrorUndefinedParameter);
    EXPECT_EQ(DI_ContMultiBufferSetup(n, memory.data(), 0, &id), ErrorUndefinedParameter);
    EXPECT_EQ(DI_ContMultiBufferStart(n, 0, 0.0), ErrorInvalidSampleRate);
    std::uint32_t count = 1;
    // A clear with no run reports a count of 0 and drops the buffers already set up, so starting
    // afterwards is refused.
    EXPECT_EQ(DI_AsyncClear(n, &count), NoError) << "clear without a run";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DI_ContMultiBufferStart(n, 0, 500000.0), ErrorContIoNotAllowed) << "clear drops the ring";

    EXPECT_EQ(DO_WritePort(n, 1, 0x1F), NoError);
    EXPECT_EQ(sim::output_lines(0), 0xFu);
    EXPECT_EQ(DO_WriteLine(n, 1, 2, 0), NoError);
    EXPECT_EQ(sim::output_lines(0), 0xBu);
    EXPECT_EQ(DO_WriteLine(n, 1, 4, 1), ErrorInvalidDioLine);
    EXPECT_EQ(DO_WritePort(n, 0, 1), ErrorInvalidDioPort);
    // Only modes 0 and 1 are accepted for the overrun call, and the result pointer must not be
    // null.
    EXPECT_EQ(DI_AsyncDblBufferOverrun(n, 0, nullptr), ErrorUndefinedParameter);
    EXPECT_EQ(DI_AsyncDblBufferOverrun(n, 2, &id), ErrorUndefinedParameter);
}

// ---------------------------------------------------------------------------------------------------
// Ring protocol with the producer.

// rate=0: the data arrive exactly as the camera sends them, across buffer boundaries, wraps and runs,
// and nothing is lost however long the program holds the buffers.
TEST_F(SimDriver, RateZeroDeliversTheExactStreamWithoutOverrun) {
    // The cases cover odd sample counts, headers, a 16-bit port, the errors setting, and a ring of
    // a single buffer, each for several times around the ring.
    const struct {
        const char* settings;
        int width;
        int buffers;
        std::uint32_t samples;
        int rounds;  // times around the ring
    } cases[] = {
        {"rate=0 width=40 height=7 gap=3", 32, 4, 1000, 3},
        {"rate=0 width=40 height=7 gap=3 headers=5 pattern=ramp", 32, 3, 999, 2},
        {"rate=0 width=17 height=3 ccd=9 frame=16380", 16, 2, 512, 4},
        {"rate=0 errors=0.5 width=20 height=5", 32, 5, 333, 2},
        {"rate=0 width=8 height=2", 32, 1, 100, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_TRUE(sim::configure(c.settings));
        const U16 number = open_card(0, c.width);
        // Each 16 bits of port width carry one data thread, so width 32 interleaves two threads
        // and width 16 has one.
        const int threads = c.width / 16;
        std::vector<std::uint16_t> samples;  // every delivered buffer in order, as words
        ring_consumer ring(number, c.width, c.buffers, c.samples);
        ring.start();
        int taken = 0;
        bool stalled = false;
        // The loop ends on failure as well, because take() returns nothing after a timeout and the
        // loop would otherwise never reach its count.
        while (taken < c.buffers * c.rounds && !::testing::Test::HasFailure()) {
            for (int id : ring.take()) {
                // The copy is taken before the stall, so any write by the card during the wait
                // shows up in the comparison below.
                const std::vector<unsigned char> copy = ring.buffer(id);
                ++taken;
                if (!stalled) {  // hold the first buffer until the producer has filled the whole ring
                    stalled = true;
                    // With rate=0 the producer fills the whole ring and then waits for hand-backs.
                    // Holding the first buffer until all buffers are filled makes the card reach
                    // the point where an overrun could happen, and at rate=0 none may.
                    EXPECT_TRUE(WaitUntil([&] { return sim::filled_buffers(0) >= c.buffers; }))
                        << sim::filled_buffers(0) << " of " << c.buffers << " buffers filled";
                }
                EXPECT_EQ(ring.buffer(id), copy) << "buffer " << id << " changed while the program held it";
                append_words(samples, copy);
                ring.hand_back(id);
            }
        }
        const std::uint32_t accessed = ring.stop();
        // The clear's count covers at least every taken buffer, for example 4 buffers × 3 rounds ×
        // 1000 samples = 12000.
        EXPECT_GE(accessed, static_cast<std::uint32_t>(taken) * c.samples);
        EXPECT_EQ(sim::overrun_count(0), 0);
        EXPECT_EQ(sim::protocol_violations(0), 0);
        for (int t = 0; t < threads; ++t) {
            // The interleaved words are split into one sequence per thread, and each sequence must
            // match the camera's stream word for word.
            const auto got = sim_test::thread_words(samples, threads, t);
            EXPECT_EQ(got, reference_words(0, t, got.size())) << "thread " << t;
        }
        ASSERT_EQ(Release_Card(number), NoError);
    }
}

// Extends 14-bit frame numbers to a monotonic count, as a decoder does.
struct frame_counter {
    // -1 means no frame has been seen yet, so the first number is taken as it stands.
    long last = -1;
    long extend(std::uint16_t number) {
        long f = number;
        if (last != -1) {
            // The high bits are kept from the last count and the low 14 bits are replaced. If the
            // result went backwards, the camera's counter wrapped. Example: last 16383 and number
            // 2 give 2, which is less, so 16386; then number 5 gives 16384 | 5 = 16389. A repeated
            // number gives the same count. A gap of 16384 frames or more cannot be seen.
            f = (last & ~0x3FFFL) | number;
            if (f < last) f += 16384;
        }
        last = f;
        return f;
    }
};

// With a rate set, a program that stalls loses data but never sees corrupted data: the overrun is
// reported, held buffers stay untouched, every frame that arrives whole is exact, and the camera's frame
// numbers run on over the lost stretch.
TEST_F(SimDriver, StalledConsumerWithRateGetsAnOverrunAndLosesWholeStretchesOnly) {
    const struct {
        const char* settings;
        int width;
        int buffers;
        std::uint32_t samples;
    } cases[] = {
        {"rate=2000000 pattern=ramp width=64 height=16 gap=4", 32, 4, 2048},
        {"rate=5000000 pattern=ramp width=100 height=9 gap=2 headers=4", 16, 3, 4000},
        {"rate=1000000 pattern=ramp width=30 height=30 gap=8", 32, 2, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_TRUE(sim::configure(c.settings));
        const U16 number = open_card(0, c.width);
        const int threads = c.width / 16;
        ring_consumer ring(number, c.width, c.buffers, c.samples);
        ring.start();
        std::vector<std::uint16_t> samples;

        // Take the first buffers and hold them until the card reports the overrun.
        const std::vector<int> held = ring.take();
        std::vector<std::vector<unsigned char>> copies;
        for (int id : held) copies.push_back(ring.buffer(id));
        U16 overrun = 0;
        ASSERT_TRUE(WaitUntil([&] {
            // Mode 0 only reads the flag, so polling does not clear it.
            EXPECT_EQ(DI_AsyncDblBufferOverrun(number, 0, &overrun), NoError);
            return overrun != 0;
        })) << "no overrun reported while the program held every buffer";
        U16 status = 0;
        EXPECT_EQ(DI_ContStatus(number, &status), NoError);
        // While the overrun is reported, the status has bit 0 set.
        EXPECT_EQ(status & 1, 1);
        // The 20 ms pause lets more camera data go by while the ring is full, so a whole stretch
        // is lost rather than a few samples.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the camera runs on meanwhile
        for (std::size_t i = 0; i < held.size(); ++i) {
            // Held buffers must be exactly as they were when taken, even though the card overran
            // during the hold.
            EXPECT_EQ(ring.buffer(held[i]), copies[i]) << "held buffer " << held[i] << " was written";
            append_words(samples, copies[i]);
            ring.hand_back(held[i]);
        }
        // Then keep up for a few rounds.
        for (int taken = 0; taken < 3 * c.buffers && !HasFailure();) {
            for (int id : ring.take()) {
                append_words(samples, ring.buffer(id));
                ring.hand_back(id);
                ++taken;
            }
        }
        ring.stop();
        EXPECT_EQ(DI_AsyncDblBufferOverrun(number, 0, &overrun), NoError);
        // Neither the clear nor later runs reset the flag; only mode 1 does, and afterwards a read
        // gives 0.
        EXPECT_NE(overrun, 0) << "the flag stays until cleared";
        EXPECT_EQ(DI_AsyncDblBufferOverrun(number, 1, &overrun), NoError);
        EXPECT_EQ(DI_AsyncDblBufferOverrun(number, 0, &overrun), NoError);
        EXPECT_EQ(overrun, 0);
        const long overruns = sim::overrun_count(0);
        EXPECT_GE(overruns, 1);
        EXPECT_EQ(sim::protocol_violations(0), 0);

        for (int t = 0; t < threads; ++t) {
            SCOPED_TRACE(testing::Message() << "thread " << t);
            const auto frames = sim_test::parse_stream(sim_test::thread_words(samples, threads, t));
            frame_counter counter;
            long previous = -1;
            int good = 0, spliced = 0;
            bool jumped = false;
            for (const auto& f : frames) {
                if (f.fault != sim::fault_kind::none) {
                    ++spliced;
                    continue;
                }
                // The setting checked below shows a card's ccd as its base plus 2 × card plus
                // thread. Here card 0 with the default base gives each thread its own index.
                EXPECT_EQ(f.ccd, t);
                // A lost stretch a whole number of frames long, inside a frame's last line, joins two frames
                // whose headers agree: only the pixels tell. It counts as spliced, as a frame cut by a loss.
                bool exact = true;
                // Ramp pixels equal (x + y + frame) mod 16384. For example, frame 5 at x 3, y 2
                // holds 10. One wrong pixel marks the frame as spliced.
                for (int y = 0; y < f.height && exact; ++y)
                    for (int x = 0; x < f.width && exact; ++x)
                        exact = f.pixels[y * f.width + x] == (x + y + f.frame) % 16384;
                if (!exact) {
                    ++spliced;
                    continue;
                }
                ++good;
                const long n = counter.extend(f.frame);
                // Extended frame numbers must strictly increase across the whole kept stream. A
                // step greater than one means frames were skipped, which must happen because data
                // was lost during the stall.
                if (previous >= 0) {
                    EXPECT_GT(n, previous);
                    jumped |= n > previous + 1;
                }
                previous = n;
            }
            EXPECT_GT(good, 0);
            EXPECT_TRUE(jumped) << "frames lost during the stall show as a jump in frame numbers";
            // Only a frame cut by a lost stretch can be spoiled.
            EXPECT_LE(spliced, 2 * overruns);
        }
        ASSERT_EQ(Release_Card(number), NoError);
    }
}

TEST_F(SimDriver, ProtocolViolationsAreCountedAndRefused) {
    // Three buffers of 64 samples, and at rate=0 nothing is lost, so every refusal below comes
    // from the protocol and not from an overrun.
    ASSERT_TRUE(sim::configure("rate=0 width=8 height=2"));
    const U16 number = open_card(0, 32);
    ring_consumer ring(number, 32, 3, 64);
    ring.start();
    U16 id = 1;
    bool ready = false;
    // Nothing has been reported yet: no buffer is the program's, whether the card filled it or not.
    EXPECT_EQ(DI_AsyncMultiBuffersHandled(number, 1, &id), ErrorInvalidBufferID);
    const std::vector<int> ids = ring.take();
    ASSERT_FALSE(ids.empty());
    id = 7;
    // Id 7 lies outside a ring of three buffers. A second hand-back of the same id is also
    // refused, which makes three violations in all.
    EXPECT_EQ(DI_AsyncMultiBuffersHandled(number, 1, &id), ErrorInvalidBufferID);
    ring.hand_back(ids.front());
    id = static_cast<U16>(ids.front());
    EXPECT_EQ(DI_AsyncMultiBuffersHandled(number, 1, &id), ErrorInvalidBufferID) << "second hand-back";
    EXPECT_EQ(sim::protocol_violations(0), 3);
    EXPECT_EQ(DI_AsyncMultiBufferNextReady(number, &ready, &id), NoError);
    ring.stop();
    id = 0;
    // After the clear, hand-backs are refused as continuous I/O not allowed, and they do not raise
    // the violation count.
    EXPECT_EQ(DI_AsyncMultiBuffersHandled(number, 1, &id), ErrorContIoNotAllowed) << "after the clear";
    EXPECT_EQ(sim::protocol_violations(0), 3) << "a late hand-back after the clear is no violation";
}

TEST_F(SimDriver, ReadyEachReportsOneFullBufferPerCallOldestFirst) {
    // ready=each makes each ready query name one buffer, oldest first, instead of the newest ready
    // one.
    ASSERT_TRUE(sim::configure("rate=0 width=8 height=2 ready=each"));
    const U16 number = open_card(0, 32);
    ring_consumer ring(number, 32, 4, 64);
    ring.start();
    // With rate=0 the card fills the whole ring, then waits: four reports, one per buffer, in ring order.
    std::vector<int> reported;
    const auto deadline = clock_type::now() + std::chrono::seconds(10) * zfg_test::TimeoutScale();
    // Polled without sleeping, so the four reports come as fast as the producer fills.
    while (reported.size() < 4 && clock_type::now() < deadline) {
        bool ready = false;
        U16 id = 0xFFFF;
        ASSERT_EQ(DI_AsyncMultiBufferNextReady(number, &ready, &id), NoError);
        if (ready) reported.push_back(id);
    }
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2, 3}));
    bool ready = true;
    U16 id = 0;
    EXPECT_EQ(DI_AsyncMultiBufferNextReady(number, &ready, &id), NoError);
    // A fifth query reports nothing, because at rate=0 the card waits for hand-backs once the ring
    // is full.
    EXPECT_EQ(ready, 0) << "every full buffer was reported once";
    // Every reported buffer is the program's: handing each back is no violation.
    for (int i = 0; i < 4; ++i) ring.hand_back(i);
    // The consumer's ring order is still at 0, because the reports above were read directly. After
    // all four are handed back, the card refills buffer 0 first and reports it alone.
    EXPECT_EQ(ring.take(), (std::vector<int>{0}));
    ring.stop();
    EXPECT_EQ(sim::protocol_violations(0), 0);
}

// Waits until card cardIndex has filled its ring of 4 buffers (at rate=0 at once, then it waits).
bool ring_full(int cardIndex) {
    // The value 4 matches the four-buffer rings used below. At rate=0 the card fills them at once
    // and then waits.
    return WaitUntil([&] { return sim::filled_buffers(cardIndex) >= 4; });
}

// The driver behaviours the card layer must survive, each on a ring of 4 buffers at rate=0 (the card fills
// the whole ring at once, then waits for hand-backs).
TEST_F(SimDriver, DriverBehavioursReportAsConfigured) {
    // repeat=oldest: with nothing new, the oldest buffer not handed back is named again.
    {
        ASSERT_TRUE(sim::configure("rate=0 width=8 height=2 repeat=oldest"));
        const U16 number = open_card(0, 32);
        ring_consumer ring(number, 32, 4, 64);
        ring.start();
        ASSERT_TRUE(ring_full(0));
        // The first report names the newest buffer, 3, so take() returns the whole ring in order.
        EXPECT_EQ(ring.take(), (std::vector<int>{0, 1, 2, 3}));
        bool ready = false;
        U16 id = 0xFFFF;
        EXPECT_EQ(DI_AsyncMultiBufferNextReady(number, &ready, &id), NoError);
        EXPECT_TRUE(ready);
        // The ring order is back at 0 after taking all four, so take() would read this repeat as a
        // fresh single buffer. The query is therefore made directly.
        EXPECT_EQ(id, 0) << "the oldest held buffer, again";
        ring.hand_back(0);
        ring.hand_back(1);
        // Buffers 0 and 1 refill at once and are new: the newest of them is named, then the oldest held.
        ASSERT_TRUE(WaitUntil([&] {
            EXPECT_EQ(DI_AsyncMultiBufferNextReady(number, &ready, &id), NoError);
            return ready && id == 1;
        }));
        EXPECT_EQ(DI_AsyncMultiBufferNextReady(number, &ready, &id), NoError);
        EXPECT_EQ(id, 2);
        ring.stop();
        EXPECT_EQ(sim::protocol_violations(0), 0);
    }
    // late=MS: a hand-back lands MS later; until then the buffer is not refilled, and with repeat=oldest it
    // is still named.
    {
        ASSERT_TRUE(sim::configure("rate=0 width=8 height=2 repeat=oldest late=200"));
        const U16 number = open_card(0, 32);
        ring_consumer ring(number, 32, 4, 64);
        ring.start();
        ASSERT_TRUE(ring_full(0));
        EXPECT_EQ(ring.take(), (std::vector<int>{0, 1, 2, 3}));
        // All four buffers are handed back, but with late=200 none of the hand-backs lands for 200
        // ms.
        for (int i = 0; i < 4; ++i) ring.hand_back(i);
        const auto handedAt = clock_type::now();
        bool ready = false;
        U16 id = 0xFFFF;
        EXPECT_EQ(DI_AsyncMultiBufferNextReady(number, &ready, &id), NoError);
        // The check runs only if the query returned within 150 ms, well inside the 200 ms delay,
        // so a slow machine cannot make the expectation race the landing.
        if (clock_type::now() - handedAt < std::chrono::milliseconds(150)) {
            EXPECT_TRUE(ready);
            EXPECT_EQ(id, 0) << "handed back, not landed: still named";
        }
        // Once landed, the card refills buffer 0 first, and the new report names the refilled ring.
        ASSERT_TRUE(WaitUntil([&] {
            EXPECT_EQ(DI_AsyncMultiBufferNextReady(number, &ready, &id), NoError);
            // After landing, all four are refilled and the report names the newest, 3. The time
            // condition keeps an early report from being taken for the refill.
            return clock_type::now() - handedAt >= std::chrono::milliseconds(200) && ready && id == 3;
        }));
        EXPECT_GE(clock_type::now() - handedAt, std::chrono::milliseconds(200));
        ring.stop();
        EXPECT_EQ(sim::protocol_violations(0), 0);
    }
    // stale=N: once, the buffer before the last reported one while it is still held.
    {
        ASSERT_TRUE(sim::configure("rate=0 width=8 height=2 stale=2"));
        const U16 number = open_card(0, 32);
        ring_consumer ring(number, 32, 4, 64);
        ring.start();
        ASSERT_TRUE(ring_full(0));
        EXPECT_EQ(ring.take(), (std::vector<int>{0, 1, 2, 3}));
        std::vector<int> named;
        // Of four queries after the whole ring is taken, exactly one reports, and it names buffer
        // 2, the one before the last reported buffer 3.
        for (int call = 0; call < 4; ++call) {
            bool ready = false;
            U16 id = 0xFFFF;
            EXPECT_EQ(DI_AsyncMultiBufferNextReady(number, &ready, &id), NoError);
            if (ready) named.push_back(id);
        }
        EXPECT_EQ(named, (std::vector<int>{2})) << "buffer 2, once";
        ring.stop();
    }
    // clear_count: the count at the clear in samples (the default), in bytes, or of the partial buffer.
    for (const auto& [kind, full, partial] :
         {std::tuple{"samples", 256u, 0u}, std::tuple{"bytes", 1024u, 0u}, std::tuple{"partial", 0u, 0u}}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(sim::configure((std::string("rate=0 width=8 height=2 clear_count=") + kind).c_str()));
        const U16 number = open_card(0, 32);
        ring_consumer ring(number, 32, 4, 64);
        ring.start();
        ASSERT_TRUE(ring_full(0));
        EXPECT_EQ(ring.take(), (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(ring.stop(), full + partial);
    }
    // status=BIT:N: the N-th status query also carries BIT, once.
    {
        // status=3:2 sets bit 3 (value 8) on the second query only, so the three queries read 0,
        // 8, 0.
        ASSERT_TRUE(sim::configure("rate=0 width=8 height=2 status=3:2"));
        const U16 number = open_card(0, 32);
        std::vector<U16> statuses;
        for (int call = 0; call < 3; ++call) {
            U16 status = 0xFFFF;
            EXPECT_EQ(DI_ContStatus(number, &status), NoError);
            statuses.push_back(status);
        }
        EXPECT_EQ(statuses, (std::vector<U16>{0, 8, 0}));
    }
}

// hang=NAME:N: the N-th call blocks until release_hangs(), without holding up other calls.
TEST_F(SimDriver, HungCallWaitsForItsRelease) {
    ASSERT_TRUE(sim::configure("cards=2 hang=DI_ContStatus:2"));
    const U16 number = open_card(0, 32);
    U16 status = 0;
    // The first call is not the hung one and returns at once. The second, run on its own thread,
    // blocks.
    EXPECT_EQ(DI_ContStatus(number, &status), NoError);
    std::thread hung([&] {
        U16 s = 0;
        EXPECT_EQ(DI_ContStatus(number, &s), NoError);
    });
    ASSERT_TRUE(WaitUntil([] { return sim::hung_calls() == 1; })) << "waited for the call to hang";
    EXPECT_EQ(sim::calls_in_progress(), 1);
    // With cards=2, index 1 registers while the other call hangs, which shows that a hang holds up
    // only its own call.
    EXPECT_GE(Register_Card(PCI_7300A_RevB, 1), 0) << "other calls go on";
    sim::release_hangs();
    hung.join();
    // After the release, nothing may be counted as hung or running, or later tests would see the
    // blocked call.
    EXPECT_EQ(sim::hung_calls(), 0);
    EXPECT_EQ(sim::calls_in_progress(), 0);
}

TEST_F(SimDriver, TheCameraRunsOnFromOneRunToTheNext) {
    // frame=16383 starts at the last 14-bit frame number, so the counter wraps during the first
    // run.
    ASSERT_TRUE(sim::configure("rate=0 width=10 height=4 gap=2 frame=16383"));
    const U16 number = open_card(0, 32);
    ring_consumer ring(number, 32, 2, 200);
    long last = -1;
    frame_counter counter;
    // The same consumer and counter span all three runs. Frame numbers must keep increasing from
    // one run to the next, so the camera does not restart between runs.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ring.start();
        std::vector<std::uint16_t> samples;
        // Four buffers of a two-buffer ring per run means twice around the ring.
        for (int taken = 0; taken < 4 && !HasFailure();)
            for (int id : ring.take()) {
                append_words(samples, ring.buffer(id));
                ring.hand_back(id);
                ++taken;
            }
        ring.stop();
        const auto frames = sim_test::parse_stream(sim_test::thread_words(samples, 2, 0));
        ASSERT_FALSE(frames.empty());
        for (const auto& f : frames) {
            ASSERT_EQ(f.fault, sim::fault_kind::none);
            const long n = counter.extend(f.frame);
            EXPECT_GT(n, last);
            last = n;
        }
    }
    // An extended number above 16384 is possible only if the wrap was counted.
    EXPECT_GT(last, 16384) << "the frame numbers wrapped";
}

// ---------------------------------------------------------------------------------------------------
// Replay.

std::string write_temp_file(const std::string& name, const std::vector<unsigned char>& data) {
    // ZFG_BINARY_DIR is set at build time, so the file lands in the build tree. An existing file
    // of the same name is truncated.
    const std::string path = std::string(ZFG_BINARY_DIR) + "/tests/sim/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(out.good()) << path;
    return path;
}

TEST_F(SimDriver, ReplayDeliversTheFileBitForBitThenSyncWords) {
    const struct {
        const char* name;
        int width;
        int buffers;
        std::uint32_t samples;
        std::size_t file_bytes;
        // In the per-card case only card 1 replays; card 0 must still deliver the camera stream.
        int card;       // card that replays
        bool per_card;  // replay.N instead of replay
    } cases[] = {
        {"w32", 32, 3, 100, 1000, 0, false},      // file ends inside the second round of the ring
        {"w16_odd", 16, 2, 64, 301, 0, false},    // a partial last sample
        {"w32_exact", 32, 2, 50, 400, 0, false},  // file ends exactly at a buffer boundary
        {"per_card", 32, 2, 100, 1234, 1, true},  // card 1 replays, card 0 sends the camera
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> data(c.file_bytes);
        // Seeding with the file size gives each case its own bytes, the same on every run.
        std::mt19937 random(static_cast<unsigned>(c.file_bytes));
        for (auto& b : data) b = static_cast<unsigned char>(random());
        const std::string path = write_temp_file(std::string("replay_") + c.name + ".bin", data);
        const std::string settings =
            std::string("rate=0 cards=2 width=10 height=3 ") +
            (c.per_card ? "replay." + std::to_string(c.card) : std::string("replay")) + "=" + path;
        ASSERT_TRUE(sim::configure(settings.c_str()));

        for (int index = 0; index < 2; ++index) {
            SCOPED_TRACE(testing::Message() << "card " << index);
            const U16 number = open_card(index, c.width);
            ring_consumer ring(number, c.width, c.buffers, c.samples);
            ring.start();
            std::vector<unsigned char> got;
            // The file plus three more buffers' worth of bytes. For w32: 1000 + 3 × 100 × 4 =
            // 2200. For w16_odd: 301 + 3 × 64 × 2 = 685.
            const std::size_t want = c.file_bytes + 3 * c.samples * c.width / 8;
            while (got.size() < want && !HasFailure())
                for (int id : ring.take()) {
                    got.insert(got.end(), ring.buffer(id).begin(), ring.buffer(id).end());
                    ring.hand_back(id);
                }
            ring.stop();
            if (index == c.card || !c.per_card) {
                ASSERT_GE(got.size(), want);
                // The file comes first, byte for byte. Every later byte must be 0xFF, including
                // the missing half of the odd last sample in w16_odd.
                EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin())) << "the file, bit for bit";
                EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(data.size()), got.end(),
                                        [](unsigned char b) { return b == 0xFF; }))
                    << "sync words after the end";
            } else {
                std::vector<std::uint16_t> words;
                append_words(words, got);
                // The low 16 bits of each 32-bit sample form thread 0, compared against this
                // card's own camera stream from its start.
                const auto low = sim_test::thread_words(words, 2, 0);
                EXPECT_EQ(low, reference_words(index, 0, low.size())) << "the camera stream";
            }
            EXPECT_EQ(Release_Card(number), NoError);
        }
        // The file is removed after both cards are read, before the next case writes its own.
        std::remove(path.c_str());
    }
}

// ---------------------------------------------------------------------------------------------------
// Configuration, fail injection and call counting.

TEST_F(SimDriver, BadSettingsPrintOneMessageAndLeaveNoCard) {
    const struct {
        const char* settings;
        const char* message;  // part of the message
    } cases[] = {
        {"colour=red", "unknown key 'colour'"},
        {"cards=33", "bad value '33' for cards"},
        {"cards=-1", "bad value '-1' for cards"},
        {"width=abc", "bad value 'abc' for width"},
        {"width=0", "bad value '0' for width"},
        {"headers=2", "for headers"},
        {"rate=fast", "for rate"},
        {"pattern=stripes", "for pattern"},
        {"ready=all", "for ready"},
        {"errors=2", "for errors"},
        {"frame=16384", "for frame"},
        {"seed=x", "for seed"},
        {"cards", "'cards' is not key=value"},
        {"fail=Foo:1:-1", "unknown function 'Foo'"},
        {"fail=DI_ContStatus:0:-1", "for fail"},
        {"fail=DI_ContStatus:1", "for fail"},
        {"fail=DI_ContStatus:1:-40000", "for fail"},
        {"replay=/nonexistent/zfg.bin", "cannot read replay file '/nonexistent/zfg.bin'"},
        {"replay=/", "cannot read replay file '/'"},
        {"cards=2 replay.2=/x", "replay.2 names no card"},
        {"replay.x=/x", "unknown key 'replay.x'"},
        {"width=65536 height=16384", "frame too large"},
        {"repeat=newest", "for repeat"},
        {"late=-1", "for late"},
        {"late=60001", "for late"},
        {"stale=x", "for stale"},
        {"clear_count=words", "for clear_count"},
        {"status=16:1", "for status"},
        {"status=1", "for status"},
        {"hang=DI_AsyncClear", "for hang"},
        {"hang=Foo:1", "for hang"},
        {"fail=DI_ContStatus:+:-1", "for fail"},
    };
    // Each bad setting must make configure fail, print exactly one line containing its message,
    // and leave no card. Even index 0, which the defaults provide, is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(sim::configure(c.settings));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(Register_Card(PCI_7300A_RevB, 0), ErrorInvalidCardNumber);
    }
}

TEST_F(SimDriver, GoodSettingsAreSeparatedByBlanksOrCommas) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(sim::configure(
        " cards=3,ccd=10  width=20,height=5 headers=4 frame=77 pattern=ramp, seed=9 errors=0.25 "));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const sim::stream_settings s = sim::card_stream_settings(2, 1);
    // Card 2, thread 1: base 10 + 2 × 2 + 1 = 15.
    EXPECT_EQ(s.ccd, 10 + 2 * 2 + 1);
    EXPECT_EQ(s.width, 20);
    EXPECT_EQ(s.height, 5);
    EXPECT_EQ(s.headers, 4);
    EXPECT_EQ(s.first_frame, 77);
    EXPECT_EQ(s.pattern, sim::pattern_kind::ramp);
    EXPECT_EQ(s.errors, 0.25);
    // cards=3 gives indices 0 to 2, so index 3 is refused.
    EXPECT_GE(Register_Card(PCI_7300A_RevB, 2), 0);
    EXPECT_EQ(Register_Card(PCI_7300A_RevB, 3), ErrorInvalidCardNumber);
}

// "default" keeps every default and is not empty, so it can be set where an empty value deletes the variable
// (cmd, PowerShell); beside other entries it changes nothing.
TEST_F(SimDriver, DefaultEntryKeepsTheDefaults) {
    const struct {
        const char* settings;
        int cards;
    } cases[] = {{"default", 1}, {" default ", 1}, {"default,cards=2", 2}, {"cards=3 default", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(sim::configure(c.settings));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The last index in range must register and the next must be refused, and the stream width
        // must stay at its default.
        const I16 last = Register_Card(PCI_7300A_RevB, static_cast<U16>(c.cards - 1));
        EXPECT_GE(last, 0);
        EXPECT_EQ(Register_Card(PCI_7300A_RevB, static_cast<U16>(c.cards)), ErrorInvalidCardNumber);
        EXPECT_EQ(sim::card_stream_settings(0, 0).width, sim::stream_settings{}.width);
        if (last >= 0) {
            EXPECT_EQ(Release_Card(static_cast<U16>(last)), NoError);
        }
    }
    testing::internal::CaptureStderr();
    // Only the exact word "default" is accepted; "defaults" is refused as an entry without a
    // value.
    EXPECT_FALSE(sim::configure("defaults"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("'defaults' is not key=value"), std::string::npos);
}

TEST_F(SimDriver, EnvironmentIsReadByConfigureWithoutSettings) {
    ::setenv("PCIDASK_SIM", "cards=2 memory_kb=77", 1);
    // Null settings make configure read PCIDASK_SIM. The variable is removed right afterwards, so
    // no later test reads it, while the settings already taken stay in force.
    ASSERT_TRUE(sim::configure(nullptr));
    ::unsetenv("PCIDASK_SIM");
    const U16 n = register_card(1);
    std::uint32_t kb = 0;
    EXPECT_EQ(DI_InitialMemoryAllocated(n, &kb), NoError);
    EXPECT_EQ(kb, 77u);
}

// fail=NAME:N:CODE: exactly the N-th call of the function returns CODE, the calls around it behave as
// usual.
TEST_F(SimDriver, FailRuleForcesTheStatusOfTheNthCall) {
    // Each setup in the cases below takes the next 256-byte slice of 64 KiB, wrapping at the end.
    // 16 samples of 32 bits need 64 bytes, so the slices never overlap.
    std::vector<unsigned char> memory(1 << 16);
    std::size_t used = 0;
    const auto buffer = [&]() {
        used = (used + 256) % memory.size();
        return memory.data() + used;
    };
    // Each call is wrapped so it can be repeated with the same outcome. Setup and start are
    // followed by a clear, and Register_Card by a release, so repeated calls do not pile up
    // buffers or open cards.
    const struct {
        const char* function;
        std::function<I16()> call;
    } cases[] = {
        {"Register_Card",
         [] {
             const I16 r = Register_Card(PCI_7300A_RevB, 1);
             if (r >= 0) Release_Card(static_cast<U16>(r));
             return r;
         }},
        {"Release_Card",
         [] {
             Register_Card(PCI_7300A_RevB, 1);
             return Release_Card(1);
         }},
        {"GetBaseAddr",
         [] {
             std::uint32_t a, b;
             return GetBaseAddr(0, &a, &b);
         }},
        {"DI_7300B_Config", [] { return DI_7300B_Config(0, 32, 2, 0, 1, 0, 1, 1); }},
        {"DI_InitialMemoryAllocated",
         [] {
             std::uint32_t kb;
             return DI_InitialMemoryAllocated(0, &kb);
         }},
        {"DO_WritePort", [] { return DO_WritePort(0, 1, 5); }},
        {"DO_WriteLine", [] { return DO_WriteLine(0, 1, 3, 1); }},
        {"DI_AsyncDblBufferOverrun",
         [] {
             U16 o;
             return DI_AsyncDblBufferOverrun(0, 0, &o);
         }},
        {"DI_ContMultiBufferSetup",
         [&] {
             U16 id;
             const I16 r = DI_ContMultiBufferSetup(0, buffer(), 16, &id);
             DI_AsyncClear(0, nullptr);
             return r;
         }},
        {"DI_ContMultiBufferStart",
         [&] {
             U16 id;
             DI_ContMultiBufferSetup(0, buffer(), 16, &id);
             const I16 r = DI_ContMultiBufferStart(0, 0, 500000.0);
             DI_AsyncClear(0, nullptr);
             return r;
         }},
        {"DI_ContStatus",
         [] {
             U16 s;
             return DI_ContStatus(0, &s);
         }},
        {"DI_AsyncMultiBufferNextReady",
         [] {
             bool r;
             U16 id;
             return DI_AsyncMultiBufferNextReady(0, &r, &id);
         }},
        {"DI_AsyncMultiBuffersHandled",
         [] {
             U16 id = 0;
             return DI_AsyncMultiBuffersHandled(0, 1, &id);
         }},
        {"DI_AsyncClear",
         [&] {
             U16 id;
             DI_ContMultiBufferSetup(0, buffer(), 16, &id);
             DI_ContMultiBufferStart(0, 0, 500000.0);
             std::uint32_t count;
             return DI_AsyncClear(0, &count);
         }},
    };
    for (const auto& c : cases) {
        for (const int code : {-35, -201, 3}) {
            SCOPED_TRACE(testing::Message() << c.function << " code " << code);
            // Two rules for the same function: the second call returns the chosen code and the
            // fourth returns -1.
            const std::string settings = std::string("cards=2 rate=0 width=4 height=2 fail=") + c.function +
                                         ":2:" + std::to_string(code) + ",fail=" + c.function + ":4:-1";
            ASSERT_TRUE(sim::configure(settings.c_str()));
            // Card 0 is opened and configured beforehand, except for the function under test. That
            // way none of the five calls counted below comes from the preparation.
            if (std::string(c.function) != "Register_Card") {
                ASSERT_EQ(Register_Card(PCI_7300A_RevB, 0), 0);
                if (std::string(c.function) != "DI_7300B_Config") {
                    ASSERT_EQ(DI_7300B_Config(0, 32, 2, 0, 1, 0, 1, 1), NoError);
                }
            }
            const I16 usual = c.call();
            EXPECT_GE(usual, -65) << "the first call is not forced";
            // The forced call returns the configured code whatever it is, including a positive
            // value.
            EXPECT_EQ(c.call(), code);
            EXPECT_EQ(c.call(), usual) << "the third call behaves as usual again";
            EXPECT_EQ(c.call(), -1) << "a second rule for the same function";
            EXPECT_EQ(c.call(), usual);
            // Exactly five calls were made, and forced calls are counted like the others.
            EXPECT_EQ(sim::call_count(c.function), 5);
        }
    }
}

TEST_F(SimDriver, CallsAreCountedPerFunctionAndResetByConfigure) {
    ASSERT_TRUE(sim::configure("cards=2 rate=0 width=4 height=2"));
    // With cards=2, indices 0 and 1 register and 2 fails. That gives three Register_Card calls and
    // two releases, and open_card adds the fourth registration.
    for (int i = 0; i < 3; ++i) {  // as a card count does
        const I16 r = Register_Card(PCI_7300A_RevB, static_cast<U16>(i));
        if (r >= 0) Release_Card(static_cast<U16>(r));
    }
    const U16 n = open_card(1, 16);
    U16 status = 0;
    for (int i = 0; i < 5; ++i) DI_ContStatus(n, &status);
    DI_ContStatus(9, &status);  // failed calls count too
    DO_WriteLine(n, 1, 3, 1);
    DO_WriteLine(n, 1, 3, 0);
    const struct {
        const char* function;
        long count;
    } cases[] = {
        {"Register_Card", 4}, {"Release_Card", 2},    {"DI_7300B_Config", 1},
        {"DI_ContStatus", 6}, {"DO_WriteLine", 2},    {"DO_WritePort", 0},
        {"DI_AsyncClear", 0}, {"NoSuchFunction", -1}, {nullptr, -1},
    };
    // A name that is unknown or null gives -1 rather than 0, so it cannot be mistaken for a
    // function that was never called.
    for (const auto& c : cases)
        EXPECT_EQ(sim::call_count(c.function), c.count) << (c.function ? c.function : "null");
    ASSERT_TRUE(sim::configure("cards=2"));
    // A new configure resets every count to 0.
    EXPECT_EQ(sim::call_count("Register_Card"), 0);
}

}  // namespace
