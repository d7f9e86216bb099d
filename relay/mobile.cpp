#include "relay/mobile.h"

#include <algorithm>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "relay/relay.h"
#include "relay/serve_file.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
namespace files = base::files;
using base::Request;
using base::ResponseWriter;

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool allOf(std::string_view s, size_t min, size_t max, bool (*ok)(char)) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), ok);
}

// The host the install hint names: KELVANE_PUBLIC_HOST, else the request's own host.
std::string publicHost(const Request& req) {
  std::string host = base::env::get("KELVANE_PUBLIC_HOST");
  if (host.empty()) host = std::string(req.header("Host"));
  return host;
}

asio::awaitable<void> mobileManifest(const std::string& dir, Request& req, ResponseWriter& w) {
  w.header().set("Vary", "Expo-Platform");
  w.header().set("Cache-Control", "private,no-store");
  std::string platform(req.header("Expo-Platform"));
  if (!validPlatform(platform)) {
    base::httpError(w, "Open exps://" + publicHost(req) + "/kelvane/app in Expo Go (SDK 58)", 400);
    co_return;
  }
  w.header().set("Expo-Protocol-Version", "1");
  w.header().set("Expo-Sfv-Version", "0");
  w.header().set("Content-Type", "application/expo+json");
  co_await serveDiskFile(req, w, files::join(dir, platform + ".json"));
}

asio::awaitable<void> mobileBundle(const std::string& dir, Request& req, ResponseWriter& w) {
  std::string name(req.pathValue("name"));
  if (!validBundleName(name)) {
    base::notFound(w);
    co_return;
  }
  w.header().set("Content-Type", "application/javascript");
  w.header().set("Cache-Control", "public,max-age=31536000,immutable");
  co_await serveDiskFile(req, w, files::join(dir, name));
}

base::Handler fileRoute(const std::string& dir, std::string name, std::string type = {}) {
  std::string path = files::join(dir, name);
  return [path, type](Request& req, ResponseWriter& w) {
    if (!type.empty()) w.header().set("Content-Type", type);
    return serveDiskFile(req, w, path);
  };
}

// The header value of a structured-field string: only printable ASCII, " and \ escaped.
std::optional<std::string> sfString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void emptyAnswer(ResponseWriter& w, int status) { w.writeHeader(status); }

void updateChannels(const std::string& dir, ResponseWriter& w) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Type", "application/json; charset=utf-8");
  std::string path = files::join(dir, "channels.json");
  auto text = files::readBounded(path, kUpdateChannelsMaxBytes);
  std::string body;
  if (text) {
    if (!json::parse(*text)) return emptyAnswer(w, 503);
    body = std::move(*text);
  } else if (text.error().is(base::ErrorKind::notFound)) {
    body = kDefaultChannels;
  } else {
    return emptyAnswer(w, 503);
  }
  w.writeHeader(200);
  w.write(body);  // a HEAD answer keeps only the length
}

void updateManifest(const std::string& dir, Request& req, ResponseWriter& w) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("Expo-Protocol-Version", "1");
  w.header().set("Expo-Sfv-Version", "0");
  w.header().set("Vary", "Expo-Platform, Expo-Runtime-Version, Expo-Extra-Params");
  std::string platform(req.header("Expo-Platform"));
  std::string runtime(req.header("Expo-Runtime-Version"));
  std::optional<std::string> channel = resolveUpdateChannel(req);
  if (!validPlatform(platform) || !validRuntimeVersion(runtime) || !channel) return emptyAnswer(w, 400);
  std::string name = platform + "-" + runtime + ".json";
  std::string path = files::join(files::join(files::join(dir, "channels"), *channel), name);
  auto text = files::readBounded(path, kUpdateRecordMaxBytes);
  if (!text && text.error().is(base::ErrorKind::notFound) && *channel == kDefaultChannel)
    text = files::readBounded(files::join(dir, name), kUpdateRecordMaxBytes);
  if (!text) return emptyAnswer(w, text.error().is(base::ErrorKind::notFound) ? 204 : 503);
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return emptyAnswer(w, 503);
  auto manifest = json::getString(v->get_object(), "manifest");
  auto signature = json::getString(v->get_object(), "signature");
  if (!manifest || !signature || manifest->empty() || signature->empty()) return emptyAnswer(w, 503);
  auto sig = sfString(*signature);
  if (!sig) return emptyAnswer(w, 503);  // not a value a header can carry
  w.header().set("Content-Type", "application/expo+json");
  w.header().set("Expo-Manifest-Filters", "channel=\"" + *channel + "\"");
  w.header().set("Expo-Signature", "sig=" + *sig + ", keyid=\"main\", alg=\"rsa-v1_5-sha256\"");
  w.writeHeader(200);
  w.write(*manifest);
}

constexpr std::string_view kUpdatesPath = "/api/updates";
constexpr std::string_view kAssetsPrefix = "/api/updates/assets/";

asio::awaitable<void> serveUpdates(const std::string& dir, Request& req, ResponseWriter& w) {
  if (req.method() != "GET" && req.method() != "HEAD") {
    emptyAnswer(w, 405);
    co_return;
  }
  const std::string& p = req.path();
  if (p == kUpdatesPath) {
    updateManifest(dir, req, w);
  } else if (p == "/api/updates/channels") {
    updateChannels(dir, w);
  } else if (p.starts_with(kAssetsPrefix) && validUpdateAsset(std::string_view(p).substr(kAssetsPrefix.size()))) {
    w.header().set("Cache-Control", "public, max-age=31536000, immutable");
    co_await serveDiskFile(req, w, files::join(files::join(dir, "assets"), p.substr(kAssetsPrefix.size())));
  } else {
    base::notFound(w);
  }
}

// Skips to just after the next comma outside a quoted string; false when a string is left open.
bool skipMember(std::string_view h, size_t& i) {
  bool quoted = false;
  for (; i < h.size(); ++i) {
    char c = h[i];
    if (quoted) {
      if (c == '\\') {
        if (++i >= h.size()) return false;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      ++i;
      return true;
    }
  }
  return !quoted;
}

}  // namespace

bool validPlatform(std::string_view s) { return s == "ios" || s == "android"; }
bool validRuntimeVersion(std::string_view s) {
  return allOf(s, 1, 64, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}
bool validChannel(std::string_view s) {
  return allOf(s, 1, 32, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}
bool validUpdateAsset(std::string_view s) { return allOf(s, 64, 64, lowerHex); }
bool validBundleName(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("ios-"))
    rest = s.substr(4);
  else if (s.starts_with("android-"))
    rest = s.substr(8);
  else
    return false;
  return rest.size() == 64 + 7 && rest.ends_with(".bundle") && allOf(rest.substr(0, 64), 64, 64, lowerHex);
}

ExtraParam parseExtraParam(std::string_view h, std::string_view key) {
  ExtraParam out;
  auto malformed = [] {
    ExtraParam m;
    m.wellFormed = false;
    return m;
  };
  h = base::utf8::trimSpace(h);
  size_t i = 0;
  const size_t n = h.size();
  for (;;) {
    while (i < n && (h[i] == ' ' || h[i] == '\t' || h[i] == ',')) ++i;
    if (i >= n) return out;
    size_t start = i;
    while (i < n && h[i] != ' ' && h[i] != '\t' && h[i] != ',' && h[i] != ';' && h[i] != '=') ++i;
    if (i == start) return malformed();
    bool wanted = base::equalFold(h.substr(start, i - start), key);
    if (i < n && h[i] == '=') {
      if (++i >= n) return malformed();
      if (h[i] == '"') {
        std::string value;
        bool closed = false;
        for (++i; i < n; ++i) {
          if (h[i] == '\\') {
            if (++i >= n) return malformed();
            value += h[i];
          } else if (h[i] == '"') {
            closed = true;
            ++i;
            break;
          } else {
            value += h[i];
          }
        }
        if (!closed) return malformed();
        if (wanted) {
          out.found = out.isString = true;
          out.value = std::move(value);
          return out;
        }
      } else if (wanted) {
        out.found = true;
        return out;
      }
    } else if (wanted) {
      out.found = true;
      return out;
    }
    if (!skipMember(h, i)) return malformed();
  }
}

std::optional<std::string> resolveUpdateChannel(const Request& req) {
  std::string joined;
  for (auto v : req.headers().values("Expo-Extra-Params")) {
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  ExtraParam p = parseExtraParam(joined, "channel");
  if (!p.wellFormed) return std::nullopt;
  if (p.found) {
    if (p.isString && validChannel(p.value)) return p.value;
    return std::nullopt;
  }
  auto q = req.query("channel");
  if (!q) return std::string(kDefaultChannel);
  std::string c(base::utf8::trimSpace(*q));
  if (validChannel(c)) return c;
  return std::nullopt;
}

void mobileRoutes(Relay& r, base::Router& mux) {
  registerFileType(".apk", "application/vnd.android.package-archive");
  registerFileType(".webmanifest", "application/manifest+json");
  std::string dir = r.mobileDir;
  mux.handle("GET /app", [dir](Request& req, ResponseWriter& w) { return mobileManifest(dir, req, w); });
  mux.handle("GET /assets/{name}", [dir](Request& req, ResponseWriter& w) { return mobileBundle(dir, req, w); });
  mux.handle("GET /install", fileRoute(dir, "install.html"));
  mux.handle("GET /expo.png", fileRoute(dir, "expo.png"));
  mux.handle("GET /Kelvane.apk", fileRoute(dir, "Kelvane.apk", "application/vnd.android.package-archive"));
}

base::Handler updates(std::string dir, base::Handler next) {
  if (dir.empty()) return next;
  auto np = std::make_shared<const base::Handler>(std::move(next));
  return [dir = std::move(dir), np](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    const std::string& p = req.path();
    if (p == kUpdatesPath || p.starts_with("/api/updates/")) return serveUpdates(dir, req, w);
    return (*np)(req, w);
  };
}

}  // namespace relay
