#pragma once
// Applying an agent's push to the user's block store: whole blocks, and the markers "@="
// (a whole push of an app), "@-" (remove), "@+" (append items), "@~" (replace items from
// n on) and "@>" (grow item n). Pushes the relay cannot apply ask the device for a resync.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "relay/relay.h"

namespace relay {

inline constexpr size_t kPushBodyMaxBytes = size_t{8} << 20;
inline constexpr auto kResyncEvery = std::chrono::seconds(5);  // per device and app
inline constexpr auto kResyncJobValid = std::chrono::seconds(60);
inline constexpr std::string_view kTooLargeText = "太大";

// Applies one push of device to its user's hub and fans every change out; returns the number
// of changes applied. Caller holds r.mu (hPush and the agent link's A frames).
int ingest(Relay& r, hub& h, const std::string& device, std::string_view text);

// Offers a resync job (verb "resync", address the app, the given deadline) to the device's job
// queue without waiting; false when the queue is full. The device jobs install it; until then
// a resync is only recorded.
using resyncQueuer = bool (*)(Relay& r, hub& h, const std::string& device, const std::string& app,
                              base::SysTime deadline);
void setResyncQueuer(resyncQueuer q);

// Asks device to push each app whole again, at most once per 5 s per app. Caller holds r.mu.
void askResync(Relay& r, hub& h, const std::string& device, const std::vector<std::string>& apps);

// POST /api/agent/push (behind the device check).
boost::asio::awaitable<void> hPush(Relay& r, base::Request& req, base::ResponseWriter& w, const Device& dev);

}  // namespace relay
