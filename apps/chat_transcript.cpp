/*
 * Walks a tree of accessibility nodes depth first and turns its texts into transcript items
 * grouped by speaker. Walk::visit hands article, heading, text and button nodes to their handlers,
 * which share one running state: the open turn, its group, the node naming the speaker and the
 * length of the item being filled. A turn has to be opened before the texts below it arrive, which
 * the pre-order walk ensures; Walk::text then joins to the last item or starts a new one.
 * recentTranscript is separate and keeps the newest items that fit a count and a byte budget.
 */
#include "apps/chat_transcript.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>

#include "base/utf8.h"
#include "capture/time_label.h"

namespace apps {

using capture::Item;
using capture::Node;
namespace utf8 = base::utf8;
using namespace std::string_view_literals;

namespace {

// Used as a key as well as a label: Walk::text compares the current group with it to decide
// whether a status text may be dropped.
constexpr std::string_view kUser = "我";

struct Prefix {
  std::string_view text;
  std::string_view group;
};

// The first matching entry wins. Both colon forms are listed because matching ignores case, not
// punctuation.
constexpr Prefix kClaudePrefixes[] = {
    {"you said:", kUser},           {"you said：", kUser},          {"你说：", kUser},
    {"你说:", kUser},               {"claude responded:", "Claude"}, {"claude responded：", "Claude"},
    {"claude said:", "Claude"},     {"claude said：", "Claude"},     {"claude replied:", "Claude"},
    {"claude replied：", "Claude"}, {"assistant said:", "Claude"},   {"assistant said：", "Claude"},
    {"claude 回复：", "Claude"},    {"claude 回复:", "Claude"},      {"claude 回答：", "Claude"},
    {"claude 回答:", "Claude"},     {"claude 说：", "Claude"},       {"claude 说:", "Claude"},
};

constexpr Prefix kCodexPrefixes[] = {
    {"你说：", kUser},           {"你说:", kUser},            {"you said:", kUser},       {"you said：", kUser},
    {"chatgpt 说：", "Codex"},   {"chatgpt 说:", "Codex"},    {"chatgpt said:", "Codex"}, {"chatgpt said：", "Codex"},
    {"codex 说：", "Codex"},     {"codex 说:", "Codex"},      {"codex said:", "Codex"},   {"codex said：", "Codex"},
};

// Entries must be lower case, as they are compared with lowered text.
constexpr std::string_view kClaudeHints[] = {
    "use the up and down arrow keys to move between messages",
    "use the up and down arrow keys to navigate between messages",
    "使用上下方向键在消息之间",
};

// Entries must be lower case. isGravityTransientStatus rejects by first letter before it looks
// here, so a status starting with a letter outside "wtsqc" also needs that set extended.
constexpr std::string_view kGravityStatuses[] = {"working",  "thinking",  "thinking...", "thinking…",
                                                 "sending",  "sending...", "sending…",    "queued",
                                                 "compacting", "compacting...", "compacting…"};

bool framedHidden(const Node& n) { return collapsed(n); }

bool secure(const Node& n) { return n.Subrole == "AXSecureTextField"sv || n.Subrole == "AXSecureTextArea"sv; }

std::string lowerTrim(std::string_view s) { return utf8::lower(utf8::trimSpace(s)); }

// Code points; ASCII text without decoding.
size_t codePoints(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return utf8::count(s);
  return s.size();
}

// The text's first bytes equal the prefix under case folding: the rest after those bytes.
std::optional<std::string_view> cutPrefixFold(std::string_view text, std::string_view prefix) {
  // The cut is made at the prefix's byte length, so a spelling that folds equal but takes another
  // number of bytes does not match.
  if (text.size() < prefix.size()) return std::nullopt;
  if (!utf8::equalFold(text.substr(0, prefix.size()), prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

struct SpeakerMatch {
  std::string group;
  std::string rest;
};

// folded[k] must be the folded form of table[k]. "You said: hi" gives the user's group and the
// rest "hi"; a label with nothing after the colon still matches, with an empty rest.
std::optional<SpeakerMatch> matchPrefix(std::string_view text, std::span<const Prefix> table,
                                        const std::vector<std::string>& folded) {
  std::string_view t = utf8::trimSpace(text);
  if (t.empty()) return std::nullopt;
  // Folded once: a prefix whose folded form does not begin the folded text cannot match.
  std::string ft = utf8::fold(t);
  for (size_t k = 0; k < table.size(); ++k) {
    if (!std::string_view(ft).starts_with(folded[k])) continue;
    // The rest is taken from the unfolded text, so the message keeps its upper and lower case.
    if (auto rest = cutPrefixFold(t, table[k].text))
      return SpeakerMatch{std::string(table[k].group), std::string(utf8::trimSpace(*rest))};
  }
  return std::nullopt;
}

std::vector<std::string> foldedTable(std::span<const Prefix> table) {
  std::vector<std::string> out;
  for (const Prefix& p : table) out.push_back(utf8::fold(p.text));
  return out;
}

std::optional<SpeakerMatch> claudeSpeakerPrefix(std::string_view text) {
  // Built on the first call and kept, so the folding of the table is paid for once.
  static const std::vector<std::string> folded = foldedTable(kClaudePrefixes);
  return matchPrefix(text, kClaudePrefixes, folded);
}
std::optional<SpeakerMatch> codexSpeakerPrefix(std::string_view text) {
  static const std::vector<std::string> folded = foldedTable(kCodexPrefixes);
  return matchPrefix(text, kCodexPrefixes, folded);
}

bool isClaudeA11yHint(std::string_view text) {
  std::string l = lowerTrim(text);
  for (std::string_view h : kClaudeHints)
    if (std::string_view(l).starts_with(h)) return true;
  return false;
}

bool isGravityTransientStatus(std::string_view text) {
  // Every status starts with one of these letters, and no other letter lowers to one of them.
  std::string_view t = utf8::trimSpace(text);
  // Setting bit 0x20 lowers an ASCII letter: 'W' is 0x57 and becomes 0x77, 'w'. A byte of a
  // non-ASCII character stays at 0x80 or above and is not found.
  if (t.empty() || std::string_view("wtsqc").find(static_cast<char>(t[0] | 0x20)) == std::string_view::npos) return false;
  std::string l = utf8::lower(t);
  if (l.empty()) return false;
  if (inTable(kGravityStatuses, l)) return true;
  std::string_view v(l);
  // Compacting may carry a progress tail: "compacting · 40%" leaves "· 40%" and counts as a
  // status, while "compacting the list" leaves "the list" and is kept as a message.
  if (!v.starts_with("compacting")) return false;
  std::string_view rest = utf8::trimSpace(v.substr(std::string_view("compacting").size()));
  return rest.empty() || rest.starts_with("·") || rest.starts_with("...") || rest.starts_with("…");
}

// The role selects the table and the whole label must match, so a plain button labelled "feedback"
// does not count.
bool isCodexActionSibling(const Node* n) {
  if (!n) return false;
  std::string l = lowerLabel(*n);
  static constexpr std::string_view buttons[] = {"复制消息", "copy message", "复制", "copy"};
  static constexpr std::string_view popups[] = {"更多操作", "more actions", "more options", "反馈", "feedback"};
  static constexpr std::string_view checks[] = {"朗读", "read aloud", "speak"};
  if (n->Role == "AXButton"sv) return inTable(buttons, l);
  if (n->Role == "AXPopUpButton"sv) return inTable(popups, l);
  if (n->Role == "AXCheckBox"sv) return inTable(checks, l);
  return false;
}

// A message's clock beside its copy and more-actions controls.
bool codexTurnClock(const Node& n) {
  const Node* p = n.parent;
  // The clock must be the only child of its group, because the neighbours examined below are those
  // of the group, not of the text.
  if (n.Role != "AXStaticText"sv || !p || p->Role != "AXGroup"sv || p->kids.size() != 1 || !p->parent) return false;
  if (!capture::fastIsTime(n.text())) return false;
  const auto& sib = p->parent->kids;
  auto it = std::find(sib.begin(), sib.end(), p);
  if (it == sib.end()) return false;
  if (it != sib.begin() && isCodexActionSibling(*(it - 1))) return true;
  return it + 1 != sib.end() && isCodexActionSibling(*(it + 1));
}

// Counts ancestors starting at the parent: depth 3 reaches the great-grandparent. The container is
// compared before the role test, so it may have a role or subrole that would stop the climb at a
// node in between.
bool boundedContainerDescendant(const Node* n, const Node* container, int depth) {
  if (!n || !container) return false;
  int seen = 0;
  for (const Node* p = n->parent; p && seen < depth; p = p->parent, ++seen) {
    if (p == container) return true;
    static constexpr std::string_view stops[] = {"AXDocumentArticle", "AXCodeStyleGroup", "AXFieldset",
                                                 "AXToolbar",         "AXApplicationDialog", "AXDialog"};
    if (p->Role != "AXGroup"sv || inTable(stops, p->Subrole)) return false;
  }
  return false;
}

// "h:mm:ss" or "hh:mm:ss", a valid 24-hour time once a one-digit hour gets its zero.
bool validClock(std::string d) {
  // "9:05:12" becomes "09:05:12", which gives the digits fixed positions; "9:5:12" has six
  // characters and fails the next test.
  if (d.size() == 7 && d[1] == ':') d = "0" + d;
  if (d.size() != 8 || d[2] != ':' || d[5] != ':') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7})
    if (d[i] < '0' || d[i] > '9') return false;
  int h = (d[0] - '0') * 10 + (d[1] - '0'), m = (d[3] - '0') * 10 + (d[4] - '0'), s = (d[6] - '0') * 10 + (d[7] - '0');
  return h < 24 && m < 60 && s < 60;
}

// Tabs become spaces, carriage returns go.
std::string replaced(std::string_view s) {
  if (std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\t'; })) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r') continue;
    out.push_back(c == '\t' ? ' ' : c);
  }
  return out;
}

// The same, reusing the text when nothing is replaced.
std::string replacedOwned(std::string s) {
  if (std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\t'; })) return s;
  return replaced(s);
}

std::string cutText(std::string s) {
  // A string has at least as many bytes as code points, so a short byte size settles it without
  // counting.
  if (s.size() <= kTranscriptItemChars || codePoints(s) <= kTranscriptItemChars) return s;
  // The ellipsis makes a cut text 16001 code points long, one over the limit, so Walk::text cannot
  // join it to another text.
  return utf8::cut(s, kTranscriptItemChars) + "…";
}

// Borrows its app name, nodes and filter from the caller, so it must not outlive the call that
// supplied them.
struct Walk {
  std::string_view app;
  const Node* root;
  const Node* skip;
  const NodeFilter& keep;

  std::vector<Item> items;
  // The first text emitted, as the node's own shortened text even when the item itself receives
  // the longer one.
  std::string first;
  bool haveFirst = false;

  // Null outside a turn, where texts become separate items. Antigravity turns hang on the root, so
  // there a turn lasts until the next speaker heading.
  const Node* turn = nullptr;
  std::string group;
  // The node that names the speaker; texts inside it are dropped, or lose their prefix for claude.
  const Node* speaker = nullptr;
  const Node* speakerParent = nullptr;
  // Code points in the last item while it can still grow; zero makes the next text open a new
  // item.
  size_t itemLen = 0;
  const Node* lastLine = nullptr;
  int spanCount = 0;
  // Stays zero until a turn is split, then holds the number of the latest part.
  int parts = 0;
  bool agentWorking = false;
  const Node* outer = nullptr;

  bool grok() const { return app == "grok" || app == "grokweb"; }
  bool accepted(const Node* n) const { return n && (!keep || keep(*n)); }

  // spanCount needs no reset here: the zero itemLen forces a new item, and that clears it.
  void startTurn(const Node* on, std::string g) {
    turn = on;
    group = std::move(g);
    speaker = speakerParent = nullptr;
    lastLine = nullptr;
    itemLen = 0;
    parts = 0;
  }
  void noteFirst(const std::string& t) {
    if (haveFirst) return;
    first = t;
    haveFirst = true;
  }

  void visit(const Node* n, const std::string& style);
  void article(const Node& n);
  void heading(const Node& n);
  void text(const Node& n, const std::string& style);
  void gravityButton(const Node& n);
  bool pruned(const Node& n) const;
  void grokAuthor(const Node& art);
};

// Decides whether the children are skipped. visit asks only after handling the node itself, so an
// antigravity button can yield a step although nothing below it is read.
bool Walk::pruned(const Node& n) const {
  const Node* p = n.parent;
  if (app == "claude" && p) {
    if (n.Role == "AXToolbar"sv && p->Subrole == "AXDocumentArticle"sv) return true;
    if (n.Subrole == "AXTimeGroup"sv && p->Role == "AXToolbar"sv) return true;
  }
  // The clock of the enclosing grok article is no message text; grokAuthor reads it straight from
  // the node instead.
  if (outer && n.Subrole == "AXTimeGroup"sv && p == outer) return true;
  if (app == "antigravity" && n.Role == "AXGroup"sv && n.Subrole == "AXFieldset"sv && utf8::equalFold(n.label(), "Response actions"))
    return true;
  static constexpr std::string_view inputs[] = {"AXTextArea", "AXTextField", "AXSearchField", "AXComboBox", "AXButton"};
  return inTable(inputs, n.Role) || secure(n);
}

void Walk::visit(const Node* n, const std::string& style) {
  if (!n || n == skip) return;
  if (n != root && n->Role == "AXWebArea"sv) return;
  bool content = n->Subrole == "AXDocumentArticle"sv || n->Role == "AXHeading"sv || n->Role == "AXStaticText"sv ||
                 (app == "antigravity" && n->Role == "AXButton"sv);
  // A node refused by the filter is passed over, yet the walk still goes on to its children.
  if (content && accepted(n)) {
    // A turn is closed only here, when the first accepted content node outside it turns up.
    if (turn && !inside(*n, *turn)) startTurn(nullptr, "");
    if (n->Subrole == "AXDocumentArticle"sv) article(*n);
    else if (n->Role == "AXHeading"sv) heading(*n);
    else if (n->Role == "AXStaticText"sv) text(*n, style);
    else gravityButton(*n);
  }
  if (n != root && pruned(*n)) return;
  std::string childStyle = style;
  if (n != root) {
    // Code wins over whatever is nested in it. Otherwise the innermost style counts, so strong
    // text within a heading is "b", and a node that is both strong and a heading passes on "h".
    if (n->Subrole == "AXCodeStyleGroup"sv) childStyle = "c";
    else if (n->Subrole == "AXStrongStyleGroup"sv && style != "c") childStyle = "b";
    if (n->Role == "AXHeading"sv && style != "c") childStyle = "h";
  }
  for (const Node* k : n->kids) visit(k, childStyle);
}

void Walk::article(const Node& n) {
  if (grok()) {
    outer = nullptr;
    for (const Node* p = n.parent; p; p = p->parent) {
      if (p->Role == "AXWebArea"sv) break;
      if (p->Subrole == "AXDocumentArticle"sv) {
        outer = p;
        break;
      }
    }
    // An enclosing article above the root belongs to no part of the tree being read, so it is
    // discarded.
    if (outer && !inside(*outer, *root)) outer = nullptr;
  }
  startTurn(&n, "");
  if (app == "grok") grokAuthor(n);
}

// Names the author only when several labels agree, otherwise the group stays empty. With the name
// "You" and the time "9:05:12", the outer title must be "You 9:05:12" and the inner one must begin
// with "You ".
void Walk::grokAuthor(const Node& art) {
  if (!outer || !accepted(outer)) return;
  if (art.kids.size() < 2 || art.kids[1]->Role != "AXGroup"sv) return;
  const Node* head = art.kids[0];
  if (head->Role != "AXGroup"sv || !head->Subrole.empty() || head->kids.size() != 1 || !accepted(head)) return;
  const Node* name = head->kids[0];
  if (name->Role != "AXStaticText"sv || !name->Subrole.empty() || !accepted(name)) return;
  std::string who = name->text();
  if (who.empty() || !std::string_view(art.Title).starts_with(who + " ")) return;
  const Node* time = nullptr;
  for (const Node* k : outer->kids) {
    if (k->Subrole != "AXTimeGroup"sv) continue;
    // A second time group, or one the filter refuses, leaves the author unnamed.
    if (time || !accepted(k)) return;
    time = k;
  }
  if (!time || outer->Title != who + " " + time->Desc) return;
  if (!validClock(time->Desc)) return;
  group = (who == "你" || who == "You") ? std::string(kUser) : "them";
  speaker = name;
}

void Walk::heading(const Node& n) {
  std::string label = n.label();
  if (app == "antigravity") {
    if (!boundedContainerDescendant(&n, root, 3)) return;
    std::string l = lowerTrim(label);
    if (l == "you said") {
      startTurn(root, std::string(kUser));
      agentWorking = false;
    } else if (l == "agent said" || l == "agent working") {
      startTurn(root, "Antigravity");
      agentWorking = l == "agent working";
    } else if (l == "conversation log") {
      // The log heading opens no turn, but it becomes the speaker node below so that its own label
      // is not emitted.
      agentWorking = false;
    } else {
      return;
    }
    speaker = &n;
    speakerParent = n.parent;
    return;
  }
  if (app == "codex") {
    auto m = codexSpeakerPrefix(label);
    if (!m) return;
    // An article that is still empty and unnamed takes the speaker from its heading. Otherwise the
    // heading opens a turn on its parent, which lasts as long as the texts lie inside that parent.
    if (turn && turn->Subrole == "AXDocumentArticle"sv && group.empty() && !speaker && itemLen == 0 &&
        boundedContainerDescendant(&n, turn, 3)) {
      group = m->group;
      speaker = &n;
    } else {
      startTurn(n.parent, m->group);
      speaker = &n;
    }
    return;
  }
  // A heading that does not name a speaker changes nothing here; its words arrive later through
  // its static texts, styled "h".
  if (app == "claude" && turn && turn->Subrole == "AXDocumentArticle"sv && group.empty() && !speaker && itemLen == 0 &&
      boundedContainerDescendant(&n, turn, 4))
    if (auto m = claudeSpeakerPrefix(label)) {
      group = m->group;
      speaker = &n;
    }
}

void Walk::text(const Node& n, const std::string& style) {
  std::string t = n.text();
  if (framedHidden(n) || secure(n) || t.empty()) return;
  const Node* p = n.parent;
  // Clocks are dropped only in these places, so a time standing deeper in a message is kept.
  if (app == "antigravity" && (p == root || (p && p == speakerParent) || (p && p->Subrole == "AXTimeGroup"sv)) &&
      capture::fastIsTime(t))
    return;
  if (app == "codex" && codexTurnClock(n)) return;
  // The turn must already have text, so a user message that consists of just "working" survives as
  // the first text.
  if (app == "antigravity" && group == kUser && itemLen > 0 && isGravityTransientStatus(t) &&
      (p == root || (p && p == speakerParent) || std::string_view(lowerTrim(t)).starts_with("compacting")))
    return;
  if (app == "claude" && !turn && isClaudeA11yHint(t)) return;
  bool unchanged = true;
  if (speaker && inside(n, *speaker)) {
    if (app == "codex" || app == "antigravity" || app == "grok") return;
    // For claude the speaker node can carry the message too: "You said: hi" is reduced to "hi".
    // Clearing unchanged keeps LongText from bringing the prefix back.
    if (auto m = claudeSpeakerPrefix(t)) {
      t = m->rest;
      unchanged = false;
    }
    if (t.empty()) return;
  }
  // The node's own text, and the longer text it shows when that is what is emitted.
  std::string nodeText = cutText(replacedOwned(std::move(t)));
  std::string longText;
  // The long text is used only when it continues Value; any other content there could be a
  // different text.
  bool useLong = unchanged && !n.Value.empty() && n.Value.size() < n.LongText.size() &&
                 std::string_view(n.LongText).starts_with(n.Value) &&
                 utf8::count(n.LongText) <= kTranscriptLongTextChars;
  if (useLong) longText = replaced(utf8::trimSpace(n.LongText));
  if ((useLong ? longText : nodeText).empty()) return;
  noteFirst(nodeText);
  std::string emitted = useLong ? std::move(longText) : std::move(nodeText);
  const Node* line = n.parent;
  // Climbs out of style groups and links, so that plain, bold and linked pieces of one paragraph
  // end at the same node and are joined by a space. It stops below the root and the turn.
  while (line && line->parent && line->parent != root && line->parent != turn &&
         (std::string_view(line->Subrole).ends_with("StyleGroup") || line->Role == "AXLink"sv))
    line = line->parent;
  size_t len = codePoints(emitted);
  bool sameLine = line == lastLine;
  // The one is the separator. Texts of 7000 and 7000 make 14001 and fit; 3000 more would make
  // 17002, over 16000, so a new part starts.
  if (turn && itemLen > 0 && itemLen + 1 + len <= kTranscriptItemChars) {
    Item& last = items.back();
    last.Text += sameLine ? " " : "\n";
    last.Text += emitted;
    itemLen += len + 1;
  } else {
    Item it;
    it.Text = std::move(emitted);
    it.Group = group;
    it.ref = -1;
    // On the first split the earlier item is marked as part 1 after the fact. It is still the last
    // item, because a step button in between would have set itemLen to zero.
    if (turn && itemLen > 0) {
      if (parts == 0) {
        items.back().Attrs["turnPart"] = "1";
        parts = 1;
      }
      ++parts;
      it.Attrs["turnPart"] = std::to_string(parts);
      // The separator is in neither part, so this attribute records which one belonged between
      // them.
      it.Attrs["turnJoin"] = sameLine ? "space" : "line";
    }
    items.push_back(std::move(it));
    itemLen = len;
    spanCount = 0;
  }
  if (!style.empty() && spanCount < kTranscriptSpansMax) {
    std::string& spans = items.back().Attrs["spans"];
    if (spanCount > 0) spans += ",";
    // Offsets count code points within the item: after "see", joining "bold" makes itemLen 8 with
    // len 4, hence "b4:8".
    spans += style + std::to_string(itemLen - len) + ":" + std::to_string(itemLen);
    ++spanCount;
  }
  lastLine = line;
}

void Walk::gravityButton(const Node& n) {
  if (framedHidden(n) || n.parent == root) return;
  if (speaker && inside(n, *speaker)) return;
  std::string label = n.label();
  if (label.empty() || utf8::equalFold(label, "Copy") || utf8::equalFold(label, "Undo to this point")) return;
  std::string_view l(label);
  // While the agent works, a button with a description but no title also counts as a step.
  bool step = l.starts_with("Worked for ") || l.ends_with("Show plan") ||
              (agentWorking && !utf8::trimSpace(n.Desc).empty() && utf8::trimSpace(n.Title).empty());
  if (!step) return;
  std::string t = cutText(replaced(label));
  if (t.empty()) return;
  noteFirst(t);
  Item it;
  it.Text = std::move(t);
  it.Group = "step";
  it.ref = -1;
  items.push_back(std::move(it));
  // The step now is the last item, so the next text must not join it. Turn and group stay, and
  // that text opens a new item for the same speaker.
  lastLine = nullptr;
  itemLen = 0;
  spanCount = 0;
  parts = 0;
}

}  // namespace

Transcript tarnTranscript(std::string_view app, const Node* root, const Node* skip, const NodeFilter& keep) {
  Transcript out;
  if (!root) return out;
  Walk w{app, root, skip, keep};
  w.visit(root, "");
  out.items = std::move(w.items);
  out.first = std::move(w.first);
  return out;
}

std::vector<Item> recentTranscript(const std::vector<Item>& items) {
  int64_t budget = kTranscriptTailBudget;
  size_t keep = 0;
  for (auto it = items.rbegin(); it != items.rend() && keep < kTranscriptTailItems; ++it) {
    // Each newline is charged as two bytes, and a fixed cost is added per item.
    int64_t cost = static_cast<int64_t>(it->Text.size() + std::count(it->Text.begin(), it->Text.end(), '\n') +
                                        it->Group.size()) +
                   kTranscriptItemCost;
    if (auto s = it->Attrs.find("spans"); s != it->Attrs.end()) cost += static_cast<int64_t>(s->second.size());
    if (auto p = it->Attrs.find("turnPart"); p != it->Attrs.end() && !p->second.empty()) cost += kTranscriptItemCost;
    // Stops at the first item that does not fit instead of trying older, smaller ones, so the
    // result has no gaps. Of three items of 200000 bytes two fit: 524288 less twice 200032 leaves
    // 124224. If the newest alone is too large, the result is empty.
    if (budget - cost < 0) break;
    budget -= cost;
    ++keep;
  }
  return {items.end() - static_cast<std::ptrdiff_t>(keep), items.end()};
}

}  // namespace apps
