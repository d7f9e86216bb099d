#pragma once
// Helpers shared by the core's tests.
#include <string>

namespace kelvane::testing {

// The error's text of a Result, or "<ok>".
std::string errorOf(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

}  // namespace kelvane::testing
