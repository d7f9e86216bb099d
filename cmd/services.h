#pragma once
// The relay's route families that live in libraries built on top of it.
#include "relay/routes.h"
#include "views/store.h"

namespace cmd {

inline relay::Services relayServices() { return relay::Services{.views = views::viewsRoutes}; }

}  // namespace cmd
