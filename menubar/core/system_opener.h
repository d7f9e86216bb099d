#pragma once
// Opening things on this desktop: xdg-open for folders, files and applications, and a
// terminal window (x-terminal-emulator -e) for the project terminal's launcher.
#include <memory>
#include <string>

#include "menubar/core/apps.h"

namespace kelvane {

inline constexpr std::chrono::seconds kOpenTimeout{30};

struct OpenerPrograms {
  std::string open = "xdg-open";
  std::string terminal = "x-terminal-emulator";
};

// Failing to start the program is reported at once; the child is reaped off the caller's
// thread (xdg-open within kOpenTimeout, the terminal window whenever it closes).
std::unique_ptr<Opener> systemOpener(OpenerPrograms programs = {});

}  // namespace kelvane
