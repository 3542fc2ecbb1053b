/*
 * Chooses the library behind every card call: the simulator when PCIDASK_SIM is set, otherwise the
 * vendor's shared library loaded by name. Loading resolves each function of PCIDASK_ENTRY_POINTS
 * into a local table and stops at the first one missing. Only a complete table is copied to file
 * scope, passed to UseCardLibrary and recorded as the name CardLibraryInUse reports. The library
 * handle goes into a vector that is never freed, so the library stays loaded.
 */
#include "cards/card_library.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cards/pcidask.h"
#include "platform/shared_library.h"

namespace {

// Stays "none" until a selection succeeds, because failing paths never assign it.
std::string g_InUse = "none";
// Entry points resolved from the vendor's library; filled completely before it is put in use.
PciDaskEntryPoints g_LoadedEntryPoints{};

std::string SimulatorHint() {
    return "to run on simulated cards, set the environment variable PCIDASK_SIM to default (or to the "
           "simulator's settings)";
}

}  // namespace

const char* CardLibraryName() { return ZFG_CARD_LIBRARY; }

platform::Status LoadCardLibrary(const char* Name) {
    platform::Status Reason;
    std::unique_ptr<platform::SharedLibrary> Library = platform::SharedLibrary::load(Name, &Reason);
    if (!Library) {
        return Reason.reworded(std::string("Card library ") + Name + " not loaded (" + Reason.text() + "); " +
                               SimulatorHint());
    }
    // Filled locally, so a refused library leaves the entry points already in use untouched.
    PciDaskEntryPoints EntryPoints{};
    const char* Missing = nullptr;
#define PCIDASK_RESOLVE(name, parameters, arguments)                                             \
    if (Missing == nullptr) {                                                                    \
        EntryPoints.name = reinterpret_cast<decltype(EntryPoints.name)>(Library->symbol(#name)); \
        if (EntryPoints.name == nullptr) Missing = #name;                                        \
    }
    // Once Missing is set, later expansions skip resolving, so the error names the first absent
    // function in list order.
    PCIDASK_ENTRY_POINTS(PCIDASK_RESOLVE)
#undef PCIDASK_RESOLVE
    if (Missing != nullptr) {
        return platform::Status::error(platform::Status::Kind::Unsupported,
                                       std::string("Card library ") + Name + " refused: it has no function " +
                                           Missing + "; " + SimulatorHint());
    }
    // Never unloaded (see the header): kept reachable until the process ends.
    static auto* const Kept = new std::vector<std::unique_ptr<platform::SharedLibrary>>();
    Kept->push_back(std::move(Library));
    g_LoadedEntryPoints = EntryPoints;
    UseCardLibrary(g_LoadedEntryPoints);
    g_InUse = Name;
    return {};
}

platform::Status SelectCardLibrary() {
    // Only the variable's presence is tested, so an empty value also selects the simulator and no
    // vendor library is loaded.
    if (std::getenv("PCIDASK_SIM") != nullptr) {
        UseCardLibrary(SimulatedCardLibrary);
        g_InUse = "simulated cards";
        return {};
    }
    return LoadCardLibrary(CardLibraryName());
}

const char* CardLibraryInUse() { return g_InUse.c_str(); }
