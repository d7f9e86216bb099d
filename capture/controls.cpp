#include "capture/controls.h"

#include "base/digest.h"

namespace capture {

std::string buttonID(const std::vector<std::string>& parts) { return base::identityDigest(parts); }

std::string buttonID(std::initializer_list<std::string_view> parts) { return base::identityDigest(parts); }

std::string controlVersion(const ButtonRegistry& old, const std::string& name, const std::string& digest) {
  if (auto it = old.find(name); it != old.end() && it->second.digest == digest) return it->second.rev;
  return buttonID({base::randomToken()});
}

}  // namespace capture
