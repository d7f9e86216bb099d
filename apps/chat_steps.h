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
  // The Codex model menu: the choices read after the button's press, a choice read back.
  std::optional<wire::JobResult> afterAct(agent::jobRun& r) override;
  bool tarnEcho(const agent::atomMap& before, const agent::atomMap& after) override;
  bool tarnQueueEcho(const agent::atomMap& before, const agent::atomMap& after) override;
  bool stopObserved(const agent::atomMap& before, const agent::atomMap& after) override;
};

std::shared_ptr<agent::chatSteps> chatSteps();

}  // namespace apps
