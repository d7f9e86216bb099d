#pragma once
// Atom-name fragments made from labels.
#include <string>
#include <string_view>

namespace wire {

// Letters, decimal digits and - . + % × ÷ kept, every run of other characters one "_",
// at most 24 kept characters, dots at both ends removed. Case is kept.
std::string slug(std::string_view label);
// slug without leading "+", "-" and ".": a path segment (app, device and source names).
std::string seg(std::string_view label);

}  // namespace wire
