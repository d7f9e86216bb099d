/*
 * Filters the headers that pass between browser and app and turns redirects into references below
 * the ticket. Requests go through tunnelRequestHeader and answers through tunnelResponseHeader;
 * both first copy their input into a HeaderTable under canonical names, because the drop lists and
 * stripHop erase by exact key. Redirect targets are split by parseURL, matched against the
 * ticket's port and the loopback hosts, and made relative with tunnelUp. tunnelSecurity runs last
 * on an answer, so its values replace the app's. The functions share constant tables and no
 * mutable state.
 */
#include "tunnel/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tunnel {
namespace {

// Entries must be spelled as canonicalHeaderName writes them, hence "Te" and not "TE": a map
// lookup with another spelling would find nothing.
constexpr std::array<std::string_view, 9> kHopNames = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",    "Transfer-Encoding", "Upgrade"};

// Accept-Encoding is dropped here and, for plain requests, set anew by tunnelRequestHeader.
constexpr std::array<std::string_view, 11> kRequestDropped = {
    "Cookie",           "Authorization",     "Referer",          "Origin",     "Forwarded",      "X-Forwarded-For",
    "X-Forwarded-Proto", "X-Forwarded-Host", "X-Forwarded-Prefix", "X-Real-Ip", "Accept-Encoding"};

// Some of these names come back through tunnelSecurity with the relay's own values; the rest stay
// absent from the answer.
constexpr std::array<std::string_view, 18> kResponseDropped = {
    "Set-Cookie",
    "Set-Cookie2",
    "Strict-Transport-Security",
    "Public-Key-Pins",
    "Clear-Site-Data",
    "Alt-Svc",
    "Service-Worker-Allowed",
    "Content-Security-Policy",
    "Content-Security-Policy-Report-Only",
    "X-Frame-Options",
    "Report-To",
    "Nel",
    "Refresh",
    "Cross-Origin-Opener-Policy",
    "Cross-Origin-Embedder-Policy",
    "Cross-Origin-Resource-Policy",
    "Origin-Agent-Cluster",
    "Permissions-Policy"};

struct securityHeader {
  std::string_view name, value;
};
constexpr std::array<securityHeader, 9> kSecurity = {{
    {"Content-Security-Policy",
     "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Robots-Tag", "noindex, nofollow"},
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Expose-Headers", "*"},
    {"Cross-Origin-Resource-Policy", "cross-origin"},
}};

// Matched as a prefix, so the app's CORS headers go whatever their ending.
constexpr std::string_view kAccessControl = "Access-Control-";

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty name fails explicitly, since all_of is true for an empty range.
bool validName(std::string_view n) {
  if (n.empty() || n.size() > kHeaderNameMaxBytes) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

// The explicit length 3 is needed: the literal begins with a NUL, and without a length the view
// would be empty and match nothing. CR and LF are refused because they would end the header line.
bool validValue(std::string_view v) {
  return v.size() <= kHeaderValueMaxBytes && v.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller checks isHex first; any other character falls through to the last line and gives a
// meaningless number.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

enum class part { path, fragment };

// Whether c is written escaped in that part of a URL.
bool shouldEscape(unsigned char c, part p) {
  if (unreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@': return false;
    // In a path a bare "?" would begin the query; in a fragment it is ordinary text.
    case '?': return p == part::path;
    // These matter when escape rebuilds a path: validEncoded accepts them as they stand, so "a(b)"
    // is kept, while "a(b) c" is rebuilt as "a%28b%29%20c".
    case '!': case '(': case ')': case '*': return p == part::path;
    default: return true;
  }
}

// A raw text that may be written as it is: every escape valid, nothing that must be escaped.
bool validEncoded(std::string_view s, part p) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Tested before shouldEscape, which would reject some of these, such as "[" or "'".
    if (std::string_view("!$&'()*+,;=:@[]").find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c == '%') {
      // An escape needs two characters after "%": "%4" has size 2, so 0 + 2 >= 2 fails it, while
      // "%41" passes.
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (shouldEscape(c, p)) return false;
  }
  return true;
}

// Decodes percent escapes and leaves "+" as it is; one malformed escape fails the whole text.
// parseURL also calls it purely as a check and discards the result.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
    out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
    i += 2;
  }
  return out;
}

// Expects decoded text: a "%" in the input is itself escaped, to "%25".
std::string escape(std::string_view s, part p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // The unsigned cast keeps bytes above 0x7f from becoming negative indexes into kHex.
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, p)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool loopbackHost(std::string host) {
  host = lower(host);
  // inet_pton takes an IPv6 address without the brackets that a URL puts around it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "0.0.0.0") return true;
  // Sixteen bytes hold either result: IPv4 fills the first four, IPv6 all of them.
  unsigned char b[16];
  if (::inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), b) != 1) return false;
  static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kLoop6, 16) == 0) return true;
  return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
}

// A URL split as the usual URL parser splits it; nullopt where that parser fails.
struct splitURL {
  // Lower case; empty when the URL has no scheme.
  std::string scheme;
  bool authority = false;  // "//" host part present
  std::string host;        // with brackets, without the port
  std::optional<std::string> port;
  std::string path;  // raw
  // A scheme followed by something other than "/", as in "mailto:x@y"; path then holds the
  // remaining text and host stays empty.
  bool opaque = false;
  std::optional<std::string> query;     // raw, after "?"
  std::optional<std::string> fragment;  // raw, after "#"
};

std::optional<splitURL> parseURL(std::string_view raw) {
  splitURL u;
  // The fragment is cut off before the query is looked for, so a "?" after "#" belongs to the
  // fragment.
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(raw.substr(h + 1));
    if (!unescape(*u.fragment)) return std::nullopt;
    raw = raw.substr(0, h);
  }
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  if (u.fragment)
    for (char c : *u.fragment)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  std::string_view rest = raw;
  // Looks for a scheme: letters, and after the first character also digits, "+", "-" and ".", up
  // to a colon. Any other character ends the search, so "next/page" stops at "/" and rest remains
  // the whole text.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A leading colon would mean an empty scheme, which is a parse failure and not a relative
      // path.
      if (i == 0) return std::nullopt;
      u.scheme = lower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = true;
      u.path = std::string(rest);
      return u;
    }
    // A relative path may not have a colon in its first segment: "1a:b" has no scheme, since it
    // starts with a digit, and fails here.
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    u.authority = true;
    // User information is discarded up to the last "@", so "user@LOCALHOST:5173" leaves
    // "LOCALHOST:5173" for the host and port split.
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    std::string_view hostPort = auth;
    // A bracketed host is handled first, because the colons inside an IPv6 address would otherwise
    // be taken for the port separator.
    if (hostPort.starts_with("[")) {
      size_t close = hostPort.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = hostPort.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        u.port = std::string(after.substr(1));
      }
      u.host = std::string(hostPort.substr(0, close + 1));
    } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
      u.port = std::string(hostPort.substr(colon + 1));
      u.host = std::string(hostPort.substr(0, colon));
    } else {
      u.host = std::string(hostPort);
    }
    // An empty port, as in "host:", passes, because all_of is true for an empty range; it then
    // matches no ticket port in tunnelLocation.
    if (u.port && !std::all_of(u.port->begin(), u.port->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    if (!unescape(u.host)) return std::nullopt;
  }
  // Checking the path's escapes here is what lets tunnelLocation dereference escapedPath without a
  // test.
  if (!unescape(rest)) return std::nullopt;
  u.path = std::string(rest);
  return u;
}

}  // namespace

bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The flag starts true and is set again after each "-", so "x-real-IP" becomes "X-Real-Ip". Only
// ASCII letters change and the length stays the same.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void tunnelSecurity(base::Headers& h) {
  for (const auto& s : kSecurity) h.set(s.name, s.value);
}

void tunnelError(base::ResponseWriter& w, int status, std::string_view message) {
  tunnelSecurity(w.header());
  std::string body(kErrorPrefix);
  body += message;
  body += '\n';
  // A length set earlier for another body would not fit this one.
  w.header().erase("Content-Length");
  w.reply(status, "text/plain; charset=utf-8", body);
}

namespace {

// The error as a page a phone shows readably: its own width, a legible size, light or dark.
constexpr std::string_view kPageHead =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Kelvane 预览</title><style>"
    "body{margin:0;padding:40px 20px;font:17px/1.6 system-ui,-apple-system,sans-serif;background:#f2f2f7;color:#1c1c1e}"
    "main{max-width:560px;margin:0 auto;padding:20px;border-radius:14px;background:#fff}"
    "h1{margin:0 0 8px;font-size:20px}p{margin:0;overflow-wrap:anywhere}"
    "@media (prefers-color-scheme:dark){body{background:#000;color:#f2f2f7}main{background:#1c1c1e}}"
    "</style></head><body><main><h1>Kelvane 预览</h1><p>";
constexpr std::string_view kPageTail = "</p></main></body></html>\n";

// Makes a message fit for the page's paragraph. It may be text the agent reported, which
// proxyRun::fail passes on, so markup in it has to appear as characters.
std::string escapedText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Goes through the comma-separated codings and remembers gzip and "*" apart, so that an explicit
// gzip entry outranks the wildcard in either order. "*, gzip;q=0" leaves any true but gzipSaid
// true and gzip false, giving false. An empty list gives false.
bool tunnelAcceptsGzip(std::string_view acceptEncoding) {
  bool any = false, gzip = false, gzipSaid = false;
  while (!acceptEncoding.empty()) {
    size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    size_t semi = item.find(';');
    std::string coding = lower(trimSpace(item.substr(0, semi)));
    // A coding without a q parameter is acceptable.
    bool allowed = true;
    if (semi != std::string_view::npos) {
      std::string params = lower(item.substr(semi + 1));
      size_t q = params.find("q=");
      if (q != std::string::npos) {
        std::string_view v = trimSpace(std::string_view(params).substr(q + 2));
        // Refuses a weight written with nothing but zeros and dots: "0.000" is a refusal, while
        // the 5 in "0.5" makes it acceptable.
        allowed = !(v.starts_with("0") && v.find_first_not_of("0.", 0) == std::string_view::npos);
      }
    }
    if (coding == "gzip" || coding == "x-gzip") {
      gzip = allowed;
      gzipSaid = true;
    } else if (coding == "*") {
      any = allowed;
    }
  }
  return gzipSaid ? gzip : any;
}

// Sec-Fetch-Mode decides alone when the browser sends it; otherwise an Accept that mentions
// text/html counts as a page load.
bool tunnelNavigation(const base::Request& req) {
  std::string_view mode = req.header("Sec-Fetch-Mode");
  if (!mode.empty()) return mode == "navigate";
  return req.header("Accept").find("text/html") != std::string_view::npos;
}

void tunnelError(base::ResponseWriter& w, int status, std::string_view message, bool page) {
  if (!page) return tunnelError(w, status, message);
  tunnelSecurity(w.header());
  std::string body(kPageHead);
  body += escapedText(message);
  body += kPageTail;
  w.header().erase("Content-Length");
  w.reply(status, "text/html; charset=utf-8", body);
}

// The table's keys must already be canonical, since names are erased by exact match.
void stripHop(HeaderTable& h) {
  if (auto it = h.find("Connection"); it != h.end()) {
    // The names are collected before anything is erased: Connection may name itself, and erasing
    // it inside the loop would destroy the values being read.
    std::vector<std::string> named;
    for (const auto& v : it->second) {
      std::string_view s = v;
      while (true) {
        size_t c = s.find(',');
        std::string_view piece = trimSpace(s.substr(0, c));
        if (!piece.empty()) named.push_back(canonicalHeaderName(piece));
        if (c == std::string_view::npos) break;
        s.remove_prefix(c + 1);
      }
    }
    for (const auto& n : named) h.erase(n);
  }
  for (auto n : kHopNames) h.erase(std::string(n));
}

HeaderTable tunnelRequestHeader(const base::Headers& browser, bool websocket) {
  HeaderTable out;
  // Spellings that differ in case meet under one key, with their values in the browser's order.
  for (const auto& [k, v] : browser.all()) out[canonicalHeaderName(k)].emplace_back(v);
  stripHop(out);
  // Must come before the app's Authorization is moved in below, or that one would be erased too.
  for (auto n : kRequestDropped) out.erase(std::string(n));
  // The app's own Authorization, which the page shim sends under another name: the browser's
  // (the relay's, or credentials it keeps for the relay's host) never reaches the app.
  if (auto it = out.find(std::string(kAppAuthorization)); it != out.end()) {
    out["Authorization"] = std::move(it->second);
    out.erase(it);
  }
  // Key names here are canonical, hence the lower-case "s" in "Sec-Websocket-". Of this family,
  // just the subprotocol offer goes on, and that for websockets alone.
  std::erase_if(out, [websocket](const auto& kv) {
    return kv.first.starts_with("Sec-Websocket-") && !(websocket && kv.first == "Sec-Websocket-Protocol");
  });
  out.erase("Host");
  // gzip is the one encoding the relay can read back to rewrite a body.
  if (!websocket) out["Accept-Encoding"] = {tunnelAcceptsGzip(browser.get("Accept-Encoding")) ? "gzip" : "identity"};
  return out;
}

// Invalid names and values are left out one at a time and the rest of the answer goes on, unlike
// canonicalizeTunnelHeader, which fails the whole set.
void tunnelResponseHeader(base::Headers& out, const HeaderTable& agent, int port, std::string_view rest) {
  HeaderTable copy;
  for (const auto& [name, values] : agent) {
    if (!validName(name)) continue;
    for (const auto& v : values)
      if (validValue(v)) copy[canonicalHeaderName(name)].push_back(v);
  }
  // Has to run before stripHop, which erases the Transfer-Encoding that this check compares with
  // Content-Length.
  if (hasConflictingTunnelFraming(copy)) copy.erase("Content-Length");
  stripHop(copy);
  for (auto n : kResponseDropped) copy.erase(std::string(n));
  std::erase_if(copy, [](const auto& kv) { return kv.first.starts_with(kAccessControl); });
  for (const auto& [name, values] : copy) {
    // The erase replaces what out already held under the name; add then keeps several values of
    // the app's apart.
    out.erase(name);
    for (const auto& v : values) out.add(name, v);
  }
  for (std::string_view name : {"Location", "Content-Location"}) {
    auto it = copy.find(std::string(name));
    if (it == copy.end() || it->second.empty() || it->second.front().empty()) continue;
    // Rewrites from the first value, and set leaves that as the single one.
    out.set(name, tunnelLocation(it->second.front(), port, rest));
  }
  // Last, so that an app header copied above, such as Cache-Control, gives way to the relay's
  // value.
  tunnelSecurity(out);
}

// A relative reference resolves from the directory of the current path, so the slashes in rest
// count the levels to climb: from "a/b" one "../" reaches the ticket's root.
std::string tunnelUp(std::string_view rest) {
  size_t n = static_cast<size_t>(std::count(rest.begin(), rest.end(), '/'));
  // An empty string would refer to the current document and not to its directory.
  if (n == 0) return "./";
  std::string out;
  out.reserve(3 * n);
  for (size_t i = 0; i < n; ++i) out += "../";
  return out;
}

// Targets on the app's own loopback address and port, and paths from its root, become relative;
// other targets and values that do not parse are returned unchanged.
std::string tunnelLocation(std::string_view value, int port, std::string_view rest) {
  auto u = parseURL(value);
  if (!u) return std::string(value);
  std::string v(value);
  if (!u->scheme.empty() || value.starts_with("//")) {
    if (u->opaque || !u->port || *u->port != std::to_string(port) || !loopbackHost(u->host)) return v;
    std::string path = u->path.empty() ? "/" : *escapedPath(u->path);
    // Without a host a path that starts with "//" would name one.
    if (path.starts_with("//")) path = "/." + path;
    v = path;
    if (u->query) v += "?" + *u->query;
    if (u->fragment && !u->fragment->empty()) v += "#" + escapedFragment(*u->fragment);
  }
  if (v.empty() || !v.starts_with("/") || v.starts_with("//")) return v;
  // The leading "/" is dropped because tunnelUp's result ends with one: "/login" seen from "a/b"
  // gives "../login".
  std::string out = tunnelUp(rest) + v.substr(1);
  // A bare "./" is kept, since shortening it would leave an empty reference.
  if (out.starts_with("./") && out.size() > 2) {
    std::string_view more = std::string_view(out).substr(2);
    std::string_view seg = more.substr(0, more.find_first_of("/?#"));
    // The "./" stays where its removal would change the meaning: "a:b" would read as scheme "a",
    // and a leading slash as a path from the host's root or as a host.
    if (!more.starts_with("/") && !more.starts_with("\\") && seg.find(':') == std::string_view::npos)
      return std::string(more);
  }
  return out;
}

std::optional<std::string> escapedPath(std::string_view raw) {
  auto decoded = unescape(raw);
  if (!decoded) return std::nullopt;
  if (validEncoded(raw, part::path)) return std::string(raw);
  return escape(*decoded, part::path);
}

// Unlike escapedPath this cannot fail: when an escape is malformed the raw text itself is escaped,
// so "%zz" becomes "%25zz".
std::string escapedFragment(std::string_view raw) {
  if (validEncoded(raw, part::fragment)) return std::string(raw);
  if (auto decoded = unescape(raw)) return escape(*decoded, part::fragment);
  return escape(raw, part::fragment);
}

base::Result<HeaderTable> canonicalizeTunnelHeader(const HeaderTable& h) {
  HeaderTable out;
  for (const auto& [name, values] : h) {
    if (!validName(name)) return base::fail("invalid header name");
    // The entry is made before the values are read, so a name without values still appears in the
    // copy.
    auto& dst = out[canonicalHeaderName(name)];
    for (const auto& v : values) {
      if (!validValue(v)) return base::fail("invalid header value");
      dst.push_back(v);
    }
  }
  return out;
}

// Expects canonical keys. Lengths are compared as trimmed text, not as numbers: "5" and " 5 "
// agree, "5" and "05" do not.
bool hasConflictingTunnelFraming(const HeaderTable& h) {
  auto cl = h.find("Content-Length");
  if (cl == h.end() || cl->second.empty()) return false;
  if (auto te = h.find("Transfer-Encoding"); te != h.end() && !te->second.empty()) return true;
  std::string_view first = trimSpace(cl->second.front());
  for (const auto& v : cl->second) {
    // A comma counts as a conflict even when the listed lengths are equal, as in "5, 5".
    if (v.find(',') != std::string::npos) return true;
    if (trimSpace(v) != first) return true;
  }
  return false;
}

}  // namespace tunnel
