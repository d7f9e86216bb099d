#include "sources/term_pty.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/scoped_env.h"

namespace sources {
namespace {

using base::testing::ScopedEnv;
using namespace std::chrono_literals;

TEST(TermPty, KeyBytes) {
  struct {
    const char* name;
    bool app;
    std::string bytes;
  } cases[] = {
      {"Up", false, "\x1b[A"},        {"Up", true, "\x1bOA"},           {"C-Up", true, "\x1b[1;5A"},
      {"End", false, "\x1b[F"},       {"S-F5", false, "\x1b[15;2~"},    {"F12", false, "\x1b[24~"},
      {"F1", false, "\x1bOP"},        {"M-F4", false, "\x1b[1;3S"},     {"DC", false, "\x1b[3~"},
      {"C-PgUp", false, "\x1b[5;5~"}, {"C-c", false, "\x03"},           {"C-C", false, "\x03"},
      {"M-x", false, "\x1bx"},        {"C-Space", false, std::string(1, '\0')},
      {"C-?", false, "\x7f"},         {"BTab", false, "\x1b[Z"},        {"Tab", false, "\t"},
      {"C-Tab", false, "\x1b[Z"},     {"S-Tab", false, "\x1b\t"},       {"M-Enter", false, "\x1b\r"},
      {"C-M-a", false, "\x1b\x01"},   {"BSpace", false, "\x7f"},        {"Escape", false, "\x1b"},
      {"C-", false, "C-"},            {"x", false, "x"},                {"C-1", false, "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyBytes(c.name, c.app), c.bytes) << c.name;
}

// A backend with real shells and a way to wait for what they print.
class TermPtyShell : public ::testing::Test {
 protected:
  ScopedEnv shell{"SHELL", "/bin/sh"};
  ScopedEnv env{"ENV", nullptr};
  base::FakeClock clock;
  std::unique_ptr<ptyBackend> b = std::make_unique<ptyBackend>(clock);

  std::string screen(const std::string& id) {
    auto c = b->Capture(id, 100);
    if (!c) return {};
    std::string all;
    for (const auto& l : c->Above) all += l + "\n";
    for (const auto& l : c->Lines) all += l + "\n";
    return all;
  }
  // Waits up to 10 s for text on the screen.
  bool shows(const std::string& id, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (screen(id).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "never showed " << text << " in:\n" << screen(id);
    return false;
  }
};

TEST_F(TermPtyShell, SessionsAndEnvironment) {
  ScopedEnv secret("ORVIK_CLASH_SECRET", "s3cret");
  ScopedEnv term("TERM", "dumb");
  {
    ScopedEnv bad("SHELL", "/nonexistent/shell");
    EXPECT_FALSE(b->New("orvik-0", 80, 24));
  }
  auto p1 = b->New("orvik-1", 80, 24);
  auto p2 = b->New("orvik-2", 100, 30);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(*p1, "p1");
  EXPECT_EQ(*p2, "p2");
  EXPECT_FALSE(b->New("orvik-3", 9, 24));
  ASSERT_TRUE(b->Type(*p1, "echo \"T=$TERM C=$COLORTERM S=[$ORVIK_CLASH_SECRET] D=$(pwd)\"\r"));
  EXPECT_TRUE(shows(*p1, "T=xterm-256color C=truecolor S=[] D=" + std::string(std::getenv("HOME"))));
  // Only 0, 1 and 2 are open in the shell.
  ASSERT_TRUE(b->Type(*p1, "sh -c 'ls /proc/$$/fd' | tr '\\n' ' '; echo FDS\r"));
  EXPECT_TRUE(shows(*p1, "0 1 2 FDS"));

  auto panes = b->List();
  ASSERT_TRUE(panes);
  ASSERT_EQ(panes->size(), 2u);
  EXPECT_EQ((*panes)[0].Session, "orvik-1");
  EXPECT_EQ((*panes)[0].Cmd, "sh");
  EXPECT_EQ((*panes)[1].W, 100);
  EXPECT_EQ((*panes)[1].H, 30);
  EXPECT_FALSE(b->Capture("p9", 10));
  EXPECT_EQ(b->Type("p9", "x").error().text(), "没有终端 p9");
}

TEST_F(TermPtyShell, PasteAndKeysArriveAsBytes) {
  auto id = b->New("orvik-1", 80, 24);
  ASSERT_TRUE(id);
  ASSERT_TRUE(b->Type(*id,
                      "stty raw -echo; printf '\\033[?2004h\\033[?1hREA''DY'; X=$(head -c 18 | od -An -tx1 | tr -d "
                      "'\\n'); stty sane; printf '\\033[?2004l\\033[?1l'; echo \"GOT$X\"\r"));
  ASSERT_TRUE(shows(*id, "READY"));
  ASSERT_TRUE(b->Type(*id, "a\nb"));
  ASSERT_TRUE(b->Keys(*id, {"Up"}));
  EXPECT_TRUE(shows(*id, "GOT 1b 5b 32 30 30 7e 61 0d 62 1b 5b 32 30 31 7e 1b 4f 41"));
  // Without bracketed paste the lines arrive joined by a carriage return alone.
  ASSERT_TRUE(b->Type(*id, "stty raw -echo; printf 'RE''ADY2'; X=$(head -c 3 | od -An -tx1); stty sane; echo \"GOT2$X\"\r"));
  ASSERT_TRUE(shows(*id, "READY2"));
  ASSERT_TRUE(b->Type(*id, "a\nb"));
  EXPECT_TRUE(shows(*id, "GOT2 61 0d 62"));
}

TEST_F(TermPtyShell, ExitedShellStaysListed) {
  auto id = b->New("orvik-1", 80, 24);
  ASSERT_TRUE(id);
  ASSERT_TRUE(b->Type(*id, "echo last words; exit\r"));
  bool dead = false;
  for (int i = 0; i < 500 && !dead; ++i) {
    auto panes = b->List();
    dead = panes && !panes->empty() && (*panes)[0].Dead;
    if (!dead) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(dead);
  auto panes = b->List();
  EXPECT_EQ((*panes)[0].WinName, "sh（已退出）");
  EXPECT_NE(screen(*id).find("last words"), std::string::npos);
  auto typed = b->Type(*id, "ls\r");
  ASSERT_FALSE(typed);
  EXPECT_TRUE(base::isRefused(typed.error()));
  EXPECT_EQ(typed.error().text(), "refused：终端 orvik-1 里的 shell 已经退出了");
  EXPECT_FALSE(b->Keys(*id, {"Enter"}));
  EXPECT_TRUE(b->Resize(*id, 40, 10));
  EXPECT_EQ(b->Capture(*id, 0)->W, 40);
}

TEST_F(TermPtyShell, DefaultShellIsZsh) {
  if (::access("/bin/zsh", X_OK) != 0) GTEST_SKIP() << "no /bin/zsh";
  ScopedEnv none("SHELL", "");
  ScopedEnv zdot("ZDOTDIR", "/nonexistent");
  auto id = b->New("orvik-1", 80, 24);
  ASSERT_TRUE(id);
  EXPECT_EQ(b->List()->at(0).Cmd, "zsh");
  ASSERT_TRUE(b->Type(*id, "echo \"Z=$ZSH_NAME L=$options[login] T=$TERM\"\r"));
  EXPECT_TRUE(shows(*id, "Z=zsh L=on T=xterm-256color"));
}

}  // namespace
}  // namespace sources
