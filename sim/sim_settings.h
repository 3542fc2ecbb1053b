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

// fail=NAME:N:CODE: the call-th call of function returns code.
struct fail_rule {
    function_id function;
    long call;
    std::int16_t code;
};

struct settings {
    int cards = 1;
    std::uint32_t memory_kb = 131072;
    double rate = 10000000.0;  // samples per second per card; 0 = as fast as buffers come back
    // ready=each: DI_AsyncMultiBufferNextReady reports one full buffer per call, the oldest not yet
    // reported; ready=newest (default): all of them at once, named by the newest.
    bool ready_each = false;
    // Geometry, pattern, errors and seed of every stream; ccd and first_frame are the base values
    // (data thread t of card c gets CCD number ccd + 2c + t, modulo 16384).
    stream_settings stream;
    std::string replay;                      // replay file of every card without its own, empty for none
    std::map<int, std::string> card_replay;  // replay.N
    std::vector<fail_rule> fails;
};

// Parses text (null, empty or "default": the defaults; the entry "default" may also stand beside others,
// where it changes nothing). On a bad entry returns false and sets error to one line naming the problem
// (without a trailing newline); out is then unspecified.
bool parse_settings(const char* text, settings& out, std::string& error);

}  // namespace sim
