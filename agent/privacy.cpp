#include "agent/privacy.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/utf8.h"

namespace agent {

bool desktopPrivacyPaused() {
  std::string path(base::utf8::trimSpace(base::env::get("KELVANE_PRIVACY_PAUSE_FILE")));
  if (path.empty()) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::getuid();
}

bool currentProject(const std::string& share, wire::FetchQuery& query) {
  if (share.empty()) return true;
  auto it = query.find("project");
  if (it == query.end() || it->second.size() != 1) return false;
  std::string prefix = share + ".";
  const std::string& v = it->second[0];
  if (!v.starts_with(prefix) || v.size() <= prefix.size()) return false;
  it->second[0] = v.substr(prefix.size());
  return true;
}

}  // namespace agent
