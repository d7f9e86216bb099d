#include "media/video_driver.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/json.h"
#include "capture/ax_driver.h"

namespace media {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct parsedURL {
  std::string hostPort, host, query;
};
base::Result<parsedURL> parseURL(std::string_view u) {
  size_t scheme = u.find("://");
  if (scheme == std::string_view::npos) return base::fail("小助手地址不对：" + std::string(u));
  std::string_view rest = u.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  parsedURL out;
  out.hostPort = std::string(rest.substr(0, end));
  if (out.hostPort.find('@') != std::string::npos) return base::fail("小助手地址不对：" + std::string(u));
  if (end != std::string_view::npos) {
    std::string_view after = rest.substr(end);
    size_t q = after.find('?');
    if (q != std::string_view::npos) out.query = std::string(after.substr(q + 1, after.find('#', q) - q - 1));
  }
  std::string_view hp = out.hostPort;
  if (hp.starts_with("[")) {
    out.host = std::string(hp.substr(1, hp.find(']') - 1));
  } else {
    out.host = std::string(hp.substr(0, hp.rfind(':')));
  }
  return out;
}

bool loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::optional<double> fraction(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !(v >= 0 && v <= 1)) return std::nullopt;
  return v;
}

struct helperWindow {
  int64_t id = 0, w = 0, h = 0;
  std::string app, bundle, title;
  bool onScreen = false;
};

base::Result<std::vector<helperWindow>> decodeWindows(const base::json::Object& o) {
  auto list = base::json::getArray(o, "windows");
  if (!list) return std::unexpected(list.error());
  std::vector<helperWindow> out;
  if (!*list) return out;
  for (const auto& v : **list) {
    auto obj = base::json::asObject(v, "windows");
    if (!obj) return std::unexpected(obj.error());
    helperWindow w;
    auto id = base::json::getInt(**obj, "id");
    auto ww = base::json::getInt(**obj, "w");
    auto hh = base::json::getInt(**obj, "h");
    auto app = base::json::getString(**obj, "app");
    auto bundle = base::json::getString(**obj, "bundle");
    auto title = base::json::getString(**obj, "title");
    auto on = base::json::getBool(**obj, "onScreen");
    if (!id || !ww || !hh || !app || !bundle || !title || !on) return base::fail("windows");
    w.id = *id, w.w = *ww, w.h = *hh, w.app = *app, w.bundle = *bundle, w.title = *title, w.onScreen = *on;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

base::Result<helperAddress> helperConf() {
  helperAddress a;
  parsedURL u;
  if (std::string env = base::env::get("ORVIK_VIDEO"); !env.empty()) {
    auto p = parseURL(env);
    if (!p) return std::unexpected(p.error());
    u = std::move(*p);
    for (auto& [k, v] : base::parseQuery(u.query))
      if (k == "token") {
        a.token = v;
        break;
      }
  } else {
    std::string dir = base::files::join(base::env::get("HOME"), ".orvik-video");
    auto url = base::files::readBounded(base::files::join(dir, "url"), kHelperAnswerMaxBytes);
    auto token = base::files::readBounded(base::files::join(dir, "token"), kHelperAnswerMaxBytes);
    if (!url || !token) return base::fail(std::string(kHelperMissingText));
    auto p = parseURL(trim(*url));
    if (!p) return std::unexpected(p.error());
    u = std::move(*p);
    a.token = std::string(trim(*token));
  }
  // The token goes nowhere but this machine.
  if (!loopback(u.host)) return base::fail(std::string(kHelperNotLoopbackText));
  a.base = "http://" + u.hostPort;
  return a;
}

base::Result<base::json::Value> helperCall(std::string_view method, std::string_view path,
                                           const base::json::Value* request) {
  auto conf = helperConf();
  if (!conf) return std::unexpected(conf.error());
  base::ClientOptions opt;
  opt.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHelperTimeout);
  opt.connectTimeout = opt.timeout;
  base::Client client(opt);
  base::ClientRequest q;
  q.method = std::string(method);
  q.url = conf->base + std::string(path);
  q.headers.set("Authorization", "Bearer " + conf->token);
  if (request) q.body = base::json::jsonBytes(*request);
  auto r = client.fetchBlocking(std::move(q), kHelperAnswerMaxBytes);
  if (!r) return base::fail(base::format(kHelperUnreachableText, r.error()), r.error().kind());
  auto v = base::json::parse(r->body);
  if (!v || !v->is_object()) return base::fail(base::format(kHelperGarbledText, r->status));
  return *v;
}

base::Result<std::vector<capture::Atom>> VideoDriver::Scan() {
  auto answer = helperCall("GET", "/api/windows", nullptr);
  if (!answer) return std::unexpected(answer.error());
  const auto& o = answer->as_object();
  auto windows = decodeWindows(o);
  if (!windows) return base::fail(base::format(kHelperGarbledText, 200));
  if (auto err = base::json::getString(o, "error"); err && !err->empty()) return base::fail(*err);
  std::vector<capture::Atom> out;
  for (const std::string& bundle : Bundles) {
    const helperWindow* best = nullptr;
    for (const helperWindow& w : *windows)
      if (w.bundle == bundle && (!best || w.w * w.h > best->w * best->h)) best = &w;
    if (!best) continue;
    capture::Atom a;
    a.Name = capture::bundleApp(bundle);
    if (const capture::Pack* p = capture::MatchPack(Packs, bundle, ""); p && !p->App.empty()) a.Name = p->App;
    a.Kind = "view";
    a.Value = best->title;
    a.ref = -1;
    a.Attrs["w"] = std::to_string(best->w);
    a.Attrs["h"] = std::to_string(best->h);
    a.Attrs["win"] = std::to_string(best->id);
    if (!best->onScreen) a.Attrs["state"] = "away";
    out.push_back(std::move(a));
  }
  std::stable_sort(out.begin(), out.end(), [](const capture::Atom& x, const capture::Atom& y) { return x.Name < y.Name; });
  return out;
}

base::Result<void> VideoDriver::Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) {
  if (verb != "press_at") return base::fail(base::refusedError());
  size_t comma = arg.find(',');
  std::optional<double> x, y;
  if (comma != std::string::npos) {
    x = fraction(std::string_view(arg).substr(0, comma));
    y = fraction(std::string_view(arg).substr(comma + 1));
  }
  if (!x || !y) return base::fail(base::format(kPressAtText, arg));
  int64_t win = 0;
  if (auto it = atom.Attrs.find("win"); it != atom.Attrs.end()) {
    const std::string& t = it->second;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), win);
    if (ec != std::errc() || p != t.data() + t.size()) win = 0;
  }
  base::json::Object req;
  req["win"] = win;
  req["t"] = "tap";
  req["x"] = *x;
  req["y"] = *y;
  base::json::Value body = req;
  auto answer = helperCall("POST", "/api/input", &body);
  if (!answer) return std::unexpected(answer.error());
  auto ok = base::json::getBool(answer->as_object(), "ok");
  if (!ok || !*ok) return base::fail(base::json::getString(answer->as_object(), "why").value_or(""));
  return {};
}

}  // namespace media
