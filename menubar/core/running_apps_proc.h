#pragma once
// The running apps of a Linux desktop as far as /proc shows them: each known application
// identifier has its desktop id and the process names it runs under. Bringing a window
// forward needs the window system and is not done here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar/core/apps.h"

namespace kelvane {

struct AppIdentity {
  std::string_view bundleID;
  std::string_view desktopID;
  std::string_view windowClass;
  std::vector<std::string_view> processNames;
};

// The shipped map from application identifiers to their Linux names.
const std::vector<AppIdentity>& appIdentities();

// The identity a window's class (either half of WM_CLASS) or its process name stands for.
const AppIdentity* identityOf(std::string_view instance, std::string_view cls, std::string_view processName);
// The process's name (/proc/<pid>/comm); empty when it is gone.
std::string processName(const std::string& procRoot, int32_t pid);
// When the process started, from its start time and the boot time; none when it is gone.
std::optional<int64_t> processLaunchDateMs(const std::string& procRoot, int32_t pid);

class ProcRunningApps final : public RunningApps {
 public:
  // procRoot is /proc; dataDirs the folders whose applications/ hold desktop files.
  explicit ProcRunningApps(std::string procRoot = "/proc", std::vector<std::string> dataDirs = defaultDataDirs());
  std::vector<RunningApp> list() override;
  void unhide(int32_t) override {}
  void activate(int32_t) override {}
  std::optional<std::string> locate(const std::string& bundleID) override;

  static std::vector<std::string> defaultDataDirs();

 private:
  std::string proc_;
  std::vector<std::string> dataDirs_;
};

}  // namespace kelvane
