#include "relay/mobile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "relay/relay.h"
#include "relay/routes.h"
#include "relay/serve_file.h"
#include "relay/serve_testing.h"

namespace relay {
namespace {

namespace fs = std::filesystem;
using testing::HeaderList;
using testing::Served;

const std::string kHex = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";

// ctest sets ORVIK_SOURCE_DIR.
std::string fixture(std::string_view rel) {
  return base::env::get("ORVIK_SOURCE_DIR") + "/testdata/mobile/" + std::string(rel);
}

class MobileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewRelay("", clock, false);
    ASSERT_TRUE(made.has_value());
    r = std::move(*made);
    r->mobileDir = fixture("shell");
  }
  // The whole handler, with the update server on dir (none when empty).
  Served get(const std::string& target, HeaderList headers = {}, const std::string& dir = "",
             const std::string& method = "GET") {
    base::testing::ScopedEnv env("KELVANE_UPDATE_DIR", dir.c_str());
    base::Handler h = Handler(*r);
    return testing::serveOnce(h, method, target, std::move(headers));
  }
  base::FakeClock clock;
  std::unique_ptr<Relay> r;
};

TEST_F(MobileTest, ExpoGoManifestByPlatform) {
  Served web = get("/app", {{"Expo-Platform", "web"}, {"Host", "relay.example"}});
  EXPECT_EQ(web.status, 400);
  EXPECT_EQ(web.body, "Open exps://relay.example/kelvane/app in Expo Go (SDK 58)\n");
  EXPECT_EQ(web.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(web.headers.get("Vary"), "Expo-Platform");
  EXPECT_EQ(get("/app").status, 400);
  for (std::string platform : {"ios", "android"}) {
    Served s = get("/app", {{"Expo-Platform", platform}});
    EXPECT_EQ(s.status, 200) << platform;
    EXPECT_EQ(s.body, base::testing::readFile(fixture("shell/" + platform + ".json")));
    EXPECT_EQ(s.headers.get("Content-Type"), "application/expo+json");
    EXPECT_EQ(s.headers.get("Cache-Control"), "private,no-store");
    EXPECT_EQ(s.headers.get("Expo-Protocol-Version"), "1");
    EXPECT_EQ(s.headers.get("Expo-Sfv-Version"), "0");
    EXPECT_FALSE(s.headers.get("Last-Modified").empty());
  }
}

TEST_F(MobileTest, FixedFiles) {
  Served bundle = get("/assets/ios-" + kHex + ".bundle");
  EXPECT_EQ(bundle.status, 200);
  EXPECT_EQ(bundle.body, "console.log(\"ios bundle\");\n");
  EXPECT_EQ(bundle.headers.get("Content-Type"), "application/javascript");
  EXPECT_EQ(bundle.headers.get("Cache-Control"), "public,max-age=31536000,immutable");
  std::string upper = kHex;
  upper[0] = 'C';
  for (std::string name : {"ios-" + upper + ".bundle", "web-" + kHex + ".bundle", "android-" + kHex + ".bundle",
                           "ios-" + kHex + ".js", std::string("..%2Fios.json")}) {
    Served s = get("/assets/" + name);
    EXPECT_EQ(s.status, 404) << name;
    EXPECT_EQ(s.body, "404 page not found\n") << name;
  }
  struct Case {
    std::string path, type;
  } files[] = {{"/install", "text/html; charset=utf-8"},
               {"/expo.png", "image/png"},
               {"/Kelvane.apk", "application/vnd.android.package-archive"}};
  std::string fileNames[] = {"install.html", "expo.png", "Kelvane.apk"};
  for (size_t i = 0; i < 3; ++i) {
    Served s = get(files[i].path);
    EXPECT_EQ(s.status, 200) << files[i].path;
    EXPECT_EQ(s.headers.get("Content-Type"), files[i].type);
    EXPECT_EQ(s.body, base::testing::readFile(fixture("shell/" + fileNames[i])));
  }
  EXPECT_EQ(fileType("x/app.APK"), "application/vnd.android.package-archive");

  // Ranges, validators, HEAD, a missing folder.
  Served part = get("/Kelvane.apk", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PK\x03\x04");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 0-3/21");
  EXPECT_EQ(get("/Kelvane.apk", {{"Range", "bytes=-5"}}).body, "bytes");
  EXPECT_EQ(get("/Kelvane.apk", {{"Range", "bytes=50-"}}).status, 416);
  std::string modified(get("/install").headers.get("Last-Modified"));
  EXPECT_EQ(get("/install", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(get("/install", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}).status, 200);
  Served head = get("/install", {}, "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  r->mobileDir = fixture("absent");
  Served missing = get("/install");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST(ExtraParams, Dictionary) {
  struct Case {
    std::string header;
    bool found, isString, wellFormed;
    std::string value;
  } cases[] = {
      {"", false, false, true, ""},
      {"  ", false, false, true, ""},
      {"channel=\"beta\"", true, true, true, "beta"},
      {"CHANNEL=\"beta\"", true, true, true, "beta"},
      {"a=\"x,channel=\\\"no\\\"\";p=\"q,r\", channel=\"b\\\\c\"", true, true, true, "b\\c"},
      {"a=1;q=\"x,y\", b, channel=\"c\";x=1", true, true, true, "c"},
      {"channel=beta", true, false, true, ""},
      {"channel", true, false, true, ""},
      {"channel=\"beta", false, false, false, ""},
      {"a=\"open, channel=\"x\"", false, false, false, ""},
      {"a=", false, false, false, ""},
      {"=x", false, false, false, ""},
      {"channel=\"x\\", false, false, false, ""},
      {"other=\"y\"", false, false, true, ""},
  };
  for (const auto& c : cases) {
    ExtraParam p = parseExtraParam(c.header, "channel");
    EXPECT_EQ(p.wellFormed, c.wellFormed) << c.header;
    EXPECT_EQ(p.found, c.found) << c.header;
    EXPECT_EQ(p.isString, c.isString) << c.header;
    EXPECT_EQ(p.value, c.value) << c.header;
  }
}

TEST_F(MobileTest, UpdateServer) {
  const std::string dir = fixture("updates");
  HeaderList ios = {{"Expo-Platform", "ios"}, {"Expo-Runtime-Version", "r1"}};
  auto with = [&](HeaderList extra) {
    HeaderList h = ios;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // No channel named: stable, from the top-level record; keys in any letter case.
  Served stable = get("/api/updates", ios, dir);
  EXPECT_EQ(stable.status, 200);
  EXPECT_EQ(stable.body, "{\"id\":\"stable-1\"}");
  EXPECT_EQ(stable.headers.get("Content-Type"), "application/expo+json");
  EXPECT_EQ(stable.headers.get("Expo-Manifest-Filters"), "channel=\"stable\"");
  EXPECT_EQ(stable.headers.get("Expo-Signature"), "sig=\"c2lnLXN0YWJsZQ==\", keyid=\"main\", alg=\"rsa-v1_5-sha256\"");
  EXPECT_EQ(stable.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(stable.headers.get("Vary"), "Expo-Platform, Expo-Runtime-Version, Expo-Extra-Params");
  EXPECT_EQ(stable.headers.get("Expo-Protocol-Version"), "1");

  Served beta = get("/api/updates", with({{"Expo-Extra-Params", "other=\"a,b\";x=1, Channel=\"beta\""}}), dir);
  EXPECT_EQ(beta.status, 200);
  EXPECT_EQ(beta.body, "{\"id\":\"beta-1\",\"runtimeVersion\":\"r1\"}");
  EXPECT_EQ(beta.headers.get("Expo-Manifest-Filters"), "channel=\"beta\"");
  EXPECT_EQ(get("/api/updates?channel=beta", ios, dir).body, beta.body);
  // the header decides over the query
  EXPECT_EQ(get("/api/updates?channel=beta", with({{"Expo-Extra-Params", "channel=\"stable\""}}), dir).body, stable.body);

  struct Case {
    std::string target;
    HeaderList headers;
    int status;
  } cases[] = {
      {"/api/updates?channel=gamma", ios, 204},  // no record, and no fallback outside stable
      {"/api/updates", {{"Expo-Platform", "ios"}, {"Expo-Runtime-Version", "r2"}}, 204},
      {"/api/updates", {{"Expo-Platform", "android"}, {"Expo-Runtime-Version", "r1"}}, 503},  // empty signature
      {"/api/updates", {{"Expo-Platform", "web"}, {"Expo-Runtime-Version", "r1"}}, 400},
      {"/api/updates", {{"Expo-Platform", "ios"}}, 400},
      {"/api/updates", {{"Expo-Platform", "ios"}, {"Expo-Runtime-Version", std::string(65, 'a')}}, 400},
      {"/api/updates", {{"Expo-Platform", "ios"}, {"Expo-Runtime-Version", "1.0"}}, 400},
      {"/api/updates", with({{"Expo-Extra-Params", "channel=beta"}}), 400},
      {"/api/updates", with({{"Expo-Extra-Params", "channel=\"beta"}}), 400},
      {"/api/updates", with({{"Expo-Extra-Params", "channel=\"Beta\""}}), 400},
      {"/api/updates", with({{"Expo-Extra-Params", "channel=7"}}), 400},
      {"/api/updates?channel=BAD", ios, 400},
      {"/api/updates?channel=", ios, 400},
      {"/api/updates/", {}, 404},
      {"/api/updates/other", {}, 404},
      {"/api/updates/assets/" + kHex.substr(1), {}, 404},
      {"/api/updates/assets/" + std::string(64, 'f'), {}, 404},  // a valid name without its file
  };
  for (const auto& c : cases) {
    Served s = get(c.target, c.headers, dir);
    EXPECT_EQ(s.status, c.status) << c.target << " " << (c.headers.empty() ? "" : c.headers.back().second);
    if (c.status != 404) {
      EXPECT_EQ(s.body, "") << c.target;
      EXPECT_EQ(s.headers.get("Cache-Control"), "no-store") << c.target;
    }
  }
  Served post = get("/api/updates", ios, dir, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  Served asset = get("/api/updates/assets/" + kHex, {}, dir);
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "asset bytes");
  EXPECT_EQ(asset.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
}

TEST_F(MobileTest, UpdateChannelsAndTheServerSwitch) {
  Served listed = get("/api/updates/channels", {}, fixture("updates"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, base::testing::readFile(fixture("updates/channels.json")));
  EXPECT_EQ(listed.headers.get("Content-Type"), "application/json; charset=utf-8");
  Served head = get("/api/updates/channels", {}, fixture("updates"), "HEAD");  // the server drops the body
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Cache-Control"), "no-store");

  Served bare = get("/api/updates/channels", {}, fixture("updates-bare"));
  EXPECT_EQ(bare.body, "{\"defaultChannel\":\"stable\",\"channels\":[]}");
  EXPECT_EQ(get("/api/updates", {{"Expo-Platform", "ios"}, {"Expo-Runtime-Version", "r1"}}, fixture("updates-bare")).body,
            "{\"id\":\"bare-1\"}");

  base::testing::TempDir tmp;
  base::testing::writeFile(tmp / "channels.json", "{not json");
  Served broken = get("/api/updates/channels", {}, tmp.path());
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(broken.body, "");
  base::testing::writeFile(tmp / "ios-r1.json", "{\"manifest\":\"m\",\"signature\":\"bad\\nsig\"}");
  EXPECT_EQ(get("/api/updates", {{"Expo-Platform", "ios"}, {"Expo-Runtime-Version", "r1"}}, tmp.path()).status, 503);

  // Without KELVANE_UPDATE_DIR the path goes to the route table, which has no update route.
  Served off = get("/api/updates/channels");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "404 page not found\n");
}

TEST_F(MobileTest, RestrictedRelayRefusesTheFixedRoutesAndKeepsTheUpdates) {
  base::testing::ScopedEnv restricted("KELVANE_RESTRICTED", "1");
  for (std::string path : {std::string("/app"), std::string("/install"), std::string("/expo.png"), std::string("/Kelvane.apk"),
                           "/assets/ios-" + kHex + ".bundle"}) {
    Served s = get(path, {{"Expo-Platform", "ios"}}, fixture("updates"));
    EXPECT_EQ(s.status, 404) << path;
    EXPECT_EQ(s.body, "{\"error\":\"此服务不提供该入口\"}\n") << path;
  }
  EXPECT_EQ(get("/api/updates/channels", {}, fixture("updates")).status, 200);
  EXPECT_EQ(get("/api/updates/channels?token=x", {}, fixture("updates")).status, 400);
  Served twice = get("/api/telemetry/summary", {{"Authorization", "Bearer a"}, {"Authorization", "Bearer b"}});
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "{\"error\":\"请使用唯一的身份验证请求头\"}\n");
  EXPECT_EQ(get("/api/bug-reports?token=x").status, 400);
}

}  // namespace
}  // namespace relay
