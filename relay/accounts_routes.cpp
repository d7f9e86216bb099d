// The accounts family on the route table: sign-up, login and logout, the session's own view,
// pairing, device registration, the device groups and the health check.
#include "relay/accounts.h"

#include <string>

#include "base/router.h"
#include "relay/answer.h"
#include "relay/auth.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using base::Request;
using base::ResponseWriter;

// A client over the attempt limit is answered before its body is read. (A closed sign-up
// answers 403 first, after the body, as before.)
bool refusedEarly(Relay& r, Request& req, ResponseWriter& w, bool isSignup) {
  if (isSignup && !signupOpen(r)) return false;
  if (!overLimit(r, req)) return false;
  fail(w, 429, kTooOftenText);
  return true;
}

// The small body of a request without credentials, within its client's share of the budget.
asio::awaitable<std::optional<base::json::Value>> credentialBody(Request& req, ResponseWriter& w) {
  std::shared_ptr<base::BodyBudget> share = anonymousBodiesOf(clientOf(req));
  co_return co_await body(req, w, share.get(), kCredentialBodyMaxBytes);
}

// Sign-up and login: the credentials body, then the account operation.
using credentialOp = asio::awaitable<Answer> (*)(Relay&, credentials, std::string);
asio::awaitable<void> hCredentials(Relay& r, Request& req, ResponseWriter& w, credentialOp run, bool isSignup) {
  if (refusedEarly(r, req, w, isSignup)) co_return;
  auto v = co_await credentialBody(req, w);
  if (!v) co_return;
  auto c = decodeCredentials(*v);
  if (!c) {
    fail(w, 400, kBadBodyText);
    co_return;
  }
  Answer a = co_await run(r, std::move(*c), clientOf(req));
  reply(w, a);
}

asio::awaitable<void> hRegister(Relay& r, Request& req, ResponseWriter& w) {
  if (refusedEarly(r, req, w, false)) co_return;
  auto v = co_await credentialBody(req, w);
  if (!v) co_return;
  auto g = decodeRegistration(*v);
  if (!g) {
    fail(w, 400, kBadBodyText);
    co_return;
  }
  Answer a = co_await registerDevice(r, std::move(*g), clientOf(req));
  reply(w, a);
}

asio::awaitable<void> hLogout(Relay& r, Request& req, ResponseWriter& w) {
  Answer a = co_await logout(r, hashToken(bearer(req)));
  reply(w, a);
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
  // The answer never changes: encoded once.
  static const std::string body = base::json::encode(health().body) + '\n';
  w.reply(200, "application/json; charset=utf-8", body);
  co_return;
}

asio::awaitable<void> hSpaces(Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  if (req.method() != "POST") {
    Answer a = co_await spaces(r, user, std::nullopt);
    reply(w, a);
    co_return;
  }
  auto text = co_await req.readBody(kSpacesBodyMaxBytes);
  base::Result<spaceChange> change = base::fail(std::string(kBadSpacesText));
  if (text) change = decodeSpaceChange(*text);
  if (!change) {
    fail(w, 400, kBadSpacesText);
    co_return;
  }
  Answer a = co_await spaces(r, user, std::move(*change));
  reply(w, a);
}

}  // namespace

void accountsRoutes(Relay& r, base::Router& m) {
  m.handle("POST /api/signup", [&r](Request& req, ResponseWriter& w) { return hCredentials(r, req, w, signup, true); });
  m.handle("POST /api/login", [&r](Request& req, ResponseWriter& w) { return hCredentials(r, req, w, login, false); });
  m.handle("POST /api/logout", user(r, [&r](Request& req, ResponseWriter& w, const std::string&) { return hLogout(r, req, w); }));
  m.handle("GET /api/health", [](Request&, ResponseWriter& w) { return tarnHealth(w); });
  m.handle("GET /api/me", user(r, [&r](Request&, ResponseWriter& w, const std::string& u) { return hMe(r, w, u); }));
  m.handle("POST /api/pair", user(r, [&r](Request&, ResponseWriter& w, const std::string& u) { return hPair(r, w, u); }));
  auto spacesHandler = [&r](Request& req, ResponseWriter& w, const std::string& u) { return hSpaces(r, req, w, u); };
  m.handle("GET /api/spaces", user(r, spacesHandler));
  m.handle("POST /api/spaces", user(r, spacesHandler));
  m.handle("POST /api/agent/register", [&r](Request& req, ResponseWriter& w) { return hRegister(r, req, w); });
}

}  // namespace relay
