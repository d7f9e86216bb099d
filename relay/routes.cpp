#include "relay/routes.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "relay/accounts.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/fetch.h"
#include "relay/jobs.h"
#include "relay/link.h"
#include "relay/mobile.h"
#include "relay/stream.h"
#include "relay/telemetry.h"
#include "relay/triggers.h"
#include "relay/web.h"

namespace relay {
namespace {

using base::Request;
using base::ResponseWriter;

// Puts a plain answer behind the declared check. The user name or device that the check found is
// dropped, since a PlainHandler takes only the request and the response.
base::Handler checked(Relay& r, Auth auth, PlainHandler answer) {
  switch (auth) {
    case Auth::user:
      return user(r, [answer](Request& req, ResponseWriter& w, const std::string&) { return answer(req, w); });
    case Auth::device:
      return device(r, [answer](Request& req, ResponseWriter& w, const Device&) { return answer(req, w); });
    case Auth::none: break;
  }
  return [answer](Request& req, ResponseWriter& w) { return answer(req, w); };
}

}  // namespace

// Every route of the system, by family. Where a family is handed in, its <name>Routes registers
// these patterns itself; where it is not, each answers notProvided (or its `absent` answer)
// after its check. The order does not matter: the most specific pattern wins.
const std::vector<KnownFamily>& knownFamilies() {
  using enum Auth;
  // Built once, on the first call. The using-declaration above makes user and device mean the Auth
  // values here, not the check functions of the same names. A pattern added to a family must also
  // be registered by that family's function, or registerFamilies fails.
  static const std::vector<KnownFamily> families = {
      // The relay's own families, always on the table.
      {"accounts",
       {{"POST /api/signup", none},
        {"POST /api/login", none},
        {"POST /api/logout", user},
        {"GET /api/health", none},
        {"GET /api/me", user},
        {"POST /api/pair", user},
        {"GET /api/spaces", user},
        {"POST /api/spaces", user},
        {"POST /api/agent/register", none}}},
      {"stream",
       {{"GET /api/atoms", user},
        {"GET /api/stream", user},
        {"GET /api/atoms2", user},
        {"GET /api/stream2", user},
        {"POST /api/agent/push", device}}},
      {"jobs", {{"POST /api/act", user}, {"GET /api/agent/poll", device}, {"POST /api/agent/result", device}}},
      {"link", {{"POST /api/agent/up", device}, {"GET /api/agent/down", device}}},
      {"fetch",
       {{"GET /api/fetch/{dev}/{app}/{op}", user},
        {"POST /api/fetch/{dev}/{app}/{op}", user},
        {"POST /api/agent/fetch", device}}},
      {"triggers", {{"GET /api/triggers", user}}},
      {"web", {{"/", none}}},
      {"telemetry",
       {{"POST /api/telemetry", user},
        {"GET /api/telemetry/summary", user},
        {"POST /api/bug-report", user},
        {"GET /api/bug-reports", user}}},
      {"mobile",
       {{"GET /app", none}, {"GET /install", none}, {"GET /expo.png", none}, {"GET /Kelvane.apk", none},
        {"GET /assets/{name}", none}}},

      // The families served above the relay, handed in by cmd/.
      {"views",
       {{"GET /api/views", user}, {"POST /api/views", user}, {"DELETE /api/views", user}, {"POST /api/agent/view", device}}},
      {"tunnel",
       {{"POST /api/tunnel/tickets", user},
        {"GET /api/tunnel/tickets", user},
        {"DELETE /api/tunnel/tickets/{ticket}", user},
        {"GET /api/agent/tunnel", device},
        {"GET /api/agent/tunnel/body", device},
        {"POST /api/agent/tunnel/res", device},
        {"GET /api/agent/tunnel/ws", device},
        {"/t/{ticket}", none, hTunnelSlash},
        {"/t/{ticket}/{rest...}", none}}},
      {"voice", {{"GET /api/agent/voice", device}, {"GET /api/voice", user}}},
      {"voiceRealtime", {{"GET /api/voice/realtime/status", user}, {"GET /api/voice/realtime/ws", user}}},
      {"media", {{"POST /api/media/upload", user}, {"DELETE /api/media/{id}", user}, {"GET /api/agent/media/{id}", device}}},
      {"video",
       {{"GET /api/video/{dev}/{app}", user},
        {"POST /api/video/in", user},
        {"GET /api/agent/video/down", device},
        {"POST /api/agent/video/up", device}}},
      {"generation", {{"POST /api/gen", user}}},
  };
  return families;
}

// Nothing is awaited here; the co_return is what makes the function a coroutine, as PlainHandler
// requires.
boost::asio::awaitable<void> notProvided(Request&, ResponseWriter& w) {
  fail(w, 404, kNoServiceText);
  co_return;
}

// The result is relative, so a browser at /t/abc that is sent to "abc/?x=1" resolves it to
// /t/abc/?x=1. Example of the encoding: ticket "a:b" with an empty query gives "a%3Ab/".
std::string tunnelBareLocation(std::string_view ticket, std::string_view rawQuery) {
  static const char* hex = "0123456789ABCDEF";
  std::string to;
  // Unsigned, so that a byte of 0x80 or more still gives an index from 0 to 15 in c >> 4. A
  // multi-byte character is encoded byte by byte.
  for (unsigned char c : ticket) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (plain) {
      to.push_back(static_cast<char>(c));
    } else {
      to.push_back('%');
      to.push_back(hex[c >> 4]);
      to.push_back(hex[c & 15]);
    }
  }
  to += "/";
  // The query is passed on as it came, without a second encoding; an empty one adds no "?".
  if (!rawQuery.empty()) to += "?" + std::string(rawQuery);
  return to;
}

boost::asio::awaitable<void> hTunnelSlash(Request& req, ResponseWriter& w) {
  std::string to = tunnelBareLocation(req.pathValue("ticket"), req.rawQuery());
  w.header().set("Location", to);
  if (req.method() == "GET" || req.method() == "HEAD") {
    // The Location goes into an HTML attribute, and its query part is raw, so the characters with
    // a meaning in HTML are escaped. "t/?a=1&b=2" becomes "t/?a=1&amp;b=2" in the body, while the
    // header keeps the plain form.
    std::string href;
    for (char c : to) {
      switch (c) {
        case '<': href += "&lt;"; break;
        case '>': href += "&gt;"; break;
        case '&': href += "&amp;"; break;
        case '"': href += "&#34;"; break;
        case '\'': href += "&#39;"; break;
        default: href += c;
      }
    }
    w.reply(308, "text/html; charset=utf-8", "<a href=\"" + href + "\">Permanent Redirect</a>.\n");
  } else {
    w.writeHeader(308);
  }
  co_return;
}

// Works in two passes: the first checks the names in given and leaves mux untouched, the second
// walks known and registers. Registration therefore follows the order of known, not that of given.
base::Result<void> registerFamilies(Relay& r, base::Router& mux, std::span<const KnownFamily> known,
                                    std::span<const RouteFamily> given) {
  auto quoted = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
  // Holds views into the names in given, which stay in place for the whole call.
  std::set<std::string_view> names;
  for (const RouteFamily& f : given) {
    // An entry with an empty function is skipped before the checks, so it causes no error even if
    // its name is unknown or repeated.
    if (!f.routes) continue;
    bool isKnown = false;
    for (const KnownFamily& k : known) isKnown = isKnown || k.name == f.name;
    if (!isKnown) return base::fail("route family " + quoted(f.name) + " is not a known family");
    if (!names.insert(f.name).second) return base::fail("route family " + quoted(f.name) + " is handed in twice");
  }
  for (const KnownFamily& k : known) {
    // At most one entry can match, because the first pass has refused duplicates.
    const RouteFamily* handed = nullptr;
    for (const RouteFamily& f : given)
      if (f.routes && f.name == k.name) handed = &f;
    if (!handed) {
      for (const KnownRoute& route : k.routes)
        mux.handle(route.pattern, checked(r, route.auth, route.absent ? route.absent : notProvided));
      continue;
    }
    handed->routes(r, mux);
    // Each declared pattern is taken now: registering it again conflicts.
    for (const KnownRoute& route : k.routes) {
      // Success here means the pattern was still free, so the family left it out. The probe has
      // then put an empty handler on mux, which is one reason a mux must not be served after an
      // error. Patterns that a family registers beyond its declared ones are not reported.
      if (mux.tryHandle(route.pattern, {}))
        return base::fail("route family " + quoted(k.name) + " does not register its pattern " + quoted(route.pattern));
    }
  }
  return {};
}

base::Handler Handler(Relay& r, std::span<const RouteFamily> families) {
  if (base::log::traceOn()) base::log::setMicroseconds(true);
  // These entries have the same form as those of a caller, so the same checks apply to them. Two
  // of them also pass kFetchWait on to their family.
  std::vector<RouteFamily> all = {
      {"accounts", accountsRoutes},
      {"stream", [](Relay& rl, base::Router& m) { streamRoutes(rl, m); }},
      {"jobs", [](Relay& rl, base::Router& m) { jobsRoutes(rl, m); }},
      {"link", [](Relay& rl, base::Router& m) { linkRoutes(rl, m); }},
      {"fetch", [](Relay& rl, base::Router& m) { fetchRoutes(rl, m, kFetchWait); }},
      {"triggers", [](Relay& rl, base::Router& m) { triggersRoutes(rl, m, kFetchWait); }},
      {"web", webRoutes},
      {"telemetry", telemetryRoutes},
      {"mobile", mobileRoutes},
  };
  // A caller's family named like one of the relay's own, such as "jobs", now appears twice in the
  // list and is refused as a duplicate; it cannot replace the built-in one.
  all.insert(all.end(), families.begin(), families.end());
  // Shared, because the handler outlives this function: the lambda below keeps the router alive
  // for as long as a copy of it exists.
  auto mux = std::make_shared<base::Router>();
  if (auto ok = registerFamilies(r, *mux, knownFamilies(), all); !ok) {
    std::fprintf(stderr, "relay: %s\n", ok.error().text().c_str());
    std::abort();
  }
  base::Handler table = [mux](Request& req, ResponseWriter& w) { return mux->serve(req, w); };
  // The boundary is outermost, around the update layer, which is around the table. The update
  // directory is read from the environment here, once for each handler built, and not again per
  // request.
  return relayBoundary(updates(base::env::get("KELVANE_UPDATE_DIR"), std::move(table)));
}

}  // namespace relay
