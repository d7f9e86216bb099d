#pragma once
// The isolated tmux server of one project folder: its socket and session, the launcher
// script that attaches a terminal window to it, and the self-test of the probe through it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "menubar/core/environment.h"
#include "menubar/core/selection.h"

namespace kelvane {

// Each tmux command of the project terminal is bounded; one that outlives it is killed.
inline constexpr std::chrono::seconds kTmuxRunTimeout{10};
inline constexpr std::chrono::seconds kDiagnoseProbeTimeout{60};
inline constexpr size_t kSessionNameMaxChars = 26;

// Where tmux is looked for and the environment its commands copy from.
struct TmuxHost {
  std::vector<std::string> candidates = {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"};
  Environment appEnv = currentEnvironment();
  std::chrono::milliseconds runTimeout = kTmuxRunTimeout;
};

class ProjectTerminal {
 public:
  std::string directory;  // resolved and standardised
  std::string socket;     // kelvane-<32 hex digits>
  SavedFolder folder;
  std::string executable;
  std::string session;

  static base::Result<ProjectTerminal> make(const std::string& home, const std::string& directory,
                                            const TmuxHost& host = {});
  // The agent's terminal variables for this server.
  void configure(Environment& env) const;
  // Creates the session unless it exists.
  base::Result<void> prepare() const;
  // Writes Terminal-<socket>.command into home; its path.
  base::Result<std::string> launcher(const std::string& home) const;
  // The launcher's text.
  std::string launcherText() const;

  // The self-test: a throw-away project in tmpDir whose server runs `'<probe>' term-access`;
  // the probe's output is written to outFd.
  static base::Result<void> diagnose(const std::optional<std::string>& probe, const std::string& tmpDir,
                                     const TmuxHost& host = {}, int outFd = 1);

  // One tmux command on the isolated socket without configuration: whether it exited 0.
  // A run past the time limit is killed and counts as a failure.
  base::Result<bool> run(const std::vector<std::string>& args) const;

 private:
  TmuxHost host_;
};

// The project terminal of a selection: present when `term` is shared in project mode.
base::Result<std::optional<ProjectTerminal>> projectTerminal(const Selection& s, const std::string& home,
                                                             const TmuxHost& host = {});

// The text of run-shell's command argument for a path: "#" doubled, "'" escaped for sh.
std::string runShellQuoted(const std::string& path);

}  // namespace kelvane
