#pragma once
// The X11 desktop through its window manager's EWMH hints: the managed windows with their
// process, class, title, frame and state, the active window, activating one, and a picture
// of one window.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "menubar/core/window_choice.h"

namespace kelvane {

struct X11Window {
  uint32_t id = 0;
  int32_t pid = 0;  // 0 when the window does not say
  std::string instance, cls;  // the two halves of WM_CLASS
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;  // on the root window
  bool viewable = false;
  bool hidden = false;  // minimised (_NET_WM_STATE_HIDDEN)
  bool normal = true;   // of the normal window type, or of none
};

class X11Desktop {
 public:
  // display: as DISPLAY names it; empty for DISPLAY itself.
  static base::Result<std::unique_ptr<X11Desktop>> connect(const std::string& display = {});
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // Whether an EWMH window manager runs.
  bool managed();
  // The managed windows in the order of the client list.
  std::vector<X11Window> clients();
  std::optional<uint32_t> activeWindow();
  // Asks the window manager to raise and focus the window (and to restore it when minimised).
  void activate(uint32_t window);
  // The window's pixels as they are on the screen.
  base::Result<RgbaImage> capture(uint32_t window);

  struct Conn;

 private:
  explicit X11Desktop(std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> c_;
};

// An image scaled to the given size (bilinear), at least 1 by 1.
RgbaImage scaled(const RgbaImage& src, int width, int height);
// The PNG file of an image.
base::Result<std::string> encodePNG(const RgbaImage& img);

}  // namespace kelvane
