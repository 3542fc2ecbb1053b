#pragma once
// The main thread's role. What the notes call "main thread only" (the run's steps, the stop, the status
// screen, the run summary keeper's calls, the monitor's start and stop) requires it, and main claims it
// once at its entry, so the thread-safety check names a call from any other thread's code.
#include "platform/mutex.h"

inline platform::ThreadRole g_MainThread;
