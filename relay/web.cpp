#include "relay/web.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/assets.h"
#include "base/digest.h"
#include "base/gzip.h"
#include "base/http.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using base::Request;
using base::ResponseWriter;

constexpr std::string_view kWebCSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'";
constexpr std::string_view kCacheControl = "no-cache";  // always revalidated, so a new build shows at once
constexpr size_t kEtagHexDigits = 20;

// An embedded file as served: its validators and, for compressible types, its gzip form,
// made once for the life of the process.
struct Prepared {
  std::string etag;    // of the file as it is
  std::string gzip;    // empty when compressing does not pay
  std::string gzEtag;  // of the gzip form
};

bool compressible(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("application/json") ||
         type.starts_with("application/manifest+json") || type.starts_with("image/svg+xml");
}

std::unordered_map<std::string_view, Prepared> prepare() {
  std::unordered_map<std::string_view, Prepared> table;
  for (const auto& a : base::assets::all()) {
    if (!a.path.starts_with("web/")) continue;
    Prepared p;
    std::string tag = base::sha256Hex(a.data).substr(0, kEtagHexDigits);
    p.etag = "\"" + tag + "\"";
    if (compressible(base::assets::contentType(a.path))) {
      std::string gz = base::gzip(a.data, base::kGzipBest);
      if (gz.size() < a.data.size()) {
        p.gzip = std::move(gz);
        p.gzEtag = "\"" + tag + ".gz\"";
      }
    }
    table.emplace(a.path, std::move(p));
  }
  return table;
}

const std::unordered_map<std::string_view, Prepared>& prepared() {
  static const std::unordered_map<std::string_view, Prepared> table = prepare();
  return table;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn with each trimmed, non-empty element of a comma-separated header value.
template <typename Fn>
void eachElement(std::string_view value, Fn fn) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view e = trimOws(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (!e.empty()) fn(e);
  }
}

// The q value of an Accept-Encoding element's parameters ("; q=0.5"): 1 without one.
double quality(std::string_view params) {
  double q = 1;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trimOws(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      double v = 0;
      auto [end, ec] = std::from_chars(p.data() + 2, p.data() + p.size(), v);
      if (ec == std::errc() && end == p.data() + p.size()) q = v;
    }
  }
  return q;
}

// Whether Accept-Encoding admits gzip: named (or "*" when gzip is not named) with a q above 0.
bool wantsGzip(const base::Headers& h) {
  std::optional<double> named, star;
  for (auto value : h.values("Accept-Encoding")) {
    eachElement(value, [&](std::string_view e) {
      size_t semi = e.find(';');
      std::string_view coding = trimOws(e.substr(0, semi));
      double q = semi == std::string_view::npos ? 1 : quality(e.substr(semi + 1));
      if (base::equalFold(coding, "gzip") || base::equalFold(coding, "x-gzip"))
        named = std::max(named.value_or(0), q);
      else if (coding == "*")
        star = std::max(star.value_or(0), q);
    });
  }
  return named ? *named > 0 : star && *star > 0;
}

// Whether If-None-Match names `tag` (weak comparison) or is "*".
bool matchesTag(std::string_view header, std::string_view tag) {
  bool found = false;
  eachElement(header, [&](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    found = found || t == "*" || t == tag;
  });
  return found;
}

void localRedirect(const Request& req, ResponseWriter& w, const std::string& to) {
  std::string loc = to;
  if (!req.rawQuery().empty()) loc += "?" + req.rawQuery();
  w.header().set("Location", loc);
  w.writeHeader(301);
}

bool embeddedDir(const std::string& dir) {
  std::string prefix = dir + "/";
  for (const auto& a : base::assets::all())
    if (a.path.starts_with(prefix)) return true;
  return false;
}

// The file with its validator; gzip to clients that take it; 304 when the client's copy is current.
void serveFile(const Request& req, ResponseWriter& w, const base::assets::Asset& file) {
  const auto& table = prepared();
  auto it = table.find(file.path);
  if (it == table.end()) {
    w.reply(200, base::assets::contentType(file.path), file.data);
    return;
  }
  const Prepared& p = it->second;
  bool gz = !p.gzip.empty() && wantsGzip(req.headers());
  if (!p.gzip.empty()) w.header().set("Vary", "Accept-Encoding");
  std::string_view inm = req.header("If-None-Match");
  if (!inm.empty() && (req.method() == "GET" || req.method() == "HEAD")) {
    // either form names the same bytes, so the copy the client holds stays good
    const std::string* held = nullptr;
    if (matchesTag(inm, p.etag))
      held = &p.etag;
    else if (!p.gzEtag.empty() && matchesTag(inm, p.gzEtag))
      held = &p.gzEtag;
    if (held) {
      w.header().erase("Content-Security-Policy");
      w.header().erase("X-Content-Type-Options");
      w.header().set("ETag", *held);
      w.writeHeader(304);
      return;
    }
  }
  w.header().set("ETag", gz ? p.gzEtag : p.etag);
  if (gz) w.header().set("Content-Encoding", "gzip");
  w.reply(200, base::assets::contentType(file.path), gz ? std::string_view(p.gzip) : file.data);
}

}  // namespace

asio::awaitable<void> webFiles(Request& req, ResponseWriter& w) {
  w.header().set("Content-Security-Policy", kWebCSP);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", kCacheControl);
  auto decoded = base::percentDecode(req.path(), false);
  if (!decoded) {
    base::notFound(w);
    co_return;
  }
  std::string upath = decoded->starts_with("/") ? *decoded : "/" + *decoded;
  if (upath.ends_with("/index.html")) {
    localRedirect(req, w, "./");
    co_return;
  }
  std::string clean = base::cleanRootedPath(upath);
  std::string name = clean == "/" ? std::string("web") : "web" + clean;
  const base::assets::Asset* file = base::assets::find(name);
  bool dir = !file && embeddedDir(name);
  if (!file && !dir) {
    base::notFound(w);
    co_return;
  }
  std::string base = clean.substr(clean.rfind('/') + 1);
  if (dir) {
    if (!upath.ends_with("/")) {
      localRedirect(req, w, base + "/");
      co_return;
    }
    file = base::assets::find(name + "/index.html");
    if (!file) {
      base::notFound(w);
      co_return;
    }
  } else if (upath.ends_with("/")) {
    localRedirect(req, w, "../" + base);
    co_return;
  }
  serveFile(req, w, *file);
}

void webRoutes(Relay&, base::Router& mux) {
  (void)prepared();  // compressed before the first request
  mux.handle("/", [](Request& req, ResponseWriter& w) { return webFiles(req, w); });
}

}  // namespace relay
