// The simulated card library through its public functions: registration, arguments, fail injection,
// call counting, the ring protocol with its producer thread, and replay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cards/pcidask.h"
#include "sim/camera_stream.h"
#include "sim/sim_control.h"
#include "tests/sim/stream_parser.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Drives one card's continuous input the way the card layer does: clear the overrun flag, set up the
// buffers in order, start, then poll; buffers are taken in ring order and handed back one by one.
class ring_consumer {
public:
    ring_consumer(U16 number, int width, int buffers, U32 samples) : number_(number), width_(width) {
        for (int i = 0; i < buffers; ++i) buffers_.emplace_back(static_cast<std::size_t>(samples) * width / 8);
    }

    void start() {
        U16 overrun = 7;
        ASSERT_EQ(DI_AsyncDblBufferOverrun(number_, 1, &overrun), NoError);
        for (std::size_t i = 0; i < buffers_.size(); ++i) {
            U16 id = 0xFFFF;
            ASSERT_EQ(DI_ContMultiBufferSetup(number_, buffers_[i].data(),
                                              static_cast<U32>(buffers_[i].size() * 8 / width_), &id),
                      NoError);
            ASSERT_EQ(id, i);
        }
        next_ = 0;
        ASSERT_EQ(DI_ContMultiBufferStart(number_, 0, 500000.0), NoError);
    }

    // Polls until at least one new buffer is reported (or the deadline passes); returns the newly owned
    // ids in ring order. Checks that the reported id continues the ring order.
    std::vector<int> take(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline) {
            BOOLEAN ready = 0;
            U16 id = 0;
            EXPECT_EQ(DI_AsyncMultiBufferNextReady(number_, &ready, &id), NoError);
            if (ready) {
                EXPECT_LT(id, buffers_.size());
                std::vector<int> ids;
                for (;;) {
                    ids.push_back(next_);
                    EXPECT_LE(ids.size(), buffers_.size()) << "reported id " << id << " is not ahead in ring order";
                    if (ids.size() > buffers_.size()) break;
                    const bool last = next_ == id;
                    next_ = (next_ + 1) % static_cast<int>(buffers_.size());
                    if (last) break;
                }
                return ids;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ADD_FAILURE() << "no buffer reported within the time limit";
        return {};
    }

    void hand_back(int id) {
        U16 one = static_cast<U16>(id);
        EXPECT_EQ(DI_AsyncMultiBuffersHandled(number_, 1, &one), NoError);
    }

    U32 stop() {
        U32 count = 0;
        EXPECT_EQ(DI_AsyncClear(number_, &count), NoError);
        return count;
    }

    std::vector<unsigned char>& buffer(int id) { return buffers_[id]; }
    int count() const { return static_cast<int>(buffers_.size()); }

private:
    U16 number_;
    int width_;
    int next_ = 0;
    std::vector<std::vector<unsigned char>> buffers_;
};

// Appends a buffer's samples as 16-bit words.
void append_words(std::vector<std::uint16_t>& words, const std::vector<unsigned char>& bytes) {
    const std::size_t n = bytes.size() / 2;
    const std::size_t at = words.size();
    words.resize(at + n);
    std::memcpy(words.data() + at, bytes.data(), n * 2);
}

// The words the card should deliver for data thread `thread` from the start, without loss.
std::vector<std::uint16_t> reference_words(int card, int thread, std::size_t count) {
    sim::camera_stream stream(sim::card_stream_settings(card, thread));
    std::vector<std::uint16_t> words(count);
    stream.fill(words.data(), count);
    return words;
}

U16 register_card(int index) {
    const I16 number = Register_Card(PCI_7300A_RevB, static_cast<U16>(index));
    EXPECT_GE(number, 0);
    return static_cast<U16>(number);
}

U16 open_card(int index, int width) {
    const U16 number = register_card(index);
    EXPECT_EQ(DI_7300B_Config(number, static_cast<U16>(width), 2, 0, 1, 0, 1, 1), NoError);
    return number;
}

class SimDriver : public ::testing::Test {
protected:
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
        for (int i = 0; i < c.cards; ++i) EXPECT_FALSE(sim::is_registered(i));
    }
}

TEST_F(SimDriver, RegistrationRefusesWrongTypeAndSecondOpenAndFreesOnRelease) {
    ASSERT_TRUE(sim::configure("cards=2"));
    EXPECT_EQ(Register_Card(1, 0), ErrorUnknownCardType);
    const I16 a = Register_Card(PCI_7300A_RevB, 1);
    ASSERT_GE(a, 0);
    EXPECT_TRUE(sim::is_registered(1));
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
    ASSERT_EQ(register_card(0), 0);
    std::vector<unsigned char> buffer(64);
    for (U16 number : {U16{1}, U16{31}, U16{32}, U16{0xFFFF}}) {
        SCOPED_TRACE(number);
        U32 a = 0, b = 0;
        U16 u = 0;
        BOOLEAN ready = 0;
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
    ASSERT_TRUE(sim::configure("memory_kb=1"));
    const U16 n = register_card(0);
    U16 id = 0;
    std::vector<unsigned char> memory(2048);

    EXPECT_EQ(DI_7300B_Config(n, 24, 2, 0, 1, 0, 1, 1), ErrorInvalidPortWidth);
    EXPECT_EQ(DI_ContMultiBufferSetup(n, memory.data(), 16, &id), ErrorDIODataWidthError) << "not configured";
    EXPECT_EQ(DI_7300B_Config(n, 32, 2, 0, 1, 0, 1, 1), NoError);

    U32 kb = 0;
    EXPECT_EQ(DI_InitialMemoryAllocated(n, &kb), NoError);
    EXPECT_EQ(kb, 1u);
    // 1 KiB of DMA memory: 256 samples of 32 bits in all; exactly that much is accepted, more is not.
    EXPECT_EQ(DI_ContMultiBufferSetup(n, memory.data(), 128, &id), NoError);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(DI_ContMultiBufferSetup(n, memory.data() + 512, 130, &id), ErrorTransferCountTooLarge);
    EXPECT_EQ(DI_ContMultiBufferSetup(n, memory.data() + 512, 128, &id), NoError);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(DI_ContMultiBufferSetup(n, nullptr, 2, &id), ErrorUndefinedParameter);
    EXPECT_EQ(DI_ContMultiBufferSetup(n, memory.data(), 0, &id), ErrorUndefinedParameter);
    EXPECT_EQ(DI_ContMultiBufferStart(n, 0, 0.0), ErrorInvalidSampleRate);
    U32 count = 1;
    EXPECT_EQ(DI_AsyncClear(n, &count), NoError) << "clear without a run";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DI_ContMultiBufferStart(n, 0, 500000.0), ErrorContIoNotAllowed) << "clear drops the ring";

    EXPECT_EQ(DO_WritePort(n, 1, 0x1F), NoError);
    EXPECT_EQ(sim::output_lines(0), 0xFu);
    EXPECT_EQ(DO_WriteLine(n, 1, 2, 0), NoError);
    EXPECT_EQ(sim::output_lines(0), 0xBu);
    EXPECT_EQ(DO_WriteLine(n, 1, 4, 1), ErrorInvalidDioLine);
    EXPECT_EQ(DO_WritePort(n, 0, 1), ErrorInvalidDioPort);
    EXPECT_EQ(DI_AsyncDblBufferOverrun(n, 0, nullptr), ErrorUndefinedParameter);
    EXPECT_EQ(DI_AsyncDblBufferOverrun(n, 2, &id), ErrorUndefinedParameter);
}

// ---------------------------------------------------------------------------------------------------
// Ring protocol with the producer.

// rate=0: the data arrive exactly as the camera sends them, across buffer boundaries, wraps and runs,
// and nothing is lost however long the program holds the buffers.
TEST_F(SimDriver, RateZeroDeliversTheExactStreamWithoutOverrun) {
    const struct {
        const char* settings;
        int width;
        int buffers;
        U32 samples;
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
        const int threads = c.width / 16;
        std::vector<std::uint16_t> samples;  // every delivered buffer in order, as words
        ring_consumer ring(number, c.width, c.buffers, c.samples);
        ring.start();
        int taken = 0;
        bool stalled = false;
        while (taken < c.buffers * c.rounds && !::testing::Test::HasFailure()) {
            for (int id : ring.take()) {
                append_words(samples, ring.buffer(id));
                ++taken;
                if (!stalled) {  // hold the first buffer while the producer runs into the full ring
                    stalled = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                }
                ring.hand_back(id);
            }
        }
        const U32 accessed = ring.stop();
        EXPECT_GE(accessed, static_cast<U32>(taken) * c.samples);
        EXPECT_EQ(sim::overrun_count(0), 0);
        EXPECT_EQ(sim::protocol_violations(0), 0);
        for (int t = 0; t < threads; ++t) {
            const auto got = sim_test::thread_words(samples, threads, t);
            EXPECT_EQ(got, reference_words(0, t, got.size())) << "thread " << t;
        }
        ASSERT_EQ(Release_Card(number), NoError);
    }
}

}  // namespace
