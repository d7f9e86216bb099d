/*
 * Turns a change of a block into a stream2 frame, then numbers, logs and fans it out. emit2 gets
 * the old and new text, looks up the key's id and picks a whole block, a diff or a removal; diff2
 * builds the diff from splice for the head's value and an item comparison for the rest. append
 * gives the frame the next seq and trims the log that resuming clients read. Nothing here locks
 * the hub's state: the stream handlers touch it under the relay's mu, and other callers share the
 * same state.
 */
#include "relay/stream2.h"

#include "base/lines.h"
#include "base/utf8.h"
#include "relay/hub.h"
#include "wire/blocks.h"

namespace relay {
namespace {

// "@" is not among these, so a block's head line can stand unescaped as a frame of its own.
constexpr std::string_view kFrameStarts = "$!?~>+^-.=";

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

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  while (i < text.size()) {
    // A number stays one token, so 12 → 13 becomes "delete 2, insert 13" and 9 → 10 keeps the
    // token counts equal.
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
  // With unequal token counts there is no pairing, so one hunk covers what lies between the common
  // prefix and the common suffix.
  if (ot.size() != nt.size()) {
    std::vector<std::string_view> oc = codePoints(oldValue), nc = codePoints(newValue);
    size_t at = 0;
    while (at < oc.size() && at < nc.size() && oc[at] == nc[at]) ++at;
    // The suffix may not reach into the prefix: for "aaa" → "aaaa" the prefix takes 3, the tail
    // stays 0, and the hunk is at 3, deleting 0, inserting "a".
    size_t tail = 0;
    while (tail < oc.size() - at && tail < nc.size() - at && oc[oc.size() - 1 - tail] == nc[nc.size() - 1 - tail]) ++tail;
    hunk h;
    h.at = static_cast<int64_t>(at);
    h.del = static_cast<int64_t>(oc.size() - at - tail);
    for (size_t k = at; k < nc.size() - tail; ++k) h.ins += nc[k];
    out.push_back(std::move(h));
    return out;
  }
  // Counts code points of the new value, so hunks must be applied in order. For "9 a 5" → "10 a 6"
  // the second hunk is at 5, not 4.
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
  for (std::string_view line : base::splitLines(text)) {
    if (!(first && leaveFirstLine) && kFrameStarts.find(line.front()) != std::string_view::npos) out += '\\';
    out += line;
    first = false;
  }
  return out;
}

std::string diff2(int64_t id, std::string_view oldBlock, std::string_view newBlock) {
  wire::blockParts o = wire::parts(oldBlock), n = wire::parts(newBlock);
  std::string out;
  if (o.head != n.head) {
    wire::headInfo oh = wire::headFields(o.head), nh = wire::headFields(n.head);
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
    // The shorter form wins and a tie goes to the set line. For 12 → 13 with id 7, "~7 0 2 13"
    // loses to "=7 13".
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
  // Growth can be sent as a suffix only for the last item, with the items before it unchanged.
  if (o.items.size() == n.items.size() && i + 1 == n.items.size() && wire::grows(o.items[i], n.items[i])) {
    std::string g = wire::itemText(n.items[i]).substr(wire::itemText(o.items[i]).size());
    out += '>';
    appendNum(out, id);
    out += ' ';
    appendNum(out, static_cast<int64_t>(i));
    out += ' ';
    wire::appendGrowth(out, g);
    return out;
  }
  // Otherwise the client cuts its list at item i and takes the lines that follow as the new rest;
  // no lines means a plain cut.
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

void v2hub::append(std::string frame, relayMutex* later) {
  v2frame f{++seq, std::make_shared<const std::string>(std::move(frame))};
  log.push_back(f);
  logBytes += f.text->size();
  // Passing 4096 frames cuts to 2048 at once, so the count limit acts rarely; the byte limit drops
  // just as many frames as it must.
  size_t keep = log.size() > kStream2LogMax ? kStream2LogKeep : log.size();
  while (log.size() > 1 && (log.size() > keep || logBytes > kStream2LogMaxBytes)) {
    logBytes -= log.front().text->size();
    log.pop_front();
  }
  subs.offer(std::move(f), later);
}

void hub::emit2(std::string_view key, std::string_view oldText, std::string_view newText) {
  if (oldText == newText) return;
  v2hub& s = stream2();
  std::string frame;
  if (!newText.empty()) {
    bool fresh = false;
    int64_t id = s.idOf(key, &fresh);
    // A key that had an id but no block gets the whole block again under its old id, as there is
    // no old text to diff against.
    frame = !fresh && !oldText.empty() ? diff2(id, oldText, newText) : wholeFrame(id, key, newText);
  } else {
    auto it = s.ids.find(key);
    if (it == s.ids.end()) return;
    frame = "-" + std::to_string(it->second) + "\n";
  }
  // An empty diff must not reach append, or it would use up a seq for nothing.
  if (frame.empty()) return;
  s.append(std::move(frame), later);
}

void hub::views2(std::string_view name) {
  std::string frame = "?views ";
  frame += name;
  frame += '\n';
  stream2().append(std::move(frame), later);
}

}  // namespace relay
