/*
 * Ties a Linux desktop's processes and windows to application identifiers through one static
 * table. ProcRunningApps::list() goes from a process's name to an identifier, identityOf() does
 * the same for a window's class halves, and locate() goes from an identifier to its desktop file.
 * The proc root is a parameter throughout, so a plain directory tree can stand in for /proc. A
 * process may exit during the reads, which shows up as an empty first line and is treated as a
 * process that is gone.
 */
#include "menubar/core/running_apps_proc.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/env.h"
#include "base/files.h"

namespace kelvane {

const std::vector<AppIdentity>& appIdentities() {
  // Lookups stop at the first row that matches, so row order decides if a name is ever put in two
  // rows. identityOf() returns pointers into this table; being a function static that is never
  // changed, it keeps them valid until the program ends.
  static const std::vector<AppIdentity> table = {
      {"com.openai.codex", "codex", "Codex", {"codex", "Codex"}},
      {"com.anthropic.claudefordesktop", "claude-desktop", "Claude", {"claude-desktop", "Claude"}},
      {"com.anysphere.sand", "ravlet", "Ravlet", {"ravlet", "Ravlet"}},
      {"com.dunmere.ravlet.quorl", "quorl", "Quorl", {"quorl", "Quorl"}},
      {"com.google.antigravity", "antigravity", "Antigravity", {"antigravity", "Antigravity"}},
      {"com.workbuddy.workbuddy-ai", "workbuddy", "WorkBuddy", {"workbuddy", "WorkBuddy"}},
      {"com.openai.sky.app", "chatgpt", "ChatGPT", {"chatgpt", "ChatGPT"}},
      {"com.electron.lark", "bytedance-feishu", "Feishu", {"feishu", "bytedance-feishu", "lark"}},
      {"com.tencent.xinWeChat", "wechat", "wechat", {"wechat", "WeChat"}},
      {"com.tinyspeck.slackmacgap", "slack", "Slack", {"slack"}},
      {"com.zhipin.www", "boss", "Boss", {"boss", "zhipin"}},
      {"com.google.Chrome", "google-chrome", "Google-chrome", {"chrome", "google-chrome"}},
      {"com.apple.Safari", "epiphany", "Epiphany", {"epiphany"}},
      {"com.ccswitch.desktop", "cc-switch", "cc-switch", {"cc-switch", "ccswitch"}},
      {"clash", "clash-verge", "clash-verge", {"clash-verge", "clash-verge-rev", "mihomo", "clash"}},
  };
  return table;
}

namespace {

// A file that cannot be opened gives an empty string: getline fails on the bad stream and leaves
// the line untouched.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

namespace {

// Folds ASCII letters only, whatever the locale; other bytes must be equal. The length test comes
// first because the loop indexes b by a's length.
bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Window names are tried over the whole table before the process name is looked at. They match in
// any letter case, so class "slack" finds the row with "Slack", while process names must match
// exactly. Returns null when nothing fits.
const AppIdentity* identityOf(std::string_view instance, std::string_view cls, std::string_view processName) {
  for (const AppIdentity& app : appIdentities()) {
    if ((!cls.empty() && sameLetters(cls, app.windowClass)) || (!instance.empty() && sameLetters(instance, app.desktopID)))
      return &app;
  }
  if (processName.empty()) return nullptr;
  for (const AppIdentity& app : appIdentities())
    if (std::find(app.processNames.begin(), app.processNames.end(), processName) != app.processNames.end()) return &app;
  return nullptr;
}

std::string processName(const std::string& procRoot, int32_t pid) {
  return firstLine(procRoot + "/" + std::to_string(pid) + "/comm");
}

std::optional<int64_t> processLaunchDateMs(const std::string& procRoot, int32_t pid) {
  // The boot time, in seconds since the epoch, is the number after "btime". A line with another
  // first word is skipped to its end, so only first words are compared. Zero stands for "not
  // found" and ends in nullopt below.
  const int64_t bootSeconds = [&] {
    std::ifstream in(procRoot + "/stat");
    std::string key;
    int64_t value = 0;
    while (in >> key) {
      if (key == "btime" && in >> value) return value;
      in.ignore(1 << 20, '\n');
    }
    return int64_t{0};
  }();
  std::string stat = firstLine(procRoot + "/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces: the fields after it are counted from its end.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || bootSeconds == 0) return std::nullopt;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  // Field 22 (start time in clock ticks) is the 20th after the name.
  size_t at = 0;
  // The rest begins with the space before field 3, so at = 0 points there. Each round moves to the
  // space before the next field: after 19 rounds it stands before field 3 + 19 = 22.
  for (int field = 0; field < 19; ++field) {
    at = rest.find(' ', at + 1);
    if (at == std::string_view::npos) return std::nullopt;
  }
  int64_t ticks = std::strtoll(std::string(rest.substr(at + 1)).c_str(), nullptr, 10);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // Multiplying before dividing keeps the milliseconds: 12345 ticks at 100 per second give 123450
  // ms, where dividing first would give 123000.
  return bootSeconds * 1000 + ticks * 1000 / hz;
}

ProcRunningApps::ProcRunningApps(std::string procRoot, std::vector<std::string> dataDirs)
    : proc_(std::move(procRoot)), dataDirs_(std::move(dataDirs)) {}

// The user's own folder goes first, and locate() takes the first hit, so a desktop file there wins
// over a system one.
std::vector<std::string> ProcRunningApps::defaultDataDirs() {
  std::vector<std::string> dirs;
  std::string home = base::env::get("XDG_DATA_HOME");
  if (home.empty() && !base::env::get("HOME").empty()) home = base::env::get("HOME") + "/.local/share";
  if (!home.empty()) dirs.push_back(home);
  std::string sys = base::env::get("XDG_DATA_DIRS");
  if (sys.empty()) sys = "/usr/local/share:/usr/share";
  // Empty parts are dropped: "/a::/b" gives "/a" and "/b". After the last part from becomes size +
  // 1, which ends the loop.
  for (size_t from = 0; from <= sys.size();) {
    size_t colon = sys.find(':', from);
    if (colon == std::string::npos) colon = sys.size();
    if (colon > from) dirs.push_back(sys.substr(from, colon - from));
    from = colon + 1;
  }
  return dirs;
}

std::vector<RunningApp> ProcRunningApps::list() {
  std::vector<RunningApp> out;
  DIR* d = ::opendir(proc_.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // Only all-digit names are processes; entries such as "self" and "stat" are passed over.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string dir = proc_ + "/" + std::string(name);
    std::string comm = firstLine(dir + "/comm");
    if (comm.empty()) continue;
    for (const AppIdentity& app : appIdentities()) {
      if (std::find(app.processNames.begin(), app.processNames.end(), comm) == app.processNames.end()) continue;
      RunningApp r;
      r.bundleID = std::string(app.bundleID);
      // The name is the process's own, not a display name: a "mihomo" process is listed under
      // identifier "clash" with the name "mihomo".
      r.name = comm;
      r.pid = static_cast<int32_t>(std::stol(std::string(name)));
      out.push_back(std::move(r));
      // One process gives at most one entry, but an application running as several processes gives
      // several.
      break;
    }
  }
  ::closedir(d);
  // readdir promises no order. Sorting by number puts 7 before 40, which sorting the names as text
  // would not.
  std::sort(out.begin(), out.end(), [](const RunningApp& a, const RunningApp& b) { return a.pid < b.pid; });
  return out;
}

// An unknown identifier and a known one without a desktop file both give nullopt.
std::optional<std::string> ProcRunningApps::locate(const std::string& bundleID) {
  for (const AppIdentity& app : appIdentities()) {
    if (app.bundleID != bundleID) continue;
    for (const std::string& dir : dataDirs_) {
      std::string path = dir + "/applications/" + std::string(app.desktopID) + ".desktop";
      if (base::files::exists(path)) return path;
    }
  }
  return std::nullopt;
}

}  // namespace kelvane
