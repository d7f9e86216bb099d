/*
 * Turns a Clash controller's HTTP API into a list of atoms to show and act on. The constructor
 * works out the address and secret; the first Scan or Act then does one blocking refresh and, if
 * background work is on, starts a polling thread and a traffic thread. Requests run without mu
 * held; their results are stored under mu and build() remakes atoms in the same step, so Scan just
 * copies the latest list. Act sends a change and refreshes again, except that opening a group is
 * purely local. stopMu_ is separate and covers the threads' waits and the open traffic stream.
 */
#include "sources/clash.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http.h"
#include "base/log.h"
#include "base/utf8.h"
#include "sources/files.h"

namespace sources {

namespace json = base::json;

namespace {

constexpr std::string_view kClashFrom = "mihomo";
// Must match the start of clashHTTPErr::text() exactly, trailing space included, because
// clashStatusOf reads the status code from what follows it.
constexpr std::string_view kHTTPErrHead = "Clash 控制接口回了 ";
constexpr std::string_view kNoConfigText =
    "没找到 Clash 的配置（试过 Clash Verge Rev、~/.config 下的 mihomo、clash.meta、clash）；用 clash:http://主机:端口 "
    "指定，密钥放在环境变量 ORVIK_CLASH_SECRET";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string trimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool isHTTP(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// host and port as the standard split gives them; none for a malformed address.
std::optional<std::pair<std::string, std::string>> splitHost(std::string_view v) {
  // A bracketed IPv6 address: "[::1]:9090" has its ']' at index 4 and gives host "::1" and port
  // "9090". Without a ':' right after the bracket there is no result.
  if (v.starts_with('[')) {
    size_t e = v.find(']');
    if (e == std::string_view::npos || e + 1 >= v.size() || v[e + 1] != ':') return std::nullopt;
    std::string_view host = v.substr(1, e - 1), port = v.substr(e + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(host), std::string(port));
  }
  size_t c = v.rfind(':');
  if (c == std::string_view::npos) return std::nullopt;
  std::string_view host = v.substr(0, c), port = v.substr(c + 1);
  // Rejects IPv6 without brackets: "::1:9090" splits at the last colon and leaves "::1", which
  // still holds colons. An empty host, as in ":9090", passes.
  if (host.find_first_of(":[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

capture::Atom clashAtom(std::string name, std::string kind, std::string value, capture::Attrs attrs = {}) {
  capture::Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.Value = std::move(value);
  a.Attrs = std::move(attrs);
  // Set after the caller's attributes are in place, so a "from" among them would be replaced.
  a.Attrs["from"] = std::string(kClashFrom);
  a.ref = -1;
  return a;
}

capture::Item clashItem(std::string text, capture::Attrs attrs = {}) {
  capture::Item it;
  it.Text = std::move(text);
  it.Attrs = std::move(attrs);
  it.ref = -1;
  return it;
}

std::string clashClock(base::SysTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  // localtime_r writes to this local buffer. build() can run on the polling, traffic or calling
  // thread, where the static buffer of localtime could be overwritten by another thread.
  struct tm a {};
  ::localtime_r(&tt, &a);
  return base::format("%02d:%02d:%02d", a.tm_hour, a.tm_min, a.tm_sec);
}

// Reads one entry of the /proxies table. One unreadable field or history element fails the entry,
// and refresh() then rejects the whole answer instead of showing part of a table.
base::Result<clashProxy> proxyOf(const json::Value& v) {
  auto o = json::asObject(v, "proxy");
  if (!o) return base::fail(o.error());
  clashProxy p;
  auto type = json::getString(**o, "type");
  auto now = json::getString(**o, "now");
  auto all = json::getStrings(**o, "all");
  auto hidden = json::getBool(**o, "hidden");
  auto url = json::getString(**o, "testUrl");
  auto hist = json::getArray(**o, "history");
  if (!type || !now || !all || !hidden || !url || !hist) return base::fail("clash: bad proxy entry");
  p.type = *type;
  p.now = *now;
  p.all = *all;
  p.hidden = *hidden;
  p.testUrl = *url;
  if (*hist) {
    for (const auto& h : **hist) {
      auto ho = json::asObject(h, "history");
      if (!ho) return base::fail(ho.error());
      auto d = json::getInt(**ho, "delay");
      if (!d) return base::fail(d.error());
      p.history.push_back(*d);
    }
  }
  return p;
}

// The end of the first JSON value in s (after leading white space), or npos when it is not
// all there yet.
size_t valueEnd(std::string_view s, size_t from) {
  size_t i = from;
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c != '{' && c != '[' && c != '"') {
    // A bare value such as a number has no closing mark, so it is complete only once a blank or an
    // opening bracket follows: "12" at the end of the buffer may still become "123".
    while (i < s.size() && s[i] != ' ' && s[i] != '\n' && s[i] != '\r' && s[i] != '\t' && s[i] != '{' && s[i] != '[')
      ++i;
    return i < s.size() ? i : std::string_view::npos;
  }
  // Braces and brackets share one depth count, and those inside strings are passed over. In
  // {"a":"}"} the first } is string text, so the value ends at the second. Whether the kinds pair
  // up is left to json::parse.
  int depth = 0;
  bool str = false, esc = false;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (str) {
      if (esc) {
        esc = false;
      } else if (ch == '\\') {
        esc = true;
      } else if (ch == '"') {
        str = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (ch == '"') {
      str = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// ---- errors

std::string clashHTTPErr::text() const {
  if (Msg.empty()) return base::format("Clash 控制接口回了 %d", Code);
  return base::format("Clash 控制接口回了 %d：%s", Code, Msg);
}

base::Error clashError(const clashHTTPErr& e) { return base::Error(e.text()); }

// Gives the HTTP status held in an error's text, or 0 for other errors such as a failed
// connection. refresh() looks for 401 with it, test() for 404, 408 and 504.
int clashStatusOf(const base::Error& e) {
  std::string_view t = e.text();
  if (!t.starts_with(kHTTPErrHead)) return 0;
  t.remove_prefix(kHTTPErrHead.size());
  int code = 0;
  size_t i = 0;
  // Needs three digits: "404：x" after the head gives 404, while "40" gives 0.
  for (; i < t.size() && i < 3 && t[i] >= '0' && t[i] <= '9'; ++i) code = code * 10 + (t[i] - '0');
  return i == 3 ? code : 0;
}

// ---- discovery

std::string controllerURL(std::string_view value) {
  if (isHTTP(value)) return trimSlashes(value);
  auto hp = splitHost(value);
  if (!hp) return "http://" + std::string(value);
  auto [host, port] = *hp;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  // splitHost took the brackets off an IPv6 host, and a URL needs them to tell the host from the
  // port.
  if (host.find(':') != std::string::npos) return "http://[" + host + "]:" + port;
  return "http://" + host + ":" + port;
}

// Reads a one-line scalar: double-quoted, single-quoted or plain. Text after a closing quote is
// dropped; if the quote never closes, the result is everything up to the end.
std::string yamlScalar(std::string_view text) {
  std::string_view s = trimBlanks(text);
  std::string out;
  if (s.starts_with('"')) {
    for (size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') return out;
      if (c == '\\' && i + 1 < s.size()) {
        char n = s[++i];
        // n and t become newline and tab; another escaped character stands for itself, so \" adds
        // a quote without ending the value.
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        continue;
      }
      out += c;
    }
    return out;
  }
  if (s.starts_with('\'')) {
    for (size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\'') {
        // Two single quotes in a row stand for one: 'it''s' gives it's.
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          out += '\'';
          ++i;
          continue;
        }
        return out;
      }
      out += c;
    }
    return out;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    // A # opens a comment only at the start or after a blank. abc#1 # note is cut at the second #
    // and trimmed to abc#1, so a secret containing # stays whole.
    if (s[i] == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
      s = s.substr(0, i);
      break;
    }
  }
  return std::string(trimBlanks(s));
}

std::map<std::string, std::string> topYAML(std::string_view text, const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  std::set<std::string_view> asked(keys.begin(), keys.end());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Indented lines belong to nested blocks, so a "secret" below another key is not mistaken for
    // the top-level one.
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trimBlanks(line.substr(0, colon)));
    // The first occurrence of a key wins, even when its value is empty.
    if (!asked.contains(key) || out.contains(key)) continue;
    out.emplace(key, yamlScalar(line.substr(colon + 1)));
  }
  return out;
}

base::Result<clashTarget> clashFromFile(const std::string& path) {
  auto text = base::files::readBounded(path, kClashConfigMaxBytes);
  if (!text) return base::fail(text.error());
  auto kv = topYAML(*text, {"external-controller", "external-controller-unix", "secret"});
  clashTarget t;
  // operator[] yields an empty string for a missing key, so missing and empty are treated alike.
  // The network address wins over the socket when both are set.
  if (!kv["external-controller"].empty()) {
    t.addr = controllerURL(kv["external-controller"]);
  } else if (std::string u = kv["external-controller-unix"]; !u.empty()) {
    // A relative socket path is resolved against the config file's directory, not the process's
    // working directory.
    if (!u.starts_with('/')) u = base::files::join(base::files::dirName(path), u);
    t.addr = "unix:" + u;
  } else {
    return base::fail(base::format("%s 里没有 external-controller", path));
  }
  t.secret = kv["secret"];
  return t;
}

// A URL takes its secret from the environment. Another non-empty arg is a config file, which
// supplies its own secret and whose error is returned. An empty arg tries the usual config paths.
base::Result<clashTarget> clashEndpoint(const std::string& arg, const std::string& home) {
  if (isHTTP(arg)) return clashTarget{trimSlashes(arg), base::env::get(kClashSecretEnv)};
  if (!arg.empty()) {
    std::string path = arg;
    if (path.starts_with("~/")) path = base::files::join(home, path.substr(2));
    return clashFromFile(path);
  }
  const std::string verge = home + "/Library/Application Support/io.github.clash-verge-rev.clash-verge-rev";
  const std::string tries[] = {verge + "/clash-verge.yaml", verge + "/config.yaml", home + "/.config/mihomo/config.yaml",
                               home + "/.config/clash.meta/config.yaml", home + "/.config/clash/config.yaml"};
  // The first file that yields a target wins. One that cannot be read or names no controller only
  // moves the search on, and its error is not reported.
  for (const auto& f : tries)
    if (auto t = clashFromFile(f)) return t;
  return base::fail(std::string(kNoConfigText));
}

std::string clashBytes(uint64_t n) {
  if (n < 1024) return base::format("%d B", n);
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  // 1536 is divided once and prints as "1.5 KB". The last unit is never left, so larger values
  // stay in TB.
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

// ---- groups

std::vector<std::string> groupOrder(const clashTable& proxies) {
  // GLOBAL's members come first in its own order, then the visible groups it does not list, then
  // GLOBAL itself. Each name put out exists in the table, which is why build() and test() can use
  // proxies.at() on the group they get.
  std::vector<std::string> out;
  std::set<std::string> taken;
  // A group is an entry with members; single nodes have an empty list and are left out.
  auto shown = [&](const std::string& name) {
    auto it = proxies.find(name);
    return it != proxies.end() && !it->second.all.empty() && !it->second.hidden && name != "GLOBAL";
  };
  auto global = proxies.find("GLOBAL");
  if (global != proxies.end()) {
    for (const auto& n : global->second.all)
      if (shown(n) && taken.insert(n).second) out.push_back(n);
  }
  for (const auto& [n, p] : proxies)  // the table is in byte order
    if (shown(n) && taken.insert(n).second) out.push_back(n);
  if (global != proxies.end() && !global->second.all.empty()) out.push_back("GLOBAL");
  return out;
}

std::string currentGroup(const std::vector<std::string>& order, const clashTable& proxies, const std::string& cur,
                         const std::string& mode) {
  auto in = [&](const std::string& g) { return std::find(order.begin(), order.end(), g) != order.end(); };
  // Tried in turn: the group the user opened while it is still listed, GLOBAL in global mode, the
  // first Selector, then the first group. The result is empty only when order is empty.
  if (!cur.empty() && in(cur)) return cur;
  if (mode == "global" && in("GLOBAL")) return "GLOBAL";
  for (const auto& g : order) {
    auto it = proxies.find(g);
    if (g != "GLOBAL" && it != proxies.end() && it->second.type == "Selector") return g;
  }
  return order.empty() ? std::string() : order.front();
}

std::string delayOf(const clashProxy* p) {
  if (!p || p->history.empty()) return {};
  int64_t d = p->history.back();
  // A figure below 1 is shown as a timeout: 0 gives 超时, 85 gives "85 ms". No history at all gives
  // an empty string instead.
  if (d < 1) return "超时";
  return std::to_string(d) + " ms";
}

// ---- the source

ClashDriver::ClashDriver(const std::string& arg, clashOptions o)
    : Every(o.every),
      DelayURL(o.delayURL),
      clock_(o.clock ? *o.clock : base::Clock::system()),
      background_(o.background),
      trafficGap(o.trafficGap) {
  // A missing or bad config does not throw. The error is kept in cfgErr_, and refresh(), start()
  // and Act() check it before any request is sent.
  auto t = clashEndpoint(arg, o.home ? *o.home : userHome());
  base::ClientOptions opts;
  if (!t) {
    cfgErr_ = t.error();
    base::log::printf("clash：%v", t.error());
  } else if (t->addr.starts_with("unix:")) {
    opts.unixSocket = t->addr.substr(5);
    // The connection goes to the socket path, so this host only serves to form request URLs.
    Base = "http://unix";
    where_ = opts.unixSocket;
  } else {
    Base = t->addr;
    // The URL's host and port as written, when it parses with a host.
    where_ = Base;
    // Cuts the path and user part for use in error texts: "u:p@host:9090/x" becomes
    // "u:p@host:9090", then "host:9090". Without an '@', rfind gives npos and npos + 1 is 0, so
    // nothing is cut.
    std::string rest = Base.substr(Base.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    rest = rest.substr(rest.rfind('@') + 1);
    if (!rest.empty() && rest.front() != ':') where_ = rest;
  }
  if (t) secret_ = t->secret;
  base::ClientOptions fast = opts, slow = opts, stream = opts;
  fast.connectTimeout = kClashRequestLimit;
  slow.connectTimeout = kClashSlowLimit;
  stream.connectTimeout = kClashRequestLimit;
  stream.silenceTimeout = kClashStreamHeadLimit;
  hc_ = std::make_unique<client>(client{base::Client(fast), kClashRequestLimit});
  slow_ = std::make_unique<client>(client{base::Client(slow), kClashSlowLimit});
  // A limit of 0 means no overall deadline, since the traffic stream is meant to stay open.
  stream_ = std::make_unique<client>(client{base::Client(stream), std::chrono::milliseconds(0)});
}

ClashDriver::~ClashDriver() {
  // Both threads use this object's members, so they must have ended before those are destroyed.
  // joinable() is false if they were never started.
  stop();
  if (loop_.joinable()) loop_.join();
  if (traffic_.joinable()) traffic_.join();
}

void ClashDriver::stop() {
  // The request must come before stopMu_ is taken. readTraffic checks it under that mutex before
  // setting live_, so either it sees the request or the cancel below sees its stream. In the other
  // order a new stream could be missed and the join left waiting on its read.
  loop_.request_stop();
  traffic_.request_stop();
  std::lock_guard lk(stopMu_);
  if (live_) live_->cancel();
  stopCv_.notify_all();
}

void ClashDriver::start() {
  // Concurrent callers wait here until the first one has finished, so atoms is filled when start()
  // returns.
  std::call_once(once_, [this] {
    refresh();
    if (cfgErr_ || !background_) return;
    loop_ = std::jthread([this](std::stop_token st) { loop(st); });
    traffic_ = std::jthread([this](std::stop_token st) { traffic(st); });
  });
}

base::Result<void> ClashDriver::call(client& cl, const std::string& method, const std::string& path,
                                     const json::Value* body, json::Value* reply) {
  base::ClientRequest req;
  req.method = method;
  req.url = Base + path;
  if (!secret_.empty()) req.headers.set("Authorization", "Bearer " + secret_);
  if (body) {
    req.body = json::encode(*body);
    req.headers.set("Content-Type", "application/json");
  }
  std::optional<base::SteadyTime> by;
  // One deadline covers opening and reading the body together, not a fresh limit for each read.
  if (cl.limit.count() > 0) by = std::chrono::steady_clock::now() + cl.limit;
  req.openBy = by;
  auto unreachable = [&] { return base::fail(base::format("连不上 Clash 控制接口（%s）", where_)); };
  auto s = cl.c.openBlocking(std::move(req));
  if (!s) return unreachable();
  std::unique_ptr<base::ClientStream> ans = std::move(*s);
  auto left = [&] {
    if (!by) return std::chrono::milliseconds(0);
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(*by - std::chrono::steady_clock::now());
    // At least 1 ms, because 0 is what stands for no limit above; a deadline already past would
    // otherwise lift the limit.
    return std::max(d, std::chrono::milliseconds(1));
  };
  // Reads up to max bytes of the body; false when it failed before its end or max.
  auto readUpTo = [&](size_t max, std::string& got) {
    while (got.size() < max) {
      auto piece = ans->readSomeBlocking(left(), max - got.size());
      // A close after the answer has finished is its normal end. Any other error, or an early
      // close, is a failure.
      if (!piece) return piece.error().is(base::ErrorKind::closed) && ans->finished();
      got += *piece;
    }
    return true;
  };
  if (ans->status() >= 300) {
    std::string text;
    // The outcome is ignored: a body cut short still leaves the status to report, just without a
    // message if none can be read.
    readUpTo(kClashErrorReadBytes, text);
    std::string msg;
    if (auto v = json::parse(text); v && v->is_object()) {
      if (auto m = json::getString(v->as_object(), "message")) msg = std::string(base::utf8::trimSpace(*m));
    }
    return base::fail(clashError({ans->status(), base::utf8::truncate(msg, kClashMessageChars)}));
  }
  if (reply) {
    auto text = ans->readAllBlocking(kClashAnswerMaxBytes, left());
    if (!text) {
      if (text.error().is(base::ErrorKind::tooLarge))
        return base::fail("Clash 控制接口的回答超过 16 MiB", base::ErrorKind::tooLarge);
      return unreachable();
    }
    auto v = json::parse(*text);
    if (!v) return base::fail(v.error());
    *reply = std::move(*v);
    return {};
  }
  std::string drained;
  // The status has already settled success, so a failed drain changes nothing.
  readUpTo(kClashDrainBytes, drained);
  return {};
}

void ClashDriver::refresh() {
  if (cfgErr_) {
    std::lock_guard lk(mu);
    atoms = build();
    return;
  }
  bool askVersion;
  {
    std::lock_guard lk(mu);
    // Asked again after a failed refresh, since a controller that comes back may run another
    // version.
    askVersion = !ok || version.empty();
  }
  json::Value cfg, px, cn, ver;
  std::string newMode;
  bool newTun = false;
  clashTable table;
  auto got = call(*hc_, "GET", "/configs", nullptr, &cfg);
  if (got) {
    auto o = json::asObject(cfg, "configs");
    auto m = o ? json::getString(**o, "mode") : base::Result<std::string>(base::fail("configs"));
    auto t = o ? json::getObject(**o, "tun") : base::Result<const json::Object*>(base::fail("configs"));
    auto e = t && *t ? json::getBool(**t, "enable") : base::Result<bool>(false);
    if (!m || !t || !e) {
      got = base::fail("clash: bad /configs answer");
    } else {
      // Lower case, so that it compares equal to "global" in currentGroup and to the item texts in
      // build().
      newMode = base::utf8::lower(*m);
      newTun = *e;
    }
  }
  if (got) got = call(*hc_, "GET", "/proxies", nullptr, &px);
  if (got) {
    auto o = json::asObject(px, "proxies");
    auto p = o ? json::getObject(**o, "proxies") : base::Result<const json::Object*>(base::fail("proxies"));
    if (!p) {
      got = base::fail(p.error());
    } else if (*p) {
      for (const auto& [k, v] : **p) {
        auto e = proxyOf(v);
        if (!e) {
          got = base::fail(e.error());
          break;
        }
        table.emplace(std::string(k), std::move(*e));
      }
    }
  }
  std::optional<std::tuple<int64_t, uint64_t, uint64_t>> connFigures;
  std::optional<std::string> newVersion;
  // These two requests are extras: their failure leaves got alone, and the earlier figures and
  // version stay on show.
  if (got) {
    if (call(*hc_, "GET", "/connections", nullptr, &cn) && cn.is_object()) {
      const auto& o = cn.as_object();
      auto u = json::getUint(o, "uploadTotal");
      auto d = json::getUint(o, "downloadTotal");
      auto c = json::getArray(o, "connections");
      if (u && d && c) connFigures = std::make_tuple(*c ? static_cast<int64_t>((*c)->size()) : 0, *u, *d);
    }
    if (askVersion && call(*hc_, "GET", "/version", nullptr, &ver) && ver.is_object()) {
      auto v = json::getString(ver.as_object(), "version");
      auto meta = json::getBool(ver.as_object(), "meta");
      if (v && meta) newVersion = (*meta ? "mihomo " : "Clash ") + *v;
    }
  }
  // Taken only after the network work, so a slow controller does not hold up traffic updates or
  // readers of atoms.
  std::lock_guard lk(mu);
  if (!got) {
    // The old table and figures stay stored, but build() shows just the offline line while ok is
    // false.
    ok = false;
    why = clashStatusOf(got.error()) == 401 ? std::string(kClashWrongSecret) : std::string();
  } else {
    ok = true;
    mode = newMode;
    tun = newTun;
    proxies = std::move(table);
    if (connFigures) {
      std::tie(conns, upTotal, downTotal) = *connFigures;
      hasConns = true;
    }
    if (newVersion) version = *newVersion;
  }
  atoms = build();
}

// Needs mu held, as it reads fields that several threads write. Act recognises the atoms by the
// names given here and reads "group" and "type" back from the nodes atom.
std::vector<capture::Atom> ClashDriver::build() {
  std::vector<capture::Atom> out;
  if (cfgErr_ || !ok) {
    std::string v = cfgErr_ ? cfgErr_->text() : "连不上 Clash 控制接口（" + where_ + "）" + (why.empty() ? "" : "：" + why);
    out.push_back(clashAtom("status", "text", v, {{"state", "offline"}}));
    return out;
  }
  out.push_back(clashAtom("status", "text", (version.empty() ? "Clash" : version) + (tun ? " · TUN 开" : " · TUN 关"),
                       {{"state", "online"}}));
  auto m = clashAtom("mode", "pick", mode, {{"risk", "confirm"}});
  for (const char* x : {"rule", "global", "direct"}) m.Items.push_back(clashItem(x));
  out.push_back(std::move(m));
  if (hasTraffic)
    out.push_back(clashAtom("traffic", "text", "↑ " + clashBytes(static_cast<uint64_t>(std::max<int64_t>(up, 0))) +
                                                "/s · ↓ " + clashBytes(static_cast<uint64_t>(std::max<int64_t>(down, 0))) +
                                                "/s"));
  if (hasConns)
    out.push_back(clashAtom("connections", "text",
                         base::format("%d 个连接 · ↑ %s · ↓ %s", conns, clashBytes(upTotal), clashBytes(downTotal))));
  auto order = groupOrder(proxies);
  std::string g = currentGroup(order, proxies, cur, mode);
  if (g.empty()) return out;
  auto groups = clashAtom("groups", "list", "");
  for (const auto& n : order) {
    const clashProxy& p = proxies.at(n);
    capture::Attrs a{{"now", p.now}, {"type", p.type}};
    if (n == g) a["state"] = "active";
    groups.Items.push_back(clashItem(n, std::move(a)));
  }
  out.push_back(std::move(groups));
  out.push_back(clashAtom("group", "text", g));
  const clashProxy& gp = proxies.at(g);
  capture::Attrs na{{"group", g}, {"type", gp.type}};
  if (auto t = tested.find(g); t != tested.end()) na["tested"] = clashClock(t->second);
  auto nodes = clashAtom("nodes", "pick", gp.now, std::move(na));
  for (const auto& member : gp.all) {
    auto it = proxies.find(member);
    // A member absent from the table is still listed, with empty type and delay.
    const clashProxy* mp = it == proxies.end() ? nullptr : &it->second;
    capture::Attrs a{{"type", mp ? mp->type : ""}, {"delay", delayOf(mp)}};
    if (mp && !mp->all.empty()) a["now"] = mp->now;
    nodes.Items.push_back(clashItem(member, std::move(a)));
  }
  out.push_back(std::move(nodes));
  out.push_back(clashAtom("test", "press", "测速"));
  return out;
}

bool ClashDriver::offerTraffic(int64_t u, int64_t d) {
  base::SteadyTime now = clock_.steady();
  std::lock_guard lk(mu);
  auto gap = trafficGap.count() > 0 ? trafficGap : std::chrono::milliseconds(kClashTrafficGap);
  bool store;
  if (!hasTraffic) {
    store = true;
  } else if (up < kClashQuietBytesPerSecond && down < kClashQuietBytesPerSecond && u < kClashQuietBytesPerSecond &&
             d < kClashQuietBytesPerSecond) {
    // Small changes below the quiet mark do not cause a rebuild. A drop from busy to quiet does
    // not end up here, because the stored rates are not both quiet then.
    store = false;
  } else if (u == up && d == down) {
    store = false;
  } else {
    // A change that comes too early is dropped, not queued: with a gap of 500 ms, one after 300 ms
    // is lost and a later reading is compared with the pair still stored.
    store = now - trafficAt >= gap;
  }
  if (!store) return false;
  up = u;
  down = d;
  hasTraffic = true;
  trafficAt = now;
  atoms = build();
  return true;
}

void ClashDriver::loop(std::stop_token st) {
  for (;;) {
    {
      std::unique_lock lk(stopMu_);
      // The predicate is never true, so stray wake-ups do not end the wait; only the interval or
      // the stop token does. Waiting comes first because start() has just refreshed.
      stopCv_.wait_for(lk, st, Every, [] { return false; });
    }
    if (st.stop_requested()) return;
    refresh();
  }
}

void ClashDriver::traffic(std::stop_token st) {
  while (!st.stop_requested()) {
    // Returns alike on a failed connection, a bad value or the stream's end; the wait below keeps
    // it from reconnecting in a tight loop.
    readTraffic(st);
    std::unique_lock lk(stopMu_);
    stopCv_.wait_for(lk, st, kClashTrafficRetry, [] { return false; });
  }
}

void ClashDriver::readTraffic(std::stop_token st) {
  base::ClientRequest req;
  req.url = Base + "/traffic";
  if (!secret_.empty()) req.headers.set("Authorization", "Bearer " + secret_);
  auto s = stream_->c.openBlocking(std::move(req));
  if (!s) return;
  std::shared_ptr<base::ClientStream> ans = std::move(*s);
  {
    std::lock_guard lk(stopMu_);
    if (st.stop_requested()) return;
    live_ = ans;
  }
  auto done = [&] {
    std::lock_guard lk(stopMu_);
    live_.reset();
  };
  if (ans->status() != 200) return done();
  std::string buf;
  size_t pos = 0;
  for (;;) {
    // Pieces may end in the middle of a value. From {"up":1,"down":2}{"up one reading is offered,
    // and {"up stays in buf until more arrives.
    for (;;) {
      while (pos < buf.size() && (buf[pos] == ' ' || buf[pos] == '\n' || buf[pos] == '\r' || buf[pos] == '\t')) ++pos;
      size_t end = valueEnd(buf, pos);
      if (end == std::string_view::npos) break;
      auto v = json::parse(std::string_view(buf).substr(pos, end - pos));
      pos = end;
      if (!v || !v->is_object()) return done();
      auto u = json::getInt(v->as_object(), "up");
      auto d = json::getInt(v->as_object(), "down");
      if (!u || !d) return done();
      offerTraffic(*u, *d);
    }
    buf.erase(0, pos);
    pos = 0;
    // What is left is one unfinished value; the cap stops it from growing without end.
    if (buf.size() > kClashTrafficValueMaxBytes) return done();
    auto piece = ans->readSomeBlocking(std::chrono::milliseconds(0));
    if (!piece) return done();
    buf += *piece;
  }
}

base::Result<void> ClashDriver::test() {
  std::string g, url;
  std::vector<std::string> members;
  {
    std::lock_guard lk(mu);
    g = currentGroup(groupOrder(proxies), proxies, cur, mode);
    if (g.empty()) return base::fail("没有可以测速的组");
    const clashProxy& p = proxies.at(g);
    members = p.all;
    url = p.testUrl.empty() ? DelayURL : p.testUrl;
  }
  const std::string q = "/delay?url=" + base::escapeQueryValue(url) + "&timeout=" + std::to_string(kClashDelayTimeoutMs);
  auto r = call(*slow_, "GET", "/group/" + base::escapePathSegment(g) + q, nullptr, nullptr);
  if (!r) {
    int code = clashStatusOf(r.error());
    if (code == 404) {
      // On a 404 for the group test, the members are tested one by one instead. Their results are
      // not looked at here; the refresh in Act picks up the new delays.
      std::atomic<size_t> next{0};
      auto work = [&] {
        // Each worker claims the next index, so no position is tested twice. With 3 members 0, 1
        // and 2 are handed out, and a worker that gets 3 ends.
        for (size_t i; (i = next.fetch_add(1)) < members.size();)
          (void)call(*slow_, "GET", "/proxies/" + base::escapePathSegment(members[i]) + q, nullptr, nullptr);
      };
      // Declared after next and work, so it is destroyed first; that joins the threads before the
      // data they use goes away and before the test time is recorded.
      std::vector<std::jthread> pool;
      for (size_t i = 0; i < std::min(kClashMemberTestsMax, members.size()); ++i) pool.emplace_back(work);
    } else if (code != 504 && code != 408) {
      return r;
    }
  }
  std::lock_guard lk(mu);
  tested[g] = clock_.now();
  return {};
}

base::Result<std::vector<capture::Atom>> ClashDriver::Scan() {
  start();
  std::lock_guard lk(mu);
  return atoms;
}

base::Result<void> ClashDriver::Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) {
  start();
  if (cfgErr_) return base::fail(*cfgErr_);
  auto item = [&]() -> base::Result<std::string> {
    // The index counts in the atom passed in, not in the current list, so it picks what the caller
    // saw even if a refresh has reordered things since.
    auto i = capture::parseItemIndex(arg, atom.Items.size());
    if (!i) return base::fail(base::format("没有第 %s 项", arg));
    return atom.Items[*i].Text;
  };
  base::Result<void> r;
  if (atom.Name == "mode" && verb == "pick") {
    auto it = item();
    if (!it) return base::fail(it.error());
    json::Value body = json::Object{{"mode", *it}};
    r = call(*hc_, "PATCH", "/configs", &body, nullptr);
  } else if (atom.Name == "groups" && verb == "open") {
    auto it = item();
    if (!it) return base::fail(it.error());
    // A choice of view only: no request is sent, and atoms is rebuilt at once from stored state.
    // If the group disappears later, currentGroup falls back to another.
    std::lock_guard lk(mu);
    cur = *it;
    atoms = build();
    return {};
  } else if (atom.Name == "nodes" && verb == "pick") {
    auto at = [&](const char* k) {
      auto f = atom.Attrs.find(k);
      return f == atom.Attrs.end() ? std::string() : f->second;
    };
    // The group comes from the atom too, so the node is set where it was shown even if cur has
    // changed meanwhile.
    std::string g = at("group"), type = at("type");
    if (type != "Selector") return base::fail(base::refused(base::format("「%s」是自动选择组（%s），不能手选", g, type)));
    auto it = item();
    if (!it) return base::fail(it.error());
    json::Value body = json::Object{{"name", *it}};
    r = call(*hc_, "PUT", "/proxies/" + base::escapePathSegment(g), &body, nullptr);
  } else if (atom.Name == "test" && verb == "press") {
    r = test();
  } else {
    return base::fail(base::refused(base::format("Clash 来源的 %s 不能 %s", atom.Name, verb)));
  }
  if (!r) return r;
  // Brings the change into atoms before returning. If this refresh fails, that shows there as
  // offline, not in the result.
  refresh();
  return {};
}

}  // namespace sources
