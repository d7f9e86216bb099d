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
inline constexpr auto kFetchUploadWindow = std::chrono::seconds(180);  // for the whole upload
inline constexpr size_t kPumpPieceBytes = size_t{32} << 10;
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

// The answer of a fetch on the device.
struct FetchOut {
  int Status = 0;  // 0 means 200
  std::string Type;
  std::optional<base::json::Object> Meta;  // sent as the X-Meta header
  std::string Body;                        // when Stream is not set
  // When set, writes the body itself through the writer it is given.
  std::function<base::Result<void>(const std::function<base::Result<void>(std::string_view)>&)> Stream;
};

// The error of a fetch, with the status of its answer.
struct fetchErr {
  int Code = 500;
  std::string Msg;
  const std::string& text() const { return Msg; }
};

// The optional fetch capability of an agent source.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Nothing (no answer) or the answer; a fetchErr chooses the status of the error answer.
  virtual std::expected<std::optional<FetchOut>, fetchErr> Fetch(
      const std::string& op, const std::map<std::string, std::vector<std::string>>& query, const std::string& body) = 0;
};

// The value as JSON without HTML escaping and without a trailing line feed.
std::string jsonBytes(const base::json::Value& v);

// The content type the browser receives for an answer of type ct.
std::string fetchType(std::string_view ct);

// A device, app or name segment that may stand in a path: no white space, "/@|,*[]{}=",
// and no leading "+" or "-".
bool plainSegment(std::string_view s);

// Query parameters encoded with the keys sorted (url.Values form).
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& q);

// Copies the reader into the response in pieces of up to 32 KiB, flushing after each, until
// the reader's end (no error) or the first read or write error; the count is the bytes written.
struct pumped {
  size_t bytes = 0;
  base::Result<void> status;
  bool writeFailed = false;  // the response could not be written (the browser left)
};
boost::asio::awaitable<pumped> pump(base::ResponseWriter& w, base::BodyReader& in);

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
