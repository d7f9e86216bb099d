#include "relay/answer.h"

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
  w.write(text);
}

void fail(ResponseWriter& w, int status, std::string_view message) { reply(w, errorAnswer(status, message)); }

void reply(ResponseWriter& w, const Answer& a) { reply(w, a.status, a.body); }

base::BodyBudget& anonymousBodies() {
  static base::BodyBudget budget(kAnonymousBodiesMaxBytes);
  return budget;
}

asio::awaitable<std::optional<json::Value>> body(Request& req, ResponseWriter& w, base::BodyBudget* budget) {
  auto text = co_await req.readBody(kBodyMaxBytes, budget);
  if (text) {
    auto v = json::parse(*text);
    if (v) co_return std::move(*v);
  } else if (text.error().is(base::ErrorKind::busy)) {
    fail(w, 503, kRelayBusyText);
    co_return std::nullopt;
  }
  fail(w, 400, kBadBodyText);
  co_return std::nullopt;
}

}  // namespace relay
