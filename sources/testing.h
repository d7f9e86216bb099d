#pragma once
// Test helpers for the sources.
#include <string_view>
#include <vector>

#include "capture/atom.h"

namespace sources::testing {

// The atom of that name, null when there is none.
inline const capture::Atom* atomNamed(const std::vector<capture::Atom>& atoms, std::string_view name) {
  for (const auto& a : atoms)
    if (a.Name == name) return &a;
  return nullptr;
}

}  // namespace sources::testing
