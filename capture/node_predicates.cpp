/*
 * Answers questions about a linked node and the tree around it: whether it is visible or
 * pressable, what lies beneath it, which text names it, and what a list row says. Downward
 * questions recurse through kids, upward ones follow parent, so the dump must have been linked
 * first. Text gathering goes through walkVisible, which drops hidden subtrees, while the
 * descendant tests look at hidden nodes too. itemParts combines the visible walk with presser and
 * texts to turn a row into one line of text plus time attributes.
 */
#include <re2/re2.h>

#include <algorithm>

#include "base/utf8.h"
#include "capture/dump.h"
#include "capture/predicates.h"
#include "capture/speaker.h"
#include "capture/time_label.h"

namespace capture {

namespace {

constexpr size_t kLeafMaxDescendants = 12;
constexpr int kLeafMaxWeight = 1;
constexpr int kHeaderMaxLevels = 3;
constexpr size_t kHeaderMaxChars = 12;
constexpr int kNearMaxAncestors = 8;
constexpr size_t kItemMaxParts = 8;
constexpr size_t kItemFallbackTexts = 4;
constexpr std::string_view kPartSeparator = " \xC2\xB7 ";  // " · "

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

template <class F>
bool anyDescendant(const Node& n, F&& test) {
  for (const Node* k : n.kids)
    if (test(*k) || anyDescendant(*k, test)) return true;
  return false;
}

// Pre-order walk, node first; a hidden node is skipped with its subtree. fn returns false to stop.
template <class F>
bool walkVisible(const Node& n, F&& fn) {
  if (n.hidden()) return true;
  if (!fn(n)) return false;
  for (const Node* k : n.kids)
    if (!walkVisible(*k, fn)) return false;
  return true;
}

}  // namespace

bool volatileID(std::string_view id) {
  // Matches anywhere unless anchored: item-12345 has four digits in a row and is volatile, row-12
  // is not; SidebarView ends in View, SidebarViewController does not. static compiles the pattern
  // once.
  static const RE2 re("radix|:r\\w+:|_r_\\w+_|\\d{4,}|^_|[0-9a-f]{8}-[0-9a-f]{4}|^[0-9a-f]{12,}$|^[A-Za-z]+View$");
  return RE2::PartialMatch(id, re);
}

bool has(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string clip(std::string_view text, size_t n) { return base::utf8::truncate(text, n, "…"); }

std::string collapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Runs shrink to one space but the ends are not trimmed, so a caller that needs bare ends trims
  // as well.
  bool inRun = false;
  for (char c : text) {
    if (asciiSpace(c)) {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

// Without a full four-number frame the size is unknown and the node counts as visible.
bool Node::hidden() const { return Frame.size() == 4 && (Frame[2] < 1 || Frame[3] < 1); }

bool Node::pressable() const { return pressRoles.has(Role) || has(Actions, "AXPress"); }

std::string Node::stable() const { return Role == "AXWindow" ? std::string() : label(); }

void Node::mark() {
  used = true;
  for (Node* k : kids) k->mark();
}

bool Node::leafLike() const {
  size_t count = 0;
  int weight = 0;
  bool small = true;
  auto visit = [&](auto&& self, const Node& n) -> void {
    for (const Node* k : n.kids) {
      if (!small) return;
      ++count;
      // A fill role weighs 2 against a limit of 1, so a single one disqualifies the node, as do
      // two pressable descendants; 12 descendants still pass, 13 do not.
      if (fillRoles.has(k->Role)) weight += 2;
      else if (k->pressable()) weight += 1;
      if (count > kLeafMaxDescendants || weight > kLeafMaxWeight) {
        small = false;
        return;
      }
      self(self, *k);
    }
  };
  visit(visit, *this);
  return small;
}

bool Node::hasFill() const {
  return anyDescendant(*this, [](const Node& n) { return fillRoles.has(n.Role); });
}

bool Node::hasList() const {
  return anyDescendant(*this, [](const Node& n) {
    return n.Role == "AXList" || n.Role == "AXTable" || n.Role == "AXOutline";
  });
}

bool Node::convo() const {
  int speakers = 0;
  auto visit = [&](auto&& self, const Node& n) -> bool {
    // speakers is shared by the whole recursion, so the two headings may sit in different
    // branches; the node itself counts as well.
    if (n.Role == "AXHeading" && isSpeaker(n.text()) && ++speakers >= 2) return true;
    for (const Node* k : n.kids)
      if (self(self, *k)) return true;
    return false;
  };
  return visit(visit, *this);
}

std::string Node::header() const {
  const Node* n = this;
  for (int level = 0; level < kHeaderMaxLevels && n && n->parent; ++level, n = n->parent) {
    const auto& sibs = n->parent->kids;
    auto at = std::find(sibs.begin(), sibs.end(), n);
    while (at != sibs.begin()) {
      --at;
      const Node* s = *at;
      if (s->hidden()) continue;
      std::string t = s->text();
      if (t.empty()) continue;
      // The nearest earlier sibling with visible text decides: if it is too long to be a caption,
      // the search ends rather than trying farther ones.
      if (base::utf8::count(t) > kHeaderMaxChars) return {};
      return t;
    }
  }
  return {};
}

std::string Node::near(const std::set<std::string, std::less<>>& windowTitles) const {
  const Node* a = parent;
  for (int seen = 0; a && seen < kNearMaxAncestors; ++seen, a = a->parent) {
    // Windows are passed over but still use up one of the eight steps.
    if (a->Role == "AXWindow") continue;
    std::string l = a->label();
    if (!l.empty() && !windowTitles.contains(l)) return l;
  }
  return {};
}

void Node::texts(size_t n, std::vector<std::string>& list) const {
  // n bounds the whole list, including entries the caller already had in it.
  if (list.size() >= n) return;
  walkVisible(*this, [&](const Node& x) {
    std::string t = x.text();
    if (!t.empty() && (list.empty() || list.back() != t)) list.push_back(clip(collapseWhitespace(t), kTextClipChars));
    return list.size() < n;
  });
}

const Node* Node::firstPress(bool needLabel) const {
  if (pressable() && (!needLabel || !label().empty())) return this;
  for (const Node* k : kids)
    if (const Node* p = k->firstPress(needLabel)) return p;
  return nullptr;
}

const Node* Node::presser() const {
  // A labelled target later in the tree beats an earlier one without a label.
  if (const Node* p = firstPress(true)) return p;
  return firstPress(false);
}

Node::Parts Node::itemParts(const base::Clock& clock) const {
  std::vector<std::string> found;
  walkVisible(*this, [&](const Node& x) {
    if (textRoles.has(x.Role)) {
      std::string t(base::utf8::trimSpace(collapseWhitespace(x.text())));
      if (!t.empty()) found.push_back(std::move(t));
    }
    return true;
  });
  std::vector<std::string> parts;
  std::string time;
  bool timed = false;
  auto offer = [&](std::string_view part) {
    std::string p = clip(collapseWhitespace(base::utf8::trimSpace(part)), kTextClipChars);
    // The first time label leaves the text and feeds the attributes; a later one is treated as an
    // ordinary part.
    if (!p.empty() && !timed && fastIsTime(p)) {
      time = std::move(p);
      timed = true;
      return;
    }
    if (p.empty() || has(parts, p) || parts.size() >= kItemMaxParts) return;
    parts.push_back(std::move(p));
  };
  if (const Node* p = presser()) {
    std::string l = p->label();
    // A label beginning with the first text would repeat it: "Alice, 10:24" over the texts Alice
    // and 10:24 is left out, and the texts are offered one by one.
    if (!l.empty() && !(!found.empty() && l.starts_with(found.front()))) offer(l);
  }
  for (const std::string& t : found) offer(t);
  if (parts.empty()) texts(kItemFallbackTexts, parts);
  Parts out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.text += kPartSeparator;
    out.text += parts[k];
  }
  if (timed) out.attrs = timeAttrs(time, clock);
  return out;
}

}  // namespace capture
