#include "cmd/cli.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(Flags, MixedWithPositionalArguments) {
  Parsed p = parseFlags({"http://127.0.0.1:1", "CODE", "-name", "studio"});
  EXPECT_TRUE(p.error.empty());
  EXPECT_EQ(p.args, (std::vector<std::string>{"http://127.0.0.1:1", "CODE"}));
  EXPECT_EQ(p.flags.name, "studio");

  p = parseFlags({"--addr=127.0.0.1:9", "-signup", "x", "--data", "/d", "-demo=false", "y"});
  EXPECT_TRUE(p.error.empty()) << p.error;
  EXPECT_EQ(p.flags.addr, "127.0.0.1:9");
  EXPECT_EQ(p.flags.data, "/d");
  EXPECT_TRUE(p.flags.signup);
  EXPECT_FALSE(p.flags.demo);
  EXPECT_EQ(p.args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p.flags.packs, "packs");

  p = parseFlags({"--", "-name", "-", "-packs", "-x"});
  EXPECT_TRUE(p.error.empty()) << p.error;
  EXPECT_EQ(p.args, (std::vector<std::string>{"-name", "-"}));
  EXPECT_EQ(p.flags.packs, "-x");
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"x", "-addr"}, "flag needs an argument: -addr"},
      {{"-signup=maybe"}, "invalid boolean value \"maybe\" for -signup: parse error"},
      {{"---addr"}, "bad flag syntax: ---addr"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFlags(c.argv).error, c.error);
  EXPECT_TRUE(parseFlags({"-h"}).help);
  EXPECT_TRUE(parseFlags({"x", "--help"}).help);
}

TEST(Flags, UsageListsEveryFlagWithItsHelp) {
  std::string u = flagUsage("relay");
  EXPECT_TRUE(u.starts_with("Usage of relay:\n  -addr string\n    \t监听地址\n"));
  for (const char* help : {"数据目录", "插件包目录 (default \"packs\")", "启动时发布的界面配置目录（orvik up）", "设备名",
                           "已有的 dump 文件", "开放注册", "同时带上演示来源"})
    EXPECT_NE(u.find(help), std::string::npos) << help;
  EXPECT_NE(u.find("  -signup\n"), std::string::npos);
}

}  // namespace
}  // namespace cmd
