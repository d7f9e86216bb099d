#include "agent/push.h"

#include <algorithm>
#include <set>

#include "wire/push.h"

namespace agent {
namespace {

void mergeList(std::vector<std::string>& out, const std::vector<std::string>& a, const std::vector<std::string>& b) {
  out = a;
  std::set<std::string_view> have(out.begin(), out.end());
  for (const auto& n : b)
    if (have.insert(n).second) out.push_back(n);
}

}  // namespace

diff merge(const diff& a, const diff& b) {
  diff d;
  mergeList(d.changed, a.changed, b.changed);
  mergeList(d.appeared, a.appeared, b.appeared);
  mergeList(d.gone, a.gone, b.gone);
  return d;
}

pushBuild buildPush(std::string_view app, const scanBlocks& now, const blockMap* old, const chunkMap* oldChunks,
                    bool whole) {
  pushBuild b;
  whole = whole || !old;
  if (whole) {
    wire::writeWholeHead(b.text, app);
  }
  for (const auto& name : now.order) {
    const std::string& block = now.blocks.at(name);
    auto was = old ? old->find(name) : blockMap::const_iterator();
    if (!old || was == old->end()) {
      b.changes.appeared.push_back(name);
      b.text += block;
      continue;
    }
    if (was->second == block) {
      if (whole) b.text += block;
      continue;
    }
    b.changes.changed.push_back(name);
    if (whole) {
      b.text += block;
      continue;
    }
    const std::vector<std::string>* oc = nullptr;
    const std::vector<std::string>* nc = nullptr;
    if (oldChunks)
      if (auto it = oldChunks->find(name); it != oldChunks->end()) oc = &it->second;
    if (auto it = now.chunks.find(name); it != now.chunks.end()) nc = &it->second;
    b.text += wire::delta(app, name, was->second, block, oc, nc);
  }
  if (old) {
    for (const auto& [name, block] : *old) {
      if (now.blocks.contains(name)) continue;
      b.changes.gone.push_back(name);
      wire::writeGone(b.text, app, name);
    }
    std::sort(b.changes.gone.begin(), b.changes.gone.end());
  }
  return b;
}

}  // namespace agent
