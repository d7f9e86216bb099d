#include "relay/hub.h"

#include "relay/delta.h"
#include "relay/stream.h"
#include "relay/stream2.h"

namespace relay {

hub::hub() = default;
hub::~hub() = default;

void hub::cast(std::string_view event, std::string_view data) {
  if (subs.empty()) return;
  subs.offer(std::make_shared<const std::string>(sse(event, data)), later);
}

v2hub& hub::stream2() {
  if (!v2) v2 = std::make_unique<v2hub>();
  return *v2;
}

deltaHub& hub::deltas() {
  if (!delta) delta = std::make_unique<deltaHub>();
  return *delta;
}

}  // namespace relay
