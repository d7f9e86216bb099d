#include "apps/chat_echo.h"

#include <re2/re2.h>

#include <vector>

#include "apps/chat_vocab.h"
#include "base/utf8.h"

namespace apps {

using capture::Atom;
using capture::Item;
namespace utf8 = base::utf8;

namespace {

struct echoTurn {
  std::string group, norm, normClean;
  bool isUser = false;
  size_t nonStepIdx = 0;
};

bool sameTurn(const echoTurn& a, const echoTurn& b) { return a.group == b.group && a.norm == b.norm; }

const Atom* atomOf(const atomMap& m, std::string_view name) {
  auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : &it->second;
}

std::string attrOf(const Atom* a, std::string_view key) {
  if (!a) return "";
  auto it = a->Attrs.find(std::string(key));
  return it == a->Attrs.end() ? "" : it->second;
}

std::pair<std::string, std::string> normalizeEchoTurn(std::string_view text) {
  std::string norm = normalizeEchoText(text);
  if (norm.empty()) return {"", ""};
  static const RE2 status(
      R"((?i)(?:\r?\n)+\s*(?:\d{1,2}:\d{2}(?::\d{2})?(?:\s*[AP]M)?|just now|\d+\s*[smhd]\s*ago|compacting(?:\s*·\s*\d+[smh](?:\s*\d+[sm])?)?)\s*$)");
  std::string clean(text);
  if (RE2::GlobalReplace(&clean, status, "") == 0) return {norm, norm};
  std::string nc = normalizeEchoText(clean);
  return {norm, nc.empty() ? norm : nc};
}

bool userGroup(std::string_view g, bool labelled) {
  if (!labelled) return g.empty();
  return g == "我" || g == "me" || g == "User" || g == "You";
}

struct echoTurns {
  std::vector<echoTurn> turns;
  std::vector<echoTurn> users;
};

echoTurns extractEchoTurns(const std::vector<Item>& items, bool labelled) {
  echoTurns out;
  struct {
    bool on = false;
    std::string group, text;
    int parts = 0, next = 0;
  } pending;
  auto add = [&](std::string_view text, const std::string& group, bool mayBeUser) {
    echoTurn t;
    std::tie(t.norm, t.normClean) = normalizeEchoTurn(text);
    t.group = group;
    t.isUser = mayBeUser && !t.norm.empty() && userGroup(group, labelled);
    t.nonStepIdx = out.turns.size();
    if (t.isUser) out.users.push_back(t);
    out.turns.push_back(std::move(t));
  };
  auto complete = [&] {
    if (!pending.on) return;
    pending.on = false;
    add(pending.text, pending.group, pending.parts >= 2);
  };
  for (const Item& it : items) {
    if (it.Group == "step") {
      complete();
      continue;
    }
    auto part = it.Attrs.find("turnPart");
    if (part == it.Attrs.end() || part->second.empty()) {
      complete();
      add(it.Text, it.Group, true);
      continue;
    }
    if (part->second == "1") {
      complete();
      pending = {true, it.Group, it.Text, 1, 2};
      continue;
    }
    auto join = it.Attrs.find("turnJoin");
    std::string how = join == it.Attrs.end() ? "" : join->second;
    if (pending.on && it.Group == pending.group && part->second == std::to_string(pending.next) &&
        (how == "space" || how == "line")) {
      pending.text += how == "space" ? " " : "\n";
      pending.text += it.Text;
      ++pending.parts;
      ++pending.next;
      continue;
    }
    complete();
    add(it.Text, it.Group, false);
  }
  complete();
  return out;
}

// The shown text without its trailing ellipses.
std::string withoutEllipsis(std::string_view s) {
  std::string_view t = utf8::trimSpace(s);
  for (;;) {
    std::string_view was = t;
    if (t.ends_with("…")) t.remove_suffix(std::string_view("…").size());
    if (t.ends_with("...")) t.remove_suffix(3);
    t = utf8::trimSpace(t);
    if (t == was) break;
  }
  return std::string(t);
}

bool isEchoLongPrefix(std::string_view shown, std::string_view sent) {
  size_t sentChars = utf8::count(sent);
  if (sentChars < kEchoLongChars) return false;
  std::string left = withoutEllipsis(shown);
  size_t n = utf8::count(left);
  return n >= kEchoLongChars && n < sentChars && left.size() <= sent.size() && sent.starts_with(left);
}

bool isPurePrepend(const std::vector<echoTurn>& before, const std::vector<echoTurn>& after) {
  if (before.empty() || after.size() <= before.size()) return false;
  size_t off = after.size() - before.size();
  for (size_t i = 0; i < before.size(); ++i)
    if (!sameTurn(after[off + i], before[i])) return false;
  for (size_t i = 0; i < before.size(); ++i)
    if (!sameTurn(after[i], before[i])) return true;
  return false;
}

bool matches(const echoTurn& t, const std::string& sent) { return t.norm == sent || t.normClean == sent; }

bool queueItemMatchesSent(std::string_view item, const std::string& sent) {
  std::string norm = normalizeEchoText(item);
  if (norm.empty() || sent.empty()) return false;
  if (norm == sent || isEchoLongPrefix(norm, sent)) return true;
  std::string_view t(norm);
  if (t.ends_with("…")) t.remove_suffix(std::string_view("…").size());
  if (t.ends_with("...")) t.remove_suffix(3);
  t = utf8::trimSpace(t);
  return utf8::count(t) >= kQueuePrefixChars && std::string_view(sent).starts_with(t);
}

// Steps shared by both checks: a sent text, the same conversation, an emptied composer.
bool sentAndCleared(const atomMap& before, const atomMap& after, std::string& sent) {
  const Atom* draft = atomOf(before, chat::kDraft);
  if (!draft) return false;
  sent = normalizeEchoText(draft->Value);
  if (sent.empty()) return false;
  const Atom* now = atomOf(after, chat::kDraft);
  std::string ctx = attrOf(draft, "context");
  if (!ctx.empty() && (!now || attrOf(now, "context") != ctx)) return false;
  if (!now || !attrOf(now, "incomplete").empty() || !utf8::trimSpace(now->Value).empty()) return false;
  return true;
}

}  // namespace

std::string normalizeEchoText(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  utf8::forEach(text, [&](char32_t cp, std::string_view raw, bool) {
    if (cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF) return;
    kept.append(raw);
  });
  std::string out;
  for (std::string_view f : utf8::fields(kept)) {
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  return out;
}

bool tarnEcho(const atomMap& before, const atomMap& after) {
  const Atom* draft = atomOf(before, chat::kDraft);
  if (!draft) return false;
  std::string sent = normalizeEchoText(draft->Value);
  if (sent.empty()) return false;
  std::string ctx = attrOf(draft, "context");
  const Atom* now = atomOf(after, chat::kDraft);
  if (!ctx.empty() && (!now || attrOf(now, "context") != ctx)) return false;
  const Atom* mb = atomOf(before, chat::kMessages);
  const Atom* ma = atomOf(after, chat::kMessages);
  for (const Atom* m : {mb, ma})
    if (std::string mc = attrOf(m, "context"); !mc.empty() && mc != ctx) return false;
  if (!now || !attrOf(now, "incomplete").empty() || !utf8::trimSpace(now->Value).empty()) return false;
  if (!ma || ma->Items.empty()) return false;
  static const std::vector<Item> none;
  const std::vector<Item>& itemsBefore = mb ? mb->Items : none;
  bool labelled = false;
  if (ma->prior) labelled = ma->prior->labeled;
  if (!labelled && mb && mb->prior) labelled = mb->prior->labeled;
  for (const auto* list : {&itemsBefore, &ma->Items})
    for (const Item& it : *list)
      if (!it.Group.empty()) labelled = true;
  echoTurns tb = extractEchoTurns(itemsBefore, labelled), ta = extractEchoTurns(ma->Items, labelled);
  bool prefixGrew = mb && mb->prior && ma->prior && mb->prior->count < ma->prior->count;
  bool continues = false;
  if (tb.turns.size() >= 2 && !ta.turns.empty())
    for (size_t i = 1; i < tb.turns.size() && !continues; ++i) continues = sameTurn(ta.turns[0], tb.turns[i]);
  if (std::string bind = attrOf(draft, "binding"); !bind.empty() && attrOf(now, "binding") != bind) {
    if (attrOf(now, "binding").empty() || tb.turns.empty()) return false;
    if (!prefixGrew && !continues) return false;
  }
  if (isPurePrepend(tb.turns, ta.turns)) return false;
  size_t B = 0, A = 0;
  for (const echoTurn& t : tb.users) B += matches(t, sent);
  for (const echoTurn& t : ta.users) A += matches(t, sent);
  if (A > B) return true;
  if (utf8::count(sent) >= kEchoLongChars) {
    auto shows = [&](const echoTurn& t) { return matches(t, sent) || isEchoLongPrefix(t.normClean, sent); };
    bool seenBefore = false, seenAfter = false;
    for (const echoTurn& t : tb.users) seenBefore = seenBefore || shows(t);
    for (const echoTurn& t : ta.users) seenAfter = seenAfter || shows(t);
    if (!seenBefore && seenAfter) return true;
  }
  if (!(A > 0 && A == B && matches(ta.users.back(), sent))) return false;
  size_t k = ta.users.back().nonStepIdx;
  if (!tb.users.empty() && !matches(tb.users.back(), sent)) {
    if (ta.users.size() >= tb.users.size()) return true;
    if (tb.users.front().normClean != ta.users.front().normClean) return true;
  }
  if (tb.turns.empty() || tb.turns.back().isUser || k < 1) return false;
  for (size_t i = 0; i < k && i < ta.turns.size(); ++i)
    if (sameTurn(ta.turns[i], tb.turns.back())) return true;
  if (k + 1 == ta.turns.size() && !tb.users.empty() && matches(tb.users.front(), sent))
    return prefixGrew || continues;
  return false;
}

bool tarnQueueEcho(const atomMap& before, const atomMap& after) {
  std::string sent;
  if (!sentAndCleared(before, after, sent)) return false;
  if (tarnEcho(before, after)) return true;
  std::string ctx = attrOf(atomOf(before, chat::kDraft), "context");
  const Atom* qa = atomOf(after, chat::kQueuedMessages);
  const Atom* qb = atomOf(before, chat::kQueuedMessages);
  if (qa) {
    std::string qc = attrOf(qa, "context");
    if (ctx.empty() || qc.empty() || ctx == qc) {
      size_t was = 0, now = 0;
      if (qb)
        for (const Item& it : qb->Items) was += queueItemMatchesSent(it.Text, sent);
      for (const Item& it : qa->Items) now += queueItemMatchesSent(it.Text, sent);
      if (now > was) return true;
      if (qa->Items.size() > (qb ? qb->Items.size() : 0)) return true;
    }
  }
  if (atomOf(after, chat::kStop) || atomOf(after, chat::kSendQueue)) return true;
  if (const Atom* s = atomOf(after, chat::kSend); s && attrOf(s, "mode") == chat::kModeQueue) return true;
  return false;
}

}  // namespace apps
