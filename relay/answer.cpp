/*
 * Writes JSON answers and reads JSON request bodies under memory budgets. Both the Answer form of
 * reply and fail end in the reply that encodes the value. body answers the request itself on
 * failure, so its caller just stops on nullopt. A client's share draws on the relay-wide budget
 * and is common to its concurrent requests.
 */
#include "relay/answer.h"

#include <mutex>
#include <unordered_map>

namespace relay {

namespace asio = boost::asio;
namespace json = base::json;
using base::Request;
using base::ResponseWriter;

void reply(ResponseWriter& w, int status, const json::Value& v) {
  std::string text = json::encode(v);
  text += '\n';
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.writeString(std::move(text));
}

void fail(ResponseWriter& w, int status, std::string_view message) { reply(w, errorAnswer(status, message)); }

void reply(ResponseWriter& w, const Answer& a) { reply(w, a.status, a.body); }

base::BodyBudget& anonymousBodies() {
  static base::BodyBudget budget(kAnonymousBodiesMaxBytes);
  return budget;
}

namespace {

// The shares of the clients whose bodies are being read; an entry goes with its last holder.
struct ClientShares {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<base::BodyBudget>> of;
};

ClientShares& clientShares() {
  static ClientShares shares;
  return shares;
}

}  // namespace

std::shared_ptr<base::BodyBudget> anonymousBodiesOf(const std::string& client) {
  base::BodyBudget& all = anonymousBodies();
  ClientShares& shares = clientShares();
  std::lock_guard lk(shares.mu);
  // Weak, so the table does not keep a share alive; the requests holding it do.
  std::weak_ptr<base::BodyBudget>& slot = shares.of[client];
  if (auto held = slot.lock()) return held;
  auto forget = [client](base::BodyBudget* b) {
    delete b;
    ClientShares& shares = clientShares();
    std::lock_guard lk(shares.mu);
    auto it = shares.of.find(client);
    // Between the last release and this lock, another request may have put a new share in the
    // slot; erasing only an expired entry keeps that one.
    if (it != shares.of.end() && it->second.expired()) shares.of.erase(it);
  };
  std::shared_ptr<base::BodyBudget> share(new base::BodyBudget(kAnonymousBodiesPerClientMaxBytes, &all), forget);
  slot = share;
  return share;
}

asio::awaitable<std::optional<json::Value>> body(Request& req, ResponseWriter& w, base::BodyBudget* budget,
                                                 size_t limit) {
  if (req.contentLength() > static_cast<int64_t>(limit)) {
    fail(w, 400, kBadBodyText);
    co_return std::nullopt;
  }
  auto text = co_await req.readBody(limit, budget);
  if (text) {
    auto v = json::parse(*text);
    if (v) co_return std::move(*v);
  } else if (text.error().is(base::ErrorKind::busy)) {
    // Only an exhausted budget gets 503; other read errors and invalid JSON fall through to the
    // 400 below.
    fail(w, 503, kRelayBusyText);
    co_return std::nullopt;
  }
  fail(w, 400, kBadBodyText);
  co_return std::nullopt;
}

}  // namespace relay
