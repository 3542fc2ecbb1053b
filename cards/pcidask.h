#pragma once
// The card library functions the card layer calls. Each call goes through the table of entry points in
// use, chosen once at start-up (cards/card_library.h) before any card is touched: the vendor's library
// loaded at run time, or the simulator. Until a table is chosen every function fails with
// ErrorOpenDriverFailed, so nothing ever runs on simulated data unasked.
#include "cards/pcidask_library.h"

namespace pcidask_detail {
// Fails every call: the state before a card library is chosen.
inline constexpr PciDaskEntryPoints NoCardLibrary = {
#define PCIDASK_NO_ENTRY_POINT(name, parameters, arguments) \
    [](auto...) -> I16 { return ErrorOpenDriverFailed; },
    PCIDASK_ENTRY_POINTS(PCIDASK_NO_ENTRY_POINT)
#undef PCIDASK_NO_ENTRY_POINT
};
// Written only before the card threads exist (start-up), read by every call.
inline const PciDaskEntryPoints* ActiveCardLibrary = &NoCardLibrary;
}  // namespace pcidask_detail

// Makes `library` the table every call goes through; it must outlive all calls. Call before any card
// thread exists.
inline void UseCardLibrary(const PciDaskEntryPoints& library) {
    pcidask_detail::ActiveCardLibrary = &library;
}
inline const PciDaskEntryPoints& CardLibrary() { return *pcidask_detail::ActiveCardLibrary; }

// Register_Card(...) and the other 13 functions of cards/pcidask_library.h, as the card layer calls them.
#define PCIDASK_CALL(name, parameters, arguments) \
    inline I16 name parameters { return CardLibrary().name arguments; }
PCIDASK_ENTRY_POINTS(PCIDASK_CALL)
#undef PCIDASK_CALL
