#pragma once
// Control of the card simulator for tests and tools. The program itself never includes this file: it
// configures the simulator only through the environment variable PCIDASK_SIM, read at the first call.
//
// Every function here may be called from any thread; configure() must not run while another thread is
// inside a library call.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/camera_stream.h"

namespace sim {

// Drops every simulated card (stopping their producers) and configures anew from settings, or from
// PCIDASK_SIM when settings is null. Returns false after printing one message on standard error when
// the settings are bad; the driver then reports no card. Call counts are reset.
bool configure(const char* settings);
// Number of calls of the named library function since the last configure() (all cards together);
// -1 for a name that is not one of the library functions.
long call_count(const char* function_name);
// Number of buffers the producer of card cardIndex has completed since its last start.
long filled_buffers(int cardIndex);
// Number of samples the producer of card cardIndex has written into its buffers since its last start.
long written_samples(int cardIndex);
// Number of times the producer of card cardIndex found a buffer not handed back (overruns).
long overrun_count(int cardIndex);
// Number of times the program violated the ring protocol on card cardIndex (a hand-back of a buffer that
// was not reported full, or a refill of a buffer the program held); tests assert it stays 0.
long protocol_violations(int cardIndex);
// Number of reports on card cardIndex that named a buffer reported before and not refilled since
// (repeat=, previous=, stale=, ready=random).
long repeated_reports(int cardIndex);

// The gaps of at least 250 ms, in ms, in the current or last input run of card cardIndex between the start
// of input, each call of DI_AsyncMultiBufferNextReady that named newly full buffers and the clear (while
// input runs: up to now), in their order; at most 1000. The card's own record of its silences, which a
// recorder's lines about a quiet card are checked against.
std::vector<long> report_gaps_ms(int cardIndex);

// Lets every call blocked by a hang= setting go on (and the ones still to come block no more).
void release_hangs();
// Number of calls blocked by a hang= setting now.
int hung_calls();
// Number of library calls in progress now (all threads).
int calls_in_progress();

// Whether card cardIndex is registered now.
bool is_registered(int cardIndex);
// The value of card cardIndex's four digital output lines (bit i = line i); 0 for no such card.
std::uint32_t output_lines(int cardIndex);
// Settings of the camera stream of data thread `thread` (0 or 1) of card cardIndex, as configured:
// a camera_stream built from them produces the same words the card delivers from its first start on
// (as long as no overrun dropped samples). Unspecified for a card that does not exist.
stream_settings card_stream_settings(int cardIndex, int thread);

}  // namespace sim
