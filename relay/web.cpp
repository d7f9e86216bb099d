#include "relay/web.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/assets.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using base::Request;
using base::ResponseWriter;

constexpr std::string_view kWebCSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'";

// path.Clean for a rooted path.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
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

}  // namespace

asio::awaitable<void> webFiles(Request& req, ResponseWriter& w) {
  w.header().set("Content-Security-Policy", kWebCSP);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "no-cache");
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
  std::string clean = cleanRooted(upath);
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
  w.reply(200, base::assets::contentType(file->path), file->data);
}

void webRoutes(Relay&, base::Router& mux) {
  mux.handle("/", [](Request& req, ResponseWriter& w) { return webFiles(req, w); });
}

}  // namespace relay
