#pragma once
// The agent child described in full (program, arguments, environment, folder); launching it
// is the supervisor's.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "menubar/core/environment.h"
#include "menubar/core/project_terminal.h"
#include "menubar/core/selection.h"

namespace kelvane {

struct AgentLaunch {
  std::string executable;
  std::vector<std::string> arguments;
  Environment environment;
  std::string directory;
  // Standard input is a new pipe the application keeps open and never writes; standard
  // output and error are the null device until the supervisor replaces standard output.
};

// What the launch reads of the application itself.
struct LaunchContext {
  Environment appEnv = currentEnvironment();
  pid_t ownPid = ::getpid();
  TmuxHost tmux = {};
};

// resources is <bundle>/Contents/Resources, home the account's home. A project terminal's
// session is created here; nothing else is started.
base::Result<AgentLaunch> agentProcess(const std::string& resources, const std::string& home,
                                       const Selection& selection, const LaunchContext& ctx = {});

// The launch as text: the program, each argument, and the environment's changes against
// the application's own ("set NAME=value", "unset NAME").
std::string describeLaunch(const AgentLaunch& launch, const Environment& appEnv);

}  // namespace kelvane
