#pragma once
// Identities by digest and the version rule of controls.
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

// First 24 lower-case hex digits of the SHA-256 of the parts joined by single NUL bytes.
std::string buttonID(const std::vector<std::string>& parts);
std::string buttonID(std::initializer_list<std::string_view> parts);

struct ButtonVersion {
  std::string digest;  // the control's content digest
  std::string rev;     // its version
};
using ButtonRegistry = std::map<std::string, ButtonVersion>;

// The version of a control: the old one while its content digest is the same, else a new
// version without meaning.
std::string controlVersion(const ButtonRegistry& old, const std::string& name, const std::string& digest);

}  // namespace capture
