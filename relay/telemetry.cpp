// Telemetry: redaction and the identifier rule, event scrubbing, the usage buckets and their
// summary, and the route family (the bug reports are in bug_reports.cpp).
#include "relay/telemetry.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/utf8.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/blocking.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using base::Request;
using base::ResponseWriter;

// The lazy body match ends at the nearest END line, so text between two key blocks survives, and
// it runs across line breaks. As in the other pattern functions here, the function-local static
// compiles the expression once, on first use.
const RE2& pemBlock() {
  static const RE2 re(
      "-----BEGIN (?:[A-Z0-9 ]* )?PRIVATE KEY-----(?s:.*?)-----END (?:[A-Z0-9 ]* )?PRIVATE KEY-----");
  return re;
}
// At least eight credential characters must follow the word, so prose such as "bearer of news" is
// left alone.
const RE2& bearerCredential() {
  static const RE2 re("(?i)\\bBearer\\s+[A-Za-z0-9._~+/=-]{8,}");
  return re;
}
const RE2& knownShapes() {
  static const RE2 re(
      "\\b(?:"
      "sk-(?:proj-|ant-|svcacct-|admin-)?[A-Za-z0-9_-]{12,}"
      "|(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,}"
      "|AIza[A-Za-z0-9_-]{20,}"
      "|AKIA[A-Z0-9]{16}"
      "|xox[abprs]-[A-Za-z0-9-]{10,}"
      "|eyJ[A-Za-z0-9_-]{8,}\\.eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}"
      ")\\b");
  return re;
}
// Group 1 is the name and group 2 the separator, which the replacement puts back. Spaces round the
// separator lie outside both groups and are lost: "password = hunter2" becomes
// "password=[REDACTED]". The value needs four characters and ends at whitespace, a quote, a comma,
// a semicolon or a brace.
const RE2& credentialAssignment() {
  static const RE2 re(
      "(?i)\\b(access_token|refresh_token|api_key|api-key|apikey|x-api-key|authorization|password|passwd|secret|token|"
      "cookie)\\s*([:=])\\s*[^\\s\"',;{}]{4,}");
  return re;
}
// A token= query value, also under longer names (session_token=, ?token=).
const RE2& tokenQueryValue() {
  // credentialAssignment needs a word boundary before "token", and an underscore gives none, so
  // session_token= gets past it. This pattern instead starts at ?, & or ; and stops at the next &:
  // "?session_token=abc&x=1" becomes "?session_token=[REDACTED]&x=1".
  static const RE2 re("(?i)([?&;][A-Za-z0-9_.-]*token=)[^&\\s#\"']+");
  return re;
}

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr size_t kSessionTokenChars = 32;

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Runs of exactly 32 base64url characters with upper- and lower-case letters and a digit:
// the shape of the relay's session and device tokens.
std::string stripSessionTokens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!tokenChar(s[i])) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    bool upper = false, lower = false, digit = false;
    // The run is measured to its full length before it is judged, so a 33-character run is not cut
    // down to a 32-character match. The character at i already passed tokenChar, so j ends past i
    // and the outer loop moves on.
    for (; j < s.size() && tokenChar(s[j]); ++j) {
      upper = upper || (s[j] >= 'A' && s[j] <= 'Z');
      lower = lower || (s[j] >= 'a' && s[j] <= 'z');
      digit = digit || (s[j] >= '0' && s[j] <= '9');
    }
    // All three character classes are required, so a 32-digit lower-case hex hash is kept as it
    // is.
    if (j - i == kSessionTokenChars && upper && lower && digit)
      out += kRedacted;
    else
      out.append(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string lowerTrim(std::string_view s) { return base::utf8::lower(base::utf8::trimSpace(s)); }

int64_t clampInt(int64_t v, int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); }

// Entries here and in kSurfaceNames must be lower case, because scrubEvent lowers the incoming
// name before the lookup. An event whose name is missing from either list is dropped, not refused.
constexpr std::string_view kEventNames[] = {"tap",        "swipe",          "resize",     "stretch",
                                            "sheet_open", "sheet_close",    "channel_switch", "dsl_render",
                                            "dsl_action", "pane_switch",    "voice_start", "voice_end"};
constexpr std::string_view kSurfaceNames[] = {"chat",      "sidebar",   "composer", "gravity_picker", "visual_tray",
                                              "drawer",    "card_deck", "settings", "bug_ball",       "workspace",
                                              "inspector", "terminal",  "files",    "channels"};

template <size_t N>
bool oneOf(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Normalizes the layout of one event. A field that cannot be read as its type fails the whole
// call, while an unknown word or an out-of-range number is replaced or clamped. A null o is
// accepted and goes through the same fallbacks with zero sizes and empty words.
base::Result<TelemetryLayout> scrubLayout(const json::Object* o) {
  TelemetryLayout l;
  int64_t w = 0, h = 0;
  std::string ff, orient, hand;
  if (o) {
    auto a = json::getString(*o, "formFactor");
    auto b = json::getString(*o, "orientation");
    auto c = json::getString(*o, "handedness");
    auto wi = json::getInt(*o, "width");
    auto he = json::getInt(*o, "height");
    if (!a || !b || !c || !wi || !he) return base::fail(std::string(kBadBodyText));
    ff = lowerTrim(*a);
    orient = lowerTrim(*b);
    hand = lowerTrim(*c);
    w = *wi;
    h = *he;
    auto rd = json::getObject(*o, "resizeDelta");
    if (!rd) return base::fail(std::string(kBadBodyText));
    if (*rd) {
      auto dw = json::getInt(**rd, "dw");
      auto dh = json::getInt(**rd, "dh");
      if (!dw || !dh) return base::fail(std::string(kBadBodyText));
      int64_t x = clampInt(*dw, -kTelemetrySideMax, kTelemetrySideMax);
      int64_t y = clampInt(*dh, -kTelemetrySideMax, kTelemetrySideMax);
      // A delta of 0 by 0 is stored as no delta, so recordEvents does not count it as a resize.
      if (x != 0 || y != 0) l.resizeDelta = std::make_pair(x, y);
    }
  }
  // Only the three known words are taken over; otherwise the width decides between phone and
  // tablet, so desktop has to be named by the client.
  if (ff == "phone" || ff == "tablet" || ff == "desktop")
    l.formFactor = ff;
  else
    l.formFactor = w < kTelemetryTabletMinWidth ? "phone" : "tablet";
  if (orient == "portrait" || orient == "landscape")
    l.orientation = orient;
  else
    l.orientation = h < w ? "landscape" : "portrait";
  l.handedness = hand == "left" || hand == "right" ? hand : "right";
  l.width = clampInt(w, 0, kTelemetrySideMax);
  l.height = clampInt(h, 0, kTelemetrySideMax);
  return l;
}

void bump(std::map<std::string, int64_t>& m, const std::string& key) { ++m[key]; }

// Count items by count from high to low, ties by id in byte order, at most max (0: all).
std::vector<std::pair<std::string, int64_t>> ranked(const std::map<std::string, int64_t>& m, size_t max) {
  std::vector<std::pair<std::string, int64_t>> v(m.begin(), m.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (max && v.size() > max) v.resize(max);
  return v;
}

std::string rfc3339Seconds(base::SysTime t) {
  return base::rfc3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(t), true);
}

// Every answer of the family is no-store, the session check's included.
base::Handler noStore(base::Handler h) {
  // The header is set before the inner handler is called, so whatever response that handler writes
  // carries it. The wrapped handler sits behind a shared pointer, so copies of the returned
  // closure share one instance.
  auto hp = std::make_shared<const base::Handler>(std::move(h));
  return [hp](Request& req, ResponseWriter& w) {
    w.header().set("Cache-Control", "no-store");
    return (*hp)(req, w);
  };
}

}  // namespace

// The order matters: the bearer pattern has to run before the assignment pattern. For
// "Authorization: Bearer abcdefgh12" the assignment pattern alone would consume just the word
// "Bearer" as the value and leave the credential behind it in the text.
std::string stripTelemetrySecrets(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, pemBlock(), "[REDACTED_KEY]");
  RE2::GlobalReplace(&s, bearerCredential(), "Bearer [REDACTED]");
  RE2::GlobalReplace(&s, knownShapes(), "[REDACTED]");
  RE2::GlobalReplace(&s, credentialAssignment(), "\\1\\2[REDACTED]");
  return s;
}

// Adds the relay's own token shapes to the general patterns. sanitizeTelemetryIdent uses only the
// general ones.
std::string stripRelayTokens(std::string_view text) {
  std::string s = stripTelemetrySecrets(text);
  RE2::GlobalReplace(&s, tokenQueryValue(), "\\1[REDACTED]");
  return stripSessionTokens(s);
}

// Redaction comes before the cut. Cutting first could shorten a secret at the end until it no
// longer fits its pattern, such as a 32-character token reduced to 20, and the rest would be kept.
std::string sanitizeBugText(std::string_view text, size_t max) {
  std::string red = stripRelayTokens(text);
  return base::utf8::cut(base::utf8::trimSpace(red), max);
}

// Rejects instead of repairing: an identifier that is too long, has a character outside the set or
// contains a secret shape comes back empty, and callers treat empty as absent. "toolbar/save"
// passes; "token:abcd" has only allowed characters, but redaction would change it, so it is
// refused.
std::string sanitizeTelemetryIdent(std::string_view text) {
  std::string_view s = base::utf8::trimSpace(text);
  if (s.empty() || s.size() > kTelemetryIdentMaxBytes) return {};
  for (char c : s)
    if (!tokenChar(c) && c != '.' && c != ':' && c != '/') return {};
  if (stripTelemetrySecrets(s) != s) return {};
  return std::string(s);
}

// Has three outcomes: a failure for a malformed event, which makes hTelemetryPost refuse the whole
// batch; an empty optional for an unknown event or surface name, counted as dropped; or the
// cleaned event. Field types are checked first, so a malformed field fails even when the name is
// unknown.
base::Result<std::optional<TelemetryEvent>> scrubEvent(const json::Value& v, int64_t nowMs) {
  auto bad = [] { return base::fail(std::string(kBadBodyText)); };
  if (!v.is_object()) return bad();
  const json::Object& o = v.get_object();
  auto event = json::getString(o, "event");
  auto surface = json::getString(o, "surface");
  auto control = json::getString(o, "controlId");
  auto comp = json::getString(o, "dslComponentId");
  auto preset = json::getString(o, "dslPreset");
  auto layout = json::getObject(o, "layout");
  auto ts = json::getInt(o, "ts");
  auto seq = json::getInt(o, "sessionSeq");
  if (!event || !surface || !control || !comp || !preset || !layout || !ts || !seq) return bad();
  std::optional<int64_t> duration;
  // A missing duration and an explicit null both leave the optional empty, which keeps "not
  // measured" apart from a duration of 0.
  if (const json::Value* d = json::find(o, "durationMs"); d && !d->is_null()) {
    auto n = json::asInt(*d, "durationMs");
    if (!n) return bad();
    duration = clampInt(*n, 0, kTelemetryDurationMaxMs);
  }
  auto l = scrubLayout(*layout);
  if (!l) return base::fail(l.error());
  TelemetryEvent e;
  e.event = lowerTrim(*event);
  e.surface = lowerTrim(*surface);
  if (!oneOf(kEventNames, e.event) || !oneOf(kSurfaceNames, e.surface)) return std::optional<TelemetryEvent>();
  e.controlId = sanitizeTelemetryIdent(*control);
  // An absent or rejected control is counted under the event name, so byControl gets no empty key.
  if (e.controlId.empty()) e.controlId = e.event;
  e.dslComponentId = sanitizeTelemetryIdent(*comp);
  e.dslPreset = sanitizeTelemetryIdent(*preset);
  e.layout = std::move(*l);
  // A timestamp of zero or less is replaced by the server's time for the batch.
  e.ts = *ts > 0 ? *ts : nowMs;
  e.durationMs = duration;
  e.sessionSeq = std::max<int64_t>(*seq, 0);
  return std::optional<TelemetryEvent>(std::move(e));
}

// An empty component, empty preset, missing delta or missing duration is left out of the object
// instead of being written as an empty value or null.
json::Value eventJSON(const TelemetryEvent& e) {
  json::Object o;
  o.emplace("event", e.event);
  o.emplace("surface", e.surface);
  o.emplace("controlId", e.controlId);
  if (!e.dslComponentId.empty()) o.emplace("dslComponentId", e.dslComponentId);
  if (!e.dslPreset.empty()) o.emplace("dslPreset", e.dslPreset);
  json::Object l;
  l.emplace("formFactor", e.layout.formFactor);
  l.emplace("orientation", e.layout.orientation);
  l.emplace("handedness", e.layout.handedness);
  l.emplace("width", e.layout.width);
  l.emplace("height", e.layout.height);
  if (e.layout.resizeDelta) {
    json::Object d;
    d.emplace("dw", e.layout.resizeDelta->first);
    d.emplace("dh", e.layout.resizeDelta->second);
    l.emplace("resizeDelta", std::move(d));
  }
  o.emplace("layout", std::move(l));
  o.emplace("ts", e.ts);
  if (e.durationMs) o.emplace("durationMs", *e.durationMs);
  o.emplace("sessionSeq", e.sessionSeq);
  return o;
}

// Adds a scrubbed batch to the user's running counts under one lock, so summary sees the batch
// either whole or not at all. An empty entry raises only the dropped count: three entries with one
// empty give accepted 2, dropped 1 and a total raised by 2.
RecordCounts recordEvents(TelemetryStore& s, const std::string& user, const std::vector<std::optional<TelemetryEvent>>& events,
                          base::SysTime now) {
  RecordCounts c;
  std::lock_guard lk(s.mu);
  // The reference points into the shared map, so it may be used only while the lock is held. The
  // lookup creates the bucket on the user's first batch, even if every entry is dropped.
  TelemetryBucket& b = s.buckets[user];
  for (const auto& maybe : events) {
    if (!maybe) {
      ++c.dropped;
      continue;
    }
    const TelemetryEvent& e = *maybe;
    ++c.accepted;
    ++b.total;
    bump(b.byEvent, e.event);
    bump(b.byControl, e.controlId);
    if (!e.dslComponentId.empty()) {
      bump(b.byComponent, e.dslComponentId);
      // Only the latest preset per component is kept, and an event without one leaves the earlier
      // value in place.
      if (!e.dslPreset.empty()) b.presets[e.dslComponentId] = e.dslPreset;
    }
    bump(b.bySurface, e.surface);
    bump(b.byFormFactor, e.layout.formFactor);
    bump(b.byHandedness, e.layout.handedness);
    // An event named resize that also carries a delta counts once.
    if (e.event == "resize" || e.layout.resizeDelta) ++b.resizes;
    if (e.event == "stretch") ++b.stretches;
    // This is the server's time, not the event's own ts, and dropped entries do not move it.
    b.last = now;
  }
  return c;
}

json::Value summary(TelemetryStore& s, const std::string& user) {
  std::lock_guard lk(s.mu);
  // A user without a bucket gets the zero counts of this shared constant. Using find instead of
  // the index operator means that reading a summary adds nothing to the map.
  static const TelemetryBucket empty;
  auto it = s.buckets.find(user);
  const TelemetryBucket& b = it == s.buckets.end() ? empty : it->second;
  json::Object o;
  o.emplace("totalEvents", b.total);
  o.emplace("byEvent", json::sortedObject(b.byEvent));
  json::Array controls;
  for (auto& [id, n] : ranked(b.byControl, kTelemetryTopMax)) {
    json::Object item;
    item.emplace("id", id);
    item.emplace("count", n);
    controls.push_back(std::move(item));
  }
  o.emplace("topControls", std::move(controls));
  json::Array comps;
  for (auto& [id, n] : ranked(b.byComponent, kTelemetryTopMax)) {
    json::Object item;
    item.emplace("id", id);
    if (auto p = b.presets.find(id); p != b.presets.end()) item.emplace("preset", p->second);
    item.emplace("count", n);
    comps.push_back(std::move(item));
  }
  o.emplace("topDslComponents", std::move(comps));
  o.emplace("resizeCount", b.resizes);
  o.emplace("stretchCount", b.stretches);
  json::Array surfaces;
  // A limit of 0 returns the full ranking, unlike the two lists above, which stop at
  // kTelemetryTopMax.
  for (auto& [name, n] : ranked(b.bySurface, 0)) {
    json::Object item;
    item.emplace("surface", name);
    item.emplace("count", n);
    surfaces.push_back(std::move(item));
  }
  o.emplace("activeSurfaces", std::move(surfaces));
  o.emplace("formFactors", json::sortedObject(b.byFormFactor));
  o.emplace("handedness", json::sortedObject(b.byHandedness));
  o.emplace("lastUpdatedAt", b.last ? rfc3339Seconds(*b.last) : std::string());
  return o;
}

// Does not fail: missing, blank, zero or non-digit input such as "-5" or "10x" gives the default.
size_t bugListLimit(std::optional<std::string> raw) {
  if (!raw) return kBugListDefault;
  std::string_view s = base::utf8::trimSpace(*raw);
  if (s.empty()) return kBugListDefault;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kBugListDefault;
    // Capping after each digit, not at the end, keeps n at or below kBugListMax, so a very long
    // digit string cannot overflow and simply yields the maximum.
    n = std::min(n * 10 + static_cast<size_t>(c - '0'), kBugListMax);
  }
  return n == 0 ? kBugListDefault : n;
}

namespace {

// The first JSON value of the body, read through limit: 413 past it, else 400 when it does
// not decode.
asio::awaitable<std::optional<json::Value>> decodeBoundedJSON(Request& req, ResponseWriter& w, size_t limit) {
  // An empty result means the error response has already been written, so the caller must return
  // without replying again.
  auto text = co_await req.readBody(limit);
  if (!text) {
    if (text.error().is(base::ErrorKind::tooLarge))
      fail(w, 413, kTelemetryTooLargeText);
    else
      fail(w, 400, kBadBodyText);
    co_return std::nullopt;
  }
  auto v = json::parse(*text);
  if (!v) {
    fail(w, 400, kBadBodyText);
    co_return std::nullopt;
  }
  co_return std::move(*v);
}

asio::awaitable<void> hTelemetryPost(Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  auto v = co_await decodeBoundedJSON(req, w, kTelemetryBodyMaxBytes);
  if (!v) co_return;
  // Points into v, which therefore has to stay alive and unchanged until the loop below is done.
  // It stays null for a JSON null body, which then gets the same answer as an empty array.
  const json::Array* events = nullptr;
  if (v->is_object()) {
    auto a = json::getArray(v->get_object(), "events");
    if (!a) {
      fail(w, 400, kBadBodyText);
      co_return;
    }
    events = *a;
  } else if (!v->is_null()) {
    fail(w, 400, kBadBodyText);
    co_return;
  }
  if (!events || events->empty()) {
    fail(w, 400, kTelemetryEmptyText);
    co_return;
  }
  // The size is checked before any event is scrubbed, which bounds the work of one request.
  if (events->size() > kTelemetryBatchMax) {
    fail(w, 400, kTelemetryTooManyText);
    co_return;
  }
  base::SysTime now = r.clock().now();
  int64_t nowMs = base::unixMillis(now);
  // Scrubbing finishes for the whole batch before anything is recorded. If the fifth event is
  // malformed, the first four leave no trace in the counts, so a client can resend the corrected
  // batch without counting them twice.
  std::vector<std::optional<TelemetryEvent>> scrubbed;
  for (const json::Value& e : *events) {
    auto s = scrubEvent(e, nowMs);
    if (!s) {
      fail(w, 400, kBadBodyText);
      co_return;
    }
    scrubbed.push_back(std::move(*s));
  }
  RecordCounts c = recordEvents(*r.telemetry, user, scrubbed, now);
  json::Object o;
  o.emplace("ok", true);
  o.emplace("accepted", c.accepted);
  o.emplace("dropped", c.dropped);
  reply(w, 200, o);
}

asio::awaitable<void> hTelemetrySummary(Relay& r, ResponseWriter& w, const std::string& user) {
  reply(w, 200, summary(*r.telemetry, user));
  // Nothing is awaited here; the co_return is what makes the function a coroutine, as its return
  // type needs.
  co_return;
}

asio::awaitable<void> hBugReportPost(Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  auto v = co_await decodeBoundedJSON(req, w, kBugBodyMaxBytes);
  if (!v) co_return;
  Answer a;
  TelemetryStore& store = *r.telemetry;
  const std::string& path = r.path;
  base::SysTime now = r.clock().now();
  const json::Value& body = *v;
  // The work is handed to runBlocking instead of running inline in the coroutine. It captures
  // locals by reference, so they must outlive it, and a may be read only after the await has
  // returned.
  std::function<void()> work = [&] { a = fileBugReport(store, path, user, body, now); };
  co_await runBlocking(std::move(work));
  reply(w, a);
}

asio::awaitable<void> hBugReportsList(Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  size_t limit = bugListLimit(req.query("limit"));
  // Only the exact value "1" turns screenshots on; "true" or a missing parameter leaves them out.
  bool shots = req.query("includeScreenshot").value_or("") == "1";
  std::vector<json::Object> list;
  TelemetryStore& store = *r.telemetry;
  const std::string& path = r.path;
  std::function<void()> work = [&] { list = listBugReports(store, path, user, limit, shots); };
  co_await runBlocking(std::move(work));
  json::Object o;
  o.emplace("count", list.size());
  json::Array reports;
  // The records are moved out, so list holds only moved-from objects afterwards.
  for (auto& rec : list) reports.push_back(std::move(rec));
  o.emplace("reports", std::move(reports));
  reply(w, 200, o);
}

}  // namespace

void telemetryRoutes(Relay& r, base::Router& mux) {
  // The handlers dereference r.telemetry without a check, so the store must exist before a request
  // arrives; one that is already set is kept. The handlers also capture r by reference, so the
  // relay has to outlive the router.
  if (!r.telemetry) r.telemetry = std::make_shared<TelemetryStore>();
  // noStore has to be the outer wrapper: inside user it would not run for requests that the
  // session check turns away.
  mux.handle("POST /api/telemetry", noStore(user(r, [&r](Request& req, ResponseWriter& w, const std::string& u) {
               return hTelemetryPost(r, req, w, u);
             })));
  mux.handle("GET /api/telemetry/summary", noStore(user(r, [&r](Request&, ResponseWriter& w, const std::string& u) {
               return hTelemetrySummary(r, w, u);
             })));
  mux.handle("POST /api/bug-report", noStore(user(r, [&r](Request& req, ResponseWriter& w, const std::string& u) {
               return hBugReportPost(r, req, w, u);
             })));
  mux.handle("GET /api/bug-reports", noStore(user(r, [&r](Request& req, ResponseWriter& w, const std::string& u) {
               return hBugReportsList(r, req, w, u);
             })));
}

}  // namespace relay
