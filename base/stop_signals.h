#pragma once
// The stop of a long-running process on SIGTERM or SIGINT: the signals are blocked in every
// thread and taken by one thread that requests the stop, so the process ends by returning
// from main (destructors run, temporary folders go, the leak check runs). A second signal, or
// a stop that takes longer than kStopWithin, ends the process at once as the signal would.
#include <chrono>
#include <stop_token>

namespace base {

inline constexpr std::chrono::seconds kStopWithin{10};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread started after it:
// call before any thread starts.
void blockStopSignals();
// Requested when one of them arrives. The first call starts the thread that takes them (after
// the last change to the environment).
std::stop_token stopToken();
// Returns once the stop is requested.
void waitForStop();

}  // namespace base
