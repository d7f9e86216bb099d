#include "relay/stream2.h"

#include "base/utf8.h"
#include "relay/hub.h"

namespace relay {
namespace {

constexpr std::string_view kFrameStarts = "$!?~>+^-.=";

bool groupLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line == "#" || line.starts_with("# ");
}

// Pieces of s each ending after a line feed; the last may lack it; no empty last piece.
std::vector<std::string_view> linesOf(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    size_t n = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// The latest group line before the item's first line, NUL, and that line's attributes.
std::string shapeOf(std::string_view item) {
  std::string_view group;
  std::string_view first;
  for (std::string_view line : linesOf(item)) {
    std::string_view l = line;
    if (l.ends_with('\n')) l.remove_suffix(1);
    if (groupLine(l)) {
      group = l;
      continue;
    }
    if (l.empty() || l.front() == '\t') continue;
    first = l;
    break;
  }
  std::string out(group);
  out += '\0';
  size_t tab = first.find('\t');
  if (tab != std::string_view::npos) out += first.substr(tab + 1);
  return out;
}

size_t cpCount(const std::vector<std::string_view>& toks) {
  size_t n = 0;
  for (auto t : toks) n += base::utf8::count(t);
  return n;
}

// The code points of s as byte slices.
std::vector<std::string_view> codePoints(std::string_view s) {
  std::vector<std::string_view> out;
  base::utf8::forEach(s, [&out](char32_t, std::string_view raw, bool) { out.push_back(raw); });
  return out;
}

void appendNum(std::string& out, int64_t n) { out += std::to_string(n); }

}  // namespace

blockParts parts(std::string_view block) {
  blockParts p;
  std::vector<std::string_view> lines = linesOf(block);
  size_t i = 0;
  if (lines.empty()) return p;
  size_t headEnd = lines[0].size();
  for (i = 1; i < lines.size() && lines[i].starts_with('\t'); ++i) headEnd += lines[i].size();
  p.head = block.substr(0, headEnd);
  size_t pos = headEnd;
  size_t groupStart = std::string_view::npos;  // pending group text
  size_t itemStart = 0;
  bool open = false;  // an item is being collected
  auto closeItem = [&](size_t end) {
    if (open) p.items.push_back(block.substr(itemStart, end - itemStart));
    open = false;
  };
  for (; i < lines.size(); pos += lines[i].size(), ++i) {
    std::string_view line = lines[i];
    if (groupLine(line)) {
      if (groupStart == std::string_view::npos) {
        closeItem(pos);
        groupStart = pos;
      }
      continue;
    }
    if (line.starts_with('\t') && open && groupStart == std::string_view::npos) continue;
    closeItem(pos);
    itemStart = groupStart == std::string_view::npos ? pos : groupStart;
    groupStart = std::string_view::npos;
    open = true;
  }
  closeItem(pos);
  if (groupStart != std::string_view::npos) p.items.push_back(block.substr(groupStart, pos - groupStart));
  return p;
}

headInfo headFields(std::string_view head) {
  headInfo h;
  if (head.ends_with('\n')) head.remove_suffix(1);
  if (head.find('\n') != std::string_view::npos) return h;
  if (size_t tab = head.find('\t'); tab != std::string_view::npos) {
    h.attrs = head.substr(tab + 1);
    head = head.substr(0, tab);
  }
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return h;
  std::string_view rest = head.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  h.kind = rest.substr(0, sp2);
  if (sp2 != std::string_view::npos) h.value = rest.substr(sp2 + 1);
  h.ok = true;
  return h;
}

std::string itemText(std::string_view item) {
  if (item.ends_with('\n')) item.remove_suffix(1);
  std::string out;
  bool any = false;
  size_t start = 0;
  while (start <= item.size()) {
    size_t nl = item.find('\n', start);
    std::string_view line = item.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? item.size() + 1 : nl + 1;
    if (groupLine(line)) continue;
    std::string_view text = line.starts_with('\t') ? line.substr(1) : line.substr(0, line.find('\t'));
    if (any) out += '\n';
    out += text;
    any = true;
  }
  return out;
}

bool grows(std::string_view oldItem, std::string_view newItem) {
  if (oldItem.size() >= newItem.size()) return false;
  if (shapeOf(oldItem) != shapeOf(newItem)) return false;
  std::string o = itemText(oldItem);
  if (o.empty() || o.front() == '\\') return false;
  return itemText(newItem).starts_with(o);
}

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  while (i < text.size()) {
    if (numeric(text[i])) {
      size_t j = i;
      while (j < text.size() && numeric(text[j])) ++j;
      out.push_back(text.substr(i, j - i));
      i = j;
      continue;
    }
    auto d = base::utf8::decode(text, i);
    out.push_back(text.substr(i, static_cast<size_t>(d.len)));
    i += static_cast<size_t>(d.len);
  }
  return out;
}

std::vector<hunk> splice(std::string_view oldValue, std::string_view newValue) {
  std::vector<std::string_view> ot = tokens(oldValue), nt = tokens(newValue);
  std::vector<hunk> out;
  if (ot.size() != nt.size()) {
    std::vector<std::string_view> oc = codePoints(oldValue), nc = codePoints(newValue);
    size_t at = 0;
    while (at < oc.size() && at < nc.size() && oc[at] == nc[at]) ++at;
    size_t tail = 0;
    while (tail < oc.size() - at && tail < nc.size() - at && oc[oc.size() - 1 - tail] == nc[nc.size() - 1 - tail]) ++tail;
    hunk h;
    h.at = static_cast<int64_t>(at);
    h.del = static_cast<int64_t>(oc.size() - at - tail);
    for (size_t k = at; k < nc.size() - tail; ++k) h.ins += nc[k];
    out.push_back(std::move(h));
    return out;
  }
  int64_t p = 0;
  for (size_t i = 0; i < ot.size();) {
    if (ot[i] == nt[i]) {
      p += static_cast<int64_t>(base::utf8::count(ot[i]));
      ++i;
      continue;
    }
    size_t j = i;
    while (j < ot.size() && ot[j] != nt[j]) ++j;
    hunk h;
    h.at = p;
    std::vector<std::string_view> olds(ot.begin() + static_cast<ptrdiff_t>(i), ot.begin() + static_cast<ptrdiff_t>(j));
    std::vector<std::string_view> news(nt.begin() + static_cast<ptrdiff_t>(i), nt.begin() + static_cast<ptrdiff_t>(j));
    h.del = static_cast<int64_t>(cpCount(olds));
    for (auto t : news) h.ins += t;
    p += static_cast<int64_t>(cpCount(news));
    out.push_back(std::move(h));
    i = j;
  }
  return out;
}

std::string esc2(std::string_view text, bool leaveFirstLine) {
  if (text.find_first_of(kFrameStarts) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  bool first = true;
  for (std::string_view line : linesOf(text)) {
    if (!(first && leaveFirstLine) && kFrameStarts.find(line.front()) != std::string_view::npos) out += '\\';
    out += line;
    first = false;
  }
  return out;
}

std::string diff2(int64_t id, std::string_view oldBlock, std::string_view newBlock) {
  blockParts o = parts(oldBlock), n = parts(newBlock);
  std::string out;
  if (o.head != n.head) {
    headInfo oh = headFields(o.head), nh = headFields(n.head);
    if (!oh.ok || !nh.ok || oh.kind != nh.kind || oh.attrs != nh.attrs) return esc2(newBlock, true);
    std::string hunks;
    for (const hunk& h : splice(oh.value, nh.value)) {
      hunks += '~';
      appendNum(hunks, id);
      hunks += ' ';
      appendNum(hunks, h.at);
      hunks += ' ';
      appendNum(hunks, h.del);
      hunks += ' ';
      hunks += h.ins;
      hunks += '\n';
    }
    std::string set = "=";
    appendNum(set, id);
    set += ' ';
    set += nh.value;
    set += '\n';
    out = hunks.size() < set.size() ? std::move(hunks) : std::move(set);
  }
  size_t i = 0;
  while (i < o.items.size() && i < n.items.size() && o.items[i] == n.items[i]) ++i;
  if (i == o.items.size() && i == n.items.size()) return out;
  if (i == o.items.size()) {
    out += '+';
    appendNum(out, id);
    out += '\n';
    for (size_t k = i; k < n.items.size(); ++k) out += esc2(n.items[k], false);
    return out;
  }
  if (o.items.size() == n.items.size() && i + 1 == n.items.size() && grows(o.items[i], n.items[i])) {
    std::string g = itemText(n.items[i]).substr(itemText(o.items[i]).size());
    out += '>';
    appendNum(out, id);
    out += ' ';
    appendNum(out, static_cast<int64_t>(i));
    out += ' ';
    appendGrowth(out, g);
    return out;
  }
  out += '^';
  appendNum(out, id);
  out += ' ';
  appendNum(out, static_cast<int64_t>(i));
  out += '\n';
  for (size_t k = i; k < n.items.size(); ++k) out += esc2(n.items[k], false);
  return out;
}

std::string wholeFrame(int64_t id, std::string_view key, std::string_view block) {
  std::string out = "!";
  appendNum(out, id);
  out += ' ';
  out += key;
  out += '\n';
  out += esc2(block, true);
  return out;
}

int64_t v2hub::idOf(std::string_view key, bool* fresh) {
  auto it = ids.find(key);
  if (fresh) *fresh = it == ids.end();
  if (it != ids.end()) return it->second;
  ids.emplace(std::string(key), ++next);
  return next;
}

void v2hub::append(std::string frame) {
  v2frame f{++seq, std::make_shared<const std::string>(std::move(frame))};
  log.push_back(f);
  if (log.size() > kStream2LogMax) log.erase(log.begin(), log.end() - static_cast<ptrdiff_t>(kStream2LogKeep));
  offerAll(subs, f);
}

void hub::emit2(std::string_view key, std::string_view oldText, std::string_view newText) {
  if (oldText == newText) return;
  v2hub& s = stream2();
  std::string frame;
  if (!newText.empty()) {
    bool fresh = false;
    int64_t id = s.idOf(key, &fresh);
    frame = !fresh && !oldText.empty() ? diff2(id, oldText, newText) : wholeFrame(id, key, newText);
  } else {
    auto it = s.ids.find(key);
    if (it == s.ids.end()) return;
    frame = "-" + std::to_string(it->second) + "\n";
  }
  if (frame.empty()) return;
  s.append(std::move(frame));
}

void appendGrowth(std::string& out, std::string_view tail) {
  size_t nl = tail.find('\n');
  out += tail.substr(0, nl);
  out += '\n';
  if (nl == std::string_view::npos) return;
  std::string_view rest = tail.substr(nl + 1);
  for (;;) {
    size_t e = rest.find('\n');
    out += '\t';
    out += rest.substr(0, e);
    out += '\n';
    if (e == std::string_view::npos) return;
    rest.remove_prefix(e + 1);
  }
}

void hub::views2(std::string_view name) {
  std::string frame = "?views ";
  frame += name;
  frame += '\n';
  stream2().append(std::move(frame));
}

}  // namespace relay
