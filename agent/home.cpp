#include "agent/home.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"

namespace agent {
namespace {

constexpr size_t kConfMaxBytes = 1 << 20;
constexpr std::string_view kHomeName = ".orvik-tamrel";

}  // namespace

std::string home() {
  std::string h = base::env::get("ORVIK_HOME");
  if (!h.empty()) return h;
  std::string user = base::env::get("HOME");
  if (user.empty()) return std::string(kHomeName);
  return base::files::join(user, kHomeName);
}

std::string encodeConf(const conf& c) {
  base::json::Object o;
  o.emplace("Relay", base::json::String(c.Relay));
  o.emplace("Token", base::json::String(c.Token));
  o.emplace("Device", base::json::String(c.Device));
  return base::json::encodeIndent(o, " ");
}

base::Result<conf> decodeConf(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return base::fail(v.error());
  conf c;
  if (v->is_null()) return c;
  auto obj = base::json::asObject(*v, "conf");
  if (!obj) return base::fail(obj.error());
  for (auto [key, out] : {std::pair{"Relay", &c.Relay}, std::pair{"Token", &c.Token}, std::pair{"Device", &c.Device}}) {
    auto s = base::json::getString(**obj, key);
    if (!s) return base::fail(s.error());
    *out = std::move(*s);
  }
  return c;
}

base::Result<conf> readConf(std::string_view name) {
  std::string missing = base::format("还没有 %s：先运行对应的 pair / login（或 orvik demo、orvik up）", name);
  std::string path = base::files::join(home(), name);
  // The file holds a token: one that another user could read or swap is refused.
  auto text = base::files::readPrivate(path, kConfMaxBytes);
  if (!text) {
    if (!base::files::exists(path)) return base::fail(missing);
    return base::fail(base::format(kConfNotPrivateText, path, text.error().text()));
  }
  auto c = decodeConf(*text);
  if (!c || c->Relay.empty()) return base::fail(missing);
  if (!validRelayBase(c->Relay)) return base::fail(std::string(kRelayAddressText));
  return c;
}

base::Result<void> writeConf(std::string_view name, const conf& c, const std::string& dir) {
  std::string folder = dir.empty() ? home() : dir;
  (void)base::files::makePrivateDir(folder);  // the write reports a folder that could not be made
  return base::files::writeAtomic(base::files::join(folder, name), encodeConf(c), {.mode = 0600, .tempPrefix = ".conf-"});
}

conf loadConf(std::string_view name) {
  auto c = readConf(name);
  if (!c) fatal(c.error().text());
  return *c;
}

void saveConf(std::string_view name, const std::string& relay, const std::string& token, const std::string& device,
              const std::string& dir) {
  if (auto r = writeConf(name, conf{relay, token, device}, dir); !r) fatal(r.error().text());
}

bool validRelayBase(std::string_view url) {
  if (url.find_first_of("#\\\r\n\t?") != std::string_view::npos) return false;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // opaque, or no host at all
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  for (unsigned char c : host)
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme == "http") return host == "127.0.0.1" || host == "::1" || host == "localhost";
  return false;
}

void fatal(std::string_view message) {
  base::log::line(message);
  std::fflush(stdout);
  std::exit(1);
}

namespace {
std::string& programPath() {
  static std::string path;
  return path;
}
}  // namespace

void setProgramPath(std::string_view argv0) {
  std::string p(argv0);
  if (p.find('/') == std::string::npos) {
    // Started through the search path: take the first match, as the shell did.
    std::string found;
    std::string_view dirs = getenv("PATH") ? getenv("PATH") : "";
    while (found.empty() && !dirs.empty()) {
      size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      std::string cand = base::files::join(dir.empty() ? "." : dir, p);
      if (::access(cand.c_str(), X_OK) == 0) found = cand;
    }
    p = found;
  }
  if (p.empty()) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) p.assign(buf, static_cast<size_t>(n));
  }
  if (p.starts_with("./")) p.erase(0, 2);
  if (!p.empty() && p[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) p = base::files::join(cwd, p);
  }
  programPath() = p;
}

std::string programDir() {
  if (programPath().empty()) setProgramPath("");
  if (programPath().empty()) return {};
  return base::files::dirName(programPath());
}

std::string programProbe() {
  std::string dir = programDir();
  return dir.empty() ? dir : base::files::join(dir, "probe");
}

std::string programWindow() {
  std::string dir = programDir();
  return dir.empty() ? dir : base::files::join(dir, "window");
}

std::string probePath() {
  if (std::string env = base::env::get("ORVIK_PROBE"); !env.empty()) return env;
  if (programPath().empty()) setProgramPath("");
  std::string dir = base::files::dirName(programPath());
  for (std::string cand : {base::files::join(dir, "probe"), base::files::join(dir, "../probe/probe")}) {
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0) return cand;
  }
  return "probe";
}

}  // namespace agent
