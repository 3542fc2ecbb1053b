#pragma once
// The simulator's settings, parsed from the text of PCIDASK_SIM: `key=value` entries separated by blanks
// or commas. Parsing is pure (no file is read here); the driver loads replay files afterwards.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/camera_stream.h"

namespace sim {

// The library functions the simulator implements, in the order of cards/pcidask.h.
enum class function_id : int {
    Register_Card,
    Release_Card,
    GetBaseAddr,
    DI_7300B_Config,
    DI_InitialMemoryAllocated,
    DO_WritePort,
    DO_WriteLine,
    DI_AsyncDblBufferOverrun,
    DI_ContMultiBufferSetup,
    DI_ContMultiBufferStart,
    DI_ContStatus,
    DI_AsyncMultiBufferNextReady,
    DI_AsyncMultiBuffersHandled,
    DI_AsyncClear,
};
constexpr int kFunctionCount = 14;

// The function's name as spelled in cards/pcidask.h.
const char* function_name(function_id id);
// The id of a function name (exact spelling), or -1.
int function_index(const char* name);

// fail=NAME:N:CODE: the call-th call of function returns code; NAME:N+:CODE: every call from the call-th on.
struct fail_rule {
    function_id function;
    long call;
    std::int16_t code;
    bool onwards = false;
};

// hang=NAME:N: the call-th call of function blocks until sim::release_hangs() (a hung driver).
struct hang_rule {
    function_id function;
    long call;
};

// What DI_AsyncClear's count means: the samples since the start (the documented meaning), the same in
// bytes, or only the samples in the buffer being filled.
enum class clear_count_kind { samples, bytes, partial };

struct settings {
    int cards = 1;
    std::uint32_t memory_kb = 131072;
    double rate = 10000000.0;  // samples per second per card; 0 = as fast as buffers come back
    // ready=each: DI_AsyncMultiBufferNextReady reports one full buffer per call, the oldest not yet
    // reported; ready=newest (default): all of them at once, named by the newest.
    bool ready_each = false;
    // repeat=oldest: a call that finds no new full buffer names the oldest buffer reported and not yet
    // handed back (its hand-back not yet landed, see late), as a level-reporting driver does.
    bool repeat_oldest = false;
    // late=MS: a hand-back lands MS milliseconds after DI_AsyncMultiBuffersHandled; until then the buffer is
    // not refilled.
    int late_ms = 0;
    // stale=N: from the N-th call of DI_AsyncMultiBufferNextReady that finds no new full buffer on, the first
    // one at which the buffer before the last reported one is still held names that buffer, once per card.
    long stale_call = 0;
    // previous=N: like stale, but names the buffer before the last reported one after the program handed it
    // back (it is not refilled yet: the card fills in ring order), once per card.
    long previous_call = 0;
    // lag=MS: a full buffer is reported only MS milliseconds after the card filled it.
    int lag_ms = 0;
    // mute=FROM:FOR: from FROM ms after the start of input, DI_AsyncMultiBufferNextReady reports nothing for
    // FOR ms (0: for the rest of the run) while the card goes on filling its buffers.
    int mute_from_ms = -1;
    int mute_for_ms = 0;
    // ready=random: every call picks a legal report style at random from the seed: all full buffers at once
    // or only the oldest; when nothing new is full, now and then the oldest buffer not yet landed or the
    // buffer before the last reported one; each buffer reported after a random lag (0 to 30 ms) and each
    // hand-back landing after a random delay (0 to 50 ms).
    bool ready_random = false;
    clear_count_kind clear_count = clear_count_kind::samples;
    // status=BIT:N: the N-th call of DI_ContStatus also sets status bit BIT (0 to 15), once.
    int status_bit = -1;
    long status_call = 0;
    // Geometry, pattern, errors and seed of every stream; ccd and first_frame are the base values
    // (data thread t of card c gets CCD number ccd + 2c + t, modulo 16384).
    stream_settings stream;
    std::string replay;                      // replay file of every card without its own, empty for none
    std::map<int, std::string> card_replay;  // replay.N
    // times=PATH: each card's producer appends, at the end of every run, one line per frame of its data
    // thread 0 whose first header word it produced: "card data_clock frame_number utc" (see
    // sim_producer.cpp), the true times a recorder's DATE-OBS is measured against. Empty: no record.
    std::string times;
    std::vector<fail_rule> fails;
    std::vector<hang_rule> hangs;
};

// Parses text (null, empty or "default": the defaults; the entry "default" may also stand beside others,
// where it changes nothing). On a bad entry returns false and sets error to one line naming the problem
// (without a trailing newline); out is then unspecified.
bool parse_settings(const char* text, settings& out, std::string& error);

}  // namespace sim
