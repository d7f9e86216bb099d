/*
 * Splits a container whose direct kids include headings into segments and adds them to the atoms
 * as one list. segments() decides from the headings whether it sees a chat, a form, a document or
 * cards, then walks the kids once and flushes the nodes gathered under a heading when the next one
 * starts. The chat path also uses horizontal position to tell speakers apart. A document adds a
 * second list for its links, and message() builds the items of a single conversation row for
 * rows().
 */
#include <re2/re2.h>

#include <algorithm>

#include "base/utf8.h"
#include "capture/actions.h"
#include "capture/classifier.h"
#include "capture/predicates.h"
#include "capture/rich_text.h"
#include "capture/speaker.h"
#include "capture/time_label.h"

namespace capture {

namespace {

constexpr size_t kNotFilterChars = 20;
constexpr size_t kMessageStepMinChars = 8;
constexpr size_t kChatStepMinChars = 4;
constexpr double kChatStepMinWidth = 100;
constexpr size_t kRepeatedHeadMaxChars = 24;
constexpr size_t kChatMaxSpeakers = 4;
constexpr size_t kCardMinHeads = 3;
constexpr size_t kCardTextMaxChars = 80;
constexpr size_t kCardMaxTexts = 8;
constexpr size_t kDocSectionMinChars = 60;
constexpr size_t kDocLinkMaxChars = 200;
constexpr double kSideMinWidth = 200;
constexpr double kSideRightShare = 0.3;
constexpr std::string_view kSegSeparator = " \xC2\xB7 ";  // " · "

// A frame is read as left, top, width, height; with any other length the position is unknown.
bool segFramed(const Node& n) { return n.Frame.size() == 4; }

// Refuses labels that contain a speaker phrase: "You said: hello" is no step, while "Ran three
// commands" is.
bool segMessageStep(const Node& n) {
  static const RE2 said("(?i)(said|responded|replied|wrote|说)\\s*[:：]");
  std::string l = n.label();
  return base::utf8::count(l) >= kMessageStepMinChars && !RE2::PartialMatch(l, said);
}

// The width limit leaves out small icon buttons: one 24 wide fails even with a long label.
bool segChatStep(const Node& n) {
  return segFramed(n) && n.Frame[2] >= kChatStepMinWidth && base::utf8::count(n.label()) >= kChatStepMinChars;
}

struct segCard {
  std::string head;
  std::vector<std::string> texts;
  std::string time;
  std::map<std::string, int> acts;
};

void segCardWalk(const Node& n, segCard& card);

}  // namespace

// Times do not count, and neither does text inside a pressable node. A text node is tested before
// that check, so a pressable text still counts.
bool hasText(const Node& n) {
  if (textRoles.has(n.Role)) {
    std::string t = n.text();
    if (!t.empty() && !fastIsTime(t)) return true;
  }
  if (n.pressable()) return false;
  return std::any_of(n.kids.begin(), n.kids.end(), [](const Node* k) { return hasText(*k); });
}

// Empty means the side is unknown. In a container at x 0 and 1000 wide, a node starting at 350 is
// on the right and one at 120 on the left.
std::string side(const Node& n, const Node& c) {
  if (!segFramed(n) || !segFramed(c) || c.Frame[2] < kSideMinWidth || !hasText(n)) return {};
  return n.Frame[0] - c.Frame[0] > kSideRightShare * c.Frame[2] ? "right" : "left";
}

// Spots avatar initials: "BL" matches "Bob Li" because the first characters agree. The second
// character is not compared, and h must be longer than s.
bool initialOf(std::string_view s, std::string_view h) {
  s = base::utf8::trimSpace(s);
  h = base::utf8::trimSpace(h);
  size_t sc = base::utf8::count(s), hc = base::utf8::count(h);
  if (sc < 1 || sc > 2 || h.empty() || hc <= sc) return false;
  char32_t a = base::utf8::decode(s, 0).cp, b = base::utf8::decode(h, 0).cp;
  return base::utf8::toLower(a) == base::utf8::toLower(b) || base::utf8::toUpper(a) == base::utf8::toUpper(b);
}

// Takes the card's head out of a button label: "Pin Alice" with head "Alice" gives "Pin". If
// nothing is left, the full label is used, so the name does not become empty.
std::string actName(std::string_view label, std::string_view head) {
  std::string l(label);
  if (!head.empty())
    if (size_t at = l.find(head); at != std::string::npos) l.erase(at, head.size());
  std::string_view rest = base::utf8::trimSpace(l);
  constexpr std::string_view kOf = "的";
  if (rest.starts_with(kOf)) rest = base::utf8::trimSpace(rest.substr(kOf.size()));
  if (rest.empty()) rest = label;
  return collapseSpaces(rest);
}

// Tells whether a node listed before a heading belongs to it, as an avatar may. With a current
// heading at y 0 and 20 high, a node at y 100 and 40 high moves to a new heading at y 110, since
// 110 lies below 20 and above 140. A new heading beside the current one takes nothing.
bool leadsCard(const Node& last, const Node& head, const Node* current) {
  if (!segFramed(last) || !segFramed(head)) return false;
  double ly = last.Frame[1], lh = last.Frame[3], hy = head.Frame[1], hh = head.Frame[3];
  if (!current) return ly + lh > hy && ly < hy + hh;
  if (!segFramed(*current)) return false;
  return hy >= current->Frame[1] + current->Frame[3] && hy < ly + lh;
}

namespace {

void segCardWalk(const Node& n, segCard& card) {
  if (n.hidden()) return;
  // A control becomes an action and its subtree is not walked, so button captions stay out of the
  // card's text.
  if (n.pressable()) {
    std::string l = n.label();
    if (!l.empty()) card.acts[actName(l, card.head)] = n.i;
    return;
  }
  if (textRoles.has(n.Role)) {
    std::string s = clip(collapseWhitespace(n.text()), kCardTextMaxChars);
    if (fastIsTime(s)) {
      // A time goes to its own field, and a later one replaces it.
      card.time = s;
    } else if (!s.empty() && !initialOf(s, card.head) && !has(card.texts, s) && card.texts.size() < kCardMaxTexts) {
      card.texts.push_back(std::move(s));
    }
  }
  for (const Node* k : n.kids) segCardWalk(*k, card);
}

void segDocMeasure(const Node& n, size_t& chars, bool& structured) {
  if (n.used || n.hidden()) return;
  if (n.Role == "AXListMarker" || n.Subrole == "AXCodeStyleGroup") structured = true;
  if (textRoles.has(n.Role)) chars += base::utf8::count(n.text());
  for (const Node* k : n.kids) segDocMeasure(*k, chars, structured);
}

}  // namespace

// Counts a section as substantial at 60 characters, or with a list marker or code block at any
// length. More than half must be substantial: two of two, or two of three. Kids before the first
// heading are ignored.
bool docSegments(const Node& c, const std::vector<const Node*>& heads) {
  int sections = 0, substantial = 0;
  bool open = false, structured = false;
  size_t chars = 0;
  auto close = [&] {
    if (!open) return;
    ++sections;
    if (chars >= kDocSectionMinChars || structured) ++substantial;
  };
  for (const Node* k : c.kids) {
    if (std::find(heads.begin(), heads.end(), k) != heads.end()) {
      close();
      open = true;
      chars = 0;
      structured = false;
      continue;
    }
    if (open) segDocMeasure(*k, chars, structured);
  }
  close();
  return sections >= 2 && 2 * substantial > sections;
}

// Records the outermost labelled control and stops there; a control without a label is searched
// for labelled ones inside.
void docLinks(const Node& n, const std::string& group, std::vector<Item>& links) {
  if (n.used || n.hidden()) return;
  if (n.pressable()) {
    std::string l = n.label();
    if (!l.empty()) {
      Item it;
      it.Text = clip(l, kDocLinkMaxChars);
      it.Group = group;
      it.ref = n.i;
      links.push_back(std::move(it));
      return;
    }
  }
  for (const Node* k : n.kids) docLinks(*k, group, links);
}

// h is null for a conversation row without a speaker heading; name and rest then stay empty.
// Otherwise the heading is skipped in the walk because its text is already passed on through name
// and rest.
std::vector<Item> classifier::message(Node& c, const Node* h) {
  std::string name, rest;
  rich r = newRich();
  if (h) {
    std::tie(name, rest) = speaker(h->text());
    r.notText = base::utf8::cut(rest.empty() ? h->text() : rest, kNotFilterChars);
  }
  r.skip = h;
  r.step = segMessageStep;
  for (const Node* k : c.kids) r.node(*k);
  std::vector<Item> items = r.items(name, rest);
  attachActs(items, c, *r.steps);
  return items;
}

void classifier::segments(Node& c) {
  std::vector<Node*> heads;
  std::map<std::string, int> counts;
  for (Node* k : c.kids) {
    if (k->Role != "AXHeading" || k->used || k->hidden()) continue;
    std::string t = k->text();
    if (t.empty()) continue;
    heads.push_back(k);
    ++counts[t];
  }
  if (heads.size() < 2) return;
  auto repeatedText = [&](const std::string& t) {
    return counts[t] > 1 && base::utf8::count(t) <= kRepeatedHeadMaxChars;
  };
  size_t repeated = 0;
  for (Node* h : heads)
    if (repeatedText(h->text())) ++repeated;
  std::vector<Node*> chosen;
  std::set<std::string> names;
  for (Node* h : heads) {
    std::string t = h->text();
    // Speakers are chosen outright. Other repeated headings need at least two thirds of all
    // headings to be repeats: with six headings, four must be.
    if (isSpeaker(t) || (repeatedText(t) && 3 * repeated >= 2 * heads.size())) {
      chosen.push_back(h);
      names.insert(speaker(t).first);
    }
  }
  enum { chat, cards, doc } mode;
  std::vector<const Node*> constHeads(heads.begin(), heads.end());
  // The order of these tests matters, since the first match wins. More than four names rule out a
  // chat. Cards come last and need three headings with at least two thirds distinct, such as four
  // texts among six.
  if (chosen.size() > 1 && names.size() <= kChatMaxSpeakers) {
    mode = chat;
  } else if (formSegments(c, constHeads)) {
    return;
  } else if (docSegments(c, constHeads)) {
    mode = doc;
    chosen = heads;
  } else if (heads.size() >= kCardMinHeads && 3 * counts.size() >= 2 * heads.size()) {
    mode = cards;
    chosen = heads;
  } else {
    return;
  }

  std::vector<Item> items, links;
  std::string title;
  std::map<std::string, std::string> sides;  // speaker -> side
  // Positions in items where a group on the other side begins. Its speaker may not have been seen
  // yet, so the group can be unnamed at that point.
  std::vector<size_t> breaks;
  auto speakerOn = [&](const std::string& s) {
    for (const auto& [who, at] : sides)
      if (at == s) return who;
    return std::string();
  };
  // head is null for the nodes before the first chosen heading. A document keeps them with an
  // empty group, a chat takes its title from the first heading among them, and cards leave them
  // out.
  auto flush = [&](Node* head, std::vector<Node*>& body) {
    if (mode == doc) {
      std::string group = head ? head->text() : std::string();
      if (head) head->mark();
      rich r = newRich();
      for (Node* n : body) {
        // Links are collected before the node is marked, because docLinks() passes over used
        // nodes.
        docLinks(*n, group, links);
        r.node(*n);
        n->mark();
      }
      for (Item& it : r.items(group, "")) items.push_back(std::move(it));
      return;
    }
    if (!head) {
      if (mode == chat)
        for (Node* n : body)
          if (n->Role == "AXHeading" && title.empty()) {
            title = n->text();
            n->mark();
          }
      return;
    }
    head->mark();
    if (mode == cards) {
      segCard card;
      card.head = head->text();
      // The head goes in first, so it opens the item's text, repeats of it are dropped, and it
      // counts towards the limit of eight.
      card.texts.push_back(card.head);
      for (Node* n : body) {
        segCardWalk(*n, card);
        n->mark();
      }
      Item it;
      for (size_t k = 0; k < card.texts.size(); ++k) {
        if (k) it.Text += kSegSeparator;
        it.Text += card.texts[k];
      }
      if (auto a = timeAttrs(card.time)) it.Attrs = std::move(*a);
      const Node* p = head->firstPress(false);
      it.ref = p ? p->i : -1;
      it.acts = std::move(card.acts);
      items.push_back(std::move(it));
      return;
    }
    auto [name, rest] = speaker(head->text());
    std::vector<std::pair<std::string, std::vector<Node*>>> groups;  // side, nodes
    for (Node* n : body) {
      std::string s = side(*n, c);
      // A new group starts when two known sides differ. A node of unknown side joins the group
      // before it, and a group of unknown side takes the first known one.
      if (groups.empty() || (!s.empty() && !groups.back().first.empty() && s != groups.back().first)) {
        groups.push_back({s, {n}});
        continue;
      }
      if (groups.back().first.empty()) groups.back().first = s;
      groups.back().second.push_back(n);
    }
    // The first known side of a speaker is kept for the whole container.
    if (!groups.empty() && !groups[0].first.empty() && !sides.contains(name)) sides[name] = groups[0].first;
    for (size_t g = 0; g < groups.size(); ++g) {
      rich r = newRich();
      r.step = segChatStep;
      for (Node* n : groups[g].second) {
        r.node(*n);
        n->mark();
      }
      std::vector<Item> got;
      if (g > 0 && groups[g].first != groups[0].first) {
        breaks.push_back(items.size());
        got = r.items(speakerOn(groups[g].first), "");
      } else {
        got = r.items(name, rest);
      }
      for (Item& it : got) items.push_back(std::move(it));
    }
  };

  Node* current = nullptr;
  std::vector<Node*> body;
  for (Node* k : c.kids) {
    if (std::find(chosen.begin(), chosen.end(), k) != chosen.end()) {
      std::vector<Node*> carried;
      // Trailing nodes that belong to the next heading move from the old body to the new one.
      // Inserting at the front keeps their order. A chat skips this and relies on sides instead.
      if (mode != chat)
        while (!body.empty() && leadsCard(*body.back(), *k, current)) {
          carried.insert(carried.begin(), body.back());
          body.pop_back();
        }
      flush(current, body);
      current = k;
      body = std::move(carried);
      continue;
    }
    if (!k->used) body.push_back(k);
  }
  // The last heading has no successor to trigger its flush.
  flush(current, body);
  if (items.empty()) return;

  if (mode == chat)
    for (size_t at : breaks)
      for (size_t i = at; i < items.size() && items[i].Group.empty(); ++i) {
        std::string back;
        for (size_t j = i; j-- > 0;)
          if (!items[j].Group.empty() && items[j].Group != "step") {
            back = items[j].Group;
            break;
          }
        auto rec = sides.find(back);
        bool left = back.empty() || (rec != sides.end() && rec->second == "right");
        items[i].Group = speakerOn(left ? "left" : "right");
      }

  // A window's label is not used as the list's name; the title found in a chat or a fixed name
  // takes its place.
  std::string name = c.Role == "AXWindow" ? std::string() : c.label();
  if (name.empty()) name = title;
  if (name.empty()) name = mode == chat ? "对话" : "卡片";
  if (mode == chat) items = dedupe(std::move(items));
  int at = add("list", c, name, "", std::move(items));
  // A negative index means no atom was added, so there is nothing to tag.
  if (at >= 0) atoms[static_cast<size_t>(at)].Attrs["from"] = c.Role + (mode == chat ? ":chat" : mode == doc ? ":doc" : ":cards");
  if (mode == doc && !links.empty()) {
    std::string linkName(base::utf8::trimSpace(name + " 链接"));
    int l = add("list", c, linkName, "", std::move(links));
    if (l >= 0) atoms[static_cast<size_t>(l)].Attrs["from"] = c.Role + ":links";
  }
}

}  // namespace capture
