#include "relay/ingest.h"

#include <atomic>
#include <map>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "relay/routes.h"

namespace relay {
namespace {

std::atomic<resyncQueuer> gResyncQueuer{nullptr};

// A decimal integer with an optional sign, nothing else; nullopt on overflow.
std::optional<int64_t> atoi64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string_view trimAsciiSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool groupLine(std::string_view line) { return line == "#" || line.starts_with("# "); }

// Lines of s, each with its line feed (the last may lack one).
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    size_t n = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string_view withoutNewline(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

void addOnce(std::vector<std::string>& list, std::string_view app) {
  for (const auto& a : list)
    if (a == app) return;
  list.emplace_back(app);
}

// Stores text under key, keeping order, and fans the change out.
void store(hub& h, const std::string& key, std::string text, std::string_view change) {
  auto it = h.blocks.find(key);
  std::string old;
  if (it == h.blocks.end()) {
    h.order.push_back(key);
    it = h.blocks.emplace(key, std::move(text)).first;
  } else {
    old = std::move(it->second);
    it->second = std::move(text);
  }
  h.cast("atoms", change);
  h.emit2(key, old, it->second);
  h.emitDelta(key, old, it->second);
}

}  // namespace

void setResyncQueuer(resyncQueuer q) { gResyncQueuer.store(q); }

bool validSegment(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '+' || s.front() == '-') return false;
  for (char c : s) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case '\f':
      case '/': case '@': case '|': case ',': case '*': case '[': case ']': case '{': case '}': case '=':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::optional<size_t> itemStart(std::string_view block, int64_t n) {
  if (block.find('\n') == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> lines = splitLines(block);
  size_t i = 1, pos = lines[0].size();
  while (i < lines.size() && lines[i].starts_with('\t')) pos += lines[i++].size();
  int64_t count = 0;
  constexpr size_t kNone = std::string_view::npos;
  size_t group = kNone;  // start of the latest group line since the previous item line
  for (; i < lines.size(); pos += lines[i++].size()) {
    std::string_view line = withoutNewline(lines[i]);
    if (groupLine(line)) {
      group = pos;
      continue;
    }
    if (line.starts_with('\t')) continue;
    if (count == n) return group != kNone ? group : pos;
    group = kNone;
    ++count;
  }
  if (n == count) return block.size();
  return std::nullopt;
}

std::optional<std::string> appendItem(std::string_view block, int64_t n, std::string_view suffix,
                                      std::string_view lines) {
  auto b = itemStart(block, n);
  if (!b || *b >= block.size()) return std::nullopt;
  auto c = itemStart(block, n + 1);
  if (!c) return std::nullopt;
  for (std::string_view l : splitLines(lines)) {
    if (!l.starts_with('\t') || !l.ends_with('\n')) return std::nullopt;
  }
  std::string_view span = withoutNewline(block.substr(*b, *c - *b));
  size_t lastNl = span.rfind('\n');
  std::string_view before = lastNl == std::string_view::npos ? std::string_view() : span.substr(0, lastNl + 1);
  std::string_view last = lastNl == std::string_view::npos ? span : span.substr(lastNl + 1);
  if (last.empty() || groupLine(last)) return std::nullopt;
  std::string grown(last);
  size_t tab = last.find('\t');
  if (!last.starts_with('\t') && tab != std::string_view::npos) {
    grown.insert(tab, suffix);
  } else {
    grown += suffix;
  }
  std::string out;
  out.reserve(block.size() + suffix.size() + lines.size() + 1);
  out += block.substr(0, *b);
  out += before;
  out += grown;
  out += '\n';
  out += lines;
  out += block.substr(*c);
  return out;
}

int ingest(Relay& r, hub& h, const std::string& device, std::string_view text) {
  // Chunks: each "@" line and the lines after it up to the next one.
  std::vector<std::string> chunks;
  for (std::string_view line : splitLines(text)) {
    if (line.starts_with('@')) {
      chunks.emplace_back(line);
    } else if (!chunks.empty()) {
      chunks.back() += line;
    }
  }
  std::map<std::string, std::set<std::string>> full;  // app → keys seen in this push
  std::vector<std::string> resync;
  int count = 0;
  for (std::string& chunk : chunks) {
    if (!chunk.ends_with('\n')) chunk += '\n';
    std::string_view c = chunk;
    size_t nl = c.find('\n');
    std::string_view header = c.substr(1, nl - 1);
    std::string_view body = c.substr(nl + 1);
    char marker = 0;
    if (!header.empty() && std::string_view("=-+>~").find(header.front()) != std::string_view::npos) {
      marker = header.front();
      header.remove_prefix(1);
    }
    size_t cut = header.find_first_of(" \t");
    std::string_view addr = header.substr(0, cut);
    std::string_view rest = cut == std::string_view::npos ? std::string_view() : header.substr(cut);
    if (marker == '=') {
      if (validSegment(addr) && addr != "_") full.try_emplace(std::string(addr));
      continue;
    }
    size_t slash = addr.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view app = addr.substr(0, slash), name = addr.substr(slash + 1);
    if (!validSegment(app) || !validSegment(name) || app == "_") continue;
    std::string key = device + "/" + std::string(addr);
    std::string candidate = "@";
    if (marker) candidate += marker;
    candidate += key;
    candidate += rest;
    candidate += '\n';
    candidate += body;
    auto it = h.blocks.find(key);
    const bool present = it != h.blocks.end();
    switch (marker) {
      case 0: {
        if (auto f = full.find(std::string(app)); f != full.end()) f->second.insert(key);
        if (present && it->second == candidate) continue;
        std::string change = candidate;
        store(h, key, std::move(candidate), change);
        break;
      }
      case '-': {
        if (!present) continue;
        std::string old = std::move(it->second);
        h.blocks.erase(it);
        std::erase(h.order, key);
        h.cast("atoms", candidate);
        h.emit2(key, old, "");
        h.emitDelta(key, old, "");
        break;
      }
      case '+': {
        if (!present) {
          addOnce(resync, app);
          continue;
        }
        if (body.empty()) continue;
        store(h, key, it->second + std::string(body), candidate);
        break;
      }
      case '~': {
        if (!present) {
          addOnce(resync, app);
          continue;
        }
        auto n = atoi64(trimAsciiSpace(rest));
        if (!n) continue;
        auto off = itemStart(it->second, *n);
        if (!off) {
          addOnce(resync, app);
          continue;
        }
        store(h, key, it->second.substr(0, *off) + std::string(body), candidate);
        break;
      }
      case '>': {
        std::string_view field = rest;
        if (field.starts_with(' ')) field.remove_prefix(1);
        size_t sp = field.find(' ');
        std::string_view num = field.substr(0, sp);
        std::string_view suffix = sp == std::string_view::npos ? std::string_view() : field.substr(sp + 1);
        if (!present) {
          addOnce(resync, app);
          continue;
        }
        auto n = atoi64(num);
        if (!n) continue;
        auto grown = appendItem(it->second, *n, suffix, body);
        if (!grown) {
          addOnce(resync, app);
          continue;
        }
        std::string whole = *grown;
        store(h, key, std::move(*grown), whole);
        break;
      }
    }
    ++count;
  }
  for (const auto& [app, seen] : full) {
    std::string prefix = device + "/" + app + "/";
    std::vector<std::string> keys = h.order;
    for (const auto& k : keys) {
      if (k.starts_with(prefix) && !seen.contains(k)) {
        r.dropBlock(h, k);
        ++count;
      }
    }
  }
  if (!resync.empty()) askResync(r, h, device, resync);
  return count;
}

void askResync(Relay& r, hub& h, const std::string& device, const std::vector<std::string>& apps) {
  base::SteadyTime now = r.clock().steady();
  resyncQueuer queue = gResyncQueuer.load();
  for (const auto& app : apps) {
    std::string k = device + "/" + app;
    if (auto it = h.asked.find(k); it != h.asked.end() && now - it->second < kResyncEvery) continue;
    h.asked[k] = now;
    if (queue && queue(r, h, device, app, r.clock().now() + kResyncJobValid))
      base::log::trace("链路：%s 的 %s 接不上，要它整份重推", device, app);
  }
}

boost::asio::awaitable<void> hPush(Relay& r, base::Request& req, base::ResponseWriter& w, const Device& dev) {
  auto text = co_await req.readBody(kPushBodyMaxBytes);
  if (!text) {
    fail(w, 413, kTooLargeText);
    co_return;
  }
  int count = 0;
  {
    std::lock_guard lk(r.mu);
    if (req.done()) co_return;
    count = ingest(r, r.hubOf(dev.User), dev.Name, *text);
  }
  base::json::Object o;
  o.emplace("applied", count);
  reply(w, 200, base::json::Value(std::move(o)));
}

}  // namespace relay
