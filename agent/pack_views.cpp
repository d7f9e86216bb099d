// Plug-in pack views: each running source publishes the views of its pack.
#include "agent/agent.h"
#include "base/files.h"
#include "base/log.h"
#include "capture/pack.h"

namespace agent {
namespace {

constexpr size_t kViewFileMaxBytes = size_t{1} << 20;

}  // namespace

void publishPackViews(Agent& a, const std::vector<capture::Pack>& packs) {
  for (auto& d : a.Drivers) {
    const capture::Pack* pack = nullptr;
    std::string app = d->App();
    if (auto* own = capture::capabilityOf<capture::packViews>(*d)) {
      // The source matches by what its scans saw: ask under the app's lock.
      auto held = a.lock(app);
      pack = own->matchedPack();
    } else {
      for (const auto& p : packs)
        if (p.Source == app) {
          pack = &p;
          break;
        }
    }
    if (!pack) continue;
    for (const auto& [view, file] : pack->Views) {
      auto text = base::files::readBounded(base::files::join(pack->Dir, file), kViewFileMaxBytes);
      if (!text) continue;
      if (auto r = a.PublishView(app + "/" + view, *text); !r) base::log::line(r.error().text());
    }
  }
}

}  // namespace agent
