#include "capture/rich_text.h"

#include <charconv>

#include "base/lines.h"
#include "base/utf8.h"
#include "capture/predicates.h"
#include "capture/speaker.h"
#include "capture/time_label.h"

namespace capture {

namespace {

bool richContains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void richLinesToBlanks(std::string& s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
}

bool richBlank(std::string_view s) { return base::utf8::trimSpace(s).empty(); }

// A time stamp that stands alone: not a word inside a sentence.
bool richStandsAlone(const Node& n, int depth) {
  if (depth == 0) return true;
  const Node* p = n.parent;
  if (!p) return false;
  return richContains(p->Subrole, "Time") || p->pressable() ||
         (p->kids.size() == 1 && !richContains(p->Subrole, "StyleGroup"));
}

bool richControlRole(std::string_view role) {
  return role == "AXButton" || role == "AXPopUpButton" || role == "AXMenuButton" || role == "AXCheckBox" ||
         role == "AXRadioButton";
}

}  // namespace

rich newRich() { return rich{}; }

rich rich::child() const {
  rich c;
  c.depth = depth + 1;
  c.skip = skip;
  c.step = step;
  c.steps = steps;
  c.notText = notText;
  c.cells = cells;
  return c;
}

void rich::keep(const rich& c) {
  if (when.empty()) when = c.when;
}

void rich::nl() {
  if (!b.empty() && b.back() != '\n') b += '\n';
}

void rich::node(const Node& n) {
  if (&n == skip || n.hidden() || n.used) return;
  const std::string& role = n.Role;
  if (role == "AXStaticText") {
    std::string t = n.text();
    if (fastIsTime(t) && richStandsAlone(n, depth)) {
      if (when.empty()) when = std::string(base::utf8::trimSpace(t));
      return;
    }
    std::string out = richBlank(n.Value) ? t : n.Value;
    richLinesToBlanks(out);
    b += out;
    return;
  }
  if (role == "AXHeading") {
    std::string t = n.text();
    if (isSpeaker(t)) {
      b += '\0';
      b += '@';
      b += speaker(t).first;
      b += '\0';
      return;
    }
    nl();
    b += "### ";
    b += t;
    b += '\n';
    return;
  }
  if (role == "AXColumn" || role == "AXTableHeaderView") return;
  if (role == "AXToolbar" || richContains(n.Subrole, "Fieldset")) {
    rich c = child();
    c.depth = 0;
    c.step = nullptr;
    for (const Node* k : n.kids) c.node(*k);
    keep(c);
    return;
  }
  if (richControlRole(role)) {
    control(n);
    return;
  }
  if (richContains(n.Subrole, "ApplicationStatus")) return;
  if (role == "AXList") {
    cellRows(n, false);
    return;
  }
  if (role == "AXRow") {
    cellRows(n, true);
    return;
  }
  container(n);
}

void rich::cellRows(const Node& n, bool table) {
  nl();
  std::string row;
  for (const Node* k : n.kids) {
    rich c = child();
    c.step = nullptr;
    c.cells = true;
    c.node(*k);
    keep(c);
    richLinesToBlanks(c.b);
    std::string_view t = base::utf8::trimSpace(c.b);
    if (t.empty()) continue;
    if (!table) {
      b += "- ";
      b += t;
      b += '\n';
      continue;
    }
    if (!row.empty()) row += kCellSeparator;
    row += t;
  }
  if (table) {
    b += row;
    b += '\n';
  }
}

void rich::container(const Node& n) {
  std::string_view mark;
  bool isInline = true;
  if (richContains(n.Subrole, "Strong")) mark = "**";
  else if (richContains(n.Subrole, "Code")) mark = "`";
  else if (!richContains(n.Subrole, "StyleGroup") && n.Role != "AXLink") isInline = false;
  if (!isInline) nl();
  rich c = child();
  for (const Node* k : n.kids) c.node(*k);
  std::string text = std::move(c.b);
  if (isInline) {
    richLinesToBlanks(text);
    if (richBlank(text) && n.Role == "AXLink") text = n.label();
    std::string_view trimmed = base::utf8::trimSpace(text);
    if (!mark.empty() && !trimmed.empty() && !richContains(trimmed, mark) &&
        trimmed.find('\0') == std::string_view::npos) {
      size_t at = text.find(trimmed);
      std::string marked;
      marked.reserve(trimmed.size() + 2 * mark.size());
      marked.append(mark).append(trimmed).append(mark);
      text.replace(at, trimmed.size(), marked);
    }
  }
  b += text;
  if (!isInline) nl();
  keep(c);
}

void rich::control(const Node& n) {
  std::string label = n.label();
  bool candidate = n.Role == "AXButton" && !label.empty() && (notText.empty() || !richContains(label, notText));
  if (candidate && depth > 0 && (cells || inlineButton(n))) {
    if (cells && !b.empty() && b.back() != ' ' && b.back() != '\n') b += ' ';
    b += label;
    return;
  }
  if (candidate && step && step(n)) {
    steps->push_back(&n);
    b += '\0';
    b += std::to_string(steps->size() - 1);
    b += '\0';
    return;
  }
  if (when.empty() && fastIsTime(label)) when = label;
}

bool inlineButton(const Node& n) {
  if (!n.parent || n.label().empty()) return false;
  for (const Node* s : n.parent->kids) {
    if (s == &n) continue;
    if (textRoles.has(s->Role) && !richBlank(s->Value)) return true;
    if (richContains(s->Subrole, "StyleGroup")) return true;
  }
  return false;
}

std::string tidy(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool first = true;
  for (std::string_view line : base::splitAtNewlines(text)) {
    if (!first) joined += '\n';
    first = false;
    size_t end = line.find_last_not_of(' ');
    joined.append(line.substr(0, end == std::string_view::npos ? 0 : end + 1));
  }
  std::string out;
  out.reserve(joined.size());
  size_t run = 0;
  for (char c : joined) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out += c;
  }
  return std::string(base::utf8::trimSpace(out));
}

std::string squash(std::string_view text) {
  constexpr std::string_view kEllipsis = "…";
  if (text.ends_with(kEllipsis)) text.remove_suffix(kEllipsis.size());
  std::string out;
  for (std::string_view piece : base::utf8::fields(text)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

std::vector<Item> rich::items(std::string_view speakerName, std::string_view pending) const {
  std::vector<Item> out;
  std::string group(speakerName);
  std::string pend(pending);
  bool first = true;
  size_t start = 0;
  size_t piece = 0;
  while (start <= b.size()) {
    size_t nul = b.find('\0', start);
    std::string_view part(b.data() + start, (nul == std::string::npos ? b.size() : nul) - start);
    bool marker = piece % 2 == 1;
    ++piece;
    start = nul == std::string::npos ? b.size() + 1 : nul + 1;
    if (marker) {
      if (part.starts_with('@')) {
        group = std::string(part.substr(1));
        first = false;
        pend.clear();
        continue;
      }
      size_t at = 0;
      auto r = std::from_chars(part.data(), part.data() + part.size(), at);
      if (r.ec != std::errc() || r.ptr != part.data() + part.size() || part.empty() || at >= steps->size()) continue;
      const Node* s = (*steps)[at];
      Item it;
      it.Text = clip(collapseSpaces(s->label()), kStepTextMaxChars);
      it.Group = "step";
      it.ref = s->i;
      out.push_back(std::move(it));
      continue;
    }
    std::string t = tidy(part);
    if (t.empty()) continue;
    if (first && !pend.empty() && !squash(t).starts_with(squash(pend))) t = pend + "\n" + t;
    Item it;
    it.Text = clip(t, kRichItemMaxChars);
    it.Group = group;
    it.ref = -1;
    if (first)
      if (auto a = timeAttrs(when)) it.Attrs = std::move(*a);
    first = false;
    out.push_back(std::move(it));
  }
  if (first && !pend.empty()) {
    Item it;
    it.Text = clip(pend, kRichItemMaxChars);
    it.Group = group;
    it.ref = -1;
    if (auto a = timeAttrs(when)) it.Attrs = std::move(*a);
    out.insert(out.begin(), std::move(it));
  }
  return out;
}

}  // namespace capture
