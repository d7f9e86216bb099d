#pragma once
// The binding to the launching application, the share id of a run, and the process signals:
// SIGPIPE ignored, SIGUSR1 blocked in every thread and taken by one watcher thread.
#include <functional>
#include <stop_token>
#include <string>

namespace agent {

inline constexpr int kExitBadLauncher = 78;

// First thing in main, before any thread: ignores SIGPIPE and blocks SIGUSR1, so a rescan
// signal that arrives before the watcher runs waits instead of ending the process.
void blockProcessSignals();

// With KELVANE_OWNER_PID in the environment: removes it, checks that it names the parent and
// that standard input is a pipe (else ends the process with 78), and remembers it. Changes the
// environment, so call it before any thread starts. Returns the owner pid, 0 when unbound.
int bindLauncher();
// Starts the thread that ends the process (exit 0) when standard input yields a byte or closes.
void watchLauncherPipe();
// Ends the process (exit 0) when bound and the parent is no longer the launcher.
void requireLauncher();

// 24 random bytes as 48 lower-case hex digits.
std::string newShareID();

// Calls wake (which must not block: the agent's wakeAll) on each SIGUSR1 until the stop; run
// on its own thread. A signal that came before it started is taken too.
void watchDesktopRescan(const std::function<void()>& wake, std::stop_token st);

}  // namespace agent
