#pragma once
// The lines the menu-bar application reads on the agent's standard output: the state of each
// source after its scans, the length of a chat app's conversation list, and one audit line
// per remote action, fetch refusal or tunnel event. One lock keeps every line whole.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "capture/atom.h"
#include "capture/driver.h"
#include "wire/job.h"

namespace agent {

inline constexpr auto kSourceLineRepeat = std::chrono::seconds(4);
inline constexpr auto kTunnelAuditEvery = std::chrono::seconds(5);
inline constexpr size_t kTunnelThrottleEntries = 32;
inline constexpr auto kTunnelThrottleKeep = std::chrono::seconds(60);

// KELVANE_SOURCE_STATE is exactly "1".
bool desktopLinesOn();

// One line and a line feed on standard output under the writer lock, when the switch is on.
void writeDesktopPipeLine(std::string_view line);
// Tests catch the lines: a sink replaces standard output (null restores it); the switch is
// still read from the environment.
void setDesktopPipeSink(std::function<void(std::string_view)> sink);

// The state word of a source after a scan, empty for no line; own is what the source adds.
std::string sourceState(std::string_view app, const std::map<std::string, capture::Atom>& atoms, bool failed,
                        capture::stateLines* own = nullptr);

// The folder's own entry (a link is not followed) is a directory that can be opened and read.
bool folderReadable(const std::string& path);

// One per scan loop: writes source and threads lines when they say something new.
class sourceReporter {
 public:
  // Reads the switch once.
  sourceReporter();
  explicit sourceReporter(bool on) : on_(on) {}

  void report(base::SteadyTime now, std::string_view app, const std::map<std::string, capture::Atom>& atoms,
              bool failed, capture::stateLines* own = nullptr);

 private:
  bool on_;
  std::string lastState_;
  base::SteadyTime lastAt_{};
  int64_t lastCount_ = 0;
  bool countWritten_ = false;
};

// The audit source word (the app) and op word of a job, both empty when the app is not an
// audit source.
std::pair<std::string, std::string> classifyJobAudit(const wire::Job& job);
// Writes "audit <source> <op> <outcome>" when all three are audit words.
void emitDesktopAudit(std::string_view source, std::string_view op, std::string_view outcome);
// Tunnel events, at most one line per port every 5 s; paused is written at once.
void emitTunnelAuditThrottled(int port, std::string_view outcome, base::Clock& clock = base::Clock::system());

}  // namespace agent
