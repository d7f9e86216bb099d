// The generic action steps (preparation, the act, a moved control, a failed act) and the
// effect wait that confirms most acts.
#include <algorithm>

#include "agent/executor.h"
#include "base/format.h"
#include "base/utf8.h"
#include "capture/actions.h"

namespace agent {
namespace {

constexpr size_t kItemQuoteChars = 30;

std::string stepAttr(const capture::Atom& a, const char* key) {
  auto it = a.Attrs.find(key);
  return it == a.Attrs.end() ? std::string() : it->second;
}

bool listVerb(const std::string& verb) { return verb == "open" || verb == "pick" || verb == "act"; }

void stepAppend(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

std::optional<wire::JobResult> jobRun::prepare() {
  const std::string& verb = job.Verb;
  if (!capture::kindAdmits(atom.Kind, verb))
    return finish("refused", base::format("%s 是 %s，不支持 %s", name, atom.Kind, verb));
  if (!stepAttr(atom, "disabled").empty()) return finish("refused", name + " 现在是禁用状态，没有执行");
  if (expired()) return finish("refused", "动作已过期，没有执行");
  arg = job.Arg;
  std::string actName;
  if (verb == "act") {
    capture::SplitAct sa = capture::splitAct(arg);
    if (!sa.ok) return finish("refused", "act 的参数要写成“第几项:动作名”");
    arg = std::to_string(sa.index);
    actName = sa.key;
  }
  if (listVerb(verb)) {
    auto k = capture::parseItemIndex(arg, atom.Items.size());
    bool stands = k && (job.Item.empty() || atom.Items[*k].Text == job.Item);
    if (!stands) {
      if (job.Item.empty()) return finish("failed", "没有第 " + arg + " 项");
      std::vector<size_t> same;
      for (size_t i = 0; i < atom.Items.size(); ++i)
        if (atom.Items[i].Text == job.Item) same.push_back(i);
      std::string quoted = cutText(job.Item, kItemQuoteChars);
      if (same.size() >= 2) return finish("failed", "列表变了，而且有不止一项叫「" + quoted + "」，没有执行");
      if (same.empty()) return finish("failed", "列表变了，「" + quoted + "」已经不在里面，没有执行");
      arg = std::to_string(same[0]);
    }
  }
  if (!actName.empty()) arg += ":" + actName;
  if (verb == "set") {
    wanted = norm(arg);
    if (base::utf8::count(arg) > kNormChars) truncNote = base::format(kTruncatedText, kNormChars, kNormChars);
  } else if (verb == "pick") {
    if (auto k = capture::parseItemIndex(arg, atom.Items.size())) wanted = atom.Items[*k].Text;
  }
  expandable = verb == "press" && !stepAttr(atom, "expanded").empty();
  expandedBefore = stepAttr(atom, "expanded");
  valueBefore = atom.Value;
  terms = parseExpect(job.Expect);
  return std::nullopt;
}

std::optional<wire::JobResult> jobRun::act() {
  auto call = [&](const capture::Atom& a) -> base::Result<void> {
    if (auto* in = capture::capabilityOf<capture::ticketedInput>(*src); in && in->takesTicket(job.Verb))
      return in->actInput(a, job.Verb, arg, job.Item);
    return ex.runDriverAct(*src, a, job.Verb, arg);
  };
  actStart = clockNow();
  base::Result<void> r = call(atom);
  t["act"] = msSince(*actStart);
  if (!r && base::isMoved(r.error())) {
    if (!job.Rev.empty()) {
      (void)ex.host.sync(*src);  // the phone gets the new state
      return finish("refused", "控件已移动，请按最新界面重新操作");
    }
    ex.sleep(ex.host.settle());
    syncOut s = ex.host.sync(*src);
    if (!s.err) {
      auto it = s.atoms.find(name);
      if (it != s.atoms.end() && it->second.Kind == atom.Kind &&
          (!listVerb(job.Verb) || (job.Item.empty() && it->second.Items.size() == atom.Items.size()) ||
           itemAt(atom, arg) == itemAt(it->second, arg))) {
        capture::Atom fresh = it->second;
        r = call(fresh);
        before = std::move(s.atoms);
        atom = std::move(fresh);
      }
    }
  }
  if (!r) actErr = r.error();
  base::SteadyTime done = clockNow();
  ex.book.acted(app, done);
  ex.host.acted(app, done);
  ex.host.notifyBurst(app);
  return std::nullopt;
}

wire::JobResult jobRun::afterAct() {
  if (!actErr)
    if (auto done = ex.chat().afterAct(*this)) return *done;
  if (actErr) return failedAct();
  if (auto* w = capture::capabilityOf<capture::watcher>(*src); w && w->isWatch(name))
    return finish("confirmed", "已更新订阅");
  return effectWait();
}

wire::JobResult jobRun::failedAct() {
  const base::Error& e = *actErr;
  if (base::isRefused(e)) return finish("refused", e.text());
  if (!readBack() && !clean.empty()) return finish("unknown", "执行时报错（" + e.text() + "），但界面变了", clean);
  return finish("failed", e.text());
}

std::optional<base::Error> jobRun::readBack() {
  nanoseconds pause = ex.host.settle();
  if (fastPace) {
    if (rereads == 0) {
      pause = nanoseconds{0};
    } else {
      int shift = std::min(rereads - 1, kFastPaceDoublings);
      pause = std::min<nanoseconds>(kFastPaceFirst * (1 << shift), std::max<nanoseconds>(ex.host.settle(), kFastPaceFirst));
    }
  }
  ++rereads;
  ex.sleep(pause);
  syncOut s = ex.host.sync(*src);
  now = std::move(s.atoms);
  lastReadErr = s.err;
  if (s.err) return s.err;
  raw = merge(raw, s.changes);
  effectBook::splitOut sp = ex.book.split(app, name, raw, clockNow());
  clean = std::move(sp.kept);
  ignored = std::move(sp.ignored);
  std::vector<std::string> moving = clean.changed;
  stepAppend(moving, clean.appeared);
  ex.book.markTail(app, moving, clockNow());
  return std::nullopt;
}

wire::JobResult jobRun::effectWait() {
  const std::string& verb = job.Verb;
  bool draftConsuming = stepAttr(atom, "consumes") == "draft";
  bool queueLike = draftConsuming && (name == "sendQueue" || stepAttr(atom, "mode") == "queue" ||
                                      stepAttr(atom, "feedback") == "queue_strip");
  base::SteadyTime t0 = clockNow();
  nanoseconds limit = kWaitLimit;
  if (expandable || draftConsuming) {
    limit = kWaitLimitLong;
    if (job.Deadline != base::SysTime{})
      limit = std::min<nanoseconds>(limit, job.Deadline - ex.clock().now());
  }
  base::SteadyTime firstRead = t0 + kFirstRead;
  bool refreshed = false, stopForced = false;
  size_t sendForces = 0;
  auto matches = [&](const capture::Atom& a) {
    if (!wanted) return false;
    return verb == "set" ? norm(a.Value) == *wanted : a.Value == *wanted;
  };
  auto atomNow = [&]() -> const capture::Atom* {
    auto it = now.find(name);
    return it == now.end() ? nullptr : &it->second;
  };
  while (clockNow() - t0 < limit) {
    if (expandable) {
      ex.sleep(firstRead - clockNow());
      if (probe) probe->forceFullScan();
    }
    if (auto e = readBack()) return finish("unknown", "已执行，但回读失败：" + e->text(), clean);
    metOut ok = met(terms, before, now, raw);
    nanoseconds since = clockNow() - t0;
    if (stopCheck) {
      if (ok.ok && ex.chat().stopObserved(before, now)) return finish("confirmed", "原会话已不再显示停止键", raw);
      if (!stopForced && since > kStopForceAfter) {
        stopForced = true;
        if (probe && probe->smallTree()) probe->forceFullScan();
      }
      continue;
    }
    if (draftConsuming) {
      if (queueLike && ok.ok && ex.chat().tarnQueueEcho(before, now))
        return finish("confirmed", "已加入排队队列", raw);
      if (!queueLike && ok.ok && ex.chat().tarnEcho(before, now))
        return finish("confirmed", "已在会话中回读到新消息", raw);
      if (probe && sendForces < kSendForceAt.size() && since > kSendForceAt[sendForces]) {
        probe->forceFullScan();
        while (sendForces < kSendForceAt.size() && since > kSendForceAt[sendForces]) ++sendForces;
      }
      continue;
    }
    if (expandable) {
      firstRead = clockNow() + kExpandRead;
      const capture::Atom* cur = atomNow();
      if (cur && stepAttr(*cur, "uid") == stepAttr(atom, "uid") && !stepAttr(*cur, "expanded").empty() &&
          stepAttr(*cur, "expanded") != expandedBefore && ok.ok)
        return finish("confirmed", "菜单展开状态已回读", raw);
      continue;
    }
    if (const capture::Atom* cur = atomNow(); wanted && cur && matches(*cur) && ok.ok)
      return finish("confirmed", truncNote, clean);
    if (!wanted && !terms.empty() && ok.ok && !raw.empty()) return finish("confirmed", "", clean);
    if (wanted || !terms.empty()) {
      if (raw.empty() && since > kQuietGiveUp) break;
    } else if (!clean.empty()) {
      return finish("changed", "", clean);
    }
    if (auto* rf = capture::capabilityOf<capture::Refresher>(*src); rf && !refreshed && raw.empty() && since > kRefreshAfter) {
      rf->Refresh();
      refreshed = true;
    }
  }
  waitFacts f;
  f.expandable = expandable;
  f.stopCheck = stopCheck;
  f.draftConsuming = draftConsuming;
  f.queueLike = queueLike;
  f.verb = verb;
  f.wanted = wanted;
  const capture::Atom* cur = atomNow();
  f.wantedRead = wanted && cur && matches(*cur);
  f.atomNow = cur != nullptr;
  f.valueNow = cur ? cur->Value : std::string();
  f.valueBefore = valueBefore;
  f.cleanEmpty = clean.empty();
  f.ignoredEmpty = ignored.empty();
  f.hasTerms = !terms.empty();
  f.terms = met(terms, before, now, raw);
  if (!f.terms.ok) f.failingShown = shownTerm(f.terms.failing, now);
  decision d = finalDecision(f);
  return finish(d.outcome, d.detail, d.raw ? raw : clean);
}

}  // namespace agent
