#pragma once
// Image staging on the relay: a phone uploads an image for one of its devices, the relay checks
// it and keeps it in memory for two minutes under a random id, and that device takes it once.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/router.h"
#include "relay/relay.h"

namespace media {

using namespace std::chrono_literals;

inline constexpr int kMediaMaxPerUser = 4;
inline constexpr int64_t kMediaMaxUserBytes = 16 << 20;
inline constexpr int64_t kMediaMaxGlobalBytes = 48 << 20;
inline constexpr size_t kMediaMaxUploadBytes = 6 << 20;
inline constexpr auto kMediaTTL = 120s;
inline constexpr auto kMediaReapEvery = 15s;

inline constexpr std::string_view kMediaUserFullText = "暂存图片数量或容量已达上限，请稍后再试";
inline constexpr std::string_view kMediaGlobalFullText = "服务器暂存图片容量已满，请稍后再试";

struct MediaEntry {
  std::string id, user, dev, sessionKey, mime, name, sha256;
  int width = 0, height = 0;
  std::string data;
  base::SysTime expiresAt{};
};

struct TakeResult {
  std::optional<MediaEntry> entry;
  bool refused = false;
  bool exists = false;
};

class MediaStore final : public relay::Staging {
 public:
  // The reaper runs while the store lives; the clock is read on every put, take and delete.
  explicit MediaStore(base::Clock& clock = base::Clock::system(), std::chrono::nanoseconds ttl = kMediaTTL);
  ~MediaStore() override;

  // Stores e with its expiry set; a limit error is kMediaUserFullText or kMediaGlobalFullText.
  base::Result<base::SysTime> put(MediaEntry e);  // the expiry
  TakeResult take(const std::string& id, const std::string& user, const std::string& dev);
  bool deleteByUser(const std::string& id, const std::string& user);
  size_t wipeSessionCount(const std::string& key);
  void wipeSession(const std::string& key) override { (void)wipeSessionCount(key); }
  void prune();

  // For tests.
  size_t size();
  int64_t globalBytes();

 private:
  void removeLocked(std::map<std::string, MediaEntry>::iterator it);
  void pruneLocked(base::SysTime t);

  base::Clock& clock_;
  std::chrono::nanoseconds ttl_;
  std::mutex mu_;
  std::map<std::string, MediaEntry> items_;
  std::map<std::string, int> userCount_;
  std::map<std::string, int64_t> userBytes_;
  int64_t globalBytes_ = 0;
  std::jthread reaper_;
};

// The relay's store, made on first use (takes r.mu).
std::shared_ptr<MediaStore> mediaStore(relay::Relay& r);
// An id a path may name: 16 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool validMediaId(std::string_view id);
// A target device name as the upload accepts it.
bool validMediaDevice(std::string_view name);

// POST /api/media/upload, DELETE /api/media/{id}, GET /api/agent/media/{id}.
void mediaRoutes(relay::Relay& r, base::Router& mux);

}  // namespace media
