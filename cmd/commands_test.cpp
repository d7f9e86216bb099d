#include "cmd/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "relay/relay.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;

// A pipe holding the given bytes, its writing end closed.
int pipeWith(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  return fds[0];
}

class InitAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "init-account-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    target = root + "/data";
  }
  void TearDown() override { fs::remove_all(root); }
  base::Result<void> run(std::vector<std::string> args, std::string_view input) {
    int fd = pipeWith(input);
    auto r = initializeRelay(args, fd);
    ::close(fd);
    return r;
  }
  std::string root, target;
};

TEST_F(InitAccount, CreatesFolderAndAccount) {
  ASSERT_TRUE(run({"--data", target, "admin"}, "0123456789\r\n"));
  auto r = relay::NewRelay(target, base::Clock::system(), false);
  ASSERT_TRUE(r.has_value());
  const auto& u = (*r)->db.Users.at("admin");
  EXPECT_EQ(u.Hash, relay::hashPass("0123456789", u.Salt));
  EXPECT_TRUE((*r)->db.Sessions.empty());
}

TEST_F(InitAccount, RefusesBeforeTouchingTheDisk) {
  const std::string usage(kInitUsageText), password(kInitPasswordText);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  } cases[] = {
      {{"--data", "relative/dir", "admin"}, "0123456789\n", usage},
      {{"-data", target, "admin"}, "0123456789\n", usage},
      {{"--data", target, "bad name"}, "0123456789\n", usage},
      {{"--data", target}, "0123456789\n", usage},
      {{"--data", target, "admin"}, "012345678\n", password},
      {{"--data", target, "admin"}, std::string(513, 'p'), password},
      {{"--data", target, "admin"}, "0123456789\n\n", password},
      {{"--data", target, "admin"}, std::string("01234\0" "56789", 11), password},
      {{"--data", target, "admin"}, "0123456789\r", password},
      {{"--data", target, "admin"}, "\xff\xfe" "012345678", password},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.error) << c.input;
    EXPECT_FALSE(fs::exists(target));
  }
  // Ten characters may be more than ten bytes; 512 bytes is the most.
  ASSERT_TRUE(run({"--data", target, "admin"}, "密码密码密码密码密码"));
  fs::remove_all(target);
  ASSERT_TRUE(run({"--data", target, "admin"}, std::string(512, 'p') + "\n"));
}

TEST_F(InitAccount, TerminalAndExistingFolderRefused) {
  int tty = ::open("/dev/null", O_RDONLY);  // a character device, as a terminal is
  auto r = initializeRelay({"--data", target, "admin"}, tty);
  ::close(tty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "请用管道传入密码，避免在终端显示");
  fs::create_directory(target);
  auto again = run({"--data", target, "admin"}, "0123456789");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().text().find("exists"), std::string::npos);
}

}  // namespace
}  // namespace cmd
