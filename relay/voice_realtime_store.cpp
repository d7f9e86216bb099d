/*
 * Fills in defaults for the bridge's settings and counts the slots each account holds, all under
 * one mutex. Callers must pair each acquire that returned true with one release.
 */
#include "relay/voice_realtime_store.h"

#include "base/env.h"
#include "base/utf8.h"

namespace relay {

std::string voiceRealtimeStore::apiKey() {
  std::lock_guard lk(mu);
  // apiKeyFn runs with mu held, so it must not call back into this store.
  std::string k = apiKeyFn ? apiKeyFn() : base::env::get(kVoiceRealtimeKeyEnv);
  return std::string(base::utf8::trimSpace(k));
}

voiceRealtimeStore::settings voiceRealtimeStore::config(const std::string& defaultUpstream) {
  std::lock_guard lk(mu);
  settings s;
  s.upstream = upstreamURL.empty() ? defaultUpstream : upstreamURL;
  s.idle = idleTimeout.count() > 0 ? idleTimeout : std::chrono::milliseconds(kVoiceRealtimeIdle);
  s.longest = maxDuration.count() > 0 ? maxDuration : std::chrono::milliseconds(kVoiceRealtimeLongest);
  s.maxMessage = maxMessageBytes > 0 ? maxMessageBytes : kVoiceRealtimeMessageMaxBytes;
  return s;
}

bool voiceRealtimeStore::acquire(const std::string& account) {
  std::lock_guard lk(mu);
  int limit = maxPerUser > 0 ? maxPerUser : kVoiceRealtimeMaxPerUser;
  // The limit is at least 1, so a fresh entry at 0 passes and a refusal leaves no empty entry. At
  // a limit of 2 the third acquire fails.
  int& n = active[account];
  if (n >= limit) return false;
  ++n;
  return true;
}

void voiceRealtimeStore::release(const std::string& account) {
  std::lock_guard lk(mu);
  auto it = active.find(account);
  if (it == active.end()) return;
  if (--it->second <= 0) active.erase(it);
}

int voiceRealtimeStore::count(const std::string& account) {
  std::lock_guard lk(mu);
  auto it = active.find(account);
  return it == active.end() ? 0 : it->second;
}

}  // namespace relay
