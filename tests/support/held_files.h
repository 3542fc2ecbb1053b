#pragma once
// A disk that does not answer, for chosen files: while a file name is held, every create of an entry of
// that name (openat with O_CREAT, as the file writer creates its temporary files) waits until the test
// releases it, like a write to a stalled disk. Link held_files.cpp into the test; it replaces openat for the
// whole test program and passes every other call straight on.
//
// A held create waits at most kMaxHoldMs and then goes on, so a test that forgets to release cannot hang.
#include <string>

namespace held_files {

constexpr int kMaxHoldMs = 60000;

// Holds the entry name (the last element of the path, e.g. ".Seq_0_0_00_000000000.fits.part").
void Hold(const std::string& name);
// Lets the waiting and later creates of name go on.
void Release(const std::string& name);
// True once a create of name is waiting (or has waited) since it was held.
bool IsWaiting(const std::string& name);
// Waits up to timeoutMs (times the scale) for a create of name to arrive; true when one did.
bool WaitUntilWaiting(const std::string& name, int timeoutMs);

}  // namespace held_files
