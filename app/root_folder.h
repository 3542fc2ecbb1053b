#pragma once
// The root folder made ready for recording: created when missing, locked, and when it existed the question
// whether to replace it, then emptied after "y". The checks of base/folders.h (CheckRootFolder) come first.
#include <functional>

#include "base/folders.h"
#include "platform/status.h"

// Makes the checked root folder ready: creates it when it is missing, locks it (a second run on the same
// folder is refused and told which process holds it), and when it existed: looks through it for what cannot
// be removed (refused before the question, naming each such entry and why), discards keys typed ahead,
// asks "OK to replace existing folder %s? (y/n) " naming the folder that is open (with a line before it
// when unfinished files of an interrupted run are there), checks the folder again and empties it, keeping
// the lock's entry. stopRequested is asked before each entry of the delete. Every refusal is returned as
// one line that says why, with the system's reason (a list of what is in the way is printed before it);
// nothing is recorded then.
platform::Status ReadyRootFolder(RootFolderCheck& root, const std::function<bool()>& stopRequested);
