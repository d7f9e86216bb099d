#include "relay/routes.h"

#include <arpa/inet.h>

#include "base/assets.h"
#include "base/env.h"
#include "base/log.h"
#include "relay/blocking.h"
#include "relay/jobs.h"
#include "relay/link.h"
#include "relay/stream.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using base::Request;
using base::ResponseWriter;

constexpr std::string_view kWebCSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'";

// Unregisters the link of a request when its handler ends, however it ends.
struct linkGuard {
  SignalPtr cancel;
  uint64_t id;
  std::function<void()> release;
  ~linkGuard() {
    cancel->remove(id);
    release();
  }
};

asio::awaitable<void> userCheck(Relay& r, std::shared_ptr<const UserHandler> h, Request& req, ResponseWriter& w) {
  std::string hash = hashToken(bearer(req));
  std::optional<std::string> name;
  LinkHandle link;
  {
    std::lock_guard lk(r.mu);
    if (auto it = r.db.Sessions.find(hash); it != r.db.Sessions.end()) {
      name = it->second;
      link = r.link(hash);
    }
  }
  if (!name) {
    fail(w, 401, kNotLoggedInText);
    co_return;
  }
  linkGuard guard{link.cancel, link.cancel->onFire([&req] { req.cancel(); }), std::move(link.release)};
  co_await (*h)(req, w, *name);
}

asio::awaitable<void> deviceCheck(Relay& r, std::shared_ptr<const DeviceHandler> h, Request& req, ResponseWriter& w) {
  std::string hash = hashToken(bearer(req));
  std::optional<Device> dev;
  LinkHandle link;
  {
    std::lock_guard lk(r.mu);
    if (auto it = r.db.Devices.find(hash); it != r.db.Devices.end()) {
      dev = it->second;
      link = r.link(hash);
      r.touch(dev->User, dev->Name);
    }
  }
  if (!dev) {
    fail(w, 401, kBadDeviceTokenText);
    co_return;
  }
  linkGuard guard{link.cancel, link.cancel->onFire([&req] { req.cancel(); }), std::move(link.release)};
  co_await (*h)(req, w, *dev);
}

asio::awaitable<void> boundary(std::shared_ptr<const base::Handler> next, Request& req, ResponseWriter& w) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Referrer-Policy", "no-referrer");
  // Decide on the decoded path, as the route table matches it.
  auto decoded = base::percentDecode(req.path(), false);
  std::string path = decoded ? *decoded : std::string();
  if (path.starts_with("/t/")) {
    co_await (*next)(req, w);
    co_return;
  }
  if (!path.starts_with("/api/") || path == "/api/signup" || path == "/api/gen") {
    fail(w, 404, kNoEntryText);
    co_return;
  }
  if (req.hasQuery("token") || req.headers().count("Authorization") >= 2) {
    fail(w, 400, kOneAuthText);
    co_return;
  }
  co_await (*next)(req, w);
}

bool loopbackLiteral(const std::string& host) {
  unsigned char b[16];
  if (::inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), b) != 1) return false;
  static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 16, kLoop6)) return true;
  return std::equal(b, b + 12, kMapped) && b[12] == 127;
}

// Go's net.SplitHostPort.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return port.find_first_of("[]:") == std::string::npos;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return host.find_first_of("[]:") == std::string::npos && port.find_first_of("[]") == std::string::npos;
}

// path.Clean for a rooted path.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

void localRedirect(const Request& req, ResponseWriter& w, const std::string& to) {
  std::string loc = to;
  if (!req.rawQuery().empty()) loc += "?" + req.rawQuery();
  w.header().set("Location", loc);
  w.writeHeader(301);
}

bool embeddedDir(const std::string& dir) {
  std::string prefix = dir + "/";
  for (const auto& a : base::assets::all())
    if (a.path.starts_with(prefix)) return true;
  return false;
}

asio::awaitable<void> missing(Request&, ResponseWriter& w) {
  fail(w, 404, kNoServiceText);
  co_return;
}

base::Handler missingFor(Relay& r, bool deviceRoute) {
  if (deviceRoute) {
    return device(r, [](Request& req, ResponseWriter& w, const Device&) { return missing(req, w); });
  }
  return user(r, [](Request& req, ResponseWriter& w, const std::string&) { return missing(req, w); });
}

void userMissing(Relay& r, base::Router& mux, std::string_view pattern) { mux.handle(pattern, missingFor(r, false)); }
void deviceMissing(Relay& r, base::Router& mux, std::string_view pattern) { mux.handle(pattern, missingFor(r, true)); }

// Runs one account operation on the blocking pool and answers with it.
asio::awaitable<void> answerBlocking(ResponseWriter& w, std::function<Answer()> op) {
  Answer a;
  std::function<void()> work = [&a, &op] { a = op(); };
  co_await runBlocking(std::move(work));
  reply(w, a);
}

// Sign-up and login: the credentials body, then the account operation off the I/O threads.
using credentialOp = Answer (*)(Relay&, const credentials&, const std::string&);
asio::awaitable<void> hCredentials(Relay& r, Request& req, ResponseWriter& w, credentialOp run) {
  auto v = co_await body(req, w);
  if (!v) co_return;
  auto c = decodeCredentials(*v);
  if (!c) {
    fail(w, 400, kBadBodyText);
    co_return;
  }
  std::function<Answer()> op = [&r, run, c = std::move(*c), client = clientOf(req)] { return run(r, c, client); };
  co_await answerBlocking(w, std::move(op));
}

asio::awaitable<void> hRegister(Relay& r, Request& req, ResponseWriter& w) {
  auto v = co_await body(req, w);
  if (!v) co_return;
  auto g = decodeRegistration(*v);
  if (!g) {
    fail(w, 400, kBadBodyText);
    co_return;
  }
  std::function<Answer()> op = [&r, g = std::move(*g), client = clientOf(req)] { return registerDevice(r, g, client); };
  co_await answerBlocking(w, std::move(op));
}

asio::awaitable<void> hLogout(Relay& r, Request& req, ResponseWriter& w) {
  std::function<Answer()> op = [&r, hash = hashToken(bearer(req))] { return logout(r, hash); };
  co_await answerBlocking(w, std::move(op));
}

asio::awaitable<void> hMe(Relay& r, ResponseWriter& w, const std::string& user) {
  reply(w, me(r, user));
  co_return;
}

asio::awaitable<void> hPair(Relay& r, ResponseWriter& w, const std::string& user) {
  reply(w, pair(r, user));
  co_return;
}

asio::awaitable<void> tarnHealth(ResponseWriter& w) {
  reply(w, health());
  co_return;
}

asio::awaitable<void> hSpaces(Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  if (req.method() != "POST") {
    reply(w, spaces(r, user, nullptr));
    co_return;
  }
  auto text = co_await req.readBody(kSpacesBodyMaxBytes);
  base::Result<spaceChange> change = base::fail(std::string(kBadSpacesText));
  if (text) change = decodeSpaceChange(*text);
  if (!change) {
    fail(w, 400, kBadSpacesText);
    co_return;
  }
  std::function<Answer()> op = [&r, user, c = std::move(*change)] { return spaces(r, user, &c); };
  co_await answerBlocking(w, std::move(op));
}

asio::awaitable<void> hTunnelSlash(Request& req, ResponseWriter& w) {
  std::string to = req.path() + "/";
  if (!req.rawQuery().empty()) to += "?" + req.rawQuery();
  w.header().set("Location", to);
  if (req.method() == "GET" || req.method() == "HEAD") {
    std::string href;
    for (char c : to) {
      switch (c) {
        case '<': href += "&lt;"; break;
        case '>': href += "&gt;"; break;
        case '&': href += "&amp;"; break;
        case '"': href += "&#34;"; break;
        case '\'': href += "&#39;"; break;
        default: href += c;
      }
    }
    w.reply(308, "text/html; charset=utf-8", "<a href=\"" + href + "\">Permanent Redirect</a>.\n");
  } else {
    w.writeHeader(308);
  }
  co_return;
}

}  // namespace

void reply(ResponseWriter& w, int status, const json::Value& v) {
  std::string text = json::encode(v);
  text += '\n';
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(text);
}

void fail(ResponseWriter& w, int status, std::string_view message) { reply(w, errorAnswer(status, message)); }

void reply(ResponseWriter& w, const Answer& a) { reply(w, a.status, a.body); }

asio::awaitable<std::optional<json::Value>> body(Request& req, ResponseWriter& w) {
  auto text = co_await req.readBody(kBodyMaxBytes);
  if (text) {
    auto v = json::parse(*text);
    if (v) co_return std::move(*v);
  }
  fail(w, 400, kBadBodyText);
  co_return std::nullopt;
}

std::string bearer(const Request& req) {
  std::string_view auth = req.header("Authorization");
  if (auth.starts_with("Bearer ")) return std::string(auth.substr(7));
  if (!base::env::on("KELVANE_RESTRICTED") && !base::env::on("KELVANE_PUBLIC")) {
    if (auto t = req.query("token")) return *t;
  }
  return {};
}

std::string clientOf(const Request& req) { return attemptClient(req.remoteIp(), req.header("X-Real-IP")); }

bool limited(Relay& r, const Request& req) { return r.limitedClient(clientOf(req)); }

base::Handler user(Relay& r, UserHandler h) {
  auto hp = std::make_shared<const UserHandler>(std::move(h));
  return [&r, hp](Request& req, ResponseWriter& w) { return userCheck(r, hp, req, w); };
}

base::Handler device(Relay& r, DeviceHandler h) {
  auto hp = std::make_shared<const DeviceHandler>(std::move(h));
  return [&r, hp](Request& req, ResponseWriter& w) { return deviceCheck(r, hp, req, w); };
}

base::Handler relayBoundary(base::Handler next) {
  if (!base::env::on("KELVANE_RESTRICTED")) return next;
  auto np = std::make_shared<const base::Handler>(std::move(next));
  return [np](Request& req, ResponseWriter& w) { return boundary(np, req, w); };
}

base::Result<void> restrictedAddress(std::string_view addr, bool openSignup) {
  std::string host, port;
  if (!splitHostPort(addr, host, port) || port.empty() || !loopbackLiteral(host) || openSignup)
    return base::fail(std::string(kRestrictedAddressText));
  return {};
}

void voiceRoutes(Relay& r, base::Router& mux) {
  deviceMissing(r, mux, "GET /api/agent/voice");
  userMissing(r, mux, "GET /api/voice");
}

void tunnelRoutes(Relay& r, base::Router& mux) {
  userMissing(r, mux, "POST /api/tunnel/tickets");
  userMissing(r, mux, "GET /api/tunnel/tickets");
  userMissing(r, mux, "DELETE /api/tunnel/tickets/{ticket}");
  deviceMissing(r, mux, "GET /api/agent/tunnel");
  deviceMissing(r, mux, "GET /api/agent/tunnel/body");
  deviceMissing(r, mux, "POST /api/agent/tunnel/res");
  deviceMissing(r, mux, "GET /api/agent/tunnel/ws");
  mux.handle("/t/{ticket}", [](Request& req, ResponseWriter& w) { return hTunnelSlash(req, w); });
  mux.handle("/t/{ticket}/{rest...}", [](Request& req, ResponseWriter& w) { return missing(req, w); });
}

void voiceRealtimeRoutes(Relay& r, base::Router& mux) {
  userMissing(r, mux, "GET /api/voice/realtime/status");
  userMissing(r, mux, "GET /api/voice/realtime/ws");
}

void telemetryRoutes(Relay& r, base::Router& mux) {
  userMissing(r, mux, "POST /api/telemetry");
  userMissing(r, mux, "GET /api/telemetry/summary");
  userMissing(r, mux, "POST /api/bug-report");
  userMissing(r, mux, "GET /api/bug-reports");
}

void mediaRoutes(Relay& r, base::Router& mux) {
  userMissing(r, mux, "POST /api/media/upload");
  userMissing(r, mux, "DELETE /api/media/{id}");
  deviceMissing(r, mux, "GET /api/agent/media/{id}");
}

void videoRoutes(Relay& r, base::Router& mux) {
  userMissing(r, mux, "GET /api/video/{dev}/{app}");
  userMissing(r, mux, "POST /api/video/in");
  deviceMissing(r, mux, "GET /api/agent/video/down");
  deviceMissing(r, mux, "POST /api/agent/video/up");
}

asio::awaitable<void> webFiles(Request& req, ResponseWriter& w) {
  w.header().set("Content-Security-Policy", kWebCSP);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "no-cache");
  auto decoded = base::percentDecode(req.path(), false);
  if (!decoded) {
    base::notFound(w);
    co_return;
  }
  std::string upath = decoded->starts_with("/") ? *decoded : "/" + *decoded;
  if (upath.ends_with("/index.html")) {
    localRedirect(req, w, "./");
    co_return;
  }
  std::string clean = cleanRooted(upath);
  std::string name = clean == "/" ? std::string("web") : "web" + clean;
  const base::assets::Asset* file = base::assets::find(name);
  bool dir = !file && embeddedDir(name);
  if (!file && !dir) {
    base::notFound(w);
    co_return;
  }
  std::string base = clean.substr(clean.rfind('/') + 1);
  if (dir) {
    if (!upath.ends_with("/")) {
      localRedirect(req, w, base + "/");
      co_return;
    }
    file = base::assets::find(name + "/index.html");
    if (!file) {
      base::notFound(w);
      co_return;
    }
  } else if (upath.ends_with("/")) {
    localRedirect(req, w, "../" + base);
    co_return;
  }
  w.reply(200, base::assets::contentType(file->path), file->data);
}

base::Handler Handler(Relay& r, const Services& services) {
  if (base::log::traceOn()) base::log::setMicroseconds(true);
  auto mux = std::make_shared<base::Router>();
  base::Router& m = *mux;
  m.handle("POST /api/signup", [&r](Request& req, ResponseWriter& w) { return hCredentials(r, req, w, signup); });
  m.handle("POST /api/login", [&r](Request& req, ResponseWriter& w) { return hCredentials(r, req, w, login); });
  voiceRoutes(r, m);
  tunnelRoutes(r, m);
  voiceRealtimeRoutes(r, m);
  telemetryRoutes(r, m);
  mediaRoutes(r, m);
  triggersRoutes(r, m);
  m.handle("POST /api/logout", user(r, [&r](Request& req, ResponseWriter& w, const std::string&) { return hLogout(r, req, w); }));
  m.handle("GET /api/health", [](Request&, ResponseWriter& w) { return tarnHealth(w); });
  for (const char* p : {"GET /app", "GET /install", "GET /expo.png", "GET /Kelvane.apk", "GET /assets/{name}"})
    m.handle(p, [](Request& req, ResponseWriter& w) { return missing(req, w); });
  m.handle("GET /api/me", user(r, [&r](Request&, ResponseWriter& w, const std::string& u) { return hMe(r, w, u); }));
  m.handle("POST /api/pair", user(r, [&r](Request&, ResponseWriter& w, const std::string& u) { return hPair(r, w, u); }));
  streamRoutes(r, m);
  auto spacesHandler = [&r](Request& req, ResponseWriter& w, const std::string& u) { return hSpaces(r, req, w, u); };
  m.handle("GET /api/spaces", user(r, spacesHandler));
  m.handle("POST /api/spaces", user(r, spacesHandler));
  if (services.views) {
    services.views(r, m);
  } else {
    for (const char* p : {"GET /api/views", "POST /api/views", "DELETE /api/views"}) userMissing(r, m, p);
    deviceMissing(r, m, "POST /api/agent/view");
  }
  userMissing(r, m, "POST /api/gen");
  m.handle("POST /api/agent/register", [&r](Request& req, ResponseWriter& w) { return hRegister(r, req, w); });
  jobsRoutes(r, m);
  linkRoutes(r, m);
  fetchRoutes(r, m);
  videoRoutes(r, m);
  m.handle("/", [](Request& req, ResponseWriter& w) { return webFiles(req, w); });
  base::Handler table = [mux](Request& req, ResponseWriter& w) { return mux->serve(req, w); };
  return relayBoundary(std::move(table));
}

}  // namespace relay
