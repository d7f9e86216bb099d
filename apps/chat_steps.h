#pragma once
// The chat steps of the job executor: after a send-like press, the echo checks confirm that
// the draft came back as a new turn or a queued message. Hand-overs and the stop check are
// the stand-in's until the chat actions take them.
#include <memory>

#include "agent/executor.h"

namespace apps {

class ChatSteps : public agent::chatSteps {
 public:
  bool tarnEcho(const agent::atomMap& before, const agent::atomMap& after) override;
  bool tarnQueueEcho(const agent::atomMap& before, const agent::atomMap& after) override;
};

std::shared_ptr<agent::chatSteps> chatSteps();

}  // namespace apps
