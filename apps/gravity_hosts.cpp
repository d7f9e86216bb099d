/*
 * Decides which web areas are Antigravity hosts and turns their addresses and breadcrumbs into
 * stable strings. The address helpers trim, tell loopback from external and extract conversation
 * and project ids. isGravityHost settles on the label where it can and otherwise weighs landmarks
 * gathered by a walk of the subtree. gravityPaneKey combines a host's identity with project and
 * title to name a pane. Nothing is kept between calls.
 */
#include "apps/gravity_hosts.h"

#include <optional>
#include <vector>

#include "base/utf8.h"
#include "capture/controls.h"

namespace apps {

namespace utf8 = base::utf8;
using capture::Node;

namespace {

bool startsFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && gravityFoldEq(s.substr(0, prefix.size()), prefix);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The query form of a value: unreserved bytes kept, blanks as '+', the rest "%XX".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0..15; a negative char would index before kHex. For example
  // "a b/c" gives "a+b%2Fc".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Percent-decoding in the query form; nullopt on a broken escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow '%': in "%4" i + 2 equals the size, so it fails. The digit test
      // comes before stoi, which would throw on "zz" and accept a sign.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool schemeChars(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

// Flags are only ever turned on, so the order of nodes doesn't matter. Hidden nodes and nested web
// areas are left out with everything below them.
void landmarkWalk(const Node& n, bool inSidebar, GravityLandmarks& l) {
  for (const Node* k : n.kids) {
    if (k->Role == "AXWebArea" || k->hidden()) continue;
    bool inside = inSidebar;
    std::string label = k->label();
    if (k->Role == "AXGroup" && k->Subrole == "AXLandmarkNavigation" && gravityFoldEq(label, "Sidebar")) {
      l.sidebar = true;
      inside = true;
    }
    // Tests the parent's state and not this node's, so the link has to lie below the sidebar
    // landmark.
    if (inSidebar && k->Role == "AXLink" && !gravityConvID(k->Destination).empty()) l.sidebarLink = true;
    if (k->Subrole == "AXLandmarkNavigation" && gravityFoldEq(label, "Breadcrumb")) l.breadcrumb = true;
    if ((k->Role == "AXHeading" && gravityFoldEq(label, "Conversation Log")) ||
        (k->Role == "AXTextArea" && gravityFoldEq(label, "Message input")))
      l.logOrInput = true;
    landmarkWalk(*k, inside, l);
  }
}

}  // namespace

std::string gravityTrim(std::string_view s) { return std::string(utf8::trimSpace(s)); }

// Compares ASCII text byte by byte and hands anything else to utf8::equalFold. The length check
// comes after that choice because non-ASCII case pairs can differ in byte length.
bool gravityFoldEq(std::string_view a, std::string_view b) {
  bool ascii = true;
  for (char c : a) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  for (char c : b) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return utf8::equalFold(a, b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool gravityInside(const Node& a, const Node& b) {
  // Ranges are half open and a node counts as inside itself: with a at 3..8, a b.i of 3 or 7 is
  // inside and 8 is not.
  if (a.i < a.end && b.i < b.end) return a.i <= b.i && b.i < a.end;
  for (const Node* n = &b; n; n = n->parent)
    if (n == &a) return true;
  return false;
}

bool isLoopbackGravityURL(std::string_view url) {
  std::string t = gravityTrim(url);
  if (t.size() < 12 || !startsFold(t, "http://")) return false;
  std::string_view rest = std::string_view(t).substr(7);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // The bracketed form is settled before the cut at ':', since its own colons would otherwise end
  // the host early.
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || gravityFoldEq(host, "localhost");
}

// An https address is external even when it names localhost; http is external unless loopback.
// Empty, relative and other-scheme addresses yield false, so isGravityHost goes on to weigh them.
bool isExternalWebURL(std::string_view url) {
  std::string t = gravityTrim(url);
  if (t.size() < 7) return false;
  if (t.size() >= 8 && startsFold(t, "https://")) return true;
  if (startsFold(t, "http://")) return !isLoopbackGravityURL(t);
  return false;
}

std::string gravityConvID(std::string_view url) {
  std::string t = gravityTrim(url);
  std::string_view path = t;
  if (size_t s = path.find("://"); s != std::string_view::npos) {
    path.remove_prefix(s + 3);
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with("/c/")) return {};
  path.remove_prefix(3);
  if (path.empty() || path.find('/') != std::string_view::npos) return {};
  return std::string(path);
}

std::string gravityCanonicalDestination(std::string_view url) {
  std::string t = gravityTrim(url);
  std::string id = gravityConvID(t);
  if (id.empty()) return t;
  // scheme://[user@]host[:port]/path[?query][#fragment]
  std::string_view s = t;
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || !schemeChars(s.substr(0, colon))) return t;
  std::string scheme = utf8::lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 3);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.find_first_of(" \t\r\n") != std::string_view::npos) return t;
  rest.remove_prefix(authEnd == std::string_view::npos ? rest.size() : authEnd);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  std::string project;
  bool found = false;
  while (!query.empty() && !found) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(pair.size() < query.size() ? pair.size() + 1 : query.size());
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key || *key != "project") continue;
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // An undecodable value is passed over and a later project may still count, while an empty one
    // ends the search and adds no parameter.
    if (!value) continue;
    project = gravityTrim(*value);
    found = true;
  }
  std::string out = scheme + "://" + std::string(authority) + "/c/" + id;
  if (!project.empty()) out += "?project=" + queryEscape(project);
  return out;
}

// Unlike gravityCanonicalDestination it asks for no conversation path, and a broken escape in the
// first project value gives empty instead of trying the next.
std::string gravityHostProjectID(std::string_view url) {
  std::string t = gravityTrim(url);
  if (t.empty()) return {};
  std::string_view s = t;
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || !schemeChars(s.substr(0, colon))) return {};
  if (s.find_first_of(" \t\r\n") != std::string_view::npos) return {};
  size_t q = s.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = s.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(pair.size() < query.size() ? pair.size() + 1 : query.size());
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key || *key != "project") continue;
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return {};
    return gravityTrim(*value);
  }
  return {};
}

GravityLandmarks gravityHostLandmarks(const Node* area) {
  GravityLandmarks l;
  if (area) landmarkWalk(*area, false, l);
  return l;
}

bool isGravityHost(const Node* n) {
  if (!n || isExternalWebURL(n->Destination)) return false;
  std::string label = gravityTrim(n->label());
  bool loopback = isLoopbackGravityURL(n->Destination);
  bool page = loopback && !gravityConvID(n->Destination).empty();
  // The en dash form counts only on a loopback conversation page; the bare name and the hyphen and
  // em dash forms are enough on any address that isn't external. Passing here spares the subtree
  // walk.
  if ((page && label.ends_with(" \u2013 Antigravity")) || label == "Antigravity" || label.ends_with(" - Antigravity") ||
      label.ends_with(" \u2014 Antigravity"))
    return true;
  GravityLandmarks l = gravityHostLandmarks(n);
  // Without a loopback address the sidebar, a conversation link in it and a log or input must all
  // be present. A loopback conversation page needs just the sidebar, or a breadcrumb with a log or
  // input.
  if (!loopback) return l.sidebar && l.sidebarLink && l.logOrInput;
  if (page) return l.sidebar || (l.breadcrumb && l.logOrInput);
  return l.sidebar && (l.breadcrumb || l.logOrInput);
}

// A lone host contributes only its ids, so its key survives a change of label or address; with
// several hosts those are added to tell them apart. The same pane therefore gets another key when
// severalHosts flips.
std::string gravityPaneKey(std::string_view bundle, const Node& host, std::string_view project, std::string_view title,
                           std::string_view windowScope, bool severalHosts) {
  std::vector<std::string> parts{std::string(bundle)};
  if (severalHosts) {
    parts.insert(parts.end(), {host.label(), host.ID, host.DomID, gravityCanonicalDestination(host.Destination)});
  } else {
    parts.insert(parts.end(), {host.ID, host.DomID});
  }
  for (const Node* w = host.parent; w; w = w->parent) {
    if (w->Role != "AXWindow") continue;
    if (severalHosts) {
      parts.push_back(w->label());
      parts.push_back(w->ID);
    } else if (!w->ID.empty()) {
      parts.push_back(w->ID);
    }
  }
  parts.emplace_back(project);
  parts.emplace_back(title);
  std::string key = capture::buttonID(parts);
  if (!windowScope.empty()) key = capture::buttonID({key, windowScope});
  return key;
}

std::string stripGravityBreadcrumbPrefix(std::string_view text, std::string_view prefix) {
  std::string t = gravityTrim(text);
  if (t.size() >= prefix.size() && startsFold(t, prefix)) return gravityTrim(std::string_view(t).substr(prefix.size()));
  return t;
}

}  // namespace apps
