#include "capture/actions.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <span>

#include "base/utf8.h"
#include "capture/classifier.h"
#include "capture/pack.h"
#include "capture/predicates.h"
#include "capture/speaker.h"

namespace capture {

namespace {

constexpr size_t kActPieceMinChars = 2;
constexpr int kChatHeadingDepth = 4;
constexpr std::string_view kActSeparator = " \xC2\xB7 ";  // " · "

constexpr std::string_view kDangerWords[] = {
    "删除", "移除", "归档",   "撤销",    "清空",    "重置",      "丢弃",   "卸载",   "注销",
    "退出登录", "覆盖", "启用", "停用",  "delete", "remove",    "archive", "reset", "discard",
    "clear", "uninstall", "revert", "sign out", "log out", "activate", "compact"};
constexpr std::string_view kDragWords[] = {"拖拽", "拖动", "拖移", "调整大小", "drag", "reorder", "resize"};
constexpr std::string_view kActTrimChars[] = {" ", ":", "：", ",", "，", "·", "—", "-"};

bool actAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::vector<std::string_view> actSplit(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string_view actTrim(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (std::string_view c : kActTrimChars) {
      if (s.starts_with(c)) {
        s.remove_prefix(c.size());
        changed = true;
      }
      if (s.ends_with(c)) {
        s.remove_suffix(c.size());
        changed = true;
      }
    }
  }
  return s;
}

bool actWordsIn(std::string_view text, std::span<const std::string_view> words) {
  std::string t(text);
  std::replace(t.begin(), t.end(), '_', ' ');
  t = base::utf8::lower(t);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return t.find(w) != std::string::npos; });
}

void actRowTexts(const Node& n, std::vector<std::string>& out) {
  if (n.hidden() || out.size() >= kRowTextsMax) return;
  if (textRoles.has(n.Role)) {
    std::string t = n.text();
    if (!t.empty()) out.push_back(std::move(t));
  }
  for (const Node* k : n.kids) {
    if (out.size() >= kRowTextsMax) return;
    actRowTexts(*k, out);
  }
}

bool actAncestorOf(const Node& a, const Node* n) {
  for (const Node* p = n ? n->parent : nullptr; p; p = p->parent)
    if (p == &a) return true;
  return false;
}

void actRowWalk(const Node& n, const Node& row, const Node* presser, const std::vector<std::string>& texts,
                std::map<std::string, int>& acts) {
  if (n.hidden()) return;
  if (&n != &row && &n != presser && n.pressable() && !actAncestorOf(n, presser)) {
    std::string label = n.label();
    if (!label.empty()) {
      std::string a = actLabel(label, texts);
      if (isAction(a)) acts[a] = n.i;
      return;
    }
  }
  for (const Node* k : n.kids) actRowWalk(*k, row, presser, texts, acts);
}

void actAttachWalk(const Node& n, const Node& container, const std::vector<const Node*>& steps,
                   const std::vector<std::string>& texts, std::map<std::string, int>& acts) {
  if (n.hidden() || std::find(steps.begin(), steps.end(), &n) != steps.end()) return;
  if (&n != &container && n.pressable()) {
    std::string label = n.label();
    if (!label.empty()) {
      std::string a = actLabel(label, texts);
      if (isAction(a)) acts[a] = n.i;
      return;
    }
  }
  for (const Node* k : n.kids) actAttachWalk(*k, container, steps, texts, acts);
}

std::string actJoin(const std::set<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

// New entries first, then the old ones, which keep their values.
Attrs actMerge(Attrs fresh, const Attrs& old) {
  for (const auto& [k, v] : old) fresh[k] = v;
  return fresh;
}

}  // namespace

std::vector<std::string> rowTexts(const Node& row, const Node* presser) {
  std::vector<std::string> out;
  if (presser) {
    std::string l = presser->label();
    if (!l.empty()) out.push_back(std::move(l));
  }
  actRowTexts(row, out);
  return out;
}

int indexWord(std::string_view s, std::string_view w) {
  if (w.empty()) return s.empty() ? -1 : 0;
  bool edgeFront = actAsciiAlnum(static_cast<unsigned char>(w.front()));
  bool edgeBack = actAsciiAlnum(static_cast<unsigned char>(w.back()));
  for (size_t at = s.find(w); at != std::string_view::npos; at = s.find(w, at + 1)) {
    if (edgeFront && at > 0 && actAsciiAlnum(static_cast<unsigned char>(s[at - 1]))) continue;
    size_t after = at + w.size();
    if (edgeBack && after < s.size() && actAsciiAlnum(static_cast<unsigned char>(s[after]))) continue;
    return static_cast<int>(at);
  }
  return -1;
}

std::string actLabel(std::string_view label, const std::vector<std::string>& texts) {
  std::string l = collapseSpaces(label);
  std::vector<std::string> pieces;
  for (const std::string& t : texts)
    for (std::string_view p : actSplit(t, kActSeparator)) {
      std::string piece = collapseSpaces(p);
      if (base::utf8::count(piece) >= kActPieceMinChars && piece != l) pieces.push_back(std::move(piece));
    }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string cur = l;
  for (const std::string& piece : pieces) {
    int p = indexWord(cur, piece);
    if (p < 0) continue;
    cur = cur.substr(0, static_cast<size_t>(p)) + " " + cur.substr(static_cast<size_t>(p) + piece.size());
  }
  std::string out = collapseSpaces(actTrim(cur));
  constexpr std::string_view kOf = "的";
  if (std::string_view(out).starts_with(kOf)) out.erase(0, kOf.size());
  if (!out.empty()) return out;
  return l;
}

bool isAction(std::string_view text) {
  return base::utf8::count(text) <= kActionMaxChars &&
         std::none_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::map<std::string, int>> rowActs(const Node& row, const Node* presser) {
  std::vector<std::string> texts = rowTexts(row, presser);
  std::map<std::string, int> acts;
  actRowWalk(row, row, presser, texts, acts);
  if (acts.empty()) return std::nullopt;
  return acts;
}

void attachActs(std::vector<Item>& items, const Node& container, const std::vector<const Node*>& steps) {
  auto it = std::find_if(items.begin(), items.end(), [](const Item& x) { return x.Group != "step"; });
  if (it == items.end()) return;
  std::vector<std::string> texts = rowTexts(container, nullptr);
  texts.push_back(it->Text);
  std::map<std::string, int> acts;
  actAttachWalk(container, container, steps, texts, acts);
  if (!acts.empty()) it->acts = std::move(acts);
}

Node* sectionHeader(Node& n) {
  std::vector<Node*> kids;
  for (Node* k : n.kids)
    if (!k->used) kids.push_back(k);
  if (kids.size() == 1 && kids[0]->kids.size() > 1 && !heading(*kids[0], 0, true)) return sectionHeader(*kids[0]);
  if (kids.size() >= 2) return kids[0];
  return nullptr;
}

Item sectionItem(const Node& header, std::string_view title) {
  Item it;
  it.Text = std::string(title);
  const Node* p = header.presser();
  it.ref = p ? p->i : -1;
  if (auto acts = rowActs(header, p)) it.acts = std::move(*acts);
  return it;
}

bool chatRows(const std::vector<Node*>& nodes) {
  return std::any_of(nodes.begin(), nodes.end(), [](Node* n) {
    Node* h = heading(*n, kChatHeadingDepth, false);
    return h && isSpeaker(h->text());
  });
}

bool hasFormControls(const Node& n) {
  for (const Node* k : n.kids) {
    if (k->used || k->hidden()) continue;
    if (editableRoles.has(k->Role) || hasFormControls(*k)) return true;
  }
  return false;
}

bool formSegments(const Node& container, const std::vector<const Node*>& heads) {
  int segments = 0, forms = 0;
  bool seen = false, form = false;
  for (const Node* k : container.kids) {
    if (std::find(heads.begin(), heads.end(), k) != heads.end()) {
      if (seen) {
        ++segments;
        if (form) ++forms;
      }
      seen = true;
      form = false;
      continue;
    }
    if (seen && !k->used && !k->hidden() && (editableRoles.has(k->Role) || hasFormControls(*k))) form = true;
  }
  if (seen) {
    ++segments;
    if (form) ++forms;
  }
  return segments > 0 && 2 * forms > segments;
}

std::string actKey(std::string_view label) {
  std::string out;
  for (std::string_view w : base::utf8::fields(label)) {
    if (!out.empty()) out += '_';
    out.append(w);
  }
  std::string key;
  key.reserve(out.size());
  constexpr std::string_view kFullComma = "，";
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == ',' || c == ':' || c == '=') {
      key += '_';
    } else if (std::string_view(out).substr(i).starts_with(kFullComma)) {
      key += '_';
      i += kFullComma.size() - 1;
    } else {
      key += c;
    }
  }
  return key;
}

bool notAct(std::string_view label) {
  std::string l = base::utf8::lower(label);
  return l.find('/') != std::string::npos || l.find('@') != std::string::npos || l.find('%') != std::string::npos ||
         l.find("http") != std::string::npos;
}

bool dragOnly(std::string_view text) { return actWordsIn(text, kDragWords); }

bool dangerAct(std::string_view text) { return actWordsIn(text, kDangerWords); }

SplitAct splitAct(std::string_view arg) {
  size_t colon = arg.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view num = arg.substr(0, colon), key = arg.substr(colon + 1);
  if (key.empty() || num.empty()) return {};
  if (num.front() == '+') num.remove_prefix(1);
  int index = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), index);
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return {};
  return {index, std::string(key), true};
}

std::vector<Atom> exposeActs(std::vector<Atom> atoms, const Pack* pack) {
  std::vector<Atom> out;
  out.reserve(atoms.size());
  for (Atom& a : atoms) {
    if (a.Kind == "press" && (dragOnly(a.Name) || dragOnly(a.Value))) continue;
    if (a.Kind == "press" && !a.Attrs.contains("risk") && (dangerAct(a.Name) || dangerAct(a.Value)))
      a.Attrs = actMerge({{"risk", "confirm"}}, a.Attrs);
    if (a.Kind == "list") {
      std::set<std::string> seen, confirm;
      for (Item& it : a.Items) {
        if (it.acts.empty()) continue;
        std::set<std::string> keys, off;
        for (const auto& [label, idx] : it.acts) {
          std::string key = actKey(label);
          if (key.empty() || !isAction(label) || notAct(label) || dragOnly(label) || hides(pack, key)) continue;
          keys.insert(key);
          if (auto o = it.off.find(label); o != it.off.end() && o->second) off.insert(key);
          if (seen.insert(key).second && (dangerAct(key) || riskOf(pack, key) == "confirm")) confirm.insert(key);
        }
        if (keys.empty()) continue;
        Attrs fresh{{"acts", actJoin(keys)}};
        if (!off.empty()) fresh["off"] = actJoin(off);
        it.Attrs = actMerge(std::move(fresh), it.Attrs);
      }
      if (!confirm.empty()) a.Attrs = actMerge({{"confirm", actJoin(confirm)}}, a.Attrs);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The classifier's part of action exposure.

void classifier::singleActs(std::vector<Item>& items) {
  std::map<std::string, int> counts;
  for (const Item& it : items)
    for (const auto& [label, idx] : it.acts) ++counts[label];
  std::vector<std::pair<std::string, int>> singles;  // label, node
  for (const auto& [label, n] : counts) {
    if (n != 1) continue;
    for (Item& it : items) {
      auto at = it.acts.find(label);
      if (at == it.acts.end()) continue;
      int idx = at->second;
      if (idx >= 0 && static_cast<size_t>(idx) < dump.Nodes.size()) {
        singles.emplace_back(label, idx);
        std::map<std::string, int> copy = it.acts;
        copy.erase(label);
        it.acts = std::move(copy);
      }
      break;
    }
  }
  for (const auto& [label, idx] : singles) {
    Node& node = dump.Nodes[static_cast<size_t>(idx)];
    add("press", node, label, node.label(), {});
  }
}

void classifier::sectionLists(Node& c) {
  std::vector<Item> items = std::move(sectionItems);
  sectionItems.clear();
  if (items.empty()) return;
  singleActs(items);
  std::vector<Item> kept;
  for (Item& it : items)
    if (it.ref >= 0 || !it.acts.empty()) kept.push_back(std::move(it));
  if (kept.empty()) return;
  int at = add("list", c, "分区", "", std::move(kept));
  if (at >= 0) atoms[static_cast<size_t>(at)].Attrs["from"] = c.Role + ":sections";
}

}  // namespace capture
