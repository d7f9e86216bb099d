/*
 * Keeps recently attached JPEGs in a vector, oldest first, behind a shared mutex: adding and
 * clearing take it exclusively, lookups and totals share it. An id comes from the picture's bytes,
 * so adding the same picture again replaces the earlier copy. Returned items hold the data by
 * shared pointer, so it outlives their eviction from the ring.
 */
#include "apps/visual_ring.h"

#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/utf8.h"

namespace apps {

std::string ringVisualID(std::string_view jpeg) {
  // The cut is made on the raw digest: 8 bytes give 16 hex digits, 21 characters with the prefix.
  return "ring-" + base::hexEncode(base::sha256(jpeg).substr(0, 8));
}

std::string ringVisualName(std::string_view name, int64_t nowMs) {
  std::string base(base::utf8::trimSpace(base::files::baseName(name)));
  if (!base.empty() && base != "." && base != "/") return base;
  std::time_t secs = static_cast<std::time_t>(nowMs / 1000);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "image_%H%M%S.jpg", &local);
  return buf;
}

std::string sessionVisualRing::add(const RingAdd& in, int64_t nowMs) {
  if (in.app.empty() || in.jpeg.empty() || in.jpeg.size() > kRingItemMaxBytes) return {};
  ringVisualItem it;
  it.id = ringVisualID(in.jpeg);
  it.app = in.app;
  it.context = std::string(base::utf8::trimSpace(in.context));
  it.name = ringVisualName(in.name, nowMs);
  it.width = in.width;
  it.height = in.height;
  it.modifiedAt = nowMs;
  it.data = std::make_shared<const std::string>(in.jpeg);
  // Copied now, because the item is moved into the vector before the return.
  std::string id = it.id;
  std::unique_lock lock(mu_);
  // The old copy's bytes leave the total here, before the new ones are added, so a replacement
  // never triggers an eviction by being counted twice.
  std::erase_if(items_, [&](const ringVisualItem& old) {
    bool same = old.id == it.id && old.app == it.app && old.context == it.context;
    if (same) total_ -= old.data->size();
    return same;
  });
  total_ += it.data->size();
  items_.push_back(std::move(it));
  // One item is at most 6 MiB, so the picture just added survives. Three of 5 MiB make 15, over
  // 12; dropping the first leaves 10.
  while (items_.size() > kRingMaxItems || (total_ > kRingMaxBytes && !items_.empty())) {
    total_ -= items_.front().data->size();
    items_.erase(items_.begin());
  }
  return id;
}

std::vector<ringVisualItem> sessionVisualRing::list(std::string_view app, std::string_view context) const {
  std::vector<ringVisualItem> out;
  std::shared_lock lock(mu_);
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->app == app && (context.empty() || it->context.empty() || it->context == context)) out.push_back(*it);
  return out;
}

std::optional<ringVisualItem> sessionVisualRing::get(std::string_view app, std::string_view id) const {
  std::shared_lock lock(mu_);
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->app == app && it->id == id) return *it;
  return std::nullopt;
}

size_t sessionVisualRing::size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

size_t sessionVisualRing::bytes() const {
  std::shared_lock lock(mu_);
  return total_;
}

void sessionVisualRing::clear() {
  std::unique_lock lock(mu_);
  items_.clear();
  total_ = 0;
}

sessionVisualRing& visualRing() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static sessionVisualRing* r = new sessionVisualRing;
  return *r;
}

std::string recordRingVisual(const RingAdd& in) {
  return visualRing().add(in, base::unixMillis(base::Clock::system().now()));
}

}  // namespace apps
