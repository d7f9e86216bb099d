/*
 * Reduces a folder to one string by asking the kernel for its device, inode and birth time and
 * digesting those with a label. A failed lookup, a path that is no folder or a missing inode gives
 * an empty string instead.
 */
#include "sources/files_project.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <ctime>

#include "capture/controls.h"

namespace sources {

birthTime birth(const struct statx& st) {
  // Without the mask bit the birth field carries no meaning.
  if (!(st.stx_mask & STATX_BTIME)) return {};
  if (st.stx_btime.tv_sec == 0 && st.stx_btime.tv_nsec == 0) return {};
  return {true, st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
}

std::string birthText(const birthTime& b) {
  if (!b.known) return "0001-01-01 00:00:00 +0000 UTC";
  time_t t = static_cast<time_t>(b.sec);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (b.nsec != 0) {
    char frac[16];
    // Nine padded digits keep leading zeros: 120000000 trims to .12, while 1 stays .000000001.
    std::snprintf(frac, sizeof frac, "%09u", b.nsec);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out + " +0000 UTC";
}

std::string fileProjectAt(const std::string& path, const std::string& label) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return {};
  if (!S_ISDIR(st.stx_mode) || !(st.stx_mask & STATX_INO)) return {};
  // The narrowed number feeds the digest, so another width could change existing identities.
  auto dev = static_cast<int32_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
  return capture::buttonID({"directory", label, std::to_string(dev), std::to_string(st.stx_ino), birthText(birth(st))});
}

}  // namespace sources
