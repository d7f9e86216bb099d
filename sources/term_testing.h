#pragma once
// Test helpers for the terminal source.
#include <string>
#include <utility>
#include <vector>

#include "sources/term.h"

namespace sources::termtest {

// A shown 80×24 capture: the screen's lines, the history size and the lines above the screen.
inline termCap screenCap(std::vector<std::string> lines, int hsize = 0, std::vector<std::string> above = {}) {
  termCap c;
  c.Lines = std::move(lines);
  c.Above = std::move(above);
  c.HSize = hsize;
  c.W = 80;
  c.H = 24;
  c.Show = true;
  return c;
}

}  // namespace sources::termtest
