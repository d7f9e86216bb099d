/*
 * Joins two views of the desktop by process ID: the process list and the window manager's client
 * list. Windows decide whether an app is active or hidden, and can add apps the process list
 * doesn't recognise. The same client list, filtered to what is on screen, supplies the shareable
 * windows, whose number later selects the window to capture.
 */
#include "menubar/core/x11_apps.h"

#include <algorithm>
#include <map>

namespace kelvane {

X11RunningApps::X11RunningApps(X11Desktop& desktop, std::string procRoot)
    : desk_(desktop), procRoot_(procRoot), proc_(std::move(procRoot)) {}

std::vector<RunningApp> X11RunningApps::list() {
  std::vector<RunningApp> apps = proc_.list();
  std::vector<X11Window> windows = desk_.clients();
  std::optional<uint32_t> active = desk_.activeWindow();
  int32_t activePID = 0;
  struct Shown {
    int windows = 0, hidden = 0;
  };
  std::map<int32_t, Shown> byPID;
  for (const X11Window& w : windows) {
    // A window without a process ID can't be assigned to an app; counting it would lump unrelated
    // windows together under 0.
    if (w.pid == 0) continue;
    if (active && w.id == *active) activePID = w.pid;
    auto& s = byPID[w.pid];
    ++s.windows;
    if (w.hidden) ++s.hidden;
  }
  // Apps whose process name is unknown but whose windows say what they are.
  for (const X11Window& w : windows) {
    // The search includes apps appended by this loop, so a second window of the same process adds
    // no duplicate.
    if (w.pid == 0 || std::any_of(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.pid == w.pid; }))
      continue;
    const AppIdentity* id = identityOf(w.instance, w.cls, "");
    if (!id) continue;
    RunningApp r;
    r.bundleID = std::string(id->bundleID);
    r.name = w.cls.empty() ? w.instance : w.cls;
    r.pid = w.pid;
    apps.push_back(std::move(r));
  }
  for (RunningApp& a : apps) {
    a.active = a.pid == activePID && activePID != 0;
    auto it = byPID.find(a.pid);
    // Hidden means that every window is: with two windows and one hidden, the app counts as
    // visible. An app without windows is not hidden.
    a.hidden = it != byPID.end() && it->second.windows > 0 && it->second.hidden == it->second.windows;
  }
  return apps;
}

void X11RunningApps::unhide(int32_t pid) {
  for (const X11Window& w : desk_.clients())
    if (w.pid == pid && w.hidden) desk_.activate(w.id);
}

void X11RunningApps::activate(int32_t pid) {
  for (const X11Window& w : desk_.clients()) {
    if (w.pid == pid) {
      desk_.activate(w.id);
      return;
    }
  }
}

base::Result<std::vector<ShareableWindow>> X11ScreenCapture::shareableWindows() {
  std::vector<ShareableWindow> out;
  for (const X11Window& w : desk_.clients()) {
    if (!w.viewable || w.hidden) continue;  // on-screen windows only
    ShareableWindow s;
    s.number = w.id;
    s.layer = w.normal ? 0 : 1;
    s.frame = {static_cast<double>(w.x), static_cast<double>(w.y), static_cast<double>(w.width),
               static_cast<double>(w.height)};
    s.pid = w.pid;
    s.hasOwner = w.pid != 0;
    std::string comm = w.pid ? processName(procRoot_, w.pid) : "";
    if (const AppIdentity* id = identityOf(w.instance, w.cls, comm)) s.bundleID = std::string(id->bundleID);
    s.appName = !w.cls.empty() ? w.cls : !w.instance.empty() ? w.instance : comm;
    s.title = w.title;
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<RgbaImage> X11ScreenCapture::capture(const ShareableWindow& w, int pixelWidth, int pixelHeight) {
  auto img = desk_.capture(w.number);
  if (!img) return base::fail(img.error());
  // The server delivers the window at its own size, so scaling is needed only when another size
  // was asked for.
  if (img->width == pixelWidth && img->height == pixelHeight) return img;
  return scaled(*img, pixelWidth, pixelHeight);
}

}  // namespace kelvane
