#pragma once
// Bounds the card-library calls of the controlling thread: counting, registering, configuring and releasing
// the cards and the output lines. A call that has not returned after AcquisitionCard::kCallBoundMs (a hung
// driver) ends the program with a console line naming the card and the function: the controlling thread
// cannot be taken back from a driver, and every other way on would wait for it. The open comes before
// the root folder is touched, so a hang there leaves the user's folder as it was.
//
// One call is watched at a time: a call made while another is watched (from a second thread) runs
// unwatched. The watch is one thread for the process, made at the first watched call.
#include <cstdint>

namespace card_watch {

// The exit code of a program the watch ends.
inline constexpr int kProgramEndedCode = 3;

// Marks the start and the end of a watched call; Begin returns false when the call runs unwatched.
bool Begin(int cardIndex, const char* function);
void End();

// Runs call() under the watch. cardIndex < 0: no card yet (counting).
template <typename Call>
std::int16_t Watched(int cardIndex, const char* function, Call call) {
    const bool watched = Begin(cardIndex, function);
    const std::int16_t status = call();
    if (watched) End();
    return status;
}

}  // namespace card_watch
