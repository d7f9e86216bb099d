#pragma once
// On-demand fetches: the browser's request becomes a fetch job for the device, and the
// device's upload of the answer is piped into the waiting browser response, status and
// headers included, without being stored on the relay.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/router.h"
#include "relay/jobs.h"
#include "relay/state.h"

namespace relay {

class Relay;

inline constexpr size_t kFetchBodyMaxBytes = size_t{1} << 20;
inline constexpr auto kFetchJobValid = std::chrono::seconds(12);
inline constexpr auto kFetchWait = std::chrono::seconds(13);       // for the answer to begin
inline constexpr auto kFetchPresenceEvery = std::chrono::milliseconds(250);  // meanwhile, is the device still there
inline constexpr auto kFetchUploadWindow = std::chrono::seconds(180);  // for the whole upload
inline constexpr size_t kPumpPieceBytes = size_t{256} << 10;
inline constexpr size_t kFetchPassHeaderMaxBytes = 4096;  // X-Meta, X-Fetch-Ms
// After the browser left, at most this much of the rest of an upload is read and dropped, so
// that an upload ending soon after still receives its answer.
inline constexpr size_t kFetchDrainMaxBytes = size_t{256} << 10;

inline constexpr std::string_view kFetchAddressText = "地址不对：/api/fetch/设备/app/操作";
inline constexpr std::string_view kFetchBodyTooLargeText = "请求体太大（最多 1 MB）";
inline constexpr std::string_view kFetchOfflineText = "设备 %s 不在线";
inline constexpr std::string_view kFetchBusyText = "设备忙，稍后再试";
inline constexpr std::string_view kFetchTimeoutText = "设备没有在时限内回答";
inline constexpr std::string_view kFetchGoneText = "页面已经不等这个回答了";
inline constexpr std::string_view kFetchSandboxCSP = "default-src 'none'; sandbox";

// The content type the browser receives for an answer of type ct.
std::string fetchType(std::string_view ct);

// Query parameters as key=value pairs joined by "&", keys sorted, each value of a key in its
// order; letters, digits and "-_.~" stay, a space becomes "+", other bytes %XX.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& q);

// The texts of the answers the relay gives itself.
struct fetchTexts {
  std::string_view offline = kFetchOfflineText;
  std::string_view busy = kFetchBusyText;
  std::string_view timeout = kFetchTimeoutText;
};

// Queues job (a fetch job for dev) and holds the browser's request until the device's answer
// has been piped into it, or `wait` passed without an answer beginning (504).
boost::asio::awaitable<void> relayFetch(Relay& r, base::Request& req, base::ResponseWriter& w, const std::string& user,
                                        const std::string& dev, Job job, std::chrono::nanoseconds wait,
                                        const fetchTexts& texts);

boost::asio::awaitable<void> hFetch(Relay& r, base::Request& req, base::ResponseWriter& w, const std::string& user,
                                    std::chrono::nanoseconds wait = kFetchWait);
boost::asio::awaitable<void> hFetchResult(Relay& r, base::Request& req, base::ResponseWriter& w, const Device& dev);

// GET and POST /api/fetch/{dev}/{app}/{op}, POST /api/agent/fetch.
void fetchRoutes(Relay& r, base::Router& mux, std::chrono::nanoseconds wait);

}  // namespace relay
