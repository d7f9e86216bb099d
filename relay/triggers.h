#pragma once
// The relay's end of the trigger catalog: GET /api/triggers queues a fetch job for the
// device's catalog and pipes the agent's answer into the browser's response.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/router.h"

namespace relay {

class Relay;

inline constexpr std::string_view kTriggersDeviceText = "缺少或无效的设备名称：device";
inline constexpr std::string_view kTriggersTimeoutText = "设备未及时响应";
inline constexpr std::string_view kTriggersAddr = "triggers/index";

boost::asio::awaitable<void> hTriggers(Relay& r, base::Request& req, base::ResponseWriter& w, const std::string& user,
                                       std::chrono::nanoseconds wait);

// GET /api/triggers with the fetch's wait for the answer to begin.
void triggersRoutes(Relay& r, base::Router& mux, std::chrono::nanoseconds wait);

}  // namespace relay
