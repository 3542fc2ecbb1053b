#pragma once
// Control of the card simulator for tests and tools. The program itself never includes this file: it
// configures the simulator only through the environment variable PCIDASK_SIM, read at the first call.
#include <cstdint>
#include <string>

namespace sim {

// Drops every simulated card (stopping their producers) and configures anew from settings, or from
// PCIDASK_SIM when settings is null. Returns false after printing one message on standard error when
// the settings are bad; the driver then reports no card. Call counts are reset.
bool configure(const char* settings);
// Number of calls of the named library function since the last configure() (all cards together).
long call_count(const char* function_name);
// Number of times the producer of card cardIndex found a buffer not handed back (overruns).
long overrun_count(int cardIndex);
// Number of times the program violated the ring protocol on card cardIndex (a hand-back of a buffer that
// was not reported full, or a refill of a buffer the program held); tests assert it stays 0.
long protocol_violations(int cardIndex);

}  // namespace sim
