// orvik relay started with the fixture folders of the mobile app shell and its updates: the
// fixed routes, the update server, telemetry and bug reports through the real program.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/e2e.h"
#include "base/env.h"
#include "base/json.h"
#include "base/testing.h"

namespace {

namespace fs = std::filesystem;
using base::e2e::bearerHeader;
using base::e2e::jsonField;
using base::e2e::RelayProcess;
using base::testing::TempDir;

// Both the ios bundle of the shell and an asset of the updates are requested under this name, so
// the fixture files in the two folders have to match it.
const std::string kHex = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";

// The environment variable wins over the path compiled in, so the tests can also run where the
// source tree lies elsewhere. An unset variable reads as empty and leads to the compiled path.
std::string fixture(std::string_view rel) {
  std::string src = base::env::get("ORVIK_SOURCE_DIR");
  return (src.empty() ? std::string(ORVIK_TEST_SOURCE_DIR) : src) + "/testdata/mobile/" + std::string(rel);
}

TEST(MobileE2E, RelayWithTheFixtureFolders) {
  TempDir tmp;
  RelayProcess relay(tmp / "home", tmp / "data",
                     {"ORVIK_MOBILE_DIR=" + fixture("shell"), "KELVANE_UPDATE_DIR=" + fixture("updates")});
  ASSERT_TRUE(relay.ready());

  auto app = relay.call("GET", "/app", "", {{"Expo-Platform", "android"}});
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.headers.get("Content-Type"), "application/expo+json");
  EXPECT_EQ(app.body, base::testing::readFile(fixture("shell/android.json")));
  // The same route depends on the platform header alone: android gets its manifest, web is refused
  // with 400.
  EXPECT_EQ(relay.call("GET", "/app", "", {{"Expo-Platform", "web"}}).status, 400);
  auto bundle = relay.call("GET", "/assets/ios-" + kHex + ".bundle");
  EXPECT_EQ(bundle.status, 200);
  EXPECT_EQ(bundle.headers.get("Cache-Control"), "public,max-age=31536000,immutable");
  EXPECT_EQ(relay.call("GET", "/install").body, base::testing::readFile(fixture("shell/install.html")));
  // Both ends of a byte range are included, so 2-3 asks for two bytes, the third and fourth of the
  // file.
  auto apk = relay.call("GET", "/Kelvane.apk", "", {{"Range", "bytes=2-3"}});
  EXPECT_EQ(apk.status, 206);
  EXPECT_EQ(apk.body, "\x03\x04");

  // Three headers choose the update: the platform, the runtime version and the channel inside the
  // extra parameters. With "beta" there, the answer is beta-1.
  auto manifest = relay.call("GET", "/api/updates", "",
                             {{"Expo-Platform", "ios"}, {"Expo-Runtime-Version", "r1"}, {"Expo-Extra-Params", "channel=\"beta\""}});
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, "{\"id\":\"beta-1\",\"runtimeVersion\":\"r1\"}");
  EXPECT_EQ(manifest.headers.get("Expo-Signature"), "sig=\"c2lnLWJldGE=\", keyid=\"main\", alg=\"rsa-v1_5-sha256\"");
  auto head = relay.call("HEAD", "/api/updates/channels");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The path exists but does not take POST, hence 405 and not 404.
  EXPECT_EQ(relay.call("POST", "/api/updates").status, 405);
  EXPECT_EQ(relay.call("GET", "/api/updates/assets/" + kHex).body, "asset bytes");

  // Telemetry and a bug report for a signed-in user; the report is on disk, private.
  auto up = relay.call("POST", "/api/signup", R"({"user":"bob","pass":"long-enough"})");
  // The token in this reply authorises the telemetry and bug report calls below, so nothing
  // further makes sense without it.
  ASSERT_EQ(up.status, 200) << up.body;
  auto auth = bearerHeader(jsonField(up.body, "token"));
  EXPECT_EQ(relay.call("POST", "/api/telemetry", R"({"events":[{"event":"tap","surface":"chat"}]})", auth).body,
            "{\"ok\":true,\"accepted\":1,\"dropped\":0}\n");
  auto filed = relay.call("POST", "/api/bug-report",
                          R"({"caption":"broken","screenshot":"data:image/png;base64,iVBORw0KGgo="})", auth);
  EXPECT_EQ(filed.status, 201) << filed.body;
  EXPECT_EQ(filed.headers.get("Cache-Control"), "no-store");
  // Mode 0600 lets only the owner read and write the file.
  EXPECT_EQ(base::testing::modeOf(tmp / "data/bug-reports.json"), 0600u);
  // The query asks for the screenshot to be included, and the data URL must come back exactly as
  // it was sent.
  auto listed = relay.call("GET", "/api/bug-reports?includeScreenshot=1", "", auth);
  EXPECT_NE(listed.body.find("\"screenshot\":\"data:image/png;base64,iVBORw0KGgo=\""), std::string::npos) << listed.body;
}

TEST(MobileE2E, LargeFilesGoOutInPieces) {
  TempDir tmp;
  fs::create_directories(tmp / "shell");
  std::string apk;
  // Counts "0,1,2," and so on until the text has at least 3 * 1048576 + 7 = 3145735 bytes. The
  // running numbers make a lost, repeated or swapped piece visible, which a file of equal bytes
  // would hide.
  for (int i = 0; apk.size() < (size_t{3} << 20) + 7; ++i) apk += std::to_string(i) + ",";
  base::testing::writeFile(tmp / "shell/Kelvane.apk", apk);
  RelayProcess relay(tmp / "home", tmp / "data", {"ORVIK_MOBILE_DIR=" + tmp / "shell"});
  ASSERT_TRUE(relay.ready());
  auto whole = relay.call("GET", "/Kelvane.apk");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.get("Content-Length"), std::to_string(apk.size()));
  // Compared with == inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes
  // of text.
  EXPECT_TRUE(whole.body == apk) << whole.body.size() << " of " << apk.size();
  // A range without an end runs to the last byte, so the body is everything from offset 1000000
  // on.
  auto tail = relay.call("GET", "/Kelvane.apk", "", {{"Range", "bytes=1000000-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == apk.substr(1000000));
  auto head = relay.call("HEAD", "/Kelvane.apk");
  // HEAD announces the length of the whole file while the body stays empty.
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(apk.size()));
  EXPECT_EQ(head.body, "");
}

TEST(MobileE2E, RestrictedRelayRefusesTheShellButServesUpdates) {
  TempDir tmp;
  // The shell folder is configured here as in the first test, so the 404 for /app comes from the
  // restriction and not from missing files.
  RelayProcess relay(tmp / "home", tmp / "data",
                     {"ORVIK_MOBILE_DIR=" + fixture("shell"), "KELVANE_UPDATE_DIR=" + fixture("updates-bare"),
                      "KELVANE_RESTRICTED=1"});
  ASSERT_TRUE(relay.ready());
  auto app = relay.call("GET", "/app", "", {{"Expo-Platform", "ios"}});
  EXPECT_EQ(app.status, 404);
  EXPECT_EQ(app.body, "{\"error\":\"此服务不提供该入口\"}\n");
  auto channels = relay.call("GET", "/api/updates/channels");
  EXPECT_EQ(channels.status, 200);
  // With the bare update folder the list of channels is empty, but the route still answers 200 and
  // names a default channel.
  EXPECT_EQ(channels.body, "{\"defaultChannel\":\"stable\",\"channels\":[]}");
  // A token in the query string is refused with 400, even on a route that is served here.
  EXPECT_EQ(relay.call("GET", "/api/updates?token=x").status, 400);
}

}  // namespace
