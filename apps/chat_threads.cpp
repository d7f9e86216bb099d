/*
 * Reads the conversation list of the codex and grok apps from their accessibility trees into one
 * threads atom. For codex, tarnCodexThreads() walks the lists in turn with a CodexList, which
 * carries the current project, date section and last header from child to child, because a heading
 * applies to the rows that follow it. Small recognisers decide whether a subtree is a row, a
 * header or a show-more button, and decline when it is ambiguous. mergeCodexThreadCache() then
 * adds remembered rows that are not on screen now.
 */
#include "apps/chat_threads.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <set>

#include "apps/chat_vocab.h"
#include "base/utf8.h"
#include "capture/predicates.h"

namespace apps {

using capture::Atom;
using capture::Item;
using capture::Node;
namespace utf8 = base::utf8;

namespace {

// Looked up with trimmed labels in their original case, so spellings are listed as they appear.
// One of these buttons is the evidence on which the row recognisers accept a conversation.
constexpr std::string_view kChatActions[] = {"归档聊天",   "归档",         "Archive chat", "Archive",     "取消归档",
                                             "取消归档聊天", "Unarchive chat", "Unarchive",  "置顶聊天",    "置顶",
                                             "取消置顶聊天", "取消置顶",     "Pin chat",     "Pin",         "Unpin chat",
                                             "Unpin"};
// Menu buttons that may sit in a row without counting as its title or as evidence for it.
constexpr std::string_view kIgnoredMenu[] = {"更多操作", "更多",       "More options", "More actions", "More",
                                             "重命名",   "重命名聊天", "Rename",       "Rename chat",  "删除",
                                             "删除聊天", "Delete",     "Delete chat"};
constexpr std::string_view kActivityButton[] = {"活动视图选项", "Activity view options"};
// This table and kDateSections are searched with lower-cased text, so keep the entries in lower
// case.
constexpr std::string_view kGenericSections[] = {"项目", "projects", "聊天历史记录", "chat history"};
constexpr std::string_view kDateSections[] = {
    "今天",     "昨天",     "前 7 天",        "前7天",       "过去 7 天",        "过去7天",      "过去 30 天",
    "过去30天", "本周",     "上周",           "本月",        "更早",             "today",        "yesterday",
    "previous 7 days", "last 7 days", "previous 30 days", "last 30 days", "this week", "last week", "this month",
    "older"};
constexpr std::string_view kShowMoreExact[] = {"more", "更多", "显示更多", "查看更多", "加载更多", "展开更多"};
constexpr std::string_view kShowMorePrefixes[] = {"显示更多", "查看更多", "加载更多"};
constexpr std::string_view kShowMorePlain[] = {"more", "更多", "显示更多", "显示更多会话"};

std::string trimmed(std::string_view s) { return std::string(utf8::trimSpace(s)); }
std::string lowered(std::string_view s) { return utf8::lower(utf8::trimSpace(s)); }

bool visible(const Node& n) { return !collapsed(n); }
bool hasPress(const Node& n) { return capture::has(n.Actions, "AXPress"); }
bool pressableRole(const Node& n) { return capture::pressRoles.has(n.Role); }
bool plainGroup(const Node& n) { return n.Role == "AXGroup" && n.Subrole.empty(); }
bool appGroup(const Node& n) { return n.Role == "AXGroup" && n.Subrole == "AXApplicationGroup"; }
bool isButton(const Node& n) { return n.Role == "AXButton"; }
bool imageOrText(const Node& n) { return n.Role == "AXImage" || n.Role == "AXStaticText"; }

bool chatAction(const Node& n) { return isCodexChatAction(n.label()); }
bool ignoredMenu(const Node& n) { return inTable(kIgnoredMenu, trimmed(n.label())); }
bool isGenericSection(std::string_view s) { return inTable(kGenericSections, lowered(s)); }
bool isDateSection(std::string_view s) { return inTable(kDateSections, lowered(s)); }

// The state word of a status element, empty when the node is none.
std::string statusOf(const Node& n, const StateTable& states) {
  if (n.Role != "AXGroup" || n.Subrole != "AXApplicationStatus") return "";
  auto it = states.find(trimmed(n.label()));
  return it == states.end() ? "" : it->second;
}

// The heading's label or the static text's text, trimmed; empty for other nodes.
std::string headingOrText(const Node& n) {
  if (n.Role == "AXHeading") return trimmed(n.label());
  if (n.Role == "AXStaticText") return trimmed(n.text());
  return "";
}

bool inNavigation(const Node& n) {
  // The web area is tested before the landmark, so a navigation subrole on the web area itself
  // does not count. within() tests in the opposite order.
  for (const Node* p = &n; p; p = p->parent) {
    if (p->Role == "AXWebArea") return false;
    if (p->Subrole == "AXLandmarkNavigation") return true;
  }
  return false;
}

// An ancestor-or-self with the subrole before the enclosing web area.
bool within(const Node& n, std::string_view subrole) {
  for (const Node* p = &n; p; p = p->parent) {
    if (p->Subrole == subrole) return true;
    if (p->Role == "AXWebArea") return false;
  }
  return false;
}

// A button value of this kind is read as a folded toggle.
bool offFalse(const Node& n) { return n.Value == "0" || n.Value == "false"; }

// True for a subtree made of nothing but text, images and groups without a press action. An empty
// group passes; nesting beyond kThreadNestDepth fails, since what lies there was not examined.
bool passiveNonPressable(const Node& n, int depth) {
  if (depth > kThreadNestDepth || pressableRole(n) || hasPress(n)) return false;
  if (imageOrText(n)) return true;
  if (n.Role != "AXGroup") return false;
  for (const Node* k : n.kids)
    if (!passiveNonPressable(*k, depth + 1)) return false;
  return true;
}

// Accepts a subtree that holds chat-action or menu buttons beside passive content, and adds the
// chat actions to counter. Bare text passes too with counter unchanged, so the caller must check
// the counter before taking this as proof of an action. The counter may have grown even when the
// result is false.
bool codexActionOnlySubtree(const Node& n, int& counter, int depth) {
  if (depth > kThreadNestDepth || n.hidden()) return false;
  if (isButton(n)) {
    if (chatAction(n)) {
      ++counter;
      return true;
    }
    return ignoredMenu(n);
  }
  if (pressableRole(n) || hasPress(n)) return false;
  if (imageOrText(n)) return true;
  if (n.Role != "AXGroup" || n.kids.empty()) return false;
  bool some = false;
  for (const Node* k : n.kids) {
    if (k->hidden()) continue;
    if (isButton(*k) && (chatAction(*k) || ignoredMenu(*k))) {
      if (chatAction(*k)) ++counter;
      some = true;
      continue;
    }
    if (codexActionOnlySubtree(*k, counter, depth + 1)) {
      some = true;
      continue;
    }
    // Empty groups fail the recursive test above but do no harm here, so they are passed over.
    if (passiveNonPressable(*k, depth + 1)) continue;
    return false;
  }
  return some;
}

// Recognises the extra first child of the current page's row: an unlabelled group around one
// hidden text, followed by a button with the row's own label. single() drops that child so that
// the button comes first.
bool codexCurrentPrefix(const Node& n, const std::vector<Node*>& kids) {
  if (!n.CurrentPage || kids.size() < 2) return false;
  const Node& b = *kids[1];
  if (b.Role != "AXButton" || !b.CurrentPage || b.Disabled || b.label() != n.label()) return false;
  const Node& g = *kids[0];
  if (!plainGroup(g) || !g.label().empty() || g.CurrentPage || g.kids.size() != 1) return false;
  std::vector<std::string> acts = g.Actions;
  // Sorted on a copy, so the order in which the node reports its two actions does not matter.
  std::sort(acts.begin(), acts.end());
  if (acts != std::vector<std::string>{"AXScrollToVisible", "AXShowMenu"}) return false;
  const Node& t = *g.kids[0];
  return t.Role == "AXStaticText" && t.Frame.size() == 4 && t.hidden() && t.kids.empty() && t.Actions.empty() &&
         !t.CurrentPage;
}

// An activity list is known by a popup button two levels below it: list, group, button. In such a
// list row() stores headings as activitySection instead of Group.
bool codexActivityList(const Node& list) {
  if (list.Subrole != "AXContentList" || !inNavigation(list)) return false;
  for (const Node* k : list.kids) {
    if (k->Role != "AXGroup" || !visible(*k) || hasPress(*k)) continue;
    for (const Node* g : k->kids)
      if (g->Role == "AXPopUpButton" && visible(*g) && inTable(kActivityButton, trimmed(g->label()))) return true;
  }
  return false;
}

// The one enabled show-more button of the node, or null.
const Node* codexShowMoreButton(const Node& n) {
  if (!visible(n)) return nullptr;
  if (isButton(n)) return !n.Disabled && isCodexShowMoreLabel(n.label()) ? &n : nullptr;
  if (n.Role != "AXGroup" || hasPress(n) || n.Subrole == "AXApplicationGroup") return nullptr;
  const Node* found = nullptr;
  bool bad = false;
  auto walk = [&](auto& self, const Node& x, int depth) -> void {
    if (bad || depth > kThreadNestDepth) return;
    for (const Node* k : x.kids) {
      if (bad) return;
      if (k->hidden() || k->Role == "AXWebArea" || k->Role == "AXList") continue;
      // An application group marks a conversation row, so the subtree is more than a show-more
      // button.
      if (appGroup(*k)) {
        bad = true;
        return;
      }
      if (isButton(*k)) {
        // A second match, a disabled one or a button with another label rejects the whole subtree,
        // so a row that happens to contain such a label is not taken for the button.
        if (!k->Disabled && isCodexShowMoreLabel(k->label()) && !found) found = k;
        else bad = true;
        continue;
      }
      self(self, *k, depth + 1);
    }
  };
  walk(walk, n, 1);
  return bad ? nullptr : found;
}

// An empty name means that the node is no project header. toggle is the button to press to unfold
// the project, and action records that a project action button was seen.
struct HeaderInfo {
  std::string name;
  const Node* toggle = nullptr;
  bool action = false;
  bool collapsed = false;
};

// The name comes first from a project action button: "New chat in demo" gives "demo". Failing
// that, a sole enabled button in a folded header supplies it, unless its label is a known section
// title.
HeaderInfo codexProjectHeaderInfo(const Node& n) {
  HeaderInfo h;
  if (!visible(n) || n.Role == "AXList" || n.Role == "AXWebArea") return h;
  std::string actionName, title;
  std::vector<const Node*> collected;
  bool folded = false;
  auto walk = [&](auto& self, const Node& x, int depth) -> void {
    if (depth > kThreadNestDepth || x.hidden() || x.Role == "AXWebArea" || x.Role == "AXList") return;
    if (depth > 0 && appGroup(x)) return;
    if (isButton(x)) {
      std::string label = trimmed(x.label());
      if (std::string name = extractCodexProjectActionName(label); !name.empty()) {
        if (actionName.empty()) actionName = name;
        // Buttons that are not project, chat, menu or show-more actions are kept as possible
        // toggles.
        h.action = true;
      } else if (!isCodexChatAction(label) && !inTable(kIgnoredMenu, label) && !isCodexShowMoreLabel(label)) {
        collected.push_back(&x);
      }
      if (offFalse(x)) folded = true;
      // Stops at the button, so text inside it is not read as a heading.
      return;
    }
    if (title.empty())
      if (std::string t = headingOrText(x); !t.empty() && !isGenericSection(t) && !isDateSection(t)) title = t;
    for (const Node* k : x.kids) self(self, *k, depth + 1);
  };
  walk(walk, n, 0);
  h.collapsed = folded;
  if (!actionName.empty()) h.name = actionName;
  else if (h.action) h.name = title;
  else if (collected.size() == 1 && !collected[0]->Disabled && folded) {
    std::string label = trimmed(collected[0]->label());
    if (!isGenericSection(label) && !isDateSection(label)) h.name = label;
  }
  if (h.name.empty()) return HeaderInfo{};
  // The toggle is the enabled button that carries the project's name; failing that, a sole enabled
  // button without a label will do.
  for (const Node* b : collected)
    if (!b->Disabled && trimmed(b->label()) == h.name) {
      h.toggle = b;
      if (offFalse(*b)) h.collapsed = true;
      break;
    }
  if (!h.toggle && collected.size() == 1 && !collected[0]->Disabled && trimmed(collected[0]->label()).empty())
    h.toggle = collected[0];
  return h;
}

// Looks at the nearest visible sibling before the node. Its name is used when it has a project
// action button, so a plain folded button does not lend its label to the list.
std::string codexSiblingProjectHeader(const Node& n) {
  if (!n.parent) return "";
  const Node* last = nullptr;
  for (const Node* k : n.parent->kids) {
    if (k == &n) break;
    if (visible(*k)) last = k;
  }
  if (!last) return "";
  HeaderInfo h = codexProjectHeaderInfo(*last);
  return h.action ? h.name : "";
}

std::string codexNestedStatus(const Node& n, const StateTable& states) {
  std::string state;
  int count = 0;
  auto walk = [&](auto& self, const Node& x, int depth) -> void {
    if (depth > kThreadNestDepth || x.hidden()) return;
    if (std::string s = statusOf(x, states); !s.empty()) {
      state = s;
      ++count;
    }
    for (const Node* k : x.kids) self(self, *k, depth + 1);
  };
  walk(walk, n, 0);
  // Two status elements give no state, even if they say the same, because neither can be tied to
  // the row.
  return count == 1 ? state : "";
}

// Returns the title button of a row built as an application group with no press action of its own.
// It needs one title button, an echo of its label as text inside it, and at least one chat action.
// For example, a button "Fix login" containing the text "Fix login", with "Archive chat" beside
// it, is a row.
const Node* codexNestedRow(const Node& n) {
  if (!visible(n) || !appGroup(n) || hasPress(n) || n.Disabled || n.kids.empty()) return nullptr;
  int actions = 0;
  const Node* title = nullptr;
  for (const Node* k : n.kids) {
    if (isButton(*k)) {
      if (chatAction(*k)) {
        ++actions;
        continue;
      }
      if (ignoredMenu(*k)) continue;
      if (title) return nullptr;
      title = k;
      continue;
    }
    // Tested first, because codexActionOnlySubtree() turns down hidden parts and empty groups,
    // which are harmless in a row.
    if (passiveNonPressable(*k, 1)) continue;
    if (!codexActionOnlySubtree(*k, actions, 1)) return nullptr;
  }
  if (!title || !visible(*title) || title->Disabled || title->label().empty()) return nullptr;
  std::string want = trimmed(title->label());
  int echoes = 0;
  bool bad = false;
  auto walk = [&](auto& self, const Node& x, int level) -> void {
    for (const Node* k : x.kids) {
      if (bad) return;
      // Below the depth limit a further group rejects the row, since its content would go unread.
      if (level > kThreadNestDepth) {
        if (k->Role == "AXGroup" && !hasPress(*k)) bad = true;
        continue;
      }
      if (imageOrText(*k)) {
        if (hasPress(*k)) bad = true;
        else if (k->Role == "AXStaticText" && visible(*k) && trimmed(k->text()) == want) ++echoes;
        continue;
      }
      if (isButton(*k)) {
        // Chat actions may also sit inside the title button, and they count towards the one
        // required.
        if (chatAction(*k)) ++actions;
        else if (!ignoredMenu(*k)) bad = true;
        continue;
      }
      if (k->Role == "AXGroup" && !hasPress(*k)) {
        self(self, *k, level + 1);
        continue;
      }
      if (pressableRole(*k) || hasPress(*k)) bad = true;
    }
  };
  walk(walk, *title, 1);
  // No echo, or more than one, leaves it unclear that this button is the title.
  if (bad || echoes != 1 || actions < 1) return nullptr;
  return title;
}

struct DirectRow {
  const Node* button = nullptr;
  std::string state;
};

// Finds a row that has no application group: a group with a chat action and one other usable
// button, which becomes the title. Two such buttons make the title ambiguous and give no row.
std::optional<DirectRow> codexDirectRow(const Node& n, const StateTable& states) {
  if (!visible(n) || n.Role != "AXGroup" || hasPress(n) || n.Subrole == "AXApplicationGroup") return std::nullopt;
  bool reject = false, action = false;
  std::vector<std::string> statuses;
  std::vector<const Node*> candidates;
  auto walk = [&](auto& self, const Node& x, int belowButton) -> void {
    for (const Node* k : x.kids) {
      if (reject) return;
      if (k->hidden() || k->Role == "AXWebArea" || k->Role == "AXList") continue;
      if (belowButton > kThreadNestDepth) continue;
      if (appGroup(*k)) {
        reject = true;
        return;
      }
      if (std::string s = statusOf(*k, states); !s.empty()) statuses.push_back(s);
      // Stays 0 outside buttons and counts levels below the nearest button above, so the depth
      // limit applies to button content and not to the wrappers around it.
      int next = belowButton > 0 ? belowButton + 1 : 0;
      if (isButton(*k)) {
        std::string label = trimmed(k->label());
        if (isCodexChatAction(label)) action = true;
        else if (!k->Disabled && !label.empty() && !inTable(kIgnoredMenu, label) &&
                 extractCodexProjectActionName(label).empty())
          candidates.push_back(k);
        next = 1;
      }
      self(self, *k, next);
    }
  };
  walk(walk, n, 0);
  if (reject || !action || candidates.size() != 1) return std::nullopt;
  return DirectRow{candidates[0], statuses.size() == 1 ? statuses[0] : ""};
}

// The last project header and the number of items added since. flush() reads it to tell whether
// the project showed anything.
struct Pending {
  std::string name;
  const Node* toggle = nullptr;
  bool action = false;
  bool collapsed = false;
  int rows = 0;
};

// Reading state for the codex lists. The atom gathers items across lists, while group, section,
// activity and pending are set again for each list by tarnCodexThreads().
struct CodexList {
  const StateTable& states;
  std::optional<Atom> atom;
  const Node* list = nullptr;
  std::string group, section;
  bool activity = false;
  Pending pending;

  void ensure() {
    // An atom that already has items is kept, so its ref stays with the list that gave the first
    // item.
    if (atom && !atom->Items.empty()) return;
    Atom a;
    a.Name = std::string(chat::kThreads);
    a.Kind = "list";
    a.ref = list->i;
    atom = std::move(a);
  }
  bool hasItems() const { return atom && !atom->Items.empty(); }

  void row(std::string text, int ref, std::string state) {
    Item it;
    it.Text = std::move(text);
    it.ref = ref;
    if (!state.empty()) it.Attrs["state"] = std::move(state);
    if (activity) {
      // In an activity list the heading becomes activitySection and Group stays empty. Elsewhere a
      // row under project "demo" and date "today" gets Group "demo" and activitySection "today".
      if (!group.empty()) it.Attrs["activitySection"] = group;
    } else {
      it.Group = group;
      if (!section.empty()) it.Attrs["activitySection"] = section;
    }
    // Counting the row keeps flush() from also offering to expand the project.
    ++pending.rows;
    ensure();
    atom->Items.push_back(std::move(it));
  }
  void more(const Node& b) {
    // With no item read yet and no group, nothing ties the button to a conversation list, so it is
    // dropped.
    if (!hasItems() && group.empty()) return;
    Item it;
    it.Text = codexShowMoreText(b.label());
    it.Group = group;
    it.ref = b.i;
    it.Attrs = {{"more", "1"}, {"sidebar", "1"}};
    ++pending.rows;
    if (!atom) ensure();
    atom->Items.push_back(std::move(it));
  }
  // Closes the last header. If no item followed it and it has a toggle, an item that unfolds the
  // project is added. Two headers in a row, "demo" then "web", give "展开 demo 会话" for the first. It
  // runs before a new heading takes over and at the end of each list.
  void flush() {
    if (!pending.name.empty() && pending.rows == 0 && pending.toggle && (pending.action || pending.collapsed)) {
      Item it;
      it.Text = "展开 " + pending.name + " 会话";
      it.Group = pending.name;
      it.ref = pending.toggle->i;
      it.Attrs = {{"collapsed", "1"}, {"sidebar", "1"}};
      if (!atom) ensure();
      atom->Items.push_back(std::move(it));
    }
    pending = {};
  }
  void header(const HeaderInfo& h) {
    // Must run before pending is overwritten, or a folded project directly above this one would be
    // lost.
    flush();
    pending = {h.name, h.toggle, h.action, h.collapsed, 0};
    group = h.name;
    section.clear();
  }
  // A general section title ends the current project, so the rows after it belong to no group.
  void generic() {
    flush();
    group.clear();
    section.clear();
  }

  void read(const Node& l, bool sidebar);
  bool nestedWrapper(const Node& child);
  bool sectionGroup(const Node& child);
  void single(const Node& child);
};

// Reads application-group rows out of a sidebar child, looking through one plain wrapper with a
// single child. It returns true once such a group is seen, even if no row could be read from it,
// so that read() does not try the child again.
bool CodexList::nestedWrapper(const Node& child) {
  if (child.Role != "AXGroup" || !visible(child) || hasPress(child)) return false;
  bool any = false;
  for (const Node* g : child.kids) {
    const Node* x = g;
    if (plainGroup(*x) && visible(*x) && !hasPress(*x) && x->kids.size() == 1) x = x->kids[0];
    if (!appGroup(*x) || hasPress(*x)) continue;
    any = true;
    if (const Node* title = codexNestedRow(*x)) row(trimmed(title->label()), title->i, codexNestedStatus(*x, states));
  }
  return any;
}

// Handles a group that holds several list entries in one child. The entries are collected first
// and applied only if a conversation row is among them. header() and generic() change the list's
// state, so applying them early would distort it when single() reads the same child afterwards.
bool CodexList::sectionGroup(const Node& child) {
  if (!plainGroup(child) || !visible(child) || hasPress(child) || child.kids.size() <= 1) return false;
  enum class kind { nested, direct, more, header, date, generic };
  struct entry {
    kind k;
    const Node* n;
    std::string state;
    HeaderInfo h;
    std::string text;
  };
  std::vector<entry> seen;
  bool rows = false;
  for (const Node* k : child.kids) {
    if (!visible(*k)) continue;
    // The order matters: rows are tried before buttons and headers, and the first recogniser that
    // accepts a child settles its kind.
    if (appGroup(*k) && !hasPress(*k))
      if (const Node* title = codexNestedRow(*k)) {
        seen.push_back({kind::nested, title, codexNestedStatus(*k, states), {}, {}});
        rows = true;
        continue;
      }
    if (auto d = codexDirectRow(*k, states)) {
      seen.push_back({kind::direct, d->button, d->state, {}, {}});
      rows = true;
      continue;
    }
    if (const Node* b = codexShowMoreButton(*k)) {
      seen.push_back({kind::more, b, "", {}, {}});
      continue;
    }
    if (HeaderInfo h = codexProjectHeaderInfo(*k); !h.name.empty()) {
      seen.push_back({kind::header, k, "", h, {}});
      continue;
    }
    if (k->Role == "AXStaticText" || k->Role == "AXHeading") {
      std::string t = trimmed(k->text());
      if (t.empty()) t = trimmed(k->label());
      if (isDateSection(t)) seen.push_back({kind::date, k, "", {}, t});
      else if (isGenericSection(t)) seen.push_back({kind::generic, k, "", {}, t});
    }
  }
  if (!rows) return false;
  // Applied in tree order, because headers, dates and section titles govern the rows that come
  // after them.
  for (entry& e : seen) switch (e.k) {
      case kind::nested:
      case kind::direct:
        row(trimmed(e.n->label()), e.n->i, e.state);
        break;
      case kind::more:
        more(*e.n);
        break;
      case kind::header:
        header(e.h);
        break;
      case kind::date:
        section = e.text;
        break;
      case kind::generic:
        generic();
        break;
    }
  return true;
}

// Reads a child as at most one thing, tried in this order: conversation row, show-more button,
// project header, heading. One walk first collects the evidence for that choice.
void CodexList::single(const Node& child) {
  bool anyApp = false, action = false, ambiguous = false;
  std::vector<const Node*> statuses;
  std::string text;
  const Node* pressRow = nullptr;
  const Node* pressButton = nullptr;
  auto walk = [&](auto& self, const Node& x) -> void {
    if (x.hidden() || x.Role == "AXWebArea" || x.Role == "AXList") return;
    if (appGroup(x)) {
      anyApp = true;
      if (hasPress(x)) {
        // Works on a copy of the child list, so dropping the leading filler does not alter the
        // tree.
        std::vector<Node*> kids = x.kids;
        size_t at = 0;
        // Skips hidden empty groups at the front. What counts is that the first real child is a
        // visible button.
        while (at < kids.size() && kids[at]->Role == "AXGroup" && kids[at]->Subrole == "AXEmptyGroup" &&
               kids[at]->hidden() && kids[at]->kids.empty() && !hasPress(*kids[at]))
          ++at;
        kids.erase(kids.begin(), kids.begin() + static_cast<std::ptrdiff_t>(at));
        if (codexCurrentPrefix(x, kids)) kids.erase(kids.begin());
        if (!kids.empty() && kids[0]->Role == "AXButton" && visible(*kids[0])) {
          // A second pressable row makes the child ambiguous, and it is then left out.
          if (pressRow) ambiguous = true;
          else {
            pressRow = &x;
            pressButton = kids[0];
          }
        }
      }
    }
    if (std::string s = statusOf(x, states); !s.empty()) statuses.push_back(&x);
    if (text.empty()) text = headingOrText(x);
    if (isButton(x) && chatAction(x)) action = true;
    for (const Node* k : x.kids) self(self, *k);
  };
  walk(walk, child);
  if (!anyApp && action) {
    if (auto d = codexDirectRow(child, states)) row(trimmed(d->button->label()), d->button->i, d->state);
    // Returns even when no row was recognised, so a child with chat actions is not read as a
    // header or heading.
    return;
  }
  if (anyApp) {
    // An application group is accepted when one pressable row and a chat action were found. Its
    // ref is the group, which takes the press, while the text comes from its button.
    if (ambiguous || !action || !pressRow || pressRow->Disabled) return;
    std::string rowText = trimmed(pressButton->label());
    if (rowText.empty()) return;
    std::string state;
    // A status counts when it is the only one and lies inside the row, so a badge elsewhere in the
    // child is not attributed to it.
    if (statuses.size() == 1 && inside(*statuses[0], *pressRow)) state = statusOf(*statuses[0], states);
    row(rowText, pressRow->i, state);
    return;
  }
  if (const Node* b = codexShowMoreButton(child)) {
    more(*b);
    return;
  }
  if (HeaderInfo h = codexProjectHeaderInfo(child); !h.name.empty()) {
    header(h);
    return;
  }
  if (text.empty()) return;
  // In an activity list a date falls through to the last branch and becomes the group, which row()
  // then writes as activitySection. In other lists it sets section and leaves the project in
  // force.
  if (!activity && isDateSection(text)) section = text;
  else if (isGenericSection(text)) generic();
  else {
    // Any other heading starts a new group, so the header before it has to be closed first.
    flush();
    group = text;
    section.clear();
  }
}

// Tries the readers from the most specific to the most general and stops at the first that handles
// the child. The final flush() covers a folded project at the end of the list.
void CodexList::read(const Node& l, bool sidebar) {
  list = &l;
  for (const Node* child : l.kids) {
    if (sidebar && nestedWrapper(*child)) continue;
    if (sectionGroup(*child)) continue;
    single(*child);
  }
  flush();
}

}  // namespace

bool isCodexChatAction(std::string_view label) { return inTable(kChatActions, trimmed(label)); }

// Takes the project name out of an action label and returns empty if there is none. "在 demo
// 中开始新聊天" gives "demo", and "Demo project actions" gives "Demo" in its own case, as only the
// comparison is lower-cased.
std::string extractCodexProjectActionName(std::string_view label) {
  std::string t = trimmed(label);
  std::string_view v(t);
  std::string name;
  // The size test guards against prefix and suffix sharing one space. "在 中开始新聊天" matches both but
  // has 22 bytes where 23 are needed, and the length passed to substr() would wrap around.
  if (v.starts_with("在 ") && v.ends_with(" 中开始新聊天") && v.size() >= std::string_view("在  中开始新聊天").size())
    name = v.substr(std::string_view("在 ").size(), v.size() - std::string_view("在  中开始新聊天").size());
  else if (v.ends_with(" 的项目操作"))
    name = v.substr(0, v.size() - std::string_view(" 的项目操作").size());
  else {
    std::string l = utf8::lower(v);
    std::string_view lv(l);
    for (std::string_view p : {"start a new chat in ", "new chat in ", "project actions for "})
      if (lv.starts_with(p)) {
        // The rest keeps its own case: lower-casing keeps the byte length for these prefixes.
        name = v.substr(p.size());
        break;
      }
    if (name.empty() && lv.ends_with(" project actions"))
      name = v.substr(0, v.size() - std::string_view(" project actions").size());
  }
  return trimmed(name);
}

bool isCodexShowMoreLabel(std::string_view label) {
  std::string t = trimmed(label);
  if (t.empty()) return false;
  // Matches "Show more" and "Show 5 more", but not "Show 5 more chats", because the whole label
  // has to fit.
  static const RE2 show(R"((?i)^show\s+(?:\d+\s+)?more$)");
  if (RE2::FullMatch(t, show)) return true;
  std::string l = utf8::lower(t);
  return inTable(kShowMoreExact, l) || startsWithAny(kShowMorePrefixes, t);
}

std::string codexShowMoreText(std::string_view label) {
  std::string t = trimmed(label);
  // Plain labels share one text; others keep their wording, so a count stays visible: "Show 5
  // more" becomes "显示更多会话 (Show 5 more)".
  if (inTable(kShowMorePlain, utf8::lower(t))) return "显示更多会话";
  return "显示更多会话 (" + t + ")";
}

// Merges the accepted lists into one atom, or returns nothing if they yield no item. Null,
// invisible and out-of-scope nodes are skipped, and an empty inScope filter accepts every list.
std::optional<Atom> tarnCodexThreads(const std::vector<const Node*>& lists, const NodeFilter& inScope,
                                     std::string_view app, const StateTable& states) {
  if (app != "codex") return std::nullopt;
  CodexList r{states};
  for (const Node* l : lists) {
    if (!l || l->Role != "AXList" || (inScope && !inScope(*l)) || !visible(*l)) continue;
    r.activity = codexActivityList(*l);
    bool sidebar = l->Subrole == "AXContentList" && inNavigation(*l);
    // A heading of one list must not carry over to the next.
    r.group.clear();
    r.section.clear();
    r.pending = {};
    if (sidebar) {
      std::string label = trimmed(l->label());
      bool fromLabel = false;
      if (!label.empty() && !isGenericSection(label)) {
        // The sidebar list's own label comes first: a date sets the section, any other name the
        // group. Without a group from the label, the project header just before the list supplies
        // it, so a list labelled "today" can have both.
        if (isDateSection(label)) r.section = label;
        else {
          r.group = label;
          fromLabel = true;
        }
      }
      if (!fromLabel) r.group = codexSiblingProjectHeader(*l);
    }
    r.read(*l, sidebar);
  }
  if (!r.hasItems()) return std::nullopt;
  return r.atom;
}

// Reads the one list that lies in both a complementary and a region landmark and outside a tab
// panel. A row is a list child whose first node is an enabled button starting with two texts, the
// first being the title.
std::optional<Atom> tarnGrokThreads(const std::vector<Node>& nodes, const NodeFilter& inScope) {
  std::optional<Atom> out;
  for (const Node& l : nodes) {
    if (l.Role != "AXList" || (inScope && !inScope(l)) || !visible(l)) continue;
    if (!within(l, "AXLandmarkComplementary") || !within(l, "AXLandmarkRegion") || within(l, "AXTabPanel")) continue;
    std::vector<Item> rows;
    for (const Node* k : l.kids) {
      if (!visible(*k) || k->kids.empty()) continue;
      const Node& b = *k->kids[0];
      if (b.Role != "AXButton" || !visible(b) || b.Disabled || b.kids.size() < 2) continue;
      if (b.kids[0]->Role != "AXStaticText" || b.kids[1]->Role != "AXStaticText") continue;
      std::string t = b.kids[0]->text();
      if (t.empty()) continue;
      Item it;
      it.Text = std::move(t);
      it.ref = b.i;
      rows.push_back(std::move(it));
    }
    // Lists without rows do not count towards the ambiguity test. With two lists that have rows,
    // nothing is returned, since neither can be preferred.
    if (rows.empty()) continue;
    if (out) return std::nullopt;
    Atom a;
    a.Name = std::string(chat::kThreads);
    a.Kind = "list";
    a.ref = l.i;
    a.Items = std::move(rows);
    out = std::move(a);
  }
  return out;
}

namespace {

// A missing attribute reads as empty, so callers cannot tell it from one set to "".
std::string attr(const Item& it, std::string_view k) {
  auto f = it.Attrs.find(std::string(k));
  return f == it.Attrs.end() ? "" : f->second;
}

// An atom marked cached was built from memory, so it must not be taken for the live list and used
// to refresh the cache.
bool visibleRowAtom(const Atom& a) {
  if (a.Name != chat::kThreads || a.Kind != "list") return false;
  auto one = [&](std::string_view k) {
    auto f = a.Attrs.find(std::string(k));
    return f != a.Attrs.end() && f->second == "1";
  };
  return !one("more") && !one("collapsed") && !one("cached");
}

bool rowOfList(const Item& it) { return attr(it, "more") != "1" && attr(it, "collapsed") != "1" && attr(it, "cached") != "1"; }

Item cachedRow(const codexThreadCacheEntry& e, bool withUid) {
  Item it;
  it.Text = e.text;
  it.Group = e.group;
  // A remembered row has no node in the current dump, hence the negative ref.
  it.ref = -1;
  it.Attrs = {{"cached", "1"}, {"sidebar", "1"}};
  if (withUid && !e.uid.empty()) it.Attrs["uid"] = e.uid;
  if (!e.activitySection.empty()) it.Attrs["activitySection"] = e.activitySection;
  if (!e.state.empty()) it.Attrs["state"] = e.state;
  return it;
}

}  // namespace

// Works in three steps: bring the cache up to date from the rows on screen, trim it, then place
// the remembered rows among the live ones. If the list is absent, a fully cached atom may stand in
// for it.
void mergeCodexThreadCache(capture::AXDriver& d, std::vector<Atom>& atoms, base::SysTime now) {
  // A missing or locked dump says nothing about the list, so the cache is left as it was.
  if (!d.dump || d.dump->Locked) return;
  auto cache = std::dynamic_pointer_cast<codexThreadCache>(d.codexThreadCache);
  // The cache belongs to one bundle and one window scope. A change of either starts an empty one,
  // so rows of another window do not appear here.
  if (!cache || cache->bundle != d.Bundle || cache->scope != d.dump->WindowScope) {
    cache = std::make_shared<codexThreadCache>();
    cache->bundle = d.Bundle;
    cache->scope = d.dump->WindowScope;
  }
  d.codexThreadCache = cache;
  // Runs before the refresh below. An expired entry whose row is on screen again is therefore
  // dropped and added anew, at the end of its group.
  std::erase_if(cache->items, [&](const codexThreadCacheEntry& e) { return now - e.seenAt > kThreadCacheLife; });

  Atom* threads = nullptr;
  for (Atom& a : atoms)
    if (visibleRowAtom(a)) {
      threads = &a;
      break;
    }
  if (!threads) {
    if (cache->items.empty()) return;
    // The list is rebuilt from the cache only if messages, a log or a draft show that a
    // conversation is open; otherwise its absence is accepted.
    bool beside = std::any_of(atoms.begin(), atoms.end(), [](const Atom& a) {
      return a.Name == chat::kMessages || a.Name == "log" || a.Name == chat::kDraft;
    });
    if (!beside) return;
    Atom a;
    a.Name = std::string(chat::kThreads);
    a.Kind = "list";
    a.ref = -1;
    a.Attrs = {{"selection", std::string(chat::kSelectionPage)}, {"cached", "1"}};
    for (const codexThreadCacheEntry& e : cache->items) a.Items.push_back(cachedRow(e, true));
    atoms.push_back(std::move(a));
    return;
  }

  using key = std::pair<std::string, std::string>;  // group, text
  // These pointers lead into threads->Items and hold until that vector is replaced at the end.
  std::vector<const Item*> rows;
  for (const Item& it : threads->Items)
    if (rowOfList(it)) rows.push_back(&it);
  std::set<key> shown;
  std::set<std::string> shownUids;
  for (const Item* it : rows) {
    shown.insert({it->Group, it->Text});
    if (std::string u = attr(*it, "uid"); !u.empty()) shownUids.insert(u);
  }
  if (!rows.empty() || !cache->items.empty()) {
    std::set<key> known;
    // Refreshes entries that are on screen, matched by group and text. Section and state follow
    // the row even when they become empty, but the uid is kept if the row has none.
    for (codexThreadCacheEntry& e : cache->items) {
      known.insert({e.group, e.text});
      for (const Item* it : rows)
        if (it->Group == e.group && it->Text == e.text) {
          e.seenAt = now;
          e.activitySection = attr(*it, "activitySection");
          e.state = attr(*it, "state");
          if (std::string u = attr(*it, "uid"); !u.empty()) e.uid = u;
          break;
        }
    }
    for (const Item* it : rows) {
      key k{it->Group, it->Text};
      // Inserting into known also catches repeats within this scan, so the cache holds one entry
      // per group and text.
      if (!known.insert(k).second) continue;
      codexThreadCacheEntry e{it->Text, it->Group, attr(*it, "activitySection"), attr(*it, "state"), attr(*it, "uid"), now};
      // New entries go behind the last one of their group, or to the end for a new group. With a
      // in g1 and b in g2, a new c in g1 gives a, c, b.
      auto at = cache->items.end();
      for (auto p = cache->items.begin(); p != cache->items.end(); ++p)
        if (p->group == e.group) at = p + 1;
      cache->items.insert(at, std::move(e));
    }
  }
  // Entries not on screen go first, from the front of the cache. If the visible ones alone exceed
  // the limit, the front of what remains is cut as well.
  if (cache->items.size() > kThreadCacheEntries) {
    size_t drop = cache->items.size() - kThreadCacheEntries;
    std::vector<codexThreadCacheEntry> kept;
    kept.reserve(cache->items.size());
    for (codexThreadCacheEntry& e : cache->items) {
      if (drop > 0 && !shown.contains({e.group, e.text})) {
        --drop;
        continue;
      }
      kept.push_back(std::move(e));
    }
    if (kept.size() > kThreadCacheEntries) kept.erase(kept.begin(), kept.end() - kThreadCacheEntries);
    cache->items = std::move(kept);
  }
  // Cached rows per group, in cache order; groups in the order of their first cached row.
  std::vector<std::string> groups;
  std::map<std::string, std::vector<Item>> byGroup;
  for (const codexThreadCacheEntry& e : cache->items) {
    if (shown.contains({e.group, e.text})) continue;
    if (!byGroup.contains(e.group)) groups.push_back(e.group);
    // The uid is left out if a visible row already has it, as after a rename. Otherwise two rows
    // would share one uid, and threadIdentity() would refuse both.
    byGroup[e.group].push_back(cachedRow(e, !shownUids.contains(e.uid)));
  }
  if (groups.empty()) return;
  std::vector<Item> out;
  out.reserve(threads->Items.size() + cache->items.size());
  std::set<std::string> placed, withMore;
  const std::vector<Item>& items = threads->Items;
  // Groups that have a show-more item need their cached rows placed before it, so that the button
  // stays below the conversations.
  for (const Item& x : items)
    if (attr(x, "more") == "1") withMore.insert(x.Group);
  // Cached rows go before the group's show-more item or, without one, after the first run of that
  // group. From a, more in g1 and b in g2, with c cached in g1 and d in g2, the result is a, c,
  // more, b, d.
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    auto g = byGroup.find(it.Group);
    bool pending = g != byGroup.end() && !placed.contains(it.Group);
    bool hasMore = withMore.contains(it.Group);
    if (pending) {
      if (hasMore && attr(it, "more") == "1") {
        out.insert(out.end(), g->second.begin(), g->second.end());
        placed.insert(it.Group);
      }
    }
    out.push_back(it);
    // Each group is placed once. If it returns in a later run, its cached rows are not repeated.
    if (pending && !placed.contains(it.Group)) {
      bool runEnds = i + 1 == items.size() || items[i + 1].Group != it.Group;
      if (!hasMore && runEnds) {
        out.insert(out.end(), g->second.begin(), g->second.end());
        placed.insert(it.Group);
      }
    }
  }
  // Groups with no live item on screen have no place in the list, so they follow at the end in
  // cache order.
  for (const std::string& g : groups)
    if (!placed.contains(g)) out.insert(out.end(), byGroup[g].begin(), byGroup[g].end());
  threads->Items = std::move(out);
}

}  // namespace apps
