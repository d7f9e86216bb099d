#pragma once
// The ring of pictures attached from the phone during this agent run: JPEGs kept in memory,
// newest last, so the conversation's visuals can offer them again. Bounded by count and by
// bytes; the oldest go first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace apps {

inline constexpr size_t kRingMaxItems = 16;
inline constexpr size_t kRingMaxBytes = size_t{12} << 20;
inline constexpr size_t kRingItemMaxBytes = size_t{6} << 20;

// One attached picture, already compressed to JPEG by the caller.
struct RingAdd {
  std::string app, context, name;
  std::string jpeg;
  int width = 0, height = 0;
};

struct ringVisualItem {
  std::string id, app, context, name;
  std::string mime = "image/jpeg";
  int width = 0, height = 0;
  int64_t modifiedAt = 0;  // ms since the epoch
  std::shared_ptr<const std::string> data;
};

// "ring-" and the first 8 bytes of the data's SHA-256 in hex.
std::string ringVisualID(std::string_view jpeg);
// The base name of the given name, trimmed; "image_<hhmmss>.jpg" at local time when nothing
// usable is left.
std::string ringVisualName(std::string_view name, int64_t nowMs);

class sessionVisualRing {
 public:
  // Adds the picture, replacing an earlier copy for the same app and conversation; its id, or
  // empty when nothing was recorded (no app, no data, or one item over the limit).
  std::string add(const RingAdd& in, int64_t nowMs);
  // Newest first: the app's items of the given conversation and those attached without one;
  // every item of the app when context is empty.
  std::vector<ringVisualItem> list(std::string_view app, std::string_view context) const;
  // The newest item of the app with that id.
  std::optional<ringVisualItem> get(std::string_view app, std::string_view id) const;
  size_t size() const;
  size_t bytes() const;
  void clear();

 private:
  mutable std::shared_mutex mu_;
  std::vector<ringVisualItem> items_;  // oldest first
  size_t total_ = 0;
};

// The agent's one ring.
sessionVisualRing& visualRing();

// Records an attached picture in the agent's ring at the current time; the ring id, or empty
// when it was not recorded.
std::string recordRingVisual(const RingAdd& in);

}  // namespace apps
