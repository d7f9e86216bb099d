#pragma once
// A stand-in Clash controller on loopback (TCP, and a unix socket when asked): the requests
// the Clash source sends, a streaming /traffic, delay tests whose answers and pace are set by
// the caller, and a secret checked with 401. Used by the tests and by the fake-clash tool.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace sources {

struct fakeClashRequest {
  std::string method, target, body, auth;
};

struct fakeClashOptions {
  std::string secret;      // empty: no check
  std::string unixSocket;  // set: also served on this socket
  // Set: /traffic also sends a made-up sample every so often.
  std::chrono::milliseconds tick{0};
};

class FakeClash {
 public:
  explicit FakeClash(fakeClashOptions o = {});
  ~FakeClash();
  FakeClash(const FakeClash&) = delete;
  FakeClash& operator=(const FakeClash&) = delete;

  // Listens on addr ("127.0.0.1:0" picks a port) and on the unix socket when one is set.
  base::Result<void> start(const std::string& addr = "127.0.0.1:0");
  uint16_t port() const;
  std::string url() const;  // http://127.0.0.1:<port>

  // The whole "proxies" table; the default has GLOBAL, a hand-picked group, an automatic one
  // and three nodes.
  void setProxies(const base::json::Object& table);
  void setMode(const std::string& mode);
  std::string mode();
  // The status the group delay test answers (200 by default; 404 has the members tested one by one).
  void setGroupDelayStatus(int status, const std::string& message = "group delay test unavailable");
  // How long each member delay test takes to answer.
  void setMemberDelay(std::chrono::milliseconds d);
  // The most member delay tests that were in flight at once.
  int maxMemberTests();
  void setSecret(const std::string& secret);
  // A traffic sample for every /traffic stream open now or later.
  void pushTraffic(int64_t up, int64_t down);
  std::vector<fakeClashRequest> requests();
  void clearRequests();
  // The "now" of a group.
  std::string now(const std::string& group);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The default table.
base::json::Object fakeClashProxies();

}  // namespace sources
