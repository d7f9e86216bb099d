#pragma once
// The running apps and the shareable windows of an X11 desktop: /proc names the processes,
// the window manager's client list their windows.
#include <memory>
#include <string>

#include "menubar/core/apps.h"
#include "menubar/core/running_apps_proc.h"
#include "menubar/core/window_choice.h"
#include "menubar/core/x11_desktop.h"

namespace kelvane {

// /proc's apps with their active and hidden state from the windows, and the apps known only
// by their windows' class.
class X11RunningApps final : public RunningApps {
 public:
  X11RunningApps(X11Desktop& desktop, std::string procRoot = "/proc");
  std::vector<RunningApp> list() override;
  void unhide(int32_t pid) override;
  void activate(int32_t pid) override;
  std::optional<std::string> locate(const std::string& bundleID) override { return proc_.locate(bundleID); }

 private:
  X11Desktop& desk_;
  std::string procRoot_;
  ProcRunningApps proc_;
};

// Window sharing on X11: always permitted; the on-screen managed windows, normal ones as
// layer 0; pictures through the server.
class X11ScreenCapture final : public ScreenCapture {
 public:
  X11ScreenCapture(X11Desktop& desktop, std::string procRoot = "/proc")
      : desk_(desktop), procRoot_(std::move(procRoot)) {}
  bool supported() override { return true; }
  bool permitted() override { return true; }
  bool requestPermission() override { return true; }
  base::Result<std::vector<ShareableWindow>> shareableWindows() override;
  std::optional<int64_t> launchDateMs(int32_t pid) override { return processLaunchDateMs(procRoot_, pid); }
  base::Result<RgbaImage> capture(const ShareableWindow& w, int pixelWidth, int pixelHeight) override;

 private:
  X11Desktop& desk_;
  std::string procRoot_;
};

}  // namespace kelvane
