#pragma once
// The chat steps of the job executor: the stop guard, the hand-over of replies, queued
// messages, send now and answers to the chat actions, and the confirmations after a
// send-like press (the echo checks) or a stop (the stop control gone).
#include <memory>

#include "agent/executor.h"
#include "apps/chat_attach.h"

namespace apps {

class ChatSteps : public agent::chatSteps {
 public:
  std::optional<wire::JobResult> beforeAct(agent::jobRun& r) override;
  bool tarnEcho(const agent::atomMap& before, const agent::atomMap& after) override;
  bool tarnQueueEcho(const agent::atomMap& before, const agent::atomMap& after) override;
  bool stopObserved(const agent::atomMap& before, const agent::atomMap& after) override;

  Attacher attach;
};

// images: what the image attach uses of the image layer (none: uploads and files are refused).
std::shared_ptr<agent::chatSteps> chatSteps(attachImages images = {});

}  // namespace apps
