#include "relay/auth.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "relay/accounts.h"
#include "relay/answer.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using base::Request;
using base::ResponseWriter;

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

asio::awaitable<void> answered() { co_return; }

// Not a coroutine: the next handler's frame is all a waiting request keeps (next outlives it).
asio::awaitable<void> boundary(const std::shared_ptr<const base::Handler>& next, Request& req, ResponseWriter& w) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Referrer-Policy", "no-referrer");
  // Decide on the decoded path, as the route table matches it.
  auto decoded = base::percentDecode(req.path(), false);
  std::string path = decoded ? *decoded : std::string();
  if (path.starts_with("/t/")) return (*next)(req, w);
  if (!path.starts_with("/api/") || path == "/api/signup" || path == "/api/gen") {
    fail(w, 404, kNoEntryText);
    return answered();
  }
  if (req.hasQuery("token") || req.headers().count("Authorization") >= 2) {
    fail(w, 400, kOneAuthText);
    return answered();
  }
  return (*next)(req, w);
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

// "host:port" or "[host]:port" split in two; false when the address has neither form.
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

}  // namespace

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

bool overLimit(Relay& r, const Request& req) {
  std::string client = clientOf(req);
  std::lock_guard lk(r.mu);
  auto it = r.logins.find(client);
  if (it == r.logins.end()) return false;
  base::SteadyTime now = r.clock().steady();
  auto& list = it->second;
  std::erase_if(list, [&](base::SteadyTime t) { return now - t >= kAttemptWindow; });
  if (list.size() < kAttemptsMax) return false;
  list.push_back(now);
  return true;
}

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

}  // namespace relay
