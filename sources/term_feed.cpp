// The live feed of the watched pane: watch leases, settled publishing that holds back spinners
// and timers, the numbered history with earlier pages loaded from tmux, and the row atoms.
#include <re2/re2.h>

#include "base/format.h"
#include "base/utf8.h"
#include "sources/term.h"

namespace sources {
namespace {

const RE2& leaseKeyRe() {
  static const RE2 re("^[a-z0-9]{6,48}$");
  return re;
}

const RE2& sgrRe() {
  static const RE2 re("\x1b\\[[0-9;:]*m");
  return re;
}

const RE2& decorRe() {
  static const RE2 re("^(?:[✶✽✻✢✳✴✸✹✺✷·⠁-⣿*]|⏺)\\s*|\\b[0-9]+(?:\\.[0-9]+)?[smh]\\b");
  return re;
}

std::string stripped(const std::string& line) {
  std::string s = line;
  RE2::GlobalReplace(&s, sgrRe(), "");
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return {};
  s = s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
  RE2::GlobalReplace(&s, decorRe(), "");
  return s;
}

bool sameScreen(const termCap& a, const termCap& b) {
  return a.CX == b.CX && a.CY == b.CY && a.Show == b.Show && a.HSize == b.HSize && a.Lines == b.Lines;
}

capture::Atom feedAtom(std::string name, std::string kind) {
  capture::Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.ref = -1;
  return a;
}

}  // namespace

bool decoration(const termCap& p, const termCap& n) {
  if (p.HSize != n.HSize || p.Lines.size() != n.Lines.size() || p.Alt != n.Alt) return false;
  for (size_t i = 0; i < p.Lines.size(); ++i)
    if (p.Lines[i] != n.Lines[i] && stripped(p.Lines[i]) != stripped(n.Lines[i])) return false;
  return true;
}

uint32_t ringSum(const std::vector<std::string>& rows) {
  uint32_t v = 2166136261u;
  for (const auto& r : rows) {
    base::utf8::forEach(r, [&](char32_t cp, std::string_view, bool) {
      if (cp == '\r') return;
      if (cp == '\t') cp = ' ';
      v = (v ^ static_cast<uint32_t>(cp)) * 16777619u;
    });
    v = (v ^ 0x110000u) * 16777619u;
  }
  return v;
}

void TermDriver::resetFeed() {
  bool on = feed.enabled;
  feed = {};
  feed.enabled = on;
}

bool TermDriver::watching(base::SysTime now) {
  if (!feed.enabled) return true;
  for (auto it = feed.leases.begin(); it != feed.leases.end();) {
    if (it->second <= now) {
      feed.rings.erase(it->first);
      it = feed.leases.erase(it);
      dirty = true;
    } else {
      ++it;
    }
  }
  if (!feed.leases.empty()) return true;
  if (!cap) return false;
  // Nobody looks any more: the pane is let go, and typing needs a fresh ticket next time.
  cap.reset();
  hist.clear();
  ++histGen;
  feed.pending.reset();
  feed.start = 0;
  dirty = true;
  if (auto in = inputStates.find(cur); in != inputStates.end()) in->second.ticket = freshTicket();
  return false;
}

base::Result<void> TermDriver::watch(const capture::Atom& atom, const std::string& arg) {
  base::SysTime now = clock.now();
  list(now);
  const termPane* p = find(cur);
  if (!why.empty() || !p) return base::fail(base::movedError());
  auto rev = atom.Attrs.find("rev");
  if (rev == atom.Attrs.end() || rev->second != identityOf(*p)) return base::fail(base::movedError());
  size_t sp = arg.find(' ');
  std::string cmd = arg.substr(0, sp), key = sp == std::string::npos ? std::string() : arg.substr(sp + 1);
  if (!RE2::FullMatch(key, leaseKeyRe())) return base::fail(base::refusedError());
  if (cmd == "on" || cmd == "ring") {
    if (!watching(now)) force = true;
    bool had = feed.leases.contains(key);
    if (feed.leases.size() >= kLeasesMax && !had) return base::fail(base::refusedError());
    bool ring = cmd == "ring";
    if (!had || feed.rings[key] != ring) dirty = true;
    feed.rings[key] = ring;
    feed.leases[key] = now + kLeaseFor;
    return {};
  }
  if (cmd == "off") {
    feed.leases.erase(key);
    feed.rings.erase(key);
    dirty = true;
    watching(now);
    return {};
  }
  if (cmd == "older") {
    auto l = feed.leases.find(key);
    if (l == feed.leases.end() || l->second <= now || !cap || cap->Alt) return base::fail(base::movedError());
    return older();
  }
  return base::fail(base::refusedError());
}

bool TermDriver::publish(const termCap& n, base::SysTime now) {
  if (cap && cap->W == n.W && cap->H == n.H && cap->Alt == n.Alt && n.HSize >= cap->HSize) {
    const termCap& p = *cap;
    if (sameScreen(n, p)) {
      feed.pending.reset();
      return false;
    }
    if (!feed.pending) feed.since = feed.last = now;
    if (!feed.pending || !(sameScreen(n, *feed.pending) && n.Alt == feed.pending->Alt)) {
      feed.pending = n;
      feed.last = now;
    }
    if ((now - feed.since < kSettleRun && now - feed.last < kSettleQuiet) ||
        (now - changed < kDecorationFor && decoration(p, n)))
      return false;
    size_t k = static_cast<size_t>(n.HSize - p.HSize);
    if (n.Above.size() < k) {
      hist.clear();
      ++histGen;
      k = n.Above.size();
      feed.start = n.HSize - static_cast<int>(k);
      flood = now;
    }
    hist.insert(hist.end(), n.Above.end() - static_cast<std::ptrdiff_t>(k), n.Above.end());
    if (hist.size() > kFeedHistMax) {
      size_t drop = hist.size() - kFeedHistKeep;
      hist.erase(hist.begin(), hist.begin() + static_cast<std::ptrdiff_t>(drop));
      feed.start += static_cast<int>(drop);
    }
    feed.pending.reset();
    return true;
  }
  hist = n.Above;
  ++histGen;
  feed.start = std::max(n.HSize - static_cast<int>(n.Above.size()), 0);
  feed.pending.reset();
  return true;
}

base::Result<void> TermDriver::older() {
  if (feed.start == 0) return {};
  auto* t = dynamic_cast<tmuxBackend*>(b.get());
  if (kind != "tmux" || !t || !cap) return base::fail(base::refusedError());
  int s = std::max(feed.start - kOlderLines, 0);
  int hs = cap->HSize;
  auto out = t->run("", {"display-message", "-p", "-t", cur, "#{history_size}:#{pane_width}:#{pane_height}:#{alternate_on}",
                         ";", "capture-pane", "-p", "-e", "-N", "-t", cur, "-S", std::to_string(s - hs), "-E",
                         std::to_string(feed.start - hs - 1)});
  if (!out) return base::fail(out.error());
  size_t nl = out->find('\n');
  if (nl == std::string::npos || out->substr(0, nl) != base::format("%d:%d:%d:0", hs, cap->W, cap->H))
    return base::fail(base::movedError());
  std::string rest = out->substr(nl + 1);
  if (rest.ends_with('\n')) rest.pop_back();
  std::vector<std::string> lines;
  for (size_t at = 0;;) {
    size_t e = rest.find('\n', at);
    lines.push_back(rest.substr(at, e == std::string::npos ? std::string::npos : e - at));
    if (e == std::string::npos) break;
    at = e + 1;
  }
  if (static_cast<int>(lines.size()) != feed.start - s) return base::fail(base::movedError());
  // Cleaned like every other history line, so that only SGR sequences reach the phone.
  lines = termLines(lines);
  hist.insert(hist.begin(), lines.begin(), lines.end());
  feed.start = s;
  dirty = true;
  return {};
}

void TermDriver::rows(std::vector<capture::Atom>& out, capture::Atom& screen, const termCap& c,
                      std::vector<capture::Atom>* before) {
  size_t histCount = 0;
  if (auto h = screen.Attrs.find("history"); h != screen.Attrs.end()) histCount = std::stoul(h->second);
  histCount = std::min(histCount, hist.size());
  size_t live = screen.Items.size();
  screen.Attrs["first"] = std::to_string(feed.start);
  screen.Attrs["live"] = std::to_string(live);
  // The pages of before by name, each with what it held.
  std::map<std::string, capture::Atom*> had;
  if (before)
    for (auto& a : *before)
      if (a.Name.starts_with("history.")) had[a.Name] = &a;
  std::map<std::string, pageKey> keys;
  for (size_t j = 0; j < histCount;) {
    int64_t num = feed.start + static_cast<int64_t>(j);
    int64_t pageNo = num / kHistPageLines;
    size_t n = std::min(histCount - j, static_cast<size_t>((pageNo + 1) * kHistPageLines - num));
    std::string name = "history." + std::to_string(pageNo);
    pageKey key{histGen, num, n};
    auto was = had.find(name);
    auto wasKey = pageKeys.find(name);
    if (was != had.end() && wasKey != pageKeys.end() && wasKey->second == key) {
      out.push_back(std::move(*was->second));
      same.insert(name);
    } else {
      out.push_back(feedAtom(name, "list"));
      capture::Atom& page = out.back();
      page.Items.reserve(n);
      for (size_t i = j; i < j + n; ++i) {
        capture::Item it;
        it.Text = hist[i];
        it.ref = -1;
        page.Items.push_back(std::move(it));
      }
    }
    keys[name] = key;
    j += n;
  }
  pageKeys = std::move(keys);
  bool ring = !feed.leases.empty() && c.H > 0 && static_cast<size_t>(c.H) >= live;
  for (const auto& [key, r] : feed.rings)
    if (feed.leases.contains(key) && !r) ring = false;
  for (const auto& [key, until] : feed.leases) {
    auto r = feed.rings.find(key);
    if (r == feed.rings.end() || !r->second) ring = false;
  }
  std::vector<std::string> texts;
  for (size_t i = 0; i < live; ++i) {
    const std::string& text = screen.Items[i].Text;
    std::string name = ring ? "slot." + std::to_string((histCount + static_cast<size_t>(feed.start) + i) % static_cast<size_t>(c.H))
                            : "row." + std::to_string(i);
    capture::Atom a = feedAtom(std::move(name), "text");
    a.Value = text;
    out.push_back(std::move(a));
    texts.push_back(text);
  }
  if (ring) screen.Attrs["ring"] = std::to_string(ringSum(texts));
  screen.Items.clear();
}

}  // namespace sources
