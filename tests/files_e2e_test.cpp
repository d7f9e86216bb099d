// orvik up with a shared folder and the real probe: the recent list follows the folder, an
// open shows the file, and the fetch route answers the folder operations with their codes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/e2e.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using base::e2e::bearerHeader;
using base::e2e::eventually;
using base::e2e::http;
using base::testing::TempDir;
using base::testing::writeFile;

class FilesUp : public ::testing::Test {
 protected:
  void SetUp() override {
    proj = tmp / "proj";
    base::testing::lay(proj, {{"a.txt", "alpha\nbeta\n"},
                              {"sub/b.md", "# b\n"},
                              {"id_rsa", "key"},
                              {"big.txt", std::string(262145, 'a')},
                              {"latin.txt", "caf\xE9"}});
    fs::create_symlink("/etc", proj + "/etc");
    std::vector<std::string> argv{ORVIK_BIN, "up", "-name", "mac", "files:" + proj, "-addr", "127.0.0.1:0",
                                  "-data", tmp / "data"};
    base::SpawnOptions opt;
    opt.env = base::e2e::childEnv(tmp / "home", {"KELVANE_PRIVACY_PAUSE_FILE=" + pauseFile()});
    opt.pipeStdout = true;
    opt.stderrToNull = true;
    auto c = base::spawn(argv, opt);
    ASSERT_TRUE(c);
    child = std::move(*c);
    for (int i = 0; i < 6 && !port; ++i) {
      auto line = child.readLine(10s, 4096);
      if (!line) break;
      constexpr std::string_view head = "打开：http://127.0.0.1:";
      size_t at = line->find(head);
      if (at == std::string::npos) continue;
      std::string rest = line->substr(at + head.size());
      port = static_cast<uint16_t>(std::stoi(rest));
      token = rest.substr(rest.find("#token=") + 7);
    }
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    if (child.pid() > 0 && child.running()) {
      child.signal(SIGTERM);
      (void)child.wait(10s);
    }
  }
  std::string atoms() { return http(port, "GET", "/api/atoms", "", bearerHeader(token)).body; }
  base::e2e::HttpReply fetch(const std::string& op, const std::string& query) {
    return http(port, "GET", "/api/fetch/mac/files/" + op + (query.empty() ? "" : "?" + query), "",
                bearerHeader(token));
  }
  std::string error(const base::e2e::HttpReply& r) { return base::e2e::jsonField(r.body, "error"); }
  base::e2e::HttpReply post(const std::string& op, const std::string& body) {
    return http(port, "POST", "/api/fetch/mac/files/" + op, body, bearerHeader(token));
  }
  std::string pauseFile() { return tmp / "paused"; }

  TempDir tmp;
  std::string proj;
  base::Child child;
  uint16_t port = 0;
  std::string token;
};

TEST_F(FilesUp, RecentOpenAndFetches) {
  ASSERT_TRUE(eventually([&] { return atoms().find("@mac/files/root text proj") != std::string::npos; })) << atoms();
  // A touched file enters the recent list.
  writeFile(proj + "/sub/new.txt", "fresh\nlines\n");
  ASSERT_TRUE(eventually([&] { return atoms().find("new.txt") != std::string::npos; })) << atoms();
  auto act = http(port, "POST", "/api/act", R"({"addr":"mac/files/recent","verb":"open","arg":"0"})",
                  bearerHeader(token));
  EXPECT_EQ(act.status, 200) << act.body;
  EXPECT_TRUE(eventually([&] {
    std::string a = atoms();
    return a.find("@mac/files/path text sub/new.txt") != std::string::npos &&
           a.find("@mac/files/file text fresh") != std::string::npos;
  })) << atoms();

  auto ls = fetch("ls", "p=sub");
  ASSERT_EQ(ls.status, 200) << ls.body;
  auto v = json::parse(ls.body);
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(v->as_object().at("total"), 2);
  EXPECT_EQ(v->as_object().at("name").as_string(), "proj");
  auto st = fetch("stat", "p=a.txt");
  EXPECT_EQ(st.status, 200);
  EXPECT_NE(st.body.find(R"("size":11)"), std::string::npos) << st.body;
  auto rd = fetch("read", "p=a.txt&full=1");
  EXPECT_EQ(rd.status, 200);
  EXPECT_NE(rd.body.find(R"("text":"alpha\nbeta\n")"), std::string::npos) << rd.body;
  EXPECT_NE(rd.body.find(R"("h":")"), std::string::npos) << rd.body;

  struct {
    std::string op, query;
    int status;
    std::string msg;
  } cases[] = {
      {"ls", "p=a.txt", 400, "这不是文件夹"},
      {"ls", "p=nope", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）"},
      {"ls", "p=etc", 403, "它指到这个目录外面去了（符号链接），不打开"},
      {"ls", "p=.git", 403, "版本库内部（.git）不打开：里面的配置可能带着令牌"},
      {"ls", "p=a%00b", 400, "路径不对"},
      {"stat", "p=etc/passwd", 403, "它指到这个目录外面去了（符号链接），不打开"},
      {"read", "p=id_rsa", 403, "看名字像密钥或凭据，不读内容"},
      {"read", "p=sub", 400, "这是文件夹"},
      {"read", "p=big.txt&full=1", 413, "文件超过 256 KB，不在手机上改"},
      {"read", "p=latin.txt&full=1", 415, "不是 UTF-8 文本，不在手机上改"},
      // Cleaned to etc/passwd inside the folder, where etc is the link out.
      {"read", "p=..%2F..%2Fetc%2Fpasswd", 403, "它指到这个目录外面去了（符号链接），不打开"},
      {"read", "p=..%2F..%2Fnothing", 404, "没有这个文件或文件夹（可能刚被移走或删掉了）"},
      {"nope", "", 404, "文件来源没有这个操作：nope"},
      {"ls", "project=other", 500, "moved：共享目录已变化，请回到原项目"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.op, c.query);
    EXPECT_EQ(r.status, c.status) << c.op << "?" << c.query << " " << r.body;
    EXPECT_EQ(error(r), c.msg) << c.op << "?" << c.query;
  }

  // No index search here: the walk finds by name, keeping out the link leading out.
  auto found = fetch("find", "q=B.M");
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(base::e2e::jsonField(found.body, "via"), "walk") << found.body;
  EXPECT_NE(found.body.find(R"(["sub/b.md",0,4,)"), std::string::npos) << found.body;
  auto noQuery = fetch("find", "q=%20");
  EXPECT_EQ(noQuery.status, 400);
  EXPECT_EQ(error(noQuery), "搜什么？");

  // The trigger catalog walks the shared folder.
  auto trig = http(port, "GET", "/api/triggers?device=mac", "", bearerHeader(token));
  EXPECT_EQ(trig.status, 200) << trig.body;
  EXPECT_NE(trig.body.find(R"("rootName":"proj")"), std::string::npos) << trig.body;
  EXPECT_NE(trig.body.find(R"("a.txt")"), std::string::npos) << trig.body;

  // The folder replaced by another one at the same path.
  fs::rename(proj, tmp / "proj-old");
  fs::create_directories(proj);
  writeFile(proj + "/a.txt", "other");
  EXPECT_TRUE(eventually([&] {
    std::string a = atoms();
    return a.find("@mac/files/status text 项目目录已变化，请在_Mac_重新选择") != std::string::npos ||
           a.find("@mac/files/status text 项目目录已变化，请在 Mac 重新选择") != std::string::npos;
  })) << atoms();
  EXPECT_NE(atoms().find("reason=projectMissing"), std::string::npos) << atoms();
  for (std::string op : {"ls", "stat", "read"}) {
    auto r = fetch(op, "p=a.txt");
    EXPECT_EQ(r.status, 500) << op;
    EXPECT_EQ(error(r), "moved：共享目录已变化，请回到原项目") << op;
  }
}

TEST_F(FilesUp, WritesUndoAndThePause) {
  ASSERT_TRUE(eventually([&] { return atoms().find("@mac/files/root text proj") != std::string::npos; })) << atoms();
  auto made = post("new", R"({"p":"sub","name":"n.md","text":"n\n","ok":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(base::e2e::jsonField(made.body, "outcome"), "confirmed");
  EXPECT_EQ(base::testing::readFile(proj + "/sub/n.md"), "n\n");
  auto rd = json::parse(fetch("read", "p=a.txt&full=1").body);
  ASSERT_TRUE(rd && rd->is_object());
  std::string h(rd->as_object().at("h").as_string());
  auto saved = post("save", R"({"p":"a.txt","text":"gamma\n","ok":true,"base":")" + h + R"("})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(base::testing::readFile(proj + "/a.txt"), "gamma\n");
  auto again = post("save", R"({"p":"a.txt","text":"delta\n","ok":true,"base":")" + h + R"("})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error(again), "Mac 上的这个文件在你打开之后又被改过了，没有存。重新打开再改");
  EXPECT_EQ(post("new", R"({"name":"x.txt","text":"x"})").status, 400);

  // The pause holds back new and save, not undo.
  writeFile(pauseFile(), "");
  auto pn = post("new", R"({"name":"p.txt","text":"p","ok":true})");
  EXPECT_EQ(pn.status, 423) << pn.body;
  EXPECT_FALSE(fs::exists(proj + "/p.txt"));
  auto ps = post("save", R"({"p":"a.txt","text":"paused\n","ok":true,"base":")" +
                             base::e2e::jsonField(saved.body, "h") + R"("})");
  EXPECT_EQ(ps.status, 423) << ps.body;
  EXPECT_EQ(base::testing::readFile(proj + "/a.txt"), "gamma\n");
  auto un = post("undo", R"({"undo":")" + base::e2e::jsonField(saved.body, "undo") + R"(","ok":true})");
  EXPECT_EQ(un.status, 200) << un.body;
  EXPECT_EQ(base::testing::readFile(proj + "/a.txt"), "alpha\nbeta\n");
  auto un2 = post("undo", R"({"undo":")" + base::e2e::jsonField(made.body, "undo") + R"(","ok":true})");
  EXPECT_EQ(un2.status, 200) << un2.body;
  EXPECT_FALSE(fs::exists(proj + "/sub/n.md"));
  auto un3 = post("undo", R"({"undo":")" + base::e2e::jsonField(made.body, "undo") + R"(","ok":true})");
  EXPECT_EQ(un3.status, 410);
  EXPECT_EQ(error(un3), "这次修改已经撤销过了，或者已经超过 24 小时");
}

}  // namespace
