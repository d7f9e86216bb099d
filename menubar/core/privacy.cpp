#include "menubar/core/privacy.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace kelvane::PrivacyPauseController {

std::string markerPath(const std::string& home) { return base::files::join(home, kPrivacyMarker); }

bool markerInPlace(const std::string& home) {
  struct stat st {};
  return ::lstat(markerPath(home).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool sync(bool paused, const std::optional<std::string>& home) {
  if (!home) return true;
  std::string path = markerPath(*home);
  if (paused) {
    (void)base::files::makePrivateDir(*home);
    base::files::WriteOptions opt;
    opt.mode = 0600;
    (void)base::files::writeAtomic(path, "1\n", opt);
    return markerInPlace(*home);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) (void)::unlink(path.c_str());
  return !markerInPlace(*home);
}

}  // namespace kelvane::PrivacyPauseController
