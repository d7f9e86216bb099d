#include "media/video_driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/scoped_env.h"
#include "media/helper_testing.h"

namespace media {
namespace {

using base::testing::ScopedEnv;
using testing::FakeHelper;

class VideoDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.ok); }
  // ORVIK_VIDEO naming the helper with a path, which is not used, and the token in the query.
  std::string address(std::string_view token = "tok") const {
    return helper.base() + "/ignored/path?x=1&token=" + std::string(token);
  }
  FakeHelper helper{"tok"};
};

TEST_F(VideoDriverTest, ScanShowsTheLargestWindowOfEachApp) {
  ScopedEnv env("ORVIK_VIDEO", address().c_str());
  helper.windows = R"({"windows":[
    {"id":1,"app":"Codex","bundle":"com.openai.codex","title":"small","w":10,"h":10,"onScreen":true},
    {"id":2,"app":"Codex","bundle":"com.openai.codex","title":"first","w":100,"h":50,"onScreen":true},
    {"id":3,"app":"Codex","bundle":"com.openai.codex","title":"second","w":50,"h":100,"onScreen":true},
    {"id":4,"app":"Notes","bundle":"com.apple.Notes","title":"away","w":5,"h":5,"onScreen":false},
    {"id":5,"app":"Other","bundle":"com.other","title":"not asked for","w":500,"h":500,"onScreen":true}],
    "error":""})";
  VideoDriver d({"com.openai.codex", "com.apple.Notes", "com.missing", ""}, {});
  EXPECT_EQ(d.App(), "画面");
  auto atoms = d.Scan();
  ASSERT_TRUE(atoms) << atoms.error().text();
  ASSERT_EQ(atoms->size(), 2u);
  // Sorted by name in byte order.
  EXPECT_EQ((*atoms)[0].Name, "Notes");
  EXPECT_EQ((*atoms)[0].Attrs.at("state"), "away");
  EXPECT_EQ((*atoms)[1].Name, "codex");
  EXPECT_EQ((*atoms)[1].Kind, "view");
  EXPECT_EQ((*atoms)[1].Value, "first");  // equal areas: the one listed first
  EXPECT_EQ((*atoms)[1].Attrs, (capture::Attrs{{"h", "50"}, {"w", "100"}, {"win", "2"}}));
  EXPECT_EQ(helper.paths, std::vector<std::string>{"/api/windows"});

  helper.windows = R"({"windows":null,"error":"没有屏幕录制权限"})";
  auto failed = d.Scan();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "没有屏幕录制权限");
  helper.status = 500;
  helper.windows = "<html>";
  failed = d.Scan();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "小助手回了看不懂的东西（500）");
}

TEST_F(VideoDriverTest, PressAtTapsThroughTheHelper) {
  ScopedEnv env("ORVIK_VIDEO", address().c_str());
  VideoDriver d({"com.openai.codex"}, {});
  capture::Atom a;
  a.Name = "codex";
  a.Kind = "view";
  a.Attrs = {{"win", "42"}};
  ASSERT_TRUE(d.Act(a, "press_at", " 0 , 1"));
  ASSERT_EQ(helper.taps.size(), 1u);
  EXPECT_EQ(helper.taps[0], R"({"win":42,"t":"tap","x":0,"y":1})");
  EXPECT_EQ(helper.contentTypes.back(), "");  // JSON without a Content-Type
  struct Case {
    std::string arg, error;
  } cases[] = {
      {"1.01,0.5", "press_at 要 x,y（0–1），收到 \"1.01,0.5\""},
      {"0.5", "press_at 要 x,y（0–1），收到 \"0.5\""},
      {"a,b", "press_at 要 x,y（0–1），收到 \"a,b\""},
      {"nan,0", "press_at 要 x,y（0–1），收到 \"nan,0\""},
  };
  for (const Case& c : cases) {
    auto r = d.Act(a, "press_at", c.arg);
    ASSERT_FALSE(r) << c.arg;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(base::isRefused(d.Act(a, "press", "").error()));
  EXPECT_EQ(helper.taps.size(), 1u);
  // A refusal with an error status still carries the helper's reason.
  helper.status = 404;
  helper.tapAnswer = R"({"ok":false,"why":"窗口已关闭"})";
  auto r = d.Act(a, "press_at", "0.5,0.5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "窗口已关闭");
}

TEST_F(VideoDriverTest, HelperAddressAndToken) {
  std::string home = ::testing::TempDir() + "/video-home-" + std::to_string(getpid());
  std::filesystem::create_directories(home + "/.orvik-video");
  ScopedEnv h("HOME", home.c_str());
  ScopedEnv none("ORVIK_VIDEO", nullptr);
  auto missing = helperConf();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kHelperMissingText);
  ASSERT_TRUE(base::files::writeInPlace(home + "/.orvik-video/url", " " + helper.base() + "/x \n"));
  ASSERT_TRUE(base::files::writeInPlace(home + "/.orvik-video/token", "tok\n"));
  auto conf = helperConf();
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->base, helper.base());
  EXPECT_EQ(conf->token, "tok");
  {
    // The token is sent only to this machine.
    ScopedEnv remote("ORVIK_VIDEO", "http://192.0.2.1:9/?token=tok");
    auto r = helperConf();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kHelperNotLoopbackText);
  }
  {
    ScopedEnv wrong("ORVIK_VIDEO", address("wrong").c_str());
    VideoDriver d({"com.openai.codex"}, {});
    capture::Atom a;
    auto r = d.Act(a, "press_at", "0,0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "token");  // the helper's 401 answer, decoded like any other
  }
  // Nobody listening.
  ScopedEnv gone("ORVIK_VIDEO", "http://127.0.0.1:1/?token=tok");
  VideoDriver d({"x"}, {});
  auto r = d.Scan();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("连不上本机小助手「ORVIK窗口画面」：")) << r.error().text();
}

}  // namespace
}  // namespace media
