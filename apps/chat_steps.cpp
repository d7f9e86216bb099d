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
  if (r.name == chat::kSendNow && (r.job.Verb == "press" || r.job.Verb == "submit")) return executeSendNow(r, atom);
  if (r.job.Verb != "submit") return std::nullopt;
  prepared p = r.name == chat::kSendQueue ? prepareQueueSubmit(r, atom) : prepareReply(r, atom);
  if (!p.detail.empty()) return r.finish("refused", p.detail);
  pressInstead(r, std::move(p));
  return std::nullopt;
}

std::optional<wire::JobResult> ChatSteps::afterPrepare(agent::jobRun& r) { return threadIdentity(r); }

std::optional<wire::JobResult> ChatSteps::afterAct(agent::jobRun& r) { return switchChecks(r); }

bool ChatSteps::tarnEcho(const agent::atomMap& before, const agent::atomMap& after) {
  return apps::tarnEcho(before, after);
}

bool ChatSteps::tarnQueueEcho(const agent::atomMap& before, const agent::atomMap& after) {
  return apps::tarnQueueEcho(before, after);
}

bool ChatSteps::stopObserved(const agent::atomMap& before, const agent::atomMap& after) {
  return apps::stopObserved(before, after);
}

std::shared_ptr<agent::chatSteps> chatSteps() { return std::make_shared<ChatSteps>(); }

}  // namespace apps
