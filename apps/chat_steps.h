#pragma once
// The chat steps of the job executor: the stop guard, the hand-over of replies, queued
// messages, send now and answers to the chat actions, and the confirmations after a
// send-like press (the echo checks) or a stop (the stop control gone).
#include <memory>

#include "agent/executor.h"

namespace apps {

class ChatSteps : public agent::chatSteps {
 public:
  std::optional<wire::JobResult> beforeAct(agent::jobRun& r) override;
  std::optional<wire::JobResult> afterPrepare(agent::jobRun& r) override;
  std::optional<wire::JobResult> afterAct(agent::jobRun& r) override;
  bool tarnEcho(const agent::atomMap& before, const agent::atomMap& after) override;
  bool tarnQueueEcho(const agent::atomMap& before, const agent::atomMap& after) override;
  bool stopObserved(const agent::atomMap& before, const agent::atomMap& after) override;
};

std::shared_ptr<agent::chatSteps> chatSteps();

// Conversation and page switching. The identity of the thread row an open acts on: a result
// refuses an ambiguous row or answers a row already open; none keeps the row as opened.
std::optional<wire::JobResult> threadIdentity(agent::jobRun& r);
// The confirmation of a successful switch: the Grok composer or page, an Antigravity folder,
// an opened thread, a pane switch, a browser link or navigation; none for other acts.
std::optional<wire::JobResult> switchChecks(agent::jobRun& r);

}  // namespace apps
