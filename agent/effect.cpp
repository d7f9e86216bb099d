#include "agent/effect.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace agent {
namespace {

constexpr size_t kShownTermChars = 60;
constexpr size_t kShownValueChars = 40;
constexpr size_t kShownWholeChars = 120;
constexpr std::string_view kEllipsis = "…";

bool effectHas(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void effectAdd(std::vector<std::string>& list, const std::string& name) {
  if (!effectHas(list, name)) list.push_back(name);
}

bool termHolds(const std::string& term, const atomMap& before, const atomMap& now, const diff& raw) {
  if (term.size() < 2) return false;
  std::string name = term.substr(1);
  switch (term[0]) {
    case '+':
      return now.contains(name) && (!before.contains(name) || effectHas(raw.appeared, name));
    case '-':
      return !now.contains(name) && before.contains(name);
    case '~':
      return effectHas(raw.changed, name) || effectHas(raw.appeared, name) || effectHas(raw.gone, name);
    default:
      break;
  }
  size_t eq = term.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  auto it = now.find(term.substr(0, eq));
  return it != now.end() && it->second.Value == term.substr(eq + 1);
}

}  // namespace

std::vector<std::string> parseExpect(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = base::utf8::trimSpace(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

metOut met(const std::vector<std::string>& terms, const atomMap& before, const atomMap& now, const diff& raw) {
  for (const auto& t : terms)
    if (!termHolds(t, before, now, raw)) return {false, t};
  return {};
}

std::string norm(std::string_view text) {
  std::string s = base::utf8::cut(text, kNormChars);
  if (s.size() >= 3 && s.ends_with(kEllipsis)) s.resize(s.size() - kEllipsis.size());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string cutText(std::string_view text, size_t n) { return base::utf8::truncate(text, n, kEllipsis); }

void effectBook::note(const std::string& app, const diff& d, base::SteadyTime now, bool beforeAction, bool first) {
  if (first) return;
  std::lock_guard l(mu_);
  auto act = lastAct_.find(app);
  bool acted = act != lastAct_.end();
  bool recent = !beforeAction && acted && now - act->second < kActRecent;
  auto& tail = tail_[app];
  auto& noise = noise_[app];
  for (const auto* list : {&d.changed, &d.appeared, &d.gone}) {
    for (const auto& name : *list) {
      auto t = tail.find(name);
      if (t != tail.end() && now - t->second < kTailWindow && acted && now - act->second < kTailAfterAct) {
        t->second = now;
        continue;
      }
      auto n = noise.find(name);
      if (recent && (n == noise.end() || now - n->second >= kNoiseWindow)) continue;
      noise[name] = now;
    }
  }
}

effectBook::splitOut effectBook::split(const std::string& app, const std::string& target, const diff& d,
                                       base::SteadyTime now) {
  splitOut out;
  std::lock_guard l(mu_);
  auto& noise = noise_[app];
  auto one = [&](const std::vector<std::string>& in, std::vector<std::string>& kept) {
    for (const auto& name : in) {
      auto n = noise.find(name);
      if (n != noise.end() && name != target && now - n->second < kNoiseWindow) {
        effectAdd(out.ignored, name);
        n->second = now;
      } else {
        kept.push_back(name);
      }
    }
  };
  one(d.changed, out.kept.changed);
  one(d.appeared, out.kept.appeared);
  one(d.gone, out.kept.gone);
  return out;
}

void effectBook::acted(const std::string& app, base::SteadyTime now) {
  std::lock_guard l(mu_);
  lastAct_[app] = now;
  tail_[app].clear();
}

void effectBook::markTail(const std::string& app, const std::vector<std::string>& names, base::SteadyTime now) {
  std::lock_guard l(mu_);
  auto& tail = tail_[app];
  for (const auto& n : names) tail[n] = now;
}

std::string shownTerm(const std::string& term, const atomMap& now) {
  size_t eq = term.find('=');
  if (eq == std::string::npos) return cutText(term, kShownWholeChars);
  auto it = now.find(term.substr(0, eq));
  if (it == now.end()) return cutText(term, kShownWholeChars);
  std::string s = cutText(term, kShownTermChars) + "（读回的是「" + cutText(it->second.Value, kShownValueChars) + "」）";
  return cutText(s, kShownWholeChars);
}

decision finalDecision(const waitFacts& f) {
  if (f.expandable) return {"unknown", "未确认菜单展开状态，请查看最新界面", true};
  if (f.stopCheck) return {"unknown", "已请求停止，未能核对原会话的运行状态，请查看最新输出", true};
  if (f.draftConsuming && f.queueLike)
    return {"unknown", "已点击排队发送，尚未在队列中核实消息，请先查看队列，避免重复发送", true};
  if (f.draftConsuming) return {"unknown", "已点击发送，尚未在对话中核实消息，请先查看输出，避免重复发送"};
  if (f.wanted && !f.wantedRead) {
    if (f.atomNow || f.verb != "pick") {
      if (f.valueNow != f.valueBefore || !f.cleanEmpty)
        return {"mismatch", "读回的是「" + cutText(f.valueNow, kShownValueChars) + "」，不是「" +
                                cutText(*f.wanted, kShownValueChars) + "」"};
      if (!f.ignoredEmpty) return {"unknown", "目标没有变；变的只有平时也在变的原子"};
      return {"noop", "已执行，但读回的值没有变（「" + cutText(f.valueNow, kShownValueChars) + "」）"};
    }
    return {"changed", "选择器在选择之后不在界面上了，读不到当前值"};
  }
  if (f.terms.ok) {
    if (f.hasTerms) return {"noop", "已执行，但界面没有任何变化；期望在动作之前就已经成立，不能证明动作起了作用"};
    if (!f.ignoredEmpty) return {"unknown", "变的只有平时也在变的原子，分不清是不是这次动作引起的"};
    return {"noop", "已执行，但界面没有任何变化"};
  }
  if (!f.cleanEmpty) return {"mismatch", "界面变了，但期望 " + f.failingShown + " 没有成立"};
  if (!f.ignoredEmpty) return {"unknown", "期望 " + f.failingShown + " 没有成立；变的只有平时也在变的原子"};
  return {"noop", "已执行，但界面没有任何变化（期望 " + f.failingShown + "）"};
}

}  // namespace agent
