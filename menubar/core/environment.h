#pragma once
// A process environment as a name-to-value map.
#include <map>
#include <string>
#include <vector>

namespace kelvane {

using Environment = std::map<std::string, std::string>;

// This process's environment.
Environment currentEnvironment();
// NAME=value entries for spawning.
std::vector<std::string> envEntries(const Environment& env);
inline std::string valueOf(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace kelvane
