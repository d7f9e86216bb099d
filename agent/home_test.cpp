#include "agent/home.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "base/scoped_env.h"

namespace agent {
namespace {

using base::testing::ScopedEnv;

namespace fs = std::filesystem;

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "agent-home-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    homeDir = dir + "/home";
    env.emplace("ORVIK_HOME", homeDir.c_str());
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(homeDir);
    std::ofstream(homeDir + "/" + name) << text;
    fs::permissions(homeDir + "/" + name, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string dir, homeDir;
  std::optional<ScopedEnv> env;
};

TEST_F(ConfTest, HomeLookup) {
  EXPECT_EQ(home(), homeDir);
  ScopedEnv empty("ORVIK_HOME", "");
  ScopedEnv user("HOME", "/somewhere");
  EXPECT_EQ(home(), "/somewhere/.orvik-tamrel");
  ScopedEnv none("HOME", nullptr);
  EXPECT_EQ(home(), ".orvik-tamrel");
}

TEST_F(ConfTest, WritesIndentedFilePrivately) {
  ASSERT_TRUE(writeConf("user.json", conf{"http://127.0.0.1:8787", "t<k>", ""}));
  std::ifstream in(homeDir + "/user.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "{\n \"Relay\": \"http://127.0.0.1:8787\",\n \"Token\": \"t\\u003ck\\u003e\",\n \"Device\": \"\"\n}");
  struct stat st{};
  ::stat((homeDir + "/user.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(homeDir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = readConf("user.json");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Token, "t<k>");
}

TEST_F(ConfTest, ReadRules) {
  write("agent.json", R"({"relay":"https://r.example","token":"tk","device":"mac","x":1})");
  auto c = readConf("agent.json");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Relay, "https://r.example");
  EXPECT_EQ(c->Device, "mac");

  const std::string missing = "还没有 agent.json：先运行对应的 pair / login（或 orvik demo、orvik up）";
  for (const char* text : {"", "{", R"({"Relay":""})", R"({"Relay":5})", R"({"Relay":"https://x","Token":1})"}) {
    write("agent.json", text);
    auto r = readConf("agent.json");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), missing) << text;
  }
  write("agent.json", R"({"Relay":"http://192.0.2.1:8787"})");
  EXPECT_EQ(readConf("agent.json").error().text(), "中继地址必须是 HTTPS 或本机回环地址");
  fs::remove(homeDir + "/agent.json");
  EXPECT_EQ(readConf("agent.json").error().text(), missing);
}

// A token file that someone else can read, or a link in its place, is not used.
TEST_F(ConfTest, CredentialFileMustBePrivate) {
  write("agent.json", R"({"Relay":"https://r.example","Token":"tk","Device":"mac"})");
  ASSERT_TRUE(readConf("agent.json"));
  struct {
    const char* name;
    fs::perms perms;
  } cases[] = {{"group can read", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
               {"others can read", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read},
               {"others can write", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write}};
  for (const auto& c : cases) {
    fs::permissions(homeDir + "/agent.json", c.perms);
    auto r = readConf("agent.json");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find("只有你能读写"), std::string::npos) << c.name << ": " << r.error().text();
  }
  fs::permissions(homeDir + "/agent.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(homeDir + "/agent.json", homeDir + "/real.json");
  fs::create_symlink(homeDir + "/real.json", homeDir + "/agent.json");
  auto linked = readConf("agent.json");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().text().find("只有你能读写"), std::string::npos) << linked.error().text();

  // Writing replaces the file whole: a link or a readable file in its place becomes a private file.
  ASSERT_TRUE(writeConf("agent.json", conf{"https://r.example", "new", "mac"}));
  EXPECT_FALSE(fs::is_symlink(homeDir + "/agent.json"));
  EXPECT_EQ(readConf("agent.json")->Token, "new");
  std::ifstream real(homeDir + "/real.json");
  std::string kept((std::istreambuf_iterator<char>(real)), {});
  EXPECT_NE(kept.find("\"tk\""), std::string::npos);
}

TEST_F(ConfTest, ProbePathOrder) {
  fs::create_directories(dir + "/bin");
  fs::create_directories(dir + "/probe");
  {
    ScopedEnv probe("ORVIK_PROBE", "/nowhere/probe");
    EXPECT_EQ(probePath(), "/nowhere/probe");  // taken without looking at the file
  }
  ScopedEnv probe("ORVIK_PROBE", "");
  setProgramPath(dir + "/bin/orvik");
  EXPECT_EQ(probePath(), "probe");  // neither candidate exists
  std::ofstream(dir + "/probe/probe") << "";
  EXPECT_EQ(probePath(), dir + "/bin/../probe/probe");
  std::ofstream(dir + "/bin/probe") << "";
  EXPECT_EQ(probePath(), dir + "/bin/probe");
  // a relative start path is made absolute against the working folder, "./" dropped
  auto old = fs::current_path();
  fs::current_path(dir);
  setProgramPath("./bin/orvik");
  fs::current_path(old);
  EXPECT_EQ(probePath(), dir + "/bin/probe");
}

TEST(RelayBase, Rule) {
  for (const char* ok : {"https://relay.example", "https://relay.example:8443/base/", "HTTPS://r.example",
                         "http://127.0.0.1:8787", "http://[::1]:8787", "http://localhost", "http://localhost:1/x"})
    EXPECT_TRUE(validRelayBase(ok)) << ok;
  for (const char* bad : {"http://192.0.2.1:8787", "http://example.com", "ftp://127.0.0.1", "https://", "https:relay",
                          "https://u:p@relay.example", "https://relay.example/?", "https://relay.example/?a=1",
                          "https://relay.example/#x", "https://relay.example\\x", "relay.example", "",
                          "http://127.0.0.1.evil:80", "https://relay.example:port", "http://LOCALHOST"})
    EXPECT_FALSE(validRelayBase(bad)) << bad;
}

}  // namespace
}  // namespace agent
