#pragma once
// Device jobs: each device's job queue, the waiters of actions,
// and the action, long-poll and result handlers.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/router.h"
#include "relay/state.h"
#include "wire/job.h"

namespace relay {

class Relay;
struct hub;

inline constexpr size_t kJobQueueCap = 64;
inline constexpr auto kActJobValid = std::chrono::seconds(10);
inline constexpr auto kActWait = std::chrono::seconds(13);
inline constexpr auto kPollWait = std::chrono::seconds(25);
inline constexpr size_t kExpectMaxBytes = 500;
inline constexpr size_t kTraceIdChars = 6;

using wire::Job;
using wire::JobResult;

// The pending jobs of one device.
class JobQueue : public base::BoundedQueue<Job> {
 public:
  JobQueue() : base::BoundedQueue<Job>(kJobQueueCap) {}
};

// An action waiting for its result: the device it was queued for and a slot for one result.
struct waiter {
  std::string user;
  std::string device;
  base::BoundedQueue<JobResult> slot{1};
};

// With mu held: the device's job queue in the user's hub, created on demand.
std::shared_ptr<JobQueue> jobQueue(Relay& r, const hub& h, const std::string& device);
// Offers a job taken from the queue back to it; a job that finds the queue full is lost
// (false, and logged under ORVIK_TRACE).
bool putBack(JobQueue& q, const Job& j, std::string_view device);
// The first characters of a job id, for trace lines.
std::string shortId(std::string_view id);
bool expired(const Job& j, base::SysTime now);

// Hands a result from device `from` to the action waiting for it, without waiting. A result
// for which nobody waits, a second one, or one from another device than the job's is dropped.
// Takes mu.
void deliver(Relay& r, const Device& from, const JobResult& res);

// How long the job handlers wait; tests shorten them.
struct jobWaits {
  std::chrono::nanoseconds act = kActWait;
  std::chrono::nanoseconds poll = kPollWait;
};

boost::asio::awaitable<void> hAct(Relay& r, base::Request& req, base::ResponseWriter& w, const std::string& user,
                                  jobWaits waits = {});
boost::asio::awaitable<void> hPoll(Relay& r, base::Request& req, base::ResponseWriter& w, const Device& dev,
                                   jobWaits waits = {});
boost::asio::awaitable<void> hResult(Relay& r, base::Request& req, base::ResponseWriter& w, const Device& dev);

// POST /api/act, GET /api/agent/poll, POST /api/agent/result.
void jobsRoutes(Relay& r, base::Router& mux, jobWaits waits = {});

inline constexpr std::string_view kActShapeText = "需要 addr（设备/app/名字）和 verb";
inline constexpr std::string_view kExpectTooLongText = "expect 太长（最多 500 字节）";
inline constexpr std::string_view kActOfflineText = "设备 %s 不在线，动作没有发出";
inline constexpr std::string_view kActBusyText = "设备忙，动作没有发出";
inline constexpr std::string_view kActRepairedText = "设备已重新配对，请核对原设备上的执行结果";
inline constexpr std::string_view kActTimeoutText = "设备没有在时限内回执；过期的动作不会再执行";

}  // namespace relay
