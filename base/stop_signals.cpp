/*
 * Turns the first SIGTERM or SIGINT into a stop request, which one detached thread issues after
 * waking from sigwait. That thread then stays to end the process on a second signal or a timeout.
 */
#include "base/stop_signals.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace base {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Made on the first call and never destroyed: the taking thread outlives main.
struct stopState {
  std::stop_source source;
  std::mutex mu;
  std::condition_variable_any cv;
};

stopState& state() {
  static stopState* s = new stopState;
  return *s;
}

void takeSignals() {
  const sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  {
    // Without the lock, a waiter could test its condition just before the request and fall asleep
    // just after the notify.
    std::lock_guard lk(state().mu);
    state().source.request_stop();
  }
  state().cv.notify_all();
  timespec within{kStopWithin.count(), 0};
  int again;
  do {
    again = sigtimedwait(&set, nullptr, &within);
  } while (again < 0 && errno == EINTR);
  // Exits with 143 for SIGTERM (128 + 15), running no destructors; after a timeout the first
  // signal's number counts.
  std::_Exit(128 + (again > 0 ? again : sig));
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::stop_token stopToken() {
  static std::once_flag started;
  std::call_once(started, [] {
    state();
    std::thread(takeSignals).detach();
  });
  return state().source.get_token();
}

void waitForStop() {
  std::stop_token st = stopToken();
  std::unique_lock lk(state().mu);
  state().cv.wait(lk, [&] { return st.stop_requested(); });
}

}  // namespace base
