/*
 * Finds the handler for a request's method and path among registered patterns, the most specific
 * one winning. tryHandle parses a pattern, refuses it if it conflicts with an earlier one, and
 * files it in the indexes that match reads: literal_ for plain paths, bySegments_ by number of
 * segments, and longer_ for paths with more segments than those lists cover. Because conflicts are
 * refused on registration, the choice doesn't depend on the order in which patterns were added.
 * serve cleans the path, asks match, and turns the result into a redirect, a handler call, a 405
 * or a not-found answer. The indexes hold plain pointers to patterns that patterns_ owns.
 */
#include "base/router.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

namespace base {

namespace asio = boost::asio;

namespace {

// How the requests one pattern matches relate to another's: the same, a superset, a subset, none
// in common, or some in common while each also matches others.
enum class Rel { equivalent, moreGeneral, moreSpecific, disjoint, overlaps };

Rel inverse(Rel r) {
  if (r == Rel::moreGeneral) return Rel::moreSpecific;
  if (r == Rel::moreSpecific) return Rel::moreGeneral;
  return r;
}

// Joins the relations of two independent parts, such as method and path or one segment and the
// next. Disjoint in one part makes the whole disjoint; more general in one and more specific in
// the other gives overlaps. For /a/{x} against /{y}/b the first segment is more specific and the
// second more general, so they overlap, and /a/b matches both.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::equivalent: return r2;
    case Rel::disjoint: return Rel::disjoint;
    case Rel::overlaps: return r2 == Rel::disjoint ? Rel::disjoint : Rel::overlaps;
    case Rel::moreGeneral:
    case Rel::moreSpecific:
      if (r2 == Rel::equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::overlaps;
      return r2;
  }
  return Rel::disjoint;
}


// A hash of a segment's text or a method, so that most patterns that do not match are told
// apart without comparing texts.
uint64_t textHash(std::string_view t) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : t) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A segment of a request path: decoded text, or the trailing slash.
struct PathSeg {
  std::string s;
  bool trailing = false;
  size_t rawStart = 0;  // offset of the segment's text in the escaped path
  uint64_t hash = textHash(s);
};

// The segments of a request path; a usual path's fit without an allocation.
using PathSegs = boost::container::small_vector<PathSeg, 8>;

PathSegs splitPath(std::string_view path) {
  PathSegs out;
  out.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  // The loop below would give an empty segment for the root instead of a trailing slash.
  if (path == "/") {
    out.push_back({"/", true, 1});
    return out;
  }
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view raw = path.substr(i, j - i);
    if (raw.find('%') == std::string_view::npos) {
      out.push_back({std::string(raw), false, i});
    } else {
      // Decoding comes after the split, so an escaped slash (%2F) stays inside its segment. Text
      // that doesn't decode is kept as it was written.
      auto dec = percentDecode(raw, false);
      out.push_back({dec ? *dec : std::string(raw), false, i});
    }
    if (j == path.size()) break;
    // A final slash is a segment of its own: /a/b has 2 segments and /a/b/ has 3, which lets
    // patterns tell them apart.
    if (j + 1 == path.size()) {
      out.push_back({"/", true, j + 1});
      break;
    }
    i = j + 1;
  }
  return out;
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

namespace detail {
struct RouteSegment {
  std::string s;  // literal (decoded), or the wildcard's name; "/" for {$}
  bool wild = false;
  bool multi = false;
  // Has to stay declared after s, since members are initialised in the order of their declaration.
  uint64_t hash = textHash(s);
};
}  // namespace detail
using detail::RouteSegment;

struct Router::Pattern {
  std::string text;
  std::string method;
  uint64_t methodHash = 0;  // textHash(method)
  bool get = false;         // method is GET
  std::vector<RouteSegment> segs;
  Handler handler;

  bool lastMulti() const { return !segs.empty() && segs.back().multi; }

  Rel compareMethods(const Pattern& o) const {
    if (method == o.method) return Rel::equivalent;
    if (method.empty()) return Rel::moreGeneral;
    if (o.method.empty()) return Rel::moreSpecific;
    // methodMatches lets a GET pattern answer HEAD requests, so GET counts as the wider method
    // here.
    if (method == "GET" && o.method == "HEAD") return Rel::moreGeneral;
    if (o.method == "GET" && method == "HEAD") return Rel::moreSpecific;
    return Rel::disjoint;
  }

  static Rel compareRouteSegments(const RouteSegment& a, const RouteSegment& b) {
    if (a.multi && b.multi) return Rel::equivalent;
    if (a.multi) return Rel::moreGeneral;
    if (b.multi) return Rel::moreSpecific;
    if (a.wild && b.wild) return Rel::equivalent;
    // A single wildcard doesn't match a trailing slash, as in matchPath, so {x} and {$} have no
    // path in common.
    if (a.wild) return b.s == "/" ? Rel::disjoint : Rel::moreGeneral;
    if (b.wild) return a.s == "/" ? Rel::disjoint : Rel::moreSpecific;
    return a.s == b.s ? Rel::equivalent : Rel::disjoint;
  }

  Rel comparePaths(const Pattern& o) const {
    // Without a multi segment at the end, a pattern matches paths of one length only.
    if (segs.size() != o.segs.size() && !lastMulti() && !o.lastMulti()) return Rel::disjoint;
    Rel rel = Rel::equivalent;
    size_t n = std::min(segs.size(), o.segs.size());
    for (size_t i = 0; i < n; ++i) {
      rel = combine(rel, compareRouteSegments(segs[i], o.segs[i]));
      if (rel == Rel::disjoint) return rel;
    }
    if (segs.size() == o.segs.size()) return rel;
    // The shorter pattern's multi segment also takes what the longer one has left: /a/{r...}
    // against /a/b/c finds a equal, {r...} wider than b, and stays more general.
    if (segs.size() < o.segs.size() && lastMulti()) return combine(rel, Rel::moreGeneral);
    if (o.segs.size() < segs.size() && o.lastMulti()) return combine(rel, Rel::moreSpecific);
    // The longer pattern needs more segments than the shorter one can match: /a and /a/{r...}
    // share no path, because the multi segment has to stand on at least a trailing slash.
    return Rel::disjoint;
  }

  Rel compare(const Pattern& o) const {
    Rel m = compareMethods(o);
    if (m == Rel::disjoint) return Rel::disjoint;
    return combine(m, comparePaths(o));
  }

  // A request's method, with what matching it looks at.
  struct Method {
    std::string_view text;
    uint64_t hash;
    bool head;
  };
  bool methodMatches(const Method& m) const {
    return method.empty() || (methodHash == m.hash && method == m.text) || (get && m.head);
  }

  // The one escaped path the pattern matches when it has a method and literal segments only,
  // each without '/' or '%' (so the path is its own text).
  std::optional<std::string> literalPath() const {
    if (method.empty() || segs.empty()) return std::nullopt;
    std::string path;
    for (const RouteSegment& s : segs) {
      // This also turns away {$}, which is held as the text "/".
      if (s.wild || s.multi || s.s.empty() || s.s.find_first_of("/%") != std::string::npos) return std::nullopt;
      path += '/';
      path += s.s;
    }
    return path;
  }

  // Whether the pattern can match a path of n segments.
  bool fits(size_t n) const { return lastMulti() ? segs.size() <= n : segs.size() == n; }

  // Matches the path; fills the wildcard values.
  bool matchPath(std::string_view path, const PathSegs& req,
                 std::vector<std::pair<std::string, std::string>>* values) const {
    for (size_t i = 0; i < segs.size(); ++i) {
      const RouteSegment& s = segs[i];
      if (s.multi) {
        if (i >= req.size()) return false;
        if (values && !s.s.empty()) {
          // Taken from the escaped path so that the slashes between segments are kept:
          // /files/{p...} on /files/a/b%20c gives "a/b c". On /files/ the value is empty.
          std::string_view rest = req[i].trailing ? std::string_view{} : path.substr(req[i].rawStart);
          auto dec = percentDecode(rest, false);
          values->emplace_back(s.s, dec ? *dec : std::string(rest));
        }
        return true;
      }
      if (i >= req.size()) return false;
      if (s.wild) {
        if (req[i].trailing) return false;
        if (values) values->emplace_back(s.s, req[i].s);
      } else if (s.s == "/") {
        if (!req[i].trailing) return false;
      } else if (req[i].trailing || req[i].hash != s.hash || req[i].s != s.s) {
        return false;
      }
    }
    return segs.size() == req.size();
  }

  // Whether the pattern matches the path with its trailing {name...} or subtree (if any) taking
  // nothing: the path ends in "/" and has as many segments as the pattern.
  bool exact(std::string_view path) const {
    if (!lastMulti()) return true;
    if (!path.empty() && path.back() != '/') return false;
    // In a path ending in "/" each segment has one slash before it. /a/b/ has 3 slashes, as many
    // as the pattern /a/b/ has segments (a, b and the multi one); /a/b/c/ has 4, so there the
    // subtree takes something.
    return segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

namespace {

Result<std::unique_ptr<Router::Pattern>> parsePattern(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("invalid pattern \"" + std::string(text) + "\": " + std::string(why));
  };
  auto p = std::make_unique<Router::Pattern>();
  p->text = std::string(text);
  std::string_view rest = text;
  // Without a blank the whole text is the path, and the empty method matches any request method.
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    for (char c : p->method)
      if (c <= ' ' || c >= 0x7f) return bad("bad method");
    p->methodHash = textHash(p->method);
    p->get = p->method == "GET";
  }
  if (rest.empty() || rest[0] != '/') return bad("path must begin with '/' (hosts are not supported)");
  std::set<std::string> names;
  rest.remove_prefix(1);
  while (true) {
    if (rest.empty()) {  // trailing slash: the whole subtree
      p->segs.push_back({"", true, true});
      break;
    }
    size_t j = rest.find('/');
    std::string_view seg = rest.substr(0, j);
    bool last = j == std::string_view::npos;
    if (!seg.empty() && seg.front() == '{') {
      if (seg.back() != '}') return bad("bad wildcard segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return bad("{$} not at end");
        p->segs.push_back({"/", false, false});
        break;
      }
      // A bare {...} doesn't count as multi, since its name has just 3 characters; validName then
      // refuses the dots.
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) {
        name.remove_suffix(3);
        if (!last) return bad("{...} wildcard not at end");
      }
      if (!validName(name)) return bad("bad wildcard name");
      if (!names.insert(std::string(name)).second) return bad("duplicate wildcard name");
      p->segs.push_back({std::string(name), true, multi});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) return bad("bad wildcard segment");
      // Decoded as splitPath decodes a request's segments, so both sides compare plain text.
      auto dec = percentDecode(seg, false);
      if (!dec) return bad("bad escape");
      p->segs.push_back({*dec, false, false});
    }
    if (last) break;
    rest = rest.substr(j + 1);
  }
  return p;
}

// Text safe inside a double-quoted HTML attribute.
std::string htmlAttr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Ranks a pattern whose method already matches: 0 for the same method, 1 for GET answering HEAD, 2
// for a pattern without a method. Lower wins, before paths are compared.
int methodRank(const Router::Pattern& p, std::string_view method) {
  if (p.method == method) return 0;
  if (p.method == "GET" && method == "HEAD") return 1;
  return 2;
}

}  // namespace

void Router::redirectHeaders(std::string prefix, std::function<void(Headers&)> set) {
  redirectHeaders_.emplace_back(std::move(prefix), std::move(set));
}

Router::Router() = default;
Router::~Router() = default;

Result<void> Router::tryHandle(std::string_view text, Handler h) {
  auto p = parsePattern(text);
  if (!p) return fail(p.error());
  for (const auto& q : patterns_) {
    Rel r = (*p)->compare(*q);
    // In the other cases one pattern is narrower than the other or they never meet, so match can
    // decide. GET /{x} and /a are refused: one is narrower in method, the other in path, and GET
    // /a fits both. Nothing has been stored yet, so a refusal leaves the router as it was.
    if (r == Rel::equivalent || r == Rel::overlaps)
      return fail("pattern \"" + std::string(text) + "\" conflicts with pattern \"" + q->text + "\"");
  }
  (*p)->handler = std::move(h);
  if (auto path = (*p)->literalPath()) literal_[*path].push_back(p->get());
  patterns_.push_back(std::move(*p));
  size_t most = 0;
  for (const auto& q : patterns_) most = std::max(most, q->segs.size());
  // Built anew for each pattern, because a longer one raises most and earlier multi patterns then
  // belong in the added lists too. With 3 as the largest count the lists run from 0 to 3, and a
  // path of 4 or more segments can fit only what is in longer_.
  bySegments_.assign(most + 1, {});
  longer_.clear();
  for (const auto& q : patterns_) {
    for (size_t n = 0; n <= most; ++n)
      if (q->fits(n)) bySegments_[n].push_back(q.get());
    if (q->lastMulti()) longer_.push_back(q.get());
  }
  return {};
}

void Router::handle(std::string_view pattern, Handler h) {
  auto r = tryHandle(pattern, std::move(h));
  if (!r) {
    // A pattern that tryHandle refuses ends the program here; callers that can deal with the error
    // use tryHandle.
    std::fprintf(stderr, "router: %s\n", r.error().text().c_str());
    std::abort();
  }
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  // A literal pattern with the request's own method can't be beaten by a more specific one, so a
  // hit ends the search. The table is keyed by unescaped text, so a path with '%' takes the long
  // way, as does a HEAD request that only a GET pattern answers.
  if (path.find('%') == std::string_view::npos) {
    if (auto it = literal_.find(path); it != literal_.end()) {
      for (const Pattern* q : it->second) {
        if (q->method != method) continue;
        m.handler = &q->handler;
        m.pattern = q->text;
        return m;
      }
    }
  }
  const Pattern::Method how{method, textHash(method), method == "HEAD"};
  auto find = [&](std::string_view p, std::vector<std::pair<std::string, std::string>>* values) -> const Pattern* {
    auto segs = splitPath(p);
    const Pattern* best = nullptr;
    for (const Pattern* q : segs.size() < bySegments_.size() ? bySegments_[segs.size()] : longer_) {
      if (!q->methodMatches(how) || !q->matchPath(p, segs, nullptr)) continue;
      if (!best) {
        best = q;
        continue;
      }
      int rb = methodRank(*best, method), rq = methodRank(*q, method);
      // With equal rank the paths decide. Two patterns that both match are never equivalent or
      // overlapping, as tryHandle refused such pairs, so one of them is more specific.
      if (rq < rb || (rq == rb && q->comparePaths(*best) == Rel::moreSpecific)) best = q;
    }
    // Values are filled in a second pass for the winner alone, so the other candidates build no
    // strings.
    if (best && values) best->matchPath(p, segs, values);
    return best;
  };
  const Pattern* best = find(path, &m.values);
  // A subtree pattern also claims its path without the slash, by redirect. With / and /a/
  // registered, /a matches only /, and not exactly; /a/ matches the second exactly, so the client
  // is sent there. With / alone, /a/ isn't exact either and / handles /a.
  if (!(best && best->exact(path)) && !path.empty() && path.back() != '/') {
    std::string slashed = std::string(path) + "/";
    const Pattern* b2 = find(slashed, nullptr);
    if (b2 && b2->exact(slashed)) {
      // The first search may have filled these for a pattern that now gives way to the redirect.
      m.values.clear();
      m.redirect = slashed;
      return m;
    }
  }
  if (best) {
    m.handler = &best->handler;
    m.pattern = best->text;
    return m;
  }
  m.values.clear();
  std::set<std::string> allowed;
  auto segs = splitPath(path);
  // No pattern fits both method and path, so the methods of those that fit the path are gathered.
  // The set sorts them and drops repeats: with GET and POST registered, a DELETE is told "GET,
  // HEAD, POST".
  for (const auto& q : patterns_) {
    if (q->method.empty() || !q->matchPath(path, segs, nullptr)) continue;
    allowed.insert(q->method);
    if (q->method == "GET") allowed.insert("HEAD");
  }
  for (const auto& a : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += a;
  }
  return m;
}

namespace {

// Rooted, without empty, "." or ".." segments (a trailing slash allowed): cleanPath keeps it.
bool alreadyClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  for (;;) {
    size_t j = p.find('/', i);
    std::string_view seg = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // The last segment may be empty, which is a trailing slash or the root itself.
    if (j == std::string_view::npos) return seg != "." && seg != "..";
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (alreadyClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string in(p);
  if (in[0] != '/') in.insert(in.begin(), '/');
  // Resolve the segments of the rooted path.
  std::vector<std::string_view> parts;
  // parts holds views into in, so in must not change until np is built.
  std::string_view s = in;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view e = s.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      // At the root there is nothing to remove, so the result can't climb above it: /../a gives
      // /a, and a//b/../c/ gives /a/c/.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(e);
    }
    i = j;
  }
  std::string np = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) np += '/';
    np += parts[k];
  }
  if (in.back() == '/' && np != "/") np += '/';
  return np;
}

namespace {
// Finishes at once when awaited, for answers that serve has already written before it returns.
asio::awaitable<void> answered() { co_return; }
}  // namespace

// Not a coroutine: a matched handler's own frame is all a waiting request keeps.
asio::awaitable<void> Router::serve(Request& req, ResponseWriter& w) const {
  const std::string& path = req.path();
  std::string resolved;
  std::string_view cleaned = path;
  // cleaned views either path or resolved, so resolved is declared outside this branch to outlive
  // it. A CONNECT path is matched as it came.
  if (req.method() != "CONNECT" && !alreadyClean(path)) cleaned = resolved = cleanPath(path);
  Match m = match(req.method(), cleaned);
  std::string location;
  if (!m.redirect.empty()) {
    location = m.redirect;
  } else if (cleaned != path) {
    location = std::string(cleaned);
  }
  if (!location.empty()) {
    if (!req.rawQuery().empty()) location += "?" + req.rawQuery();
    auto below = [](std::string_view p, std::string_view prefix) {
      // Dropping the prefix's last character lets /app/ cover /app as well.
      return p.starts_with(prefix) || p == prefix.substr(0, prefix.size() - 1);
    };
    for (const auto& [prefix, set] : redirectHeaders_)
      if (below(path, prefix) || below(cleaned, prefix)) set(w.header());
    w.header().set("Location", location);
    if (req.method() == "GET" || req.method() == "HEAD") {
      w.header().set("Content-Type", "text/html; charset=utf-8");
      w.writeHeader(301);
      w.write("<a href=\"" + htmlAttr(location) + "\">Moved Permanently</a>.\n\n");
    } else {
      w.writeHeader(301);
    }
    return answered();
  }
  if (m.handler) {
    for (auto& [k, v] : m.values) req.setPathValue(std::move(k), std::move(v));
    req.setPattern(std::move(m.pattern));
    return (*m.handler)(req, w);
  }
  if (!m.allow.empty()) {
    w.header().set("Allow", m.allow);
    httpError(w, "Method Not Allowed", 405);
    return answered();
  }
  notFound(w);
  return answered();
}

Handler Router::handler() const {
  // Captures this, so the Router must stay at its address for as long as the returned handler is
  // in use.
  return [this](Request& req, ResponseWriter& w) { return serve(req, w); };
}

}  // namespace base
