/*
 * Splits a block of lines into its head and items, and adds text to an item without touching the
 * rest. The first line and the tab-led lines right after it form the head; an item is a line with
 * its tab-led continuation lines, along with group lines just before it. parts and headFields
 * return views into the caller's text, which must outlive them. Positions are sums of line sizes,
 * so they rely on splitLines keeping each newline. grows tells whether an item only gained text,
 * and appendItem performs such an addition on a block.
 */
#include "wire/blocks.h"

#include "base/lines.h"

namespace wire {
namespace {

// The latest group line before the item's first line, NUL, and that line's attributes.
std::string shapeOf(std::string_view item) {
  std::string_view group;
  std::string_view first;
  for (std::string_view line : base::splitLines(item)) {
    std::string_view l = base::withoutNewline(line);
    if (groupLine(l)) {
      group = l;
      continue;
    }
    if (l.empty() || l.front() == '\t') continue;
    first = l;
    break;
  }
  std::string out(group);
  // The separator keeps the two fields apart: without it, group "# a" with attributes "b" would
  // equal group "# ab" with none.
  out += '\0';
  size_t tab = first.find('\t');
  if (tab != std::string_view::npos) out += first.substr(tab + 1);
  return out;
}

}  // namespace

// Accepts the line with or without its newline. "#x" is not a group line, as the space is
// required.
bool groupLine(std::string_view line) {
  line = base::withoutNewline(line);
  return line == "#" || line.starts_with("# ");
}

bool validSegment(std::string_view s) {
  if (s.empty()) return false;
  // The signs are barred only in front: "a-b" passes, "-a" does not.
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

// Head and items together cover the block without gaps. For example, "h\n\tx\n# g\na\n\tb\nc\n"
// gives the head "h\n\tx\n" and the items "# g\na\n\tb\n" and "c\n".
blockParts parts(std::string_view block) {
  blockParts p;
  std::vector<std::string_view> lines = base::splitLines(block);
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
      // Only the first group line of a run closes the open item and sets the start, so the whole
      // run goes to the next item.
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
  // Group lines with no item after them become a last item of their own, so no text is lost.
  if (groupStart != std::string_view::npos) p.items.push_back(block.substr(groupStart, pos - groupStart));
  return p;
}

// Skips the first word, takes the second as kind and the rest up to the tab as value: "h k some
// text\ta" gives "k", "some text" and "a". ok stays false for a head of several lines or without a
// space, though attrs may be set by then.
headInfo headFields(std::string_view head) {
  headInfo h;
  head = base::withoutNewline(head);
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

// Drops group lines, first-line attributes and the leading tabs: "# g\na\tk\n\tb\n" becomes
// "a\nb".
std::string itemText(std::string_view item) {
  std::string out;
  bool any = false;
  for (std::string_view line : base::splitAtNewlines(base::withoutNewline(item))) {
    if (groupLine(line)) continue;
    std::string_view text = line.starts_with('\t') ? line.substr(1) : line.substr(0, line.find('\t'));
    // Tests a flag and not out.empty(), so that an empty first line still gets its line break.
    if (any) out += '\n';
    out += text;
    any = true;
  }
  return out;
}

// True when group and attributes match and the old text is a prefix of the new: "a\tk" to "ab\tk"
// grows, "a\tk" to "ab\tj" does not. An old text that is empty or begins with a backslash never
// counts as growth.
bool grows(std::string_view oldItem, std::string_view newItem) {
  if (oldItem.size() >= newItem.size()) return false;
  if (shapeOf(oldItem) != shapeOf(newItem)) return false;
  std::string o = itemText(oldItem);
  if (o.empty() || o.front() == '\\') return false;
  return itemText(newItem).starts_with(o);
}

// The first piece continues a line already begun, so it gets no tab; later ones become
// continuation lines. "lo\nx" appends "lo\n\tx\n".
void appendGrowth(std::string& out, std::string_view tail) {
  bool first = true;
  for (std::string_view line : base::splitAtNewlines(tail)) {
    if (!first) out += '\t';
    first = false;
    out += line;
    out += '\n';
  }
}

// Counts items from 0 and includes a group line in the start: in "h\na\n# g\nb\n" items 0 and 1
// start at 2 and 4. For n equal to the count it gives the block's size, 10 here, so n + 1 can
// serve as the end of item n.
std::optional<size_t> itemStart(std::string_view block, int64_t n) {
  if (block.find('\n') == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> lines = base::splitLines(block);
  size_t i = 1, pos = lines[0].size();
  while (i < lines.size() && lines[i].starts_with('\t')) pos += lines[i++].size();
  int64_t count = 0;
  constexpr size_t kNone = std::string_view::npos;
  size_t group = kNone;  // start of the latest group line since the previous item line
  for (; i < lines.size(); pos += lines[i++].size()) {
    std::string_view line = base::withoutNewline(lines[i]);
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

// Adds suffix to the text of item n and puts lines after it. With "h\na\tk\nb\n", item 0, "x" and
// "\ty\n", the result is "h\nax\tk\n\ty\nb\n".
std::optional<std::string> appendItem(std::string_view block, int64_t n, std::string_view suffix,
                                      std::string_view lines) {
  auto b = itemStart(block, n);
  if (!b || *b >= block.size()) return std::nullopt;
  auto c = itemStart(block, n + 1);
  if (!c) return std::nullopt;
  for (std::string_view l : base::splitLines(lines)) {
    // Each added line must be a complete continuation line; otherwise it could start a new item or
    // run into the next one.
    if (!l.starts_with('\t') || !l.ends_with('\n')) return std::nullopt;
  }
  std::string_view span = base::withoutNewline(block.substr(*b, *c - *b));
  size_t lastNl = span.rfind('\n');
  std::string_view before = lastNl == std::string_view::npos ? std::string_view() : span.substr(0, lastNl + 1);
  std::string_view last = lastNl == std::string_view::npos ? span : span.substr(lastNl + 1);
  // Trailing group lines fall within the last item's span, and text added to one would change the
  // group, not the item.
  if (last.empty() || groupLine(last)) return std::nullopt;
  std::string grown(last);
  size_t tab = last.find('\t');
  // On a first line the suffix goes before the attributes; on a continuation line the leading tab
  // is only the marker, so the suffix goes at the end.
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

}  // namespace wire
