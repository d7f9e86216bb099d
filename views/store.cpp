/*
 * Serves the views over HTTP and keeps each user's set within its limits. A POST from a session or
 * a device passes through viewBody and the name and text checks into updateView; a DELETE goes
 * there directly with an empty text. updateView changes r.db.Views under r.mu through applyView,
 * drops the lock, and waits for the queued commit before it answers. Checks on one view need no
 * lock, while the count and total limits are tested under the same lock as the change, so two
 * saves at once can't both take the last place.
 */
#include "views/store.h"

#include <map>
#include <optional>

#include "base/json.h"
#include "base/utf8.h"
#include "relay/answer.h"
#include "relay/auth.h"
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
  // A JSON null body is let through with both strings empty; hViewPut then refuses it for its
  // name, so the answer is kViewBadText and not kViewBadJsonText.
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

relay::Answer okAnswer() {
  json::Object o;
  o.emplace("ok", true);
  return relay::Answer{200, std::move(o)};
}

}  // namespace

// Counts decoded characters, not bytes: sixty three-byte characters take 180 bytes and still pass.
// One invalid sequence refuses the whole name.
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

// Trims only to test for blankness; the text itself is stored with its outer spaces.
bool validText(std::string_view text) {
  return text.size() <= kViewTextMaxBytes && !base::utf8::trimSpace(text).empty();
}

namespace {

// With mu held: checks and applies one save or delete and queues its write, announced once it
// is on disk; a refusal is the answer, with nothing queued.
std::optional<relay::Answer> applyView(relay::Relay& r, const std::string& user, const std::string& name,
                                       const std::string& text, relay::SavingPtr& saving) {
  if (!text.empty()) {
    static const std::map<std::string, std::string> kNone;
    auto it = r.db.Views.find(user);
    const auto& mine = it == r.db.Views.end() ? kNone : it->second;
    // Only a new name can hit the count limit, so a user who already has 32 views can still
    // replace one.
    if (!mine.contains(name) && mine.size() >= kViewsPerUser) return relay::errorAnswer(400, kViewCountText);
    size_t total = name.size() + text.size();
    // The old entry under this name is left out, so a replacement counts with its new size alone.
    // Names count in bytes here, unlike in validName.
    for (const auto& [n, t] : mine)
      if (n != name) total += n.size() + t.size();
    if (total > kViewsTotalMaxBytes) return relay::errorAnswer(413, kViewTotalText);
    r.db.Views[user][name] = text;
  } else {
    r.db.Views[user].erase(name);
  }
  // A name no save could have stored (one with a line break, say) never reaches the frames.
  auto announce = [&r, user, notice = validName(name) ? name : std::string()] {
    relay::hub& h = r.hubOf(user);
    h.cast("views", notice);
    h.views2(notice);
  };
  // The callback runs later, so it owns copies of user and notice; r is held by reference and must
  // outlive the commit.
  saving = r.commit(std::move(announce));
  return std::nullopt;
}

}  // namespace

// Takes its strings by value because the coroutine still needs them after its caller's temporaries
// may be gone.
asio::awaitable<relay::Answer> updateView(relay::Relay& r, std::string user, std::string name, std::string text) {
  relay::SavingPtr saving;
  std::optional<relay::Answer> refused;
  {
    // The scope ends before the co_await: a mutex held across a suspension would block other
    // requests for the length of the disk write.
    std::lock_guard lk(r.mu);
    refused = applyView(r, user, name, text, saving);
  }
  if (refused) co_return std::move(*refused);
  // saving is set whenever applyView did not refuse, so it can be used from here on.
  auto saved = co_await saving->done();
  if (!saved) co_return relay::errorAnswer(503, relay::kSaveErrorText);
  co_return okAnswer();
}

asio::awaitable<void> hViews(relay::Relay& r, ResponseWriter& w, const std::string& user) {
  std::map<std::string, std::string> mine;
  {
    // Copies the views under the lock so that the JSON is built without holding it.
    std::lock_guard lk(r.mu);
    if (auto it = r.db.Views.find(user); it != r.db.Views.end()) mine = it->second;
  }
  relay::reply(w, 200, json::sortedObject(mine));
  co_return;
}

asio::awaitable<void> hViewPut(relay::Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  auto put = co_await viewBody(req, w);
  if (!put) co_return;
  // validText also keeps an empty text away from updateView, where it would turn this save into a
  // delete.
  if (!validName(put->name) || !validText(put->text)) {
    relay::fail(w, 400, kViewBadText);
    co_return;
  }
  relay::Answer a = co_await updateView(r, user, std::move(put->name), std::move(put->text));
  relay::reply(w, a);
}

asio::awaitable<void> hViewDel(relay::Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  // A missing name becomes an empty one, which erases nothing and is still committed and answered
  // 200.
  relay::Answer a = co_await updateView(r, user, req.query("name").value_or(""), "");
  relay::reply(w, a);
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
