// The relay's routes on a real server: the checks and the attempt limit before the body, the
// limit, budget and deadlines of bodies sent without credentials, and streams whose clients leave.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/io.h"
#include "base/net_test_util.h"
#include "relay/accounts.h"
#include "relay/answer.h"
#include "relay/routes.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using base::nettest::RawClient;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 5s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ServedRelayTest : public ::testing::Test {
 protected:
  void start(base::ServerOptions opts = {}) {
    r = std::move(*NewRelay("", base::Clock::system(), false));
    server = std::make_unique<base::HttpServer>(io, Handler(*r), opts);
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    port = server->port();
  }
  void TearDown() override {
    if (server) server->stop();
    io.stop();
  }
  // Ten attempts of this test's client inside the window.
  void useUpAttempts() {
    for (size_t i = 0; i < kAttemptsMax; ++i) r->limitedClient("127.0.0.1");
  }
  size_t attempts() {
    std::lock_guard lk(r->mu);
    return r->logins["127.0.0.1"].size();
  }

  std::unique_ptr<Relay> r;
  base::IoThreads io{2};
  std::unique_ptr<base::HttpServer> server;
  uint16_t port = 0;
};

std::string post(std::string_view path, size_t length) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// A client over the attempt limit is answered 429 with its body never sent, and the refusal
// counts as an attempt.
TEST_F(ServedRelayTest, OverTheAttemptLimitIsRefusedBeforeTheBody) {
  start();
  useUpAttempts();
  for (const char* path : {"/api/login", "/api/signup", "/api/agent/register"}) {
    size_t before = attempts();
    RawClient c(port);
    c.send(post(path, 1000));
    auto reply = c.readResponse(2s);
    ASSERT_TRUE(reply) << path;
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << *reply;
    EXPECT_TRUE(reply->ends_with("{\"error\":\"太频繁，稍后再试\"}\n")) << *reply;
    EXPECT_EQ(attempts(), before + 1) << path;
  }
  // A closed sign-up still answers 403 first, after its body.
  ASSERT_TRUE(r->addAccount("bob", "secret", false));
  RawClient c(port);
  std::string body = R"({"user":"amy","pass":"secret"})";
  c.send(post("/api/signup", body.size()) + body);
  auto reply = c.readResponse(2s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 403")) << *reply;
}

// A route behind a check answers a request without valid credentials before its body.
TEST_F(ServedRelayTest, ChecksComeBeforeTheBody) {
  start();
  struct Case {
    const char* path;
    const char* answer;
  };
  for (const Case& c : {Case{"/api/spaces", "{\"error\":\"未登录\"}\n"},
                        Case{"/api/agent/push", "{\"error\":\"设备令牌无效，请重新配对\"}\n"}}) {
    RawClient client(port);
    client.send(post(c.path, 1000));  // the body never comes
    auto reply = client.readResponse(2s);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 401 Unauthorized\r\n")) << *reply;
    EXPECT_TRUE(reply->ends_with(c.answer)) << *reply;
  }
}

// Under the limit nothing is counted before the body: a login counts once.
TEST_F(ServedRelayTest, ALoginUnderTheLimitCountsOnce) {
  start();
  ASSERT_TRUE(r->addAccount("bob", "secret", false));
  std::string body = R"({"user":"bob","pass":"secret"})";
  RawClient c(port);
  c.send(post("/api/login", body.size()) + body);
  auto reply = c.readResponse(5s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
  EXPECT_EQ(attempts(), 1u);
}

// A login from client address `from`, answered within a bound.
std::optional<std::string> login(uint16_t port, const char* from) {
  const std::string body = R"({"user":"bob","pass":"secret"})";
  RawClient c(port, from);
  c.send(post("/api/login", body.size()) + body);
  return c.readResponse(10s);
}

// Bodies of nearly 4 MiB sent without credentials and held: each is refused as soon as its
// length is known, holds nothing of the budget, and logins are still answered.
TEST_F(ServedRelayTest, LargeBodiesWithoutCredentialsAreRefusedAndLoginsAnswered) {
  start();
  ASSERT_TRUE(r->addAccount("bob", "secret", false));
  const std::string piece(64 << 10, '{');
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    const char* path = i % 3 == 0 ? "/api/login" : i % 3 == 1 ? "/api/signup" : "/api/agent/register";
    auto c = std::make_unique<RawClient>(port);
    ASSERT_TRUE(c->connected()) << i;
    c->send(post(path, kBodyMaxBytes - 1) + piece);
    auto reply = c->readResponse(10s);
    ASSERT_TRUE(reply) << path;
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *reply;
    EXPECT_TRUE(reply->ends_with("{\"error\":\"请求体不是合法 JSON\"}\n")) << *reply;
    clients.push_back(std::move(c));
  }
  EXPECT_EQ(anonymousBodies().held(), 0u);
  auto ok = login(port, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->starts_with("HTTP/1.1 200 OK\r\n")) << *ok;
  // A body without a length is cut at the limit too.
  RawClient chunked(port);
  chunked.send("POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + piece);
  auto reply = chunked.readResponse(10s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *reply;
}

// Bodies that never end, from many connections of one address without credentials: what they
// hold stays within that address's share (those beyond it are answered 503), each is cut at
// the read deadline, and a login from another address is answered meanwhile.
TEST_F(ServedRelayTest, EndlessBodiesOfOneAddressHoldItsShareAndAreCut) {
  base::ServerOptions opts;
  opts.bodyReadTimeout = 3s;
  opts.bodyTimeout = 6s;
  start(opts);
  ASSERT_TRUE(r->addAccount("bob", "secret", false));
  constexpr int kClients = 64;
  const std::string piece(kCredentialBodyMaxBytes - 1, ' ');
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<RawClient>(port);
    ASSERT_TRUE(c->connected()) << i;
    c->send(post(i % 2 ? "/api/login" : "/api/agent/register", kCredentialBodyMaxBytes) + piece);
    clients.push_back(std::move(c));
  }
  ASSERT_TRUE(eventually([&] { return anonymousBodies().held() > kAnonymousBodiesPerClientMaxBytes - kCredentialBodyMaxBytes; }))
      << anonymousBodies().held();
  auto other = login(port, "127.0.0.2");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->starts_with("HTTP/1.1 200 OK\r\n")) << *other;
  EXPECT_LE(anonymousBodies().held(), kAnonymousBodiesPerClientMaxBytes);
  int busy = 0, cut = 0;
  for (auto& c : clients) {
    ASSERT_TRUE(c->readToEnd(15s));
    if (c->all().empty()) {
      ++cut;
    } else {
      EXPECT_TRUE(c->all().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << c->all();
      EXPECT_TRUE(c->all().ends_with("{\"error\":\"中继正忙，稍后再试\"}\n")) << c->all();
      ++busy;
    }
  }
  EXPECT_GT(busy, 0);
  EXPECT_GT(cut, 0);
  EXPECT_LE(cut, static_cast<int>(kAnonymousBodiesPerClientMaxBytes / (kCredentialBodyMaxBytes - 1)));
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
  EXPECT_EQ(anonymousBodies().held(), 0u);
  // The address's share is whole again.
  auto again = login(port, nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with("HTTP/1.1 200 OK\r\n")) << *again;
}

size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The stream routes whose clients leave are released, whatever the request carried after its
// header: their live links end and every descriptor is closed.
TEST_F(ServedRelayTest, StreamsWhoseClientsLeaveAreReleasedWhateverTheirBody) {
  start();
  const std::string session = r->NewSession("bob"), device = r->NewDevice("bob", "mac");
  auto live = [&](const std::string& token) {
    std::lock_guard lk(r->mu);
    auto it = r->links.find(hashToken(token));
    return it != r->links.end() && !it->second.empty();
  };
  const size_t fdsBefore = openFds();
  struct Case {
    std::string head;
    const std::string* token;
    std::string after;  // what follows the header
  };
  const Case cases[] = {
      {"GET /api/stream2", &session, ""},
      {"GET /api/stream2", &session, "x"},
      {"HEAD /api/stream2", &session, "x"},
      {"GET /api/stream", &session, "Content-Length: 5\r\n"},
      {"GET /api/agent/down", &device, "Content-Length: 100\r\n"},
      {"HEAD /api/agent/down", &device, "x"},
  };
  for (const Case& c : cases) {
    bool field = c.after.ends_with("\r\n");
    RawClient client(port);
    client.send(c.head + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + *c.token + "\r\n" +
                (field ? c.after : "") + "\r\n" + (field ? "abc" : c.after));
    ASSERT_TRUE(eventually([&] { return live(*c.token); })) << c.head << " " << c.after;
    client.close();
    EXPECT_TRUE(eventually([&] { return !live(*c.token); })) << c.head << " " << c.after;
  }
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return openFds() == fdsBefore; })) << openFds() << " open, " << fdsBefore << " before";
}

}  // namespace
}  // namespace relay
