/*
 * Drives the pseudo-terminal backend with real shells and checks both directions: what typed text
 * and keys become on the shell's input, and what its output becomes on the captured screen. A
 * shell answers in its own time and a reader thread feeds the screen, so the tests type a command,
 * poll until its output or a state change shows, and then take the next step. The remaining cases
 * cover shells that have exited, have their output stopped or read nothing, where typing must fail
 * while captures, listing and resizing go on working.
 */
#include "sources/term_pty.h"

#include <gtest/gtest.h>

#include <atomic>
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
    // A std::string, not a C string: C-Space is a single NUL byte, which a C string would cut to
    // nothing.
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
  // Modifiers are sent as 1 plus Shift 1, Alt 2 or Ctrl 4, so C-Up holds a 5 and S-F5 a 2. C-c is
  // 0x63 & 0x1f = 0x03.
  for (const auto& c : cases) EXPECT_EQ(keyBytes(c.name, c.app), c.bytes) << c.name;
}

// A backend with real shells and a way to wait for what they print.
class TermPtyShell : public ::testing::Test {
 protected:
  ScopedEnv shell{"SHELL", "/bin/sh"};
  // An interactive sh reads the file ENV names at its start; without it no such file can change
  // the prompt or the output.
  ScopedEnv env{"ENV", nullptr};
  base::FakeClock clock;
  std::unique_ptr<ptyBackend> b = std::make_unique<ptyBackend>(clock);

  // Scrollback and screen rows joined by newlines, or empty when the capture fails. Text that
  // wraps onto a second row has a newline inside it, so a search for it finds nothing; expected
  // texts must fit on one row.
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
  // The failed New above used up no id.
  EXPECT_EQ(*p1, "p1");
  EXPECT_EQ(*p2, "p2");
  EXPECT_FALSE(b->New("orvik-3", 9, 24));
  ASSERT_TRUE(b->Type(*p1, "echo \"T=$TERM C=$COLORTERM S=[$ORVIK_CLASH_SECRET] D=$(pwd)\"\r"));
  EXPECT_TRUE(shows(*p1, "T=xterm-256color C=truecolor S=[] D=" + std::string(std::getenv("HOME"))));
  // Only 0, 1 and 2 are open in the shell.
  ASSERT_TRUE(b->Type(*p1, "sh -c 'ls /proc/$$/fd' | tr '\\n' ' '; echo FDS\r"));
  // The single quotes leave $$ to the inner sh, which lists its own descriptors; one inherited
  // from the backend would add a number before FDS.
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
  // The quotes inside REA''DY keep the echoed command line from matching READY, so only the output
  // of printf does, when raw mode and both terminal modes are already set. The 18 bytes head waits
  // for are 6 to open the paste, 3 of text, 6 to close it and 3 for the Up key.
  ASSERT_TRUE(b->Type(*id,
                      "stty raw -echo; printf '\\033[?2004h\\033[?1hREA''DY'; X=$(head -c 18 | od -An -tx1 | tr -d "
                      "'\\n'); stty sane; printf '\\033[?2004l\\033[?1l'; echo \"GOT$X\"\r"));
  ASSERT_TRUE(shows(*id, "READY"));
  ASSERT_TRUE(b->Type(*id, "a\nb"));
  ASSERT_TRUE(b->Keys(*id, {"Up"}));
  // The newline arrives as 0d, and Up as ESC O A because the program asked for application cursor
  // keys.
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
  // The screen outlives its shell and can still be resized and captured.
  EXPECT_TRUE(b->Resize(*id, 40, 10));
  EXPECT_EQ(b->Capture(*id, 0)->W, 40);
}

// Waits up to 10 s for the terminal's output to be stopped or started.
bool flowIs(ptyBackend& b, const std::string& id, bool stopped) {
  for (int i = 0; i < 1000; ++i) {
    if (b.stopped(id) == stopped) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A paste of 100 KB with line breaks.
std::string bigPaste() {
  // Each line ends in its own offset: the first is 19 bytes long with its newline, so the second
  // ends in 19.
  std::string t;
  while (t.size() < 100 * 1024) t += "echo pasted line " + std::to_string(t.size()) + "\n";
  return t;
}

TEST_F(TermPtyShell, AStoppedTerminalRefusesTypingAndKeepsAnswering) {
  auto id = b->New("orvik-1", 80, 24);
  ASSERT_TRUE(id);
  ASSERT_TRUE(b->Type(*id, "echo READY\r"));
  ASSERT_TRUE(shows(*id, "READY"));
  // Ctrl-S, then Enter: the shell now waits on its own output.
  ASSERT_TRUE(b->Keys(*id, {"C-s", "Enter"}));
  ASSERT_TRUE(flowIs(*b, *id, true));
  auto t0 = std::chrono::steady_clock::now();
  auto typed = b->Type(*id, bigPaste());
  ASSERT_FALSE(typed);
  // Coming back before the limit shows that the paste was refused outright and did not wait for
  // room.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPtyWriteLimit);
  EXPECT_TRUE(base::isRefused(typed.error()));
  EXPECT_EQ(typed.error().text(), "refused：终端 orvik-1 的输出被暂停了（按过 Ctrl-S），先按 Ctrl-Q 恢复再输入");
  EXPECT_TRUE(b->Capture(*id, 10));
  EXPECT_TRUE(b->List());
  EXPECT_TRUE(b->Resize(*id, 90, 24));
  // Keys still go: Ctrl-Q lets the output go on, and typing works again.
  ASSERT_TRUE(b->Keys(*id, {"C-q"}));
  ASSERT_TRUE(flowIs(*b, *id, false));
  // The shell works out the sum, so the echoed command cannot match AGAIN-2.
  ASSERT_TRUE(b->Type(*id, "echo AGAIN-$((1+1))\r"));
  EXPECT_TRUE(shows(*id, "AGAIN-2"));
}

TEST_F(TermPtyShell, AShellThatReadsNothingFailsTheWriteAtItsLimit) {
  constexpr auto limit = 2s;
  // Replaces the fixture's backend before any shell is opened; the shorter limit keeps the test
  // quick.
  b = std::make_unique<ptyBackend>(clock, limit);
  auto id = b->New("orvik-1", 80, 24);
  ASSERT_TRUE(id);
  ASSERT_TRUE(b->Type(*id, "echo READY; sleep 60\r"));
  ASSERT_TRUE(shows(*id, "READY"));
  // Only this flag is read while the paste runs; typed and took are plain variables and may be
  // read only after the join.
  std::atomic<bool> done{false};
  base::Result<void> typed;
  std::chrono::nanoseconds took{};
  std::thread paste([&] {
    auto t0 = std::chrono::steady_clock::now();
    typed = b->Type(*id, bigPaste());
    took = std::chrono::steady_clock::now() - t0;
    done = true;
  });
  // While the paste waits for room, nothing else of the terminal waits on it.
  int answeredDuring = 0;
  for (int i = 0; i < 50 && !done; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(b->Capture(*id, 10));
    EXPECT_TRUE(b->List());
    // The width alternates between 80 and 81, because a resize to the same size returns at once
    // and would test nothing.
    EXPECT_TRUE(b->Resize(*id, 80 + i % 2, 24));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, limit / 2);
    // Counts a round only if the paste was still waiting at its end, so the check after the join
    // proves that the calls overlapped it.
    if (!done) ++answeredDuring;
    std::this_thread::sleep_for(10ms);
  }
  paste.join();
  EXPECT_GT(answeredDuring, 0);
  ASSERT_FALSE(typed);
  // Not a refusal: the write was tried, and the message says how much of the input was taken.
  EXPECT_FALSE(base::isRefused(typed.error()));
  EXPECT_NE(typed.error().text().find("终端 orvik-1 在 2 秒内没有收下输入（收下 "), std::string::npos)
      << typed.error().text();
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 10s);
}

TEST_F(TermPtyShell, EmulatorRepliesReachTheProgram) {
  auto id = b->New("orvik-1", 80, 24);
  ASSERT_TRUE(id);
  // The program asks for the cursor position right after clear, so the answer is ESC [ 1 ; 1 R,
  // the 6 bytes head reads. Raw mode lets them through without a line end, and od prints ESC as
  // 033.
  ASSERT_TRUE(b->Type(*id, "clear; stty raw -echo; printf '\\033[6n'; X=$(head -c 6 | od -An -c | tr -d ' '); stty sane; "
                           "echo \"GOT$X\"\r"));
  EXPECT_TRUE(shows(*id, "GOT033[1;1R"));
}

TEST_F(TermPtyShell, DefaultShellIsZsh) {
  if (::access("/bin/zsh", X_OK) != 0) GTEST_SKIP() << "no /bin/zsh";
  ScopedEnv none("SHELL", "");
  // Keeps the user's own zsh startup files out of the test.
  ScopedEnv zdot("ZDOTDIR", "/nonexistent");
  auto id = b->New("orvik-1", 80, 24);
  ASSERT_TRUE(id);
  EXPECT_EQ(b->List()->at(0).Cmd, "zsh");
  // zsh reports its login option as on only when it was started as a login shell.
  ASSERT_TRUE(b->Type(*id, "echo \"Z=$ZSH_NAME L=$options[login] T=$TERM\"\r"));
  EXPECT_TRUE(shows(*id, "Z=zsh L=on T=xterm-256color"));
}

}  // namespace
}  // namespace sources
