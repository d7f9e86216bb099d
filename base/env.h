#pragma once
#include <string>
#include <string_view>

namespace base::env {

// The variable's value, empty when unset.
std::string get(std::string_view name);
bool has(std::string_view name);
// A switch is on when its value is exactly "1".
bool on(std::string_view name);

}  // namespace base::env
