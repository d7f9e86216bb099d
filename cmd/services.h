#pragma once
// The route families that live in libraries built on top of the relay: the list cmd/ hands to
// relay::Handler. A family of relay::knownFamilies() left out answers as not provided.
#include <vector>

#include "relay/routes.h"
#include "tunnel/routes.h"
#include "views/store.h"

namespace cmd {

inline std::vector<relay::RouteFamily> relayServices() { return {
      {"views", views::viewsRoutes},
      {"tunnel", [](relay::Relay& r, base::Router& mux) { tunnel::tunnelRoutes(r, mux); }},
  }; }

}  // namespace cmd
