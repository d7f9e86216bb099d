#include "agent/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_testing.h"
#include "base/log.h"
#include "base/testing.h"
#include "capture/pack.h"

namespace agent {
namespace {

using testing::fakeSource;
using testing::pushSpy;

TEST(PackViews, EachSourcePublishesItsPackViewsAndFailuresAreLogged) {
  base::testing::TempDir tmp;
  base::testing::writeFile(tmp / "board.txt", "看板的界面");
  capture::Pack chat;
  chat.Source = "chat";
  chat.Dir = tmp.path();
  chat.Views = {{"board", "board.txt"}, {"gone", "missing.txt"}};
  capture::Pack other;
  other.Source = "calc";
  other.Dir = tmp.path();
  other.Views = {{"x", "board.txt"}};
  pushSpy spy;
  std::vector<std::unique_ptr<capture::Driver>> d;
  d.push_back(std::make_unique<fakeSource>("chat"));
  Agent a(spy.url(), "tok", std::move(d));
  publishPackViews(a, {chat, other});
  // The unreadable file is skipped; the pack of a source that is not running is not published.
  EXPECT_EQ(spy.viewsTaken(), std::vector<std::string>{R"({"name":"chat/board","text":"看板的界面"})"});

  std::vector<std::string> logged;
  base::log::setSink([&](std::string_view l) { logged.emplace_back(l); });
  spy.viewStatus = 404;
  publishPackViews(a, {chat});
  base::log::setSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].ends_with(" 发布界面 chat/board 失败：404 no such route <nil>\n")) << logged[0];
}

}  // namespace
}  // namespace agent
