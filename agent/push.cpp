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

// The fields a block writes are the same.
bool sameWritten(const capture::Atom& a, const capture::Atom& b) {
  if (a.Name != b.Name || a.Kind != b.Kind || a.Value != b.Value || a.Attrs != b.Attrs || a.Items.size() != b.Items.size())
    return false;
  for (size_t i = 0; i < a.Items.size(); ++i) {
    const capture::Item &x = a.Items[i], &y = b.Items[i];
    if (x.Text != y.Text || x.Group != y.Group || x.Attrs != y.Attrs) return false;
  }
  return true;
}

}  // namespace

void addBlock(scanBlocks& now, std::string_view app, capture::Atom atom, bool list, atomCache& last,
              atomCache& next) {
  std::string name = atom.Name;
  auto was = last.extract(name);
  if (was.empty() || !sameWritten(was.mapped().atom, atom)) {
    was = atomCache::node_type();
    encodedAtom e;
    e.block = atom.Block(app);
    if (list) e.chunks = atom.itemChunks();
    e.atom = std::move(atom);
    next.insert_or_assign(name, std::move(e));
  } else {
    next.insert_or_assign(name, std::move(was.mapped()));
  }
  const encodedAtom& e = next.at(name);
  now.blocks[name] = e.block;
  if (list)
    now.chunks[name] = e.chunks;
  else
    now.chunks.erase(name);
}

bool keepBlock(scanBlocks& now, const std::string& name, atomCache& last, atomCache& next) {
  auto was = last.extract(name);
  if (was.empty()) return false;
  next.insert(std::move(was));
  now.blocks.erase(name);
  now.chunks.erase(name);
  now.same.insert(name);
  return true;
}

void keepPushed(blockMap& blocks, chunkMap& chunks, scanBlocks&& now) {
  std::erase_if(blocks, [&](const auto& e) { return !now.same.contains(e.first); });
  std::erase_if(chunks, [&](const auto& e) { return !now.same.contains(e.first); });
  blocks.merge(now.blocks);
  chunks.merge(now.chunks);
}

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
    if (now.same.contains(name)) {
      if (whole) b.text += old->at(name);
      continue;
    }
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
      if (now.blocks.contains(name) || now.same.contains(name)) continue;
      b.changes.gone.push_back(name);
      wire::writeGone(b.text, app, name);
    }
    std::sort(b.changes.gone.begin(), b.changes.gone.end());
  }
  return b;
}

}  // namespace agent
