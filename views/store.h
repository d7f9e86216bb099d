#pragma once
// The views store: each user's named view texts, kept in the relay's state (DB Views) and
// committed with it. Browsers list, save and delete them; a paired Mac publishes them.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/router.h"
#include "relay/accounts.h"
#include "relay/relay.h"

namespace views {

inline constexpr size_t kViewBodyMaxBytes = 131072;
inline constexpr size_t kViewNameMaxChars = 60;
inline constexpr size_t kViewTextMaxBytes = 65536;
inline constexpr size_t kViewsPerUser = 32;
inline constexpr size_t kViewsTotalMaxBytes = 524288;

inline constexpr std::string_view kViewBodyTooLargeText = "请求体超过界面配置大小上限";
inline constexpr std::string_view kViewBadJsonText = "请求体不是合法 JSON";
inline constexpr std::string_view kViewBadText = "名字不合法，或配置为空 / 超过 64 KB";
inline constexpr std::string_view kViewCountText = "界面配置数量已达上限（最多 32 个）";
inline constexpr std::string_view kViewTotalText = "界面配置总容量超过 512 KB 上限";

// 1 to 60 characters, each a letter, a number, "_", "-", "." or "/".
bool validName(std::string_view name);
// Not blank and at most 64 KiB.
bool validText(std::string_view text);

// The one write path, applied under mu: a non-empty text stores the view, an empty one deletes
// it; answered once the commit is on disk, and only then announced on the user's event stream
// and stream2.
boost::asio::awaitable<relay::Answer> updateView(relay::Relay& r, std::string user, std::string name, std::string text);

boost::asio::awaitable<void> hViews(relay::Relay& r, base::ResponseWriter& w, const std::string& user);
boost::asio::awaitable<void> hViewPut(relay::Relay& r, base::Request& req, base::ResponseWriter& w, const std::string& user);
boost::asio::awaitable<void> hViewDel(relay::Relay& r, base::Request& req, base::ResponseWriter& w, const std::string& user);

// The "views" route family (cmd/ hands it to relay::Handler): GET, POST, DELETE /api/views
// behind the session check and POST /api/agent/view behind the device check (saved for the
// device's user).
void viewsRoutes(relay::Relay& r, base::Router& mux);

}  // namespace views
