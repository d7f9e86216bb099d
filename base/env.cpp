#include "base/env.h"

#include <cstdlib>

namespace base::env {

std::string get(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

bool has(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

bool on(std::string_view name) { return get(name) == "1"; }

}  // namespace base::env
