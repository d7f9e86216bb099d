#pragma once
// The mobile app shell, served from disk: the Expo Go manifest per platform, the platform
// bundles, the install page with its image and the Android package from the folder mobile/;
// and, with KELVANE_UPDATE_DIR, the update server under /api/updates (signed manifests per
// channel, platform and runtime version, the channel list, assets by digest). The relay
// only serves these files; it checks nothing but their names and the record's two members.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/router.h"

namespace relay {

class Relay;

inline constexpr size_t kUpdateRecordMaxBytes = size_t{16} << 20;
inline constexpr size_t kUpdateChannelsMaxBytes = size_t{1} << 20;
inline constexpr std::string_view kDefaultChannels = R"({"defaultChannel":"stable","channels":[]})";
inline constexpr std::string_view kDefaultChannel = "stable";

bool validPlatform(std::string_view s);          // "ios" or "android"
bool validRuntimeVersion(std::string_view s);    // ^[a-zA-Z0-9_-]{1,64}$
bool validChannel(std::string_view s);           // ^[a-z0-9_-]{1,32}$
bool validUpdateAsset(std::string_view s);       // ^[0-9a-f]{64}$
bool validBundleName(std::string_view s);        // ^(ios|android)-[a-f0-9]{64}\.bundle$

// One member of a structured-field dictionary header.
struct ExtraParam {
  std::string value;
  bool found = false;     // the key is there
  bool isString = false;  // with a quoted-string value (in value)
  bool wellFormed = true;
};
ExtraParam parseExtraParam(std::string_view header, std::string_view key);

// The channel of an update request: Expo-Extra-Params' channel, else the query's channel,
// else "stable"; nullopt when what was given is not a valid channel or the header is malformed.
std::optional<std::string> resolveUpdateChannel(const base::Request& req);

// The "mobile" route family: GET /app, /assets/{name}, /install, /expo.png, /Kelvane.apk from
// the relay's mobile folder (Relay::mobileDir), without authentication.
void mobileRoutes(Relay& r, base::Router& mux);

// The update server around next for the folder dir (KELVANE_UPDATE_DIR); next alone when dir
// is empty.
base::Handler updates(std::string dir, base::Handler next);

}  // namespace relay
