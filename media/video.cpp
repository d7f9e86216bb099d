/*
 * Carries a live picture stream from a Mac to a phone, and the phone's input back, through the
 * relay. hVideo creates a session, queues a job holding its sid for the device and then streams
 * toPhone to the phone; the Mac answers with two requests, hVideoDown reading toMac and hVideoUp
 * feeding toPhone, while hVideoIn puts the phone's input into toMac. These requests find each
 * other only by sid in a table guarded by tableMu, and the session stays there as long as its
 * hVideo runs. Messages both ways share the framing of vFrame.
 */
#include "media/video.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/http.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/jobs.h"
#include "relay/state.h"
#include "wire/blocks.h"
#include "wire/job.h"

namespace media {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using base::Request;
using base::ResponseWriter;
using relay::Device;
using relay::Relay;

// Guards the table itself; hold it for every use of table(). The map is never destroyed, so
// requests still ending at process exit do not meet a dead object.
std::mutex tableMu;
std::map<std::string, vsessPtr>& table() {
  static auto* t = new std::map<std::string, vsessPtr>();
  return *t;
}

// Removes the session from the table and ends it, on every way out of hVideo.
struct entered {
  vsessPtr s;
  // hVideo makes this before it queues the job: the Mac may call with the sid as soon as the job
  // is out, and must find the session.
  explicit entered(vsessPtr p) : s(std::move(p)) {
    std::lock_guard lk(tableMu);
    table()[s->sid] = s;
  }
  ~entered() {
    // Closed before it is erased and outside tableMu. Requests that already hold the session keep
    // the object alive through their own pointer and see its end by the closed queues or done.
    s->close();
    std::lock_guard lk(tableMu);
    table().erase(s->sid);
  }
};

// Least significant byte first, whatever the host's order: 300 becomes 2C 01 00 00.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The reverse of putU32; b must hold at least 4 bytes. The cast to uint8_t keeps bytes from 0x80
// up from being sign-extended into the higher ones.
uint32_t getU32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

// A decimal integer with an optional sign that fits 64 bits.
bool isInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // from_chars takes a minus but no plus, so the plus is removed here.
    if (s[0] == '+') s.remove_prefix(1);
  }
  if (s.empty() || s == "-") return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both parts matter: ec catches overflow, and p catches trailing text such as "12x".
  return ec == std::errc() && p == s.data() + s.size();
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that begins at i (text already known to parse).
size_t valueEnd(std::string_view t, size_t i) {
  int depth = 0;
  bool str = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (str) {
      if (c == '\\') ++i;
      else if (c == '"') {
        str = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') str = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || space(c))) {
      return i;
    }
  }
  return i;
}

// The texts of the input's messages as they stand in the body: the elements of an array, or
// the one value.
std::optional<std::vector<std::string_view>> inputTexts(std::string_view body) {
  auto v = base::json::parse(body);
  if (!v) return std::nullopt;
  size_t i = 0;
  while (i < body.size() && space(body[i])) ++i;
  std::vector<std::string_view> out;
  if (!v->is_array()) {
    out.push_back(body.substr(i, valueEnd(body, i) - i));
    return out;
  }
  ++i;  // '['
  for (size_t k = 0; k < v->as_array().size(); ++k) {
    while (i < body.size() && (space(body[i]) || body[i] == ',')) ++i;
    size_t e = valueEnd(body, i);
    out.push_back(body.substr(i, e - i));
    i = e;
  }
  return out;
}

void streamHeaders(ResponseWriter& w) {
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("X-Accel-Buffering", "no");
}

base::json::Value kind(std::string_view t) {
  base::json::Object o;
  o["t"] = t;
  return o;
}

asio::awaitable<bool> send(ResponseWriter& w, std::string_view m) {
  auto ok = co_await w.flushWith(m);
  co_return ok.has_value();
}

// Serves the phone's stream and owns the session: whichever way this coroutine ends, entered
// closes the session and so ends the Mac's requests too.
asio::awaitable<void> hVideo(Relay& r, Request& req, ResponseWriter& w, const std::string& user, videoWaits waits) {
  std::string dev(req.pathValue("dev")), app(req.pathValue("app"));
  if (!wire::validSegment(dev) || !wire::validSegment(app) || app == "_") {
    relay::fail(w, 400, kVideoAddressText);
    co_return;
  }
  std::string win = req.query("win").value_or("");
  if (!win.empty() && !isInteger(win)) {
    relay::fail(w, 400, kVideoWinText);
    co_return;
  }
  auto s = std::make_shared<vsess>();
  s->sid = relay::newToken();
  s->user = user;
  s->dev = dev;
  s->app = app;
  wire::Job job;
  job.ID = relay::newToken();
  job.Addr = app + "/画面";
  job.Verb = "video";
  // Escaped because isInteger admits a leading plus, which a query parser would read as a space.
  // An empty win is sent as it is.
  job.Arg = "sid=" + base::escapeQueryValue(s->sid) + "&win=" + base::escapeQueryValue(win);
  job.Deadline = r.clock().now() + kVideoJobValid;

  // Looked up under r.mu but used after the lock is gone; the shared pointer keeps the queue alive
  // until then.
  std::shared_ptr<relay::JobQueue> q;
  {
    std::lock_guard lk(r.mu);
    relay::hub& h = r.hubOf(user);
    auto on = h.online.find(dev);
    if (on == h.online.end() || !on->second) {
      relay::fail(w, 503, base::format(kVideoOfflineText, dev));
      co_return;
    }
    q = relay::jobQueue(r, h, dev);
  }
  entered in(s);
  if (!q->tryPush(std::move(job))) {
    relay::fail(w, 503, kVideoBusyText);
    co_return;
  }
  streamHeaders(w);
  base::json::Object sid;
  sid["t"] = "sid";
  sid["sid"] = s->sid;
  if (!co_await send(w, vText1(sid))) co_return;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(waits.macUp);
  // Whichever finishes first cancels the other. as_tuple makes the timer return its error instead
  // of throwing it.
  auto first = co_await (s->macUp.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (req.done()) co_return;
  if (first.index() == 0 && !s->macUp.fired()) co_return;  // cancelled
  if (first.index() == 1) {
    (void)co_await send(w, vGone(kVideoNoMacText));
    co_return;
  }
  // The Mac's end closes toPhone: what it holds is written, then the end is told.
  const std::string hb = vText1(kind("hb"));
  // Beats keep to a fixed schedule that traffic does not shift: with a beat of 10 s they fall due
  // at 10, 20 and 30 s, however many messages go out between.
  auto next = std::chrono::steady_clock::now() + waits.heartbeat;
  for (;;) {
    // Three outcomes: no result when the queue is closed or the wait cancelled, an empty one when
    // next has passed, otherwise a message to write.
    auto got = co_await s->toPhone.popUntil(timer, next);
    if (req.done()) co_return;
    if (!got) {
      if (!s->toPhone.closed()) co_return;  // cancelled
      (void)co_await send(w, vGone(kVideoMacGoneText));
      co_return;
    }
    if (!*got) {
      next += waits.heartbeat;
      if (!co_await send(w, hb)) co_return;
      continue;
    }
    if (!co_await send(w, **got)) co_return;
  }
}

asio::awaitable<void> hVideoIn(Request& req, ResponseWriter& w, const std::string& user) {
  // The empty device name skips the device check in session, since the phone is known only by its
  // user.
  vsessPtr s = session(req.query("sid").value_or(""), user, "");
  if (!s) {
    relay::fail(w, 410, kVideoEndedText);
    co_return;
  }
  auto body = co_await req.readBody(kVideoInMaxBytes);
  std::optional<std::vector<std::string_view>> texts;
  if (body) texts = inputTexts(*body);
  if (!texts) {
    relay::fail(w, 400, kVideoInShapeText);
    co_return;
  }
  for (std::string_view t : *texts) {
    // Queued in order, stopping at the first refusal; messages already queued stay queued. 204 is
    // sent only when all of them went in.
    if (s->toMac.tryPush(vFrame(kControl, t))) continue;
    if (s->done.fired()) {
      relay::fail(w, 410, kVideoEndedText);
    } else {
      relay::fail(w, 503, kVideoInFullText);
    }
    co_return;
  }
  w.writeHeader(204);
}

asio::awaitable<void> hVideoDown(Request& req, ResponseWriter& w, const Device& d, videoWaits waits) {
  vsessPtr s = session(req.query("sid").value_or(""), d.User, d.Name);
  if (!s) {
    relay::fail(w, 410, kVideoEndedText);
    co_return;
  }
  streamHeaders(w);
  w.writeHeader(200);
  // Sends the headers at once, so the Mac sees the stream open even while nothing is queued for
  // it.
  if (!co_await w.flush()) co_return;
  // The session's end closes toMac.
  const std::string hb = vText1(kind("hb"));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + waits.heartbeat;
  for (;;) {
    auto got = co_await s->toMac.popUntil(timer, next);
    if (req.done() || !got) co_return;
    if (!*got) {
      next += waits.heartbeat;
      if (!co_await send(w, hb)) co_return;
      continue;
    }
    if (!co_await send(w, **got)) co_return;
  }
}

// Reports the Mac's end on every way out of hVideoUp. It holds a plain reference, so it must be
// declared after the vsessPtr that keeps the session alive.
struct fireGone {
  vsess& s;
  ~fireGone() { s.macGone(); }
};

asio::awaitable<void> hVideoUp(Request& req, ResponseWriter& w, const Device& d, videoWaits waits) {
  vsessPtr s = session(req.query("sid").value_or(""), d.User, d.Name);
  if (!s) {
    relay::fail(w, 410, kVideoEndedText);
    co_return;
  }
  // Wakes hVideo, which gives up after waits.macUp if this does not come.
  s->macUp.fire();
  fireGone gone{*s};
  base::BodyReader& in = req.body();
  for (;;) {
    // The up stream has no read deadline of its own: the Mac ends it, or the phone's end does.
    in.setDeadline(std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
    auto m = co_await vRead(in);
    // The stream's end and a bad length both land here; either way the Mac gets the counts of
    // pictures sent and dropped.
    if (!m) {
      base::json::Object o;
      o["ok"] = true;
      o["sent"] = s->sent.load();
      o["dropped"] = s->dropped.load();
      relay::reply(w, 200, o);
      co_return;
    }
    // Awaited before the next read, so messages stay in order and a control message waiting for
    // room holds back the Mac's stream.
    co_await toPhone(*s, std::move(*m), waits);
    if (s->done.fired()) {
      base::json::Object o;
      o["ok"] = true;
      o["phoneGone"] = true;
      relay::reply(w, 200, o);
      co_return;
    }
  }
}

}  // namespace

// Cancellation returns just as firing does, so a caller must look at fired() afterwards, as hVideo
// does.
asio::awaitable<void> Once::wait() {
  // Only the firing or the waiter's own cancellation ends the wait.
  for (;;) {
    (void)co_await q_.pop();
    if (fired()) co_return;
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// The length counts the type byte and the payload but not its own 4 bytes: a payload of 10 gives
// length 11 and 15 bytes in all.
std::string vFrame(uint8_t type, std::string_view payload) {
  std::string out;
  out.reserve(kMsgHeadBytes + payload.size());
  putU32(out, static_cast<uint32_t>(payload.size() + 1));
  out.push_back(static_cast<char>(type));
  out.append(payload);
  return out;
}

std::string vText1(const base::json::Value& v) { return vFrame(kControl, base::json::jsonBytes(v)); }

std::string vGone(std::string_view why) {
  base::json::Object o;
  o["t"] = "state";
  o["state"] = "gone";
  o["why"] = why;
  return vText1(o);
}

asio::awaitable<base::Result<std::string>> vRead(base::BodyReader& in) {
  auto head = co_await in.readFull(4);
  if (!head) co_return std::unexpected(head.error());
  uint32_t n = getU32(*head);
  // Zero would leave no room for the type byte. The upper bound is checked before the read, so a
  // wrong length cannot ask for a huge one.
  if (n == 0 || n > kMsgLengthMax) co_return base::fail(base::format(kVideoLengthText, n));
  auto rest = co_await in.readFull(n);
  if (!rest) co_return std::unexpected(rest.error());
  // The length is kept in front, so toPhone can pass the message on exactly as it came.
  std::string m = std::move(*head);
  m.append(*rest);
  co_return m;
}

// An unknown sid and one of another user or device both give null, so callers answer them alike.
// The pointer is copied under the lock and stays valid after the session leaves the table.
vsessPtr session(const std::string& sid, const std::string& user, const std::string& dev) {
  std::lock_guard lk(tableMu);
  auto it = table().find(sid);
  if (it == table().end()) return nullptr;
  const vsessPtr& s = it->second;
  if (s->user != user || (!dev.empty() && s->dev != dev)) return nullptr;
  return s;
}

size_t sessionCount() {
  std::lock_guard lk(tableMu);
  return table().size();
}

// Pictures are dropped at once when the queue is full, while other messages retry every 10 ms
// until waits.controlToPhone has passed, then are dropped without being counted.
asio::awaitable<void> toPhone(vsess& s, std::string m, videoWaits waits) {
  if (!vIsPicture(m)) {
    if (s.toPhone.tryPush(m) || s.toPhone.closed()) co_return;
    // Control messages wait for room, a little.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + waits.controlToPhone;
    constexpr auto kRetryEvery = std::chrono::milliseconds(10);
    while (!s.done.fired() && std::chrono::steady_clock::now() < until) {
      timer.expires_after(kRetryEvery);
      auto got = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || s.done.wait());
      if (got.index() == 1) co_return;
      if (s.toPhone.tryPush(m) || s.toPhone.closed()) co_return;
    }
    co_return;
  }
  bool key = vIsKey(m);
  // After a dropped picture the ones that are not key pictures are held back until a key picture
  // gets through.
  if (!key && s.needKey.load()) {
    s.dropped.fetch_add(1);
    co_return;
  }
  if (s.toPhone.tryPush(std::move(m))) {
    s.sent.fetch_add(1);
    if (key) s.needKey.store(false);
    co_return;
  }
  s.dropped.fetch_add(1);
  // exchange returns the old value, so a run of drops sends one kf: a refused picture sets needKey
  // and sends it, the next non-key picture is only counted, and an accepted key picture clears the
  // flag.
  if (!s.needKey.exchange(true)) (void)s.toMac.tryPush(vText1(kind("kf")));
}

// The phone's routes go through relay::user, the Mac's through relay::device. The first handler
// keeps a reference to r, so r must outlive the routes; waits is copied into the handlers that
// need it.
void videoRoutesWith(Relay& r, base::Router& mux, videoWaits waits) {
  mux.handle("GET /api/video/{dev}/{app}",
             relay::user(r, [&r, waits](Request& req, ResponseWriter& w, const std::string& u) {
               return hVideo(r, req, w, u, waits);
             }));
  mux.handle("POST /api/video/in", relay::user(r, [](Request& req, ResponseWriter& w, const std::string& u) {
               return hVideoIn(req, w, u);
             }));
  mux.handle("GET /api/agent/video/down",
             relay::device(r, [waits](Request& req, ResponseWriter& w, const Device& d) {
               return hVideoDown(req, w, d, waits);
             }));
  mux.handle("POST /api/agent/video/up",
             relay::device(r, [waits](Request& req, ResponseWriter& w, const Device& d) {
               return hVideoUp(req, w, d, waits);
             }));
}

void videoRoutes(Relay& r, base::Router& mux) { videoRoutesWith(r, mux, {}); }

}  // namespace media
