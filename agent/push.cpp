#include "agent/push.h"

#include <algorithm>
#include <set>

#include "relay/stream2.h"

namespace agent {
namespace {

void mergeList(std::vector<std::string>& out, const std::vector<std::string>& a, const std::vector<std::string>& b) {
  out = a;
  std::set<std::string_view> have(out.begin(), out.end());
  for (const auto& n : b)
    if (have.insert(n).second) out.push_back(n);
}

size_t summed(const std::vector<std::string>& chunks) {
  size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

void markerHead(std::string& out, char marker, std::string_view app, std::string_view name) {
  out += '@';
  out += marker;
  out += app;
  out += '/';
  out += name;
}

}  // namespace

diff merge(const diff& a, const diff& b) {
  diff d;
  mergeList(d.changed, a.changed, b.changed);
  mergeList(d.appeared, a.appeared, b.appeared);
  mergeList(d.gone, a.gone, b.gone);
  return d;
}

std::string delta(std::string_view app, std::string_view name, std::string_view oldBlock, std::string_view newBlock,
                  const std::vector<std::string>* oldChunks, const std::vector<std::string>* newChunks) {
  if (!oldChunks || !newChunks) return std::string(newBlock);
  const auto& oc = *oldChunks;
  const auto& nc = *newChunks;
  size_t oldSum = summed(oc), newSum = summed(nc);
  if (oldSum > oldBlock.size() || newSum > newBlock.size()) return std::string(newBlock);
  std::string_view oldHead = oldBlock.substr(0, oldBlock.size() - oldSum);
  std::string_view newHead = newBlock.substr(0, newBlock.size() - newSum);
  if (oldHead != newHead) return std::string(newBlock);
  size_t k = 0;
  while (k < oc.size() && k < nc.size() && oc[k] == nc[k]) ++k;
  std::string out;
  if (oc.size() == nc.size() && !nc.empty() && k == nc.size() - 1 && relay::grows(oc[k], nc[k])) {
    std::string tail = relay::itemText(nc[k]).substr(relay::itemText(oc[k]).size());
    markerHead(out, '>', app, name);
    out += ' ';
    out += std::to_string(k);
    out += ' ';
    relay::appendGrowth(out, tail);
    return out;
  }
  std::string rest;
  for (size_t i = k; i < nc.size(); ++i) rest += nc[i];
  if (k == oc.size()) {
    markerHead(out, '+', app, name);
    out += '\n';
    out += rest;
    return out;
  }
  if (newBlock.size() >= 2 * rest.size()) {
    markerHead(out, '~', app, name);
    out += ' ';
    out += std::to_string(k);
    out += '\n';
    out += rest;
    return out;
  }
  return std::string(newBlock);
}

pushBuild buildPush(std::string_view app, const scanBlocks& now, const blockMap* old, const chunkMap* oldChunks,
                    bool whole) {
  pushBuild b;
  whole = whole || !old;
  if (whole) {
    b.text += "@=";
    b.text += app;
    b.text += '\n';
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
    b.text += delta(app, name, was->second, block, oc, nc);
  }
  if (old) {
    for (const auto& [name, block] : *old) {
      if (now.blocks.contains(name)) continue;
      b.changes.gone.push_back(name);
      markerHead(b.text, '-', app, name);
      b.text += '\n';
    }
    std::sort(b.changes.gone.begin(), b.changes.gone.end());
  }
  return b;
}

}  // namespace agent
