/*
 * Turns the child nodes of a list into items. Small predicates read a node's subtree to tell what
 * kind of row it is; classifier::rows() first scans the whole list for speakers and headers, then
 * tests each node against an ordered chain of cases in which the first match wins. Titles go to
 * sectionItems, and the rows below carry them as Group. Handled nodes are marked, and section
 * lookups skip marked kids.
 */
#include <algorithm>

#include "base/utf8.h"
#include "capture/actions.h"
#include "capture/classifier.h"
#include "capture/panels.h"
#include "capture/predicates.h"
#include "capture/speaker.h"

namespace capture {

namespace {

constexpr int kHeaderSearchDepth = 5;
constexpr int kFirstHeadingDepth = 4;
constexpr size_t kProseMinChars = 60;

// Text equal to the title is let through, so a row that repeats its title still counts as a
// header. The heading h is skipped with its whole subtree.
bool rowsOtherText(const Node& n, const Node* h, const std::string& title, bool includeHidden) {
  if (&n == h || (!includeHidden && n.hidden())) return false;
  if (textRoles.has(n.Role)) {
    std::string t = n.text();
    if (!t.empty() && t != title) return true;
  }
  return std::any_of(n.kids.begin(), n.kids.end(),
                     [&](const Node* k) { return rowsOtherText(*k, h, title, includeHidden); });
}

// inside is passed down by value, so a status ancestor covers its subtree but not its siblings. A
// labelled control sets other even within a status area, which keeps rows() from dropping that
// row.
void rowsStatus(const Node& n, bool inside, bool& status, bool& other) {
  inside = inside || n.Subrole.find("ApplicationStatus") != std::string::npos;
  if (textRoles.has(n.Role) && !n.text().empty()) (inside ? status : other) = true;
  if ((pressRoles.has(n.Role) || has(n.Actions, "AXPress")) && !n.label().empty()) other = true;
  for (const Node* k : n.kids) rowsStatus(*k, inside, status, other);
}

// chars runs on across siblings and levels: two texts of 30 characters together reach the 60
// needed. A visible heading settles it at once, whatever its length.
bool rowsProse(const Node& n, size_t& chars) {
  if (n.hidden()) return false;
  if (n.Role == "AXHeading") return true;
  if (textRoles.has(n.Role)) {
    chars += base::utf8::count(n.text());
    if (chars >= kProseMinChars) return true;
  }
  return std::any_of(n.kids.begin(), n.kids.end(), [&](const Node* k) { return rowsProse(*k, chars); });
}

std::vector<Node*> rowsUnusedKids(Node& n) {
  std::vector<Node*> out;
  for (Node* k : n.kids)
    if (!k->used) out.push_back(k);
  return out;
}

}  // namespace

// Searches in tree order, and depth 0 tests n alone. A hidden parent does not stop the descent;
// the check is on the heading itself.
Node* heading(Node& n, int depth, bool includeHidden) {
  if (n.Role == "AXHeading" && (includeHidden || !n.hidden()) && !n.text().empty()) return &n;
  if (depth > 0)
    for (Node* k : n.kids)
      if (Node* h = heading(*k, depth - 1, includeHidden)) return h;
  return nullptr;
}

std::string header2(Node& n, bool includeHidden) {
  Node* h = heading(n, kHeaderSearchDepth, includeHidden);
  if (!h) return {};
  std::string t = h->text();
  if (isSpeaker(t) || rowsOtherText(n, h, t, includeHidden)) return {};
  return t;
}

Node* firstHeading(Node& n) { return heading(n, kFirstHeadingDepth, false); }

bool headerOnly(Node& n) { return !header2(n, false).empty(); }

bool speakerRow(Node& n) {
  Node* h = firstHeading(n);
  return h && isSpeaker(h->text());
}

bool onlyStatus(const Node& n) {
  bool status = false, other = false;
  rowsStatus(n, false, status, other);
  return status && !other;
}

bool prose(const Node& n) {
  size_t chars = 0;
  return rowsProse(n, chars);
}

bool hasPress(const Node& n) {
  if (n.pressable() && !n.label().empty()) return true;
  return std::any_of(n.kids.begin(), n.kids.end(), [](const Node* k) { return hasPress(*k); });
}

// A lone wrapper kid is opened recursively until header and rows are siblings. The header may be
// hidden, but hidden rows are left out. Marking waits for the last check, so an empty result
// leaves the tree unmarked.
Section section(Node& n) {
  std::vector<Node*> kids = rowsUnusedKids(n);
  if (kids.size() == 1 && kids[0]->kids.size() > 1 && !heading(*kids[0], 0, true)) return section(*kids[0]);
  if (kids.size() < 2) return {};
  std::string title = header2(*kids[0], true);
  if (title.empty()) return {};
  Section s;
  for (size_t k = 1; k < kids.size(); ++k)
    if (!kids[k]->hidden()) s.nodes.push_back(kids[k]);
  if (s.nodes.empty()) return {};
  kids[0]->mark();
  s.title = std::move(title);
  return s;
}

// Walks like section() but marks nothing, and a missing title still comes back with its row count.
std::pair<std::string, int> peekSection(Node& n) {
  std::vector<Node*> kids = rowsUnusedKids(n);
  if (kids.size() == 1 && kids[0]->kids.size() > 1 && !heading(*kids[0], 0, true)) return peekSection(*kids[0]);
  if (kids.size() < 2) return {};
  int count = static_cast<int>(std::count_if(kids.begin() + 1, kids.end(), [](Node* k) { return !k->hidden(); }));
  if (count == 0) return {};
  return {header2(*kids[0], true), count};
}

// The first copy stays. "hello" twice under one speaker becomes one item, "hi" from two speakers
// stays twice, and a "step" clashes with the same text in any group.
std::vector<Item> dedupe(std::vector<Item> items) {
  std::vector<Item> out;
  out.reserve(items.size());
  for (Item& it : items) {
    bool drop = std::any_of(out.begin(), out.end(), [&](const Item& e) {
      if (e.Text != it.Text) return false;
      return e.Group == it.Group || it.Group == "step" || e.Group == "step";
    });
    if (!drop) out.push_back(std::move(it));
  }
  return out;
}

std::vector<Item> classifier::rows(const std::vector<Node*>& nodes, const std::string& group) {
  std::string g = group;
  bool convoGroup = false;
  size_t headerOnlyCount = 0;
  // One speaker row makes the whole list a conversation, rows above it included, so this must be
  // known before the first item is built.
  for (Node* n : nodes) {
    if (speakerRow(*n)) convoGroup = true;
    if (headerOnly(*n)) ++headerOnlyCount;
  }
  std::vector<Item> items;
  auto append = [&](std::vector<Item> more) {
    for (Item& it : more) items.push_back(std::move(it));
  };
  for (Node* n : nodes) {
    if (convoGroup && onlyStatus(*n)) {
      n->mark();
      continue;
    }
    if (Node* h = firstHeading(*n); h && isSpeaker(h->text())) {
      append(message(*n, h));
      n->mark();
      continue;
    }
    if (convoGroup && prose(*n)) {
      append(message(*n, nullptr));
      n->mark();
      continue;
    }
    // If all rows are header-only, they have no rows to title and fall through to plain items.
    if (headerOnlyCount < nodes.size()) {
      if (std::string t = header2(*n, false); !t.empty()) {
        sectionItems.push_back(sectionItem(*n, t));
        n->mark();
        // Later rows take this title until the next header; the nested sections below leave g
        // alone.
        g = t;
        continue;
      }
      if (!convoGroup)
        if (auto rs = regionSection(*n)) {
          sectionItems.push_back(sectionItem(*rs->header, rs->title));
          rs->header->mark();
          append(rows(rs->rest, rs->title));
          n->mark();
          continue;
        }
      Node* hdr = sectionHeader(*n);
      if (Section s = section(*n); !s.title.empty()) {
        if (hdr) sectionItems.push_back(sectionItem(*hdr, s.title));
        append(rows(s.nodes, s.title));
        n->mark();
        continue;
      }
    }
    if (!convoGroup)
      if (auto lines = panelLines(*n)) {
        for (const panelLine& line : *lines) items.push_back(line.item(g));
        n->mark();
        continue;
      }
    Node::Parts parts = n->itemParts();
    Item it;
    it.Text = clip(parts.text, kRowTextMaxChars);
    if (parts.attrs) it.Attrs = std::move(*parts.attrs);
    it.Group = convoGroup && g.empty() && hasPress(*n) ? "step" : g;
    const Node* p = n->presser();
    it.ref = p ? p->i : -1;
    if (auto acts = rowActs(*n, p)) it.acts = std::move(*acts);
    items.push_back(std::move(it));
    n->mark();
  }
  // Plain lists may hold equal rows, so they are not deduplicated.
  if (convoGroup) return dedupe(std::move(items));
  return items;
}

}  // namespace capture
