#include "views/store.h"

#include <functional>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/utf8.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/blocking.h"
#include "relay/state.h"

namespace views {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using base::Request;
using base::ResponseWriter;

struct viewPut {
  std::string name;
  std::string text;
};

// Reads {"name", "text"} through the body limit; on failure it has answered 413 or 400.
asio::awaitable<std::optional<viewPut>> viewBody(Request& req, ResponseWriter& w) {
  auto raw = co_await req.readBody(kViewBodyMaxBytes);
  if (!raw) {
    relay::fail(w, raw.error().is(base::ErrorKind::tooLarge) ? 413 : 400,
                raw.error().is(base::ErrorKind::tooLarge) ? kViewBodyTooLargeText : kViewBadJsonText);
    co_return std::nullopt;
  }
  auto v = json::parse(*raw);
  viewPut out;
  bool ok = v.has_value();
  if (ok && !v->is_null()) {
    auto obj = json::asObject(*v, "body");
    ok = obj.has_value();
    if (ok) {
      auto name = json::getString(**obj, "name");
      auto text = json::getString(**obj, "text");
      ok = name && text;
      if (ok) {
        out.name = std::move(*name);
        out.text = std::move(*text);
      }
    }
  }
  if (!ok) {
    relay::fail(w, 400, kViewBadJsonText);
    co_return std::nullopt;
  }
  co_return out;
}

// Runs one store operation (it takes mu and may write relay.json) off the I/O threads.
asio::awaitable<void> answer(ResponseWriter& w, std::function<relay::Answer()> op) {
  relay::Answer a;
  std::function<void()> work = [&a, &op] { a = op(); };
  co_await relay::runBlocking(std::move(work));
  relay::reply(w, a);
}

relay::Answer okAnswer() {
  json::Object o;
  o.emplace("ok", true);
  return relay::Answer{200, std::move(o)};
}

}  // namespace

bool validName(std::string_view name) {
  size_t n = 0;
  for (size_t i = 0; i < name.size();) {
    base::utf8::Decoded d = base::utf8::decode(name, i);
    char32_t c = d.cp;
    if (!d.valid || !(base::utf8::isLetter(c) || base::utf8::isNumber(c) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
    if (++n > kViewNameMaxChars) return false;
    i += static_cast<size_t>(d.len);
  }
  return n > 0;
}

bool validText(std::string_view text) {
  return text.size() <= kViewTextMaxBytes && !base::utf8::trimSpace(text).empty();
}

relay::Answer updateView(relay::Relay& r, const std::string& user, const std::string& name, const std::string& text) {
  std::lock_guard lk(r.mu);
  auto all = r.db.Views;
  std::map<std::string, std::string> mine;
  if (auto it = all.find(user); it != all.end()) mine = it->second;
  if (!text.empty()) {
    if (!mine.contains(name) && mine.size() >= kViewsPerUser) return relay::errorAnswer(400, kViewCountText);
    size_t total = name.size() + text.size();
    for (const auto& [n, t] : mine)
      if (n != name) total += n.size() + t.size();
    if (total > kViewsTotalMaxBytes) return relay::errorAnswer(413, kViewTotalText);
    mine[name] = text;
  } else {
    mine.erase(name);
  }
  all[user] = std::move(mine);
  relay::DB next = r.db;
  next.Views = std::move(all);
  if (auto c = r.commit(std::move(next)); !c) return relay::errorAnswer(503, relay::kSaveErrorText);
  relay::hub& h = r.hubOf(user);
  // A name no save could have stored (one with a line break, say) never reaches the frames.
  const std::string notice = validName(name) ? name : std::string();
  h.cast("views", notice);
  h.views2(notice);
  return okAnswer();
}

asio::awaitable<void> hViews(relay::Relay& r, ResponseWriter& w, const std::string& user) {
  std::map<std::string, std::string> mine;
  {
    std::lock_guard lk(r.mu);
    if (auto it = r.db.Views.find(user); it != r.db.Views.end()) mine = it->second;
  }
  relay::reply(w, 200, json::sortedObject(mine));
  co_return;
}

asio::awaitable<void> hViewPut(relay::Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  auto put = co_await viewBody(req, w);
  if (!put) co_return;
  if (!validName(put->name) || !validText(put->text)) {
    relay::fail(w, 400, kViewBadText);
    co_return;
  }
  std::function<relay::Answer()> op = [&r, user, p = std::move(*put)] { return updateView(r, user, p.name, p.text); };
  co_await answer(w, std::move(op));
}

asio::awaitable<void> hViewDel(relay::Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  std::string name = req.query("name").value_or("");
  std::function<relay::Answer()> op = [&r, user, name] { return updateView(r, user, name, ""); };
  co_await answer(w, std::move(op));
}

void viewsRoutes(relay::Relay& r, base::Router& mux) {
  mux.handle("GET /api/views", relay::user(r, [&r](Request&, ResponseWriter& w, const std::string& u) { return hViews(r, w, u); }));
  mux.handle("POST /api/views",
             relay::user(r, [&r](Request& req, ResponseWriter& w, const std::string& u) { return hViewPut(r, req, w, u); }));
  mux.handle("DELETE /api/views",
             relay::user(r, [&r](Request& req, ResponseWriter& w, const std::string& u) { return hViewDel(r, req, w, u); }));
  mux.handle("POST /api/agent/view", relay::device(r, [&r](Request& req, ResponseWriter& w, const relay::Device& d) {
               return hViewPut(r, req, w, d.User);
             }));
}

}  // namespace views
