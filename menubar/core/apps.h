#pragma once
// The apps behind the sources: their running state, bringing one forward, and the tip shown
// under a source row.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "menubar/core/selection.h"
#include "menubar/core/source.h"

namespace kelvane {

struct AppRuntimeStatus {
  bool running = false;
  bool active = false;
  bool hidden = false;
  std::optional<int32_t> pid;
  std::string bundleID;
  friend bool operator==(const AppRuntimeStatus&, const AppRuntimeStatus&) = default;
};

struct RunningApp {
  std::string bundleID;  // empty when it has none
  std::string name;
  int32_t pid = 0;
  bool active = false;
  bool hidden = false;
  bool terminated = false;
};

// The desktop's running applications.
class RunningApps {
 public:
  virtual ~RunningApps() = default;
  virtual std::vector<RunningApp> list() = 0;
  virtual void unhide(int32_t pid) = 0;
  virtual void activate(int32_t pid) = 0;
  // Where the application with this identifier is installed.
  virtual std::optional<std::string> locate(const std::string& bundleID) = 0;
};

// Opening things the desktop's way; completions arrive on the main thread.
class Opener {
 public:
  using Done = std::function<void(std::optional<std::string> error)>;
  virtual ~Opener() = default;
  // A folder, file or application (xdg-open).
  virtual void open(const std::string& target, Done done) = 0;
  // A script in a terminal window (x-terminal-emulator -e).
  virtual void openInTerminal(const std::string& script, Done done) = 0;
};

namespace RunningAppInspector {
// The application that stands for a source.
std::string bundleID(Source s, const Selection& selection);
// Every source's app as it runs now.
std::map<Source, AppRuntimeStatus> snapshot(RunningApps& apps, const Selection& selection);
// An error sentence, or none when the app (or folder) was brought forward or launched.
std::optional<std::string> activate(RunningApps& apps, Opener& opener, Source s, const Selection& selection);
std::optional<std::string> troubleshootingTip(Source s, const std::optional<AppRuntimeStatus>& runtime,
                                              const std::optional<SourceEvidence>& evidence, bool runningSession,
                                              bool accessibilityReady, bool signatureConflict);
}  // namespace RunningAppInspector

}  // namespace kelvane
