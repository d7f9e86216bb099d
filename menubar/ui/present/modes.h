#pragma once
// The one-shot command-line modes of the application: each prints its lines and gives the
// exit status.
#include <chrono>
#include <optional>
#include <string>

namespace kelvane {

// How long `probe trust` may take before it counts as unavailable.
inline constexpr std::chrono::milliseconds kProbeTrustLimit{5000};

struct ModeResult {
  int status = 0;
  std::string out;
};

// The mode of the first argument: "--request-access", "--diagnose-access",
// "--diagnose-terminal"; none for anything else.
std::optional<std::string> modeOf(int argc, char** argv);

// --diagnose-access: this application's trust, then `<dir>/probe trust` within the limit;
// a probe still running then is killed and reaped and counts as unavailable.
ModeResult diagnoseAccess(bool appTrusted, const std::optional<std::string>& executableDir,
                          std::chrono::milliseconds limit = kProbeTrustLimit);
// --diagnose-terminal: the project terminal's self-test with the probe beside the executable.
ModeResult diagnoseTerminal(const std::optional<std::string>& executableDir);

// The folder of the running executable, when known.
std::optional<std::string> executableDir();

}  // namespace kelvane
