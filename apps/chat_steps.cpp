#include "apps/chat_steps.h"

#include "apps/chat_actions.h"
#include "apps/chat_echo.h"
#include "apps/chat_vocab.h"
#include "capture/ax_driver.h"

namespace apps {
namespace {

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
  r.job.Rev = std::string(stepAttr(p.button, "rev"));
  r.atom = std::move(p.button);
  r.before = std::move(p.atoms);
}

}  // namespace

std::optional<wire::JobResult> ChatSteps::beforeAct(agent::jobRun& r) {
  const capture::Atom& atom = r.atom;
  if (r.name == chat::kStop && stopGuardedApp(r.app) && (r.probe || !stepAttr(atom, "context").empty())) {
    auto d = r.before.find(std::string(chat::kDraft));
    auto s = r.before.find(std::string(chat::kStop));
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
    if (!p.detail.empty()) return r.finish("refused", p.detail);
    pressInstead(r, std::move(p));
    return std::nullopt;
  }
  if (r.job.Verb == "attach") return attach.doAttach(r, r.app, &r.atom);
  if (r.name == chat::kSendNow && (r.job.Verb == "press" || r.job.Verb == "submit")) return executeSendNow(r, atom);
  if (r.job.Verb != "submit") return std::nullopt;
  prepared p = r.name == chat::kSendQueue ? prepareQueueSubmit(r, atom) : prepareReply(r, atom);
  if (!p.detail.empty()) return r.finish("refused", p.detail);
  pressInstead(r, std::move(p));
  return std::nullopt;
}

std::optional<wire::JobResult> browserAfterAct(agent::jobRun& r, const LocationProbe& probe) {
  if (r.app != "browser") return std::nullopt;
  auto* ax = dynamic_cast<capture::AXDriver*>(r.src);
  std::optional<base::SteadyTime> deadline;
  if (ax && r.job.Deadline != base::SysTime{})
    deadline = ax->clock().steady() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          r.job.Deadline - r.ex.clock().now());
  if (stepAttr(r.atom, "readingLink") == "1") {
    std::string target, scope;
    if (ax && ax->dump && r.atom.ref >= 0 && static_cast<size_t>(r.atom.ref) < ax->dump->Nodes.size()) {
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

std::optional<wire::JobResult> ChatSteps::afterAct(agent::jobRun& r) { return browserAfterAct(r, location_); }

bool ChatSteps::tarnEcho(const agent::atomMap& before, const agent::atomMap& after) {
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
  s->attach.images = std::move(images);
  return s;
}

}  // namespace apps
