#include "relay/ingest.h"

#include <atomic>
#include <map>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "relay/answer.h"
#include "wire/blocks.h"
#include "wire/push.h"

namespace relay {
namespace {

std::atomic<resyncQueuer> gResyncQueuer{nullptr};

void addOnce(std::vector<std::string>& list, std::string_view app) {
  for (const auto& a : list)
    if (a == app) return;
  list.emplace_back(app);
}

// Stores text under key, keeping order, and fans the change out.
void store(hub& h, const std::string& key, std::string text, std::string_view change) {
  auto it = h.blocks.find(key);
  std::string old;
  if (it == h.blocks.end()) {
    h.order.push_back(key);
    it = h.blocks.emplace(key, std::move(text)).first;
  } else {
    old = std::move(it->second);
    it->second = std::move(text);
  }
  h.cast("atoms", change);
  h.emit2(key, old, it->second);
  h.emitDelta(key, old, it->second);
}

}  // namespace

void setResyncQueuer(resyncQueuer q) { gResyncQueuer.store(q); }

int ingest(Relay& r, hub& h, const std::string& device, std::string_view text) {
  // Every protocol and the snapshot carry the same text: invalid bytes become U+FFFD here.
  std::string valid;
  if (!base::utf8::valid(text)) {
    valid = base::utf8::toValid(text);
    text = valid;
  }
  std::map<std::string, std::set<std::string>> full;  // app → keys seen in this push
  std::vector<std::string> resync;
  int count = 0;
  for (wire::pushOp& op : wire::parsePush(text)) {
    if (op.marker == '=') {
      full.try_emplace(op.app);
      continue;
    }
    std::string key = device + "/" + op.addr;
    std::string candidate = "@";
    if (op.marker) candidate += op.marker;
    candidate += key;
    candidate += op.rest;
    candidate += '\n';
    candidate += op.body;
    auto it = h.blocks.find(key);
    const bool present = it != h.blocks.end();
    switch (op.marker) {
      case 0: {
        if (auto f = full.find(op.app); f != full.end()) f->second.insert(key);
        if (present && it->second == candidate) continue;
        std::string change = candidate;
        store(h, key, std::move(candidate), change);
        break;
      }
      case '-': {
        if (!present) continue;
        std::string old = std::move(it->second);
        h.blocks.erase(it);
        std::erase(h.order, key);
        h.cast("atoms", candidate);
        h.emit2(key, old, "");
        h.emitDelta(key, old, "");
        break;
      }
      case '+': {
        if (!present) {
          addOnce(resync, op.app);
          continue;
        }
        if (op.body.empty()) continue;
        store(h, key, it->second + op.body, candidate);
        break;
      }
      case '~': {
        if (!present) {
          addOnce(resync, op.app);
          continue;
        }
        if (!op.n) continue;
        auto off = wire::itemStart(it->second, *op.n);
        if (!off) {
          addOnce(resync, op.app);
          continue;
        }
        store(h, key, it->second.substr(0, *off) + op.body, candidate);
        break;
      }
      case '>': {
        if (!present) {
          addOnce(resync, op.app);
          continue;
        }
        if (!op.n) continue;
        auto grown = wire::appendItem(it->second, *op.n, op.suffix, op.body);
        if (!grown) {
          addOnce(resync, op.app);
          continue;
        }
        std::string whole = *grown;
        store(h, key, std::move(*grown), whole);
        break;
      }
    }
    ++count;
  }
  for (const auto& [app, seen] : full) {
    std::string prefix = device + "/" + app + "/";
    std::vector<std::string> keys = h.order;
    for (const auto& k : keys) {
      if (k.starts_with(prefix) && !seen.contains(k)) {
        r.dropBlock(h, k);
        ++count;
      }
    }
  }
  if (!resync.empty()) askResync(r, h, device, resync);
  return count;
}

void askResync(Relay& r, hub& h, const std::string& device, const std::vector<std::string>& apps) {
  base::SteadyTime now = r.clock().steady();
  resyncQueuer queue = gResyncQueuer.load();
  for (const auto& app : apps) {
    std::string k = device + "/" + app;
    if (auto it = h.asked.find(k); it != h.asked.end() && now - it->second < kResyncEvery) continue;
    h.asked[k] = now;
    if (queue && queue(r, h, device, app, r.clock().now() + kResyncJobValid))
      base::log::trace("链路：%s 的 %s 接不上，要它整份重推", device, app);
  }
}

boost::asio::awaitable<void> hPush(Relay& r, base::Request& req, base::ResponseWriter& w, const Device& dev) {
  auto text = co_await req.readBody(kPushBodyMaxBytes);
  if (!text) {
    fail(w, 413, kTooLargeText);
    co_return;
  }
  int count = 0;
  {
    std::lock_guard lk(r.mu);
    if (req.done()) co_return;
    count = ingest(r, r.hubOf(dev.User), dev.Name, *text);
  }
  base::json::Object o;
  o.emplace("applied", count);
  reply(w, 200, base::json::Value(std::move(o)));
}

}  // namespace relay
