/*
 * Hooks that the job executor calls around an act on a chat or browser app. beforeAct either ends
 * the job with a result, or returns none and lets it go on, sometimes rewritten into a press on
 * another control. afterAct then reads the app back and reports "confirmed" only for what it could
 * see, otherwise "unknown". The two share state through the job run: beforeAct sets modelChoices,
 * which afterAct uses to pick its check, and before holds the atoms that later reads are compared
 * with.
 */
#include "apps/chat_steps.h"

#include "apps/chat_actions.h"
#include "apps/chat_echo.h"
#include "apps/chat_vocab.h"
#include "apps/model_menu.h"
#include "capture/ax_driver.h"

namespace apps {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChoicesArg = "choices";
// The read-back waits 35 ms, then 70 ms, then 120 ms each time, as 140 is already over the
// maximum. The cap on doublings keeps the shift small however many passes run.
constexpr auto kMenuReadLimit = 3s;
constexpr auto kMenuReadFirst = 35ms;
constexpr auto kMenuReadMax = 120ms;
constexpr int kMenuReadDoublings = 4;

// A name missing here skips the conversation check in beforeAct, and its stop press goes on
// without stopCheck.
bool stopGuardedApp(const std::string& app) {
  return app == "codex" || app == "claude" || app == "grok" || app == "grokweb" || app == "antigravity";
}

std::string_view stepAttr(const capture::Atom& a, std::string_view key) { return capture::attrValue(a.Attrs, key); }

// The job goes on as a plain press on the control the preparation named.
void pressInstead(agent::jobRun& r, prepared p) {
  r.name = p.button.Name;
  r.job.Verb = "press";
  r.job.Arg.clear();
  r.job.Item.clear();
  // The rev must be that of the new button, as the job's own rev belonged to the control it named
  // first. It is read before p.button is moved away below.
  r.job.Rev = std::string(stepAttr(p.button, "rev"));
  r.atom = std::move(p.button);
  // Later checks compare with the atoms the preparation saw, not with those from the start of the
  // job.
  r.before = std::move(p.atoms);
}

const capture::Atom* atomIn(const agent::atomMap& atoms, std::string_view name) {
  auto it = atoms.find(std::string(name));
  return it == atoms.end() ? nullptr : &it->second;
}

// After the press that opened the model button's menu: driven down to the model list.
wire::JobResult modelChoicesRead(agent::jobRun& r) {
  // A copy, so the comparison does not depend on what happens to the atoms during the rescans. It
  // stays empty if there was no draft.
  std::optional<capture::Atom> draftBefore;
  if (const capture::Atom* d = atomIn(r.before, chat::kDraft)) draftBefore = *d;
  bool draftChanged = false;
  modelRescan rescan = [&]() -> std::optional<agent::atomMap> {
    if (r.readBack()) return std::nullopt;
    if (!sameModelDraft(draftBefore ? &*draftBefore : nullptr, atomIn(r.now, chat::kDraft))) {
      // Both failures end the drive with none; this flag lets the result say that the draft was
      // the reason.
      draftChanged = true;
      return std::nullopt;
    }
    return r.now;
  };
  modelDrive drive{&r.ex.clock(), [&r](std::chrono::nanoseconds d) { r.ex.sleep(d); }};
  if (revealModels(*r.src, r.atom, r.job.Deadline, rescan, drive))
    return r.finish("confirmed", "已读取当前会话的可选模型", r.raw);
  if (draftChanged) return r.finish("unknown", "Mac 草稿已变化或无法核对，已停止展开，未选择模型", r.raw);
  return r.finish("unknown", "无法确认模型列表，未选择模型", r.raw);
}

// After a choice in the model menu: read back until the button shows it.
wire::JobResult modelChoiceRead(agent::jobRun& r) {
  std::optional<capture::Atom> draftBefore;
  if (const capture::Atom* d = atomIn(r.before, chat::kDraft)) draftBefore = *d;
  base::SteadyTime start = r.clockNow();
  for (int pass = 0;; ++pass) {
    // Two limits on two clocks: 3 s on the steady clock, and the job's deadline on the system
    // clock. The smaller remainder counts, and a zero deadline means there is none.
    std::chrono::nanoseconds left = kMenuReadLimit - (r.clockNow() - start);
    if (r.job.Deadline != base::SysTime{}) left = std::min<std::chrono::nanoseconds>(left, r.job.Deadline - r.ex.clock().now());
    if (left <= std::chrono::nanoseconds{0}) break;
    std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>(kMenuReadFirst * (1 << std::min(pass, kMenuReadDoublings)), kMenuReadMax);
    r.ex.sleep(std::min(wait, left));
    // The first pass makes do with an ordinary read; later ones force a full scan.
    if (pass >= 1 && r.probe) r.probe->forceFullScan();
    // A failed read is not final; the loop tries again until the time is used up.
    if (r.readBack()) continue;
    // Checked before the model, so a matching model name does not confirm the job once the draft
    // differs.
    if (!sameModelDraft(draftBefore ? &*draftBefore : nullptr, atomIn(r.now, chat::kDraft)))
      return r.finish("unknown", "Mac 草稿已变化或无法核对，请查看当前模型和草稿", r.raw);
    if (modelEffect(&r.atom, r.job.Item, atomIn(r.now, chat::kModel))) return r.finish("confirmed", "已回读模型菜单", r.raw);
  }
  return r.finish("unknown", "尚未核对模型，请查看当前会话的模型名称", r.raw);
}

}  // namespace

// The first check that returns a result ends the chain, so the order matters.
std::optional<wire::JobResult> ChatSteps::afterAct(agent::jobRun& r) {
  if (auto done = grokSwitchChecks(r)) return done;
  if (r.modelChoices) return modelChoicesRead(r);
  if (r.app == "codex" && r.job.Verb == "open" && isModelMenuAction(&r.atom, r.job.Item)) return modelChoiceRead(r);
  if (auto done = switchChecks(r)) return done;
  return browserAfterAct(r, location_);
}

std::optional<wire::JobResult> ChatSteps::beforeAct(agent::jobRun& r) {
  const capture::Atom& atom = r.atom;
  // A disabled button or another argument falls through and is handled as an ordinary press.
  if (r.app == "codex" && r.name == chat::kModel && r.job.Verb == "press" && r.job.Arg == kChoicesArg &&
      atom.Kind == "press" && stepAttr(atom, "disabled").empty()) {
    if (stepAttr(atom, "browseModels") != "1" || stepAttr(atom, "context").empty() || stepAttr(atom, "expanded") != "0")
      return r.finish("refused", "模型菜单已变化");
    // The press itself goes out without an argument; the flag carries the request over to
    // afterAct.
    r.job.Arg.clear();
    r.modelChoices = true;
    return std::nullopt;
  }
  // With neither a probe nor a context on the atom this guard is passed over.
  if (r.name == chat::kStop && stopGuardedApp(r.app) && (r.probe || !stepAttr(atom, "context").empty())) {
    auto d = r.before.find(std::string(chat::kDraft));
    auto s = r.before.find(std::string(chat::kStop));
    // Stop must be an enabled press whose context equals the draft's: "c1" against "c1" passes,
    // "c1" against "c2" or an empty context is refused.
    bool ok = s != r.before.end() && s->second.Kind == "press" && stepAttr(s->second, "disabled").empty() &&
              d != r.before.end() && !stepAttr(s->second, "context").empty() &&
              stepAttr(s->second, "context") == stepAttr(d->second, "context");
    if (!ok) return r.finish("refused", "无法核对停止键所属的会话，未执行");
    r.stopCheck = true;
    return std::nullopt;
  }
  if (r.app == "codex" && r.name == chat::kQuestionText) {
    if (r.job.Verb != "submit") return r.finish("refused", "回答需要绑定当前问题");
    prepared p = prepareAnswer(r, atom);
    // A non-empty detail is the reason for refusal; the button may be used only when it is empty.
    if (!p.detail.empty()) return r.finish("refused", p.detail);
    pressInstead(r, std::move(p));
    return std::nullopt;
  }
  // Attach and send now are handed over whole, and whatever they return is the answer. They come
  // first because the line for other verbs below would let an attach or a press through.
  if (r.job.Verb == "attach") return attach.doAttach(r, r.app, &r.atom);
  if (r.name == chat::kSendNow && (r.job.Verb == "press" || r.job.Verb == "submit")) return executeSendNow(r, atom);
  if (r.job.Verb != "submit") return std::nullopt;
  prepared p = r.name == chat::kSendQueue ? prepareQueueSubmit(r, atom) : prepareReply(r, atom);
  if (!p.detail.empty()) return r.finish("refused", p.detail);
  pressInstead(r, std::move(p));
  return std::nullopt;
}

std::optional<wire::JobResult> ChatSteps::afterPrepare(agent::jobRun& r) { return threadIdentity(r); }

std::optional<wire::JobResult> browserAfterAct(agent::jobRun& r, const LocationProbe& probe) {
  if (r.app != "browser") return std::nullopt;
  // Null for any other kind of source; both branches below then end as "unknown".
  auto* ax = dynamic_cast<capture::AXDriver*>(r.src);
  std::optional<base::SteadyTime> deadline;
  // Carries the remaining time over to the driver's steady clock: 2 s left on the job becomes its
  // current steady time plus 2 s.
  if (ax && r.job.Deadline != base::SysTime{})
    deadline = ax->clock().steady() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          r.job.Deadline - r.ex.clock().now());
  if (stepAttr(r.atom, "readingLink") == "1") {
    std::string target, scope;
    if (ax && ax->dump && r.atom.ref >= 0 && static_cast<size_t>(r.atom.ref) < ax->dump->Nodes.size()) {
      // Copied before the read-back, so that the window found afterwards is compared with the one
      // the link was in. An empty scope is not confirmed.
      target = ax->dump->Nodes[static_cast<size_t>(r.atom.ref)].Destination;
      scope = ax->dump->WindowScope;
    }
    // The window still shows the page that was asked for, and is still the same window.
    bool seen = !scope.empty() && confirmWindowLocation(*ax, target, deadline, scope, probe) && !r.readBack() &&
                ax->dump && ax->dump->WindowScope == scope;
    return r.finish(seen ? "confirmed" : "unknown", std::string(seen ? kLinkConfirmedText : kLinkUnconfirmedText),
                    r.raw);
  }
  if (r.name == "navigate" && r.job.Verb == "set") {
    bool seen = ax && confirmWindowLocation(*ax, r.arg, deadline, "", probe);
    return r.finish(seen ? "confirmed" : "unknown",
                    std::string(seen ? kNavigateConfirmedText : kNavigateUnconfirmedText));
  }
  return std::nullopt;
}


bool ChatSteps::tarnEcho(const agent::atomMap& before, const agent::atomMap& after) {
  // The qualifier is needed: without it the name would find this member, which would call itself
  // without end.
  return apps::tarnEcho(before, after);
}

bool ChatSteps::tarnQueueEcho(const agent::atomMap& before, const agent::atomMap& after) {
  return apps::tarnQueueEcho(before, after);
}

bool ChatSteps::stopObserved(const agent::atomMap& before, const agent::atomMap& after) {
  return apps::stopObserved(before, after);
}

std::shared_ptr<agent::chatSteps> chatSteps(attachImages images) {
  auto s = std::make_shared<ChatSteps>();
  // The address probe stays empty here; only the image layer is passed in.
  s->attach.images = std::move(images);
  return s;
}

}  // namespace apps
