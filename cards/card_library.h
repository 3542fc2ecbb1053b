#pragma once
// The choice of the card library, made once at start-up before any card is touched:
// - the simulator when the environment variable PCIDASK_SIM is set, even to an empty value ("default" keeps
//   the simulator's defaults too, and can be set where an empty value deletes the variable: cmd, PowerShell);
// - otherwise the vendor's library, loaded by name at run time (CardLibraryName()); it is used only when
//   it exports all 14 functions of cards/pcidask_library.h.
// There is no fallback: without either, no card library is in use and every card call fails.
//
// All functions run on the main thread before any card thread exists. A loaded library stays loaded for
// the rest of the process: card threads that did not end in time may still be inside it.
#include "platform/status.h"

// The name or path of the vendor's library as this build was configured (a bare name is searched the
// system's usual way).
const char* CardLibraryName();

// Chooses the card library as described above and makes every card call go through it. On failure
// returns a Status whose text() is one line (without line end) saying which library was looked for, why
// it cannot be used (the system's loader's own reason, whose code the Status keeps) and how to run on
// simulated cards.
platform::Status SelectCardLibrary();

// Loads the vendor's library `Name` (name or path) and makes every card call go through it. A library that
// lacks one of the 14 functions is refused (Unsupported): the text then names the first missing one.
platform::Status LoadCardLibrary(const char* Name);

// What the settings printout shows: "simulated cards", the loaded library's name as given, or "none".
const char* CardLibraryInUse();
