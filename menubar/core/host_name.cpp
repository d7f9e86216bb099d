#include "menubar/core/host_name.h"

#include <unistd.h>

#include <fstream>

#include "menubar/core/text.h"

namespace kelvane {
namespace {

// One value of an environment-style file: quotes and backslash escapes undone.
std::string shellValue(std::string_view v) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < v.size()) out += v[++i];
      else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (c == '#' && (i == 0 || v[i - 1] == ' ')) {
      break;
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

}  // namespace

std::string localHostName(const std::string& machineInfo) {
  std::ifstream in(machineInfo);
  std::string line;
  std::string pretty;
  while (std::getline(in, line)) {
    size_t from = line.find_first_not_of(" \t");
    if (from == std::string::npos || line[from] == '#') continue;
    std::string_view l(line);
    l.remove_prefix(from);
    if (l.starts_with("PRETTY_HOSTNAME=")) pretty = shellValue(l.substr(16));
  }
  if (!pretty.empty()) return pretty;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

std::string suggestedDeviceFrom(std::string_view hostName) {
  return lettersAndNumbers(hostName.empty() ? std::string_view("Mac") : hostName, kSuggestedDeviceMax);
}

const std::string& suggestedDevice() {
  static const std::string name = suggestedDeviceFrom(localHostName());
  return name;
}

}  // namespace kelvane
