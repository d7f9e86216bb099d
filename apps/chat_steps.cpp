#include "apps/chat_steps.h"

#include "apps/chat_echo.h"

namespace apps {

bool ChatSteps::tarnEcho(const agent::atomMap& before, const agent::atomMap& after) {
  return apps::tarnEcho(before, after);
}

bool ChatSteps::tarnQueueEcho(const agent::atomMap& before, const agent::atomMap& after) {
  return apps::tarnQueueEcho(before, after);
}

std::shared_ptr<agent::chatSteps> chatSteps() { return std::make_shared<ChatSteps>(); }

}  // namespace apps
