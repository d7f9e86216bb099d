#pragma once
// The realtime voice bridge's settings and per-account counts (field voiceRealtime of Relay,
// made zeroed with the relay): zero or not positive fields take their defaults. The bridge
// itself is served above the relay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace relay {

inline constexpr const char* kVoiceRealtimeKeyEnv = "KELVANE_DOUBAO_REALTIME_KEY";
constexpr int kVoiceRealtimeMaxPerUser = 2;
constexpr std::chrono::seconds kVoiceRealtimeIdle{120};
constexpr std::chrono::minutes kVoiceRealtimeLongest{30};
constexpr int64_t kVoiceRealtimeMessageMaxBytes = 262144;

struct voiceRealtimeStore {
  std::mutex mu;  // guards every field
  std::map<std::string, int> active;
  std::string upstreamURL;                // empty: the service's dialogue endpoint
  std::function<std::string()> apiKeyFn;  // empty: KELVANE_DOUBAO_REALTIME_KEY
  int maxPerUser = 0;
  std::chrono::milliseconds idleTimeout{0};
  std::chrono::milliseconds maxDuration{0};
  int64_t maxMessageBytes = 0;

  struct settings {
    std::string upstream;
    std::chrono::milliseconds idle, longest;
    int64_t maxMessage;
  };
  // The key, trimmed.
  std::string apiKey();
  // The settings with the defaults applied; defaultUpstream stands in for an empty upstreamURL.
  settings config(const std::string& defaultUpstream);
  bool acquire(const std::string& account);
  void release(const std::string& account);
  int count(const std::string& account);
};

}  // namespace relay
