/*
 * Turns a change of one keyed text block into the smallest patch it can name, wraps that in a
 * server-sent event and hands it to the hub's subscribers. emitDelta chooses patch or removal,
 * computeDeltaPatch compares the two texts item by item, and pushDelta numbers, formats, logs,
 * trims and offers the event, in that order. The log and the subscribers share one immutable event
 * string, so fan-out does not copy the text.
 */
#include "relay/delta.h"

#include "base/json.h"
#include "relay/hub.h"
#include "relay/stream.h"
#include "relay/stream2.h"
#include "wire/blocks.h"

namespace relay {
namespace {

namespace json = base::json;

// With from equal to the item count the result is empty, which is how a pure cut gets an empty
// Raw.
std::string joined(const std::vector<std::string_view>& items, size_t from) {
  std::string out;
  for (size_t k = from; k < items.size(); ++k) out += items[k];
  return out;
}

json::Value patchJSON(const deltaAtomPatch& p) {
  json::Object o;
  o.emplace("addr", p.Addr);
  o.emplace("op", p.Op);
  // Empty and zero fields are left out, so a reader takes a missing item or from as 0: a tail on
  // item 0 carries just its delta.
  if (!p.Raw.empty()) o.emplace("raw", p.Raw);
  if (p.Item != 0) o.emplace("item", p.Item);
  if (!p.Delta.empty()) o.emplace("delta", p.Delta);
  if (p.From != 0) o.emplace("from", p.From);
  return o;
}

}  // namespace

deltaAtomPatch computeDeltaPatch(std::string_view key, std::string_view oldBlock, std::string_view newBlock) {
  deltaAtomPatch p;
  p.Addr = std::string(key);
  auto set = [&p, newBlock] {
    p.Op = "set";
    p.Raw = std::string(newBlock);
    return p;
  };
  if (oldBlock.empty()) return set();
  wire::blockParts o = wire::parts(oldBlock), n = wire::parts(newBlock);
  // The item operations carry no head, so a changed head needs the whole block.
  if (o.head != n.head) return set();
  size_t i = 0;
  while (i < o.items.size() && i < n.items.size() && o.items[i] == n.items[i]) ++i;
  if (i == o.items.size() && i == n.items.size()) return set();
  if (i == o.items.size()) {
    p.Op = "append";
    p.Raw = joined(n.items, i);
    return p;
  }
  // Old [one, two] and new [one, two!] stop at i = 1, the last item of both. An earlier difference
  // or another count falls through to splice.
  if (o.items.size() == n.items.size() && i + 1 == n.items.size() && wire::grows(o.items[i], n.items[i])) {
    p.Op = "tail";
    p.Item = static_cast<int64_t>(i);
    p.Delta = wire::itemText(n.items[i]).substr(wire::itemText(o.items[i]).size());
    return p;
  }
  p.Op = "splice";
  p.From = static_cast<int64_t>(i);
  p.Raw = joined(n.items, i);
  return p;
}

std::string formatDeltaSSE(uint64_t rev, uint64_t prev, const std::vector<deltaAtomPatch>& patches,
                           const std::vector<std::string>& removed) {
  json::Object o;
  o.emplace("rev", rev);
  o.emplace("prevRev", prev);
  if (!patches.empty()) {
    json::Array a;
    for (const auto& p : patches) a.push_back(patchJSON(p));
    o.emplace("updated", std::move(a));
  }
  if (!removed.empty()) {
    json::Array a;
    for (const auto& k : removed) a.emplace_back(json::String(k));
    o.emplace("removed", std::move(a));
  }
  std::string out = "id: " + std::to_string(rev) + "\nevent: delta\ndata: ";
  json::encodeTo(out, o);
  out += "\n\n";
  return out;
}

std::string formatResetSSE(uint64_t rev, std::string_view snapshot) {
  return "id: " + std::to_string(rev) + "\n" + sse("reset", snapshot);
}

void pushDelta(deltaHub& d, const std::vector<deltaAtomPatch>& patches, const std::vector<std::string>& removed,
               relayMutex* later) {
  // Returning before the increment keeps revisions free of gaps.
  if (patches.empty() && removed.empty()) return;
  ++d.rev;
  deltaMsg m{d.rev, std::make_shared<const std::string>(formatDeltaSSE(d.rev, d.rev - 1, patches, removed))};
  d.log.push_back(m);
  d.logBytes += m.sse->size();
  // Fixed before the loop: at 2049 events keep is 1024, so a cut removes 1025 at once instead of
  // one per push.
  size_t keep = d.log.size() > kDeltaLogMax ? kDeltaLogKeep : d.log.size();
  while (d.log.size() > 1 && (d.log.size() > keep || d.logBytes > kDeltaLogMaxBytes)) {
    d.logBytes -= d.log.front().sse->size();
    d.log.pop_front();
  }
  d.subs.offer(std::move(m), later);
}

void hub::emitDelta(std::string_view key, std::string_view oldText, std::string_view newText) {
  if (oldText == newText) return;
  if (!newText.empty()) {
    pushDelta(deltas(), {computeDeltaPatch(key, oldText, newText)}, {}, later);
  } else {
    pushDelta(deltas(), {}, {std::string(key)}, later);
  }
}

}  // namespace relay
