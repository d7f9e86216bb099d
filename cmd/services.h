#pragma once
// The route families that live in libraries built on top of the relay: the list cmd/ hands to
// relay::Handler. A family of relay::knownFamilies() left out answers as not provided.
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "apps/chat_visuals.h"
#include "apps/preview_server.h"
#include "agent/home.h"
#include "base/env.h"
#include "base/files.h"
#include "media/image_normalize.h"
#include "media/media_store.h"
#include "media/video.h"
#include "media/voice_relay.h"
#include "relay/routes.h"
#include "tunnel/agent_end.h"
#include "tunnel/routes.h"
#include "views/gen.h"
#include "views/store.h"

namespace cmd {

inline std::vector<relay::RouteFamily> relayServices() {
  return {
      {"views", views::viewsRoutes},
      {"generation", views::genRoutes},
      {"video", media::videoRoutes},
      {"media", media::mediaRoutes},
      {"voice", media::voiceRoutes},
      {"tunnel", [](relay::Relay& r, base::Router& mux) { tunnel::tunnelRoutes(r, mux); }},
  };
}

// The services an agent starts beside its link and scan loops: the preview tunnel's control
// loop, unless the share mode turns tunnels off. The visual preview server keeps only a port
// that the tunnel will reach.
inline void startAgentServices(agent::Agent& a, std::vector<std::jthread>& tasks) {
  apps::previewServer().setPortCheck([](int port) { return tunnel::tunnelPortAllowed(port); });
  apps::setVisualJpegCodec([](std::string_view data, int largest) -> base::Result<apps::VisualJpeg> {
    auto j = media::scaleToJpeg(data, largest);
    if (!j) return base::fail(j.error());
    return apps::VisualJpeg{std::move(j->data), j->width, j->height};
  });
  if (tunnel::tunnelLoopWanted()) tasks.emplace_back([&a](std::stop_token st) { tunnel::tunnelLoop(a, st); });
}

// The folder of the mobile app shell's files: ORVIK_MOBILE_DIR when set, else mobile/ in the
// program home.
inline std::string mobileFolder() {
  std::string dir = base::env::get("ORVIK_MOBILE_DIR");
  return dir.empty() ? base::files::join(agent::home(), "mobile") : dir;
}

}  // namespace cmd
