// atoms and view of the real orvik binary: atoms against a real relay, view against a relay
// double that serves /api/views as the relay does.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/home.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/router.h"
#include "base/e2e.h"
#include "base/testing.h"

namespace cmd {
namespace {

using agent::conf;
using agent::decodeConf;
using agent::encodeConf;

using base::e2e::jsonField;
using base::e2e::RelayProcess;
using base::e2e::runOrvik;
using base::testing::TempDir;
namespace json = base::json;

TEST(UserTools, AtomsPrintsTheSnapshot) {
  TempDir tmp;
  RelayProcess relay(tmp / "home", tmp / "data");
  ASSERT_TRUE(relay.ready());
  std::string session = jsonField(relay.call("POST", "/api/signup", R"({"user":"bob","pass":"secret-pass"})").body, "token");
  std::string code = jsonField(relay.call("POST", "/api/pair", "{}", base::e2e::bearerHeader(session)).body, "code");
  std::string device =
      jsonField(relay.call("POST", "/api/agent/register", R"({"code":")" + code + R"(","device":"mac"})").body, "token");
  ASSERT_FALSE(device.empty());
  auto pushed = relay.call("POST", "/api/agent/push", "@chat/title text 你好 <b>\n@chat/list list\none\n",
                           base::e2e::bearerHeader(device));
  EXPECT_EQ(pushed.body, "{\"applied\":2}\n");
  std::string url = "http://127.0.0.1:" + std::to_string(relay.port());
  ASSERT_EQ(runOrvik({"login", url, "bob", "secret-pass"}, tmp / "home").status.code, 0);
  auto out = runOrvik({"atoms"}, tmp / "home");
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "@mac/_/status text online\n@mac/chat/title text 你好 <b>\n@mac/chat/list list\none\n");
  // Without user.json the tool ends with the file's error.
  EXPECT_EQ(runOrvik({"atoms"}, tmp / "elsewhere").status.code, 1);
}

// The relay that orvik serves keeps the user's views.
TEST(UserTools, ViewsKeptByTheRelay) {
  TempDir tmp;
  RelayProcess relay(tmp / "home", tmp / "data");
  ASSERT_TRUE(relay.ready());
  ASSERT_EQ(relay.call("POST", "/api/signup", R"({"user":"bob","pass":"secret-pass"})").status, 200);
  std::string url = "http://127.0.0.1:" + std::to_string(relay.port());
  ASSERT_EQ(runOrvik({"login", url, "bob", "secret-pass"}, tmp / "home").status.code, 0);
  base::testing::writeFile(tmp / "v.txt", "#ui[v]\n");
  auto push = runOrvik({"view", "push", "home", tmp / "v.txt"}, tmp / "home");
  ASSERT_EQ(push.status.code, 0) << push.err;
  EXPECT_EQ(runOrvik({"view", "ls"}, tmp / "home").out, "home\t7 字节\n");
  EXPECT_EQ(runOrvik({"view", "rm", "home"}, tmp / "home").status.code, 0);
  EXPECT_EQ(runOrvik({"view", "ls"}, tmp / "home").out, "");
}

// What the double received.
struct Seen {
  std::mutex m;
  std::vector<std::string> requests;  // method, target and body
};

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux.handle("GET /api/views", [this](base::Request& req, base::ResponseWriter& w) { return answer(req, w); });
    mux.handle("POST /api/views", [this](base::Request& req, base::ResponseWriter& w) { return answer(req, w); });
    mux.handle("DELETE /api/views", [this](base::Request& req, base::ResponseWriter& w) { return answer(req, w); });
    server.emplace(io, mux.handler());
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    conf c{"http://127.0.0.1:" + std::to_string(server->port()), "tok", ""};
    std::filesystem::create_directories(home());
    base::testing::writeFile(home() + "/user.json", encodeConf(c));
    std::filesystem::permissions(home() + "/user.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  void TearDown() override {
    server->stop();
    io.stop();
  }
  boost::asio::awaitable<void> answer(base::Request& req, base::ResponseWriter& w) {
    auto body = co_await req.readBody(1 << 20);
    {
      std::lock_guard lk(seen.m);
      seen.requests.push_back(req.method() + " " + req.target() + " " + (body ? *body : "") + " " +
                              std::string(req.header("Authorization")));
    }
    if (req.method() == "GET") {
      w.reply(200, "application/json", "{\"home\":\"#ui[v]\\n\",\"聊天\":\"\"}\n");
    } else {
      w.reply(200, "application/json", "{\"ok\":true}\n");
    }
  }
  std::string home() const { return tmp / "home"; }
  std::vector<std::string> requests() {
    std::lock_guard lk(seen.m);
    return seen.requests;
  }

  TempDir tmp;
  Seen seen;
  base::Router mux;
  base::IoThreads io{1};
  std::optional<base::HttpServer> server;
};

TEST_F(ViewTest, ListRemoveAndPush) {
  auto ls = runOrvik({"view", "ls"}, home());
  ASSERT_EQ(ls.status.code, 0) << ls.err;
  EXPECT_EQ(ls.out, "home\t7 字节\n聊天\t0 字节\n");

  EXPECT_EQ(runOrvik({"view", "rm", "home"}, home()).out, "");
  // A name is one query value whatever it holds.
  EXPECT_EQ(runOrvik({"view", "rm", "a&name=b c"}, home()).status.code, 0);

  base::testing::writeFile(tmp / "v.txt", "#ui[v]\n<&>\n");
  auto push = runOrvik({"view", "push", "聊天", tmp / "v.txt"}, home());
  ASSERT_EQ(push.status.code, 0) << push.err;
  EXPECT_EQ(push.out, "已发布 聊天 ；打开着的页面会立刻看到\n");
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"GET /api/views  Bearer tok", "DELETE /api/views?name=home  Bearer tok",
                                      "DELETE /api/views?name=a%26name%3Db%20c  Bearer tok",
                                      "POST /api/views {\"name\":\"聊天\",\"text\":\"#ui[v]\\n\\u003c\\u0026\\u003e\\n\"} Bearer tok"}));
}

TEST_F(ViewTest, ArgumentsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"view"}, 2},
      {{"view", "rm"}, 2},
      {{"view", "push", "x"}, 2},
      {{"view", "other"}, 0},
      {{"view", "push", "x", "/nonexistent/view.txt"}, 1},
  };
  for (const Case& c : cases) {
    auto out = runOrvik(c.args, home());
    EXPECT_EQ(out.status.code, c.code) << c.args.size();
  }
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace cmd
