// The tmux backend and the terminal source on a real tmux, each test on a private server of
// its own (tmux -L <label>), killed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/digest.h"
#include "base/process.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "sources/term.h"
#include "sources/testing.h"

namespace sources {
namespace {

using base::testing::ScopedEnv;
using sources::testing::atomNamed;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string ESC = "\x1b";

bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit = base::testing::kHang) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct realTmux : ::testing::Test {
  base::testing::TempDir tmp;
  std::string label = "orvik-test-" + base::randomHex(6);
  ScopedEnv sock{"ORVIK_TMUX_SOCKET", label.c_str()};
  ScopedEnv shell{"SHELL", "/bin/sh"};
  ScopedEnv home{"HOME", tmp.path().c_str()};
  ScopedEnv start{"KELVANE_TERM_DIRECTORY", tmp.path().c_str()};
  ScopedEnv pty{"ORVIK_TERM_PTY", nullptr};
  ScopedEnv check{"KELVANE_CHECK_PROJECT", nullptr};
  base::FakeClock clock{std::chrono::system_clock::now()};

  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux";
  }
  void TearDown() override { (void)tmux({"kill-server"}); }

  // tmux on this test's server; the output, or "ERR <stderr>".
  std::string tmux(std::vector<std::string> args) {
    std::vector<std::string> argv{"tmux", "-f", "/dev/null", "-L", label};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::run(argv, base::testing::kHang);
    if (!r) return "ERR " + r.error().text();
    if (!r->status.ok()) return "ERR " + r->err;
    return r->out;
  }
  // A detached session running argv at the size given; its pane id.
  std::string session(const std::string& name, std::vector<std::string> argv = {"/bin/sh"}, int w = 80, int h = 24) {
    std::vector<std::string> args{"new-session", "-d", "-s", name, "-x", std::to_string(w), "-y", std::to_string(h),
                                  "-c", tmp.path(), "-P", "-F", "#{pane_id}"};
    args.insert(args.end(), argv.begin(), argv.end());
    std::string id = tmux(args);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  std::string screenOf(const std::string& pane) { return tmux({"capture-pane", "-p", "-J", "-t", pane}); }
  std::unique_ptr<tmuxBackend> backend(std::string probe = "") {
    return std::make_unique<tmuxBackend>("/usr/bin/tmux", label, std::move(probe), tmp.path());
  }
  std::unique_ptr<TermDriver> driver(const std::string& filter = "") {
    termOptions o;
    o.clock = &clock;
    return std::make_unique<TermDriver>(filter, std::move(o));
  }
  std::vector<capture::Atom> scan(TermDriver& d, std::chrono::milliseconds step = 1100ms) {
    clock.advance(step);
    auto r = d.Scan();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<capture::Atom>{};
  }
};

TEST_F(realTmux, SocketOptionsAndNoServer) {
  EXPECT_EQ(tmuxSocketArgs("/tmp/t.sock"), (std::vector<std::string>{"-S", "/tmp/t.sock"}));
  EXPECT_EQ(tmuxSocketArgs("lab"), (std::vector<std::string>{"-L", "lab"}));
  EXPECT_TRUE(tmuxSocketArgs("").empty());
  auto b = backend();
  auto none = b->List();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  auto cap = b->Capture("%0", 10);
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().text(), "没有 tmux 服务");
  EXPECT_TRUE(base::isMoved(b->identity("%0").error()));
  session("s");
  EXPECT_TRUE(base::isMoved(b->identity("%99").error()));
  EXPECT_TRUE(b->identity("%0"));
}

TEST_F(realTmux, ListsPanesWithSpacesInNames) {
  std::string b1 = session("b sess");
  std::string a1 = session("a");
  ASSERT_EQ(tmux({"rename-window", "-t", b1, "my win"}), "");
  ASSERT_EQ(tmux({"select-pane", "-t", b1, "-T", "a  title"}), "");
  std::string a2 = tmux({"split-window", "-t", a1, "-P", "-F", "#{pane_id}", "/bin/sh"});
  a2.pop_back();
  // tmux names a window after its command once the shell runs: until then it reads "tmux".
  ASSERT_TRUE(waitFor([&] {
    return tmux({"display-message", "-p", "-t", a1, "#{window_name}"}) == "sh\n" &&
           tmux({"display-message", "-p", "-t", b1, "#{pane_current_command}"}) == "sh\n";
  }));
  auto be = backend();
  auto panes = be->List();
  ASSERT_TRUE(panes) << panes.error().text();
  ASSERT_EQ(panes->size(), 3u);
  const termPane* b = nullptr;
  for (const auto& p : *panes)
    if (p.ID == b1) b = &p;
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Session, "b sess");
  EXPECT_EQ(b->WinName, "my win");
  EXPECT_EQ(b->Title, "a  title");
  EXPECT_EQ(b->Cmd, "sh");
  EXPECT_EQ(b->Path, tmp.path());
  EXPECT_EQ(b->W, 80);
  EXPECT_EQ(b->H, 24);
  EXPECT_FALSE(b->attached);
  EXPECT_NE(b->Activity, base::SysTime{});
  EXPECT_NE(b->instance.find('/'), std::string::npos);
  // The source sorts them by session, window and pane index.
  auto d = driver();
  auto as = scan(*d);
  std::vector<std::string> ids;
  for (const auto& p : d->Panes()) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{a1, a2, b1}));
  EXPECT_EQ(atomNamed(as, "panes")->Items[2].Text, "0: my win");
  EXPECT_EQ(atomNamed(as, "panes")->Items[2].Group, "b sess");
  EXPECT_EQ(atomNamed(as, "panes")->Items[0].Text, "0: sh · 窗格 0");
}

TEST_F(realTmux, CapturesColoursAndFollowsTheHistory) {
  std::string pane = session("s", {"sh", "-c", "stty -echo; while read n; do seq -f 'L%g' 1 $n; done"}, 80, 10);
  // Keys sent before the shell turned echo off would show in the history.
  std::string tty = tmux({"display-message", "-p", "-t", pane, "#{pane_tty}"});
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  ASSERT_TRUE(waitFor([&] {
    auto r = base::run({"stty", "-F", tty}, base::testing::kHang);
    if (!r || !r->status.ok()) return false;
    std::string o = " " + r->out + " ";
    for (char& c : o)
      if (c == '\n') c = ' ';
    return o.find(" -echo ") != std::string::npos;
  }));
  auto d = driver();
  scan(*d);
  ASSERT_EQ(d->Current(), pane);
  ASSERT_TRUE(d->Cap());
  EXPECT_TRUE(d->History().empty());
  ASSERT_EQ(tmux({"send-keys", "-t", pane, "--", "30", "Enter"}), "");
  ASSERT_TRUE(waitFor([&] { return screenOf(pane).find("L30\n") != std::string::npos; }));
  scan(*d);
  // Lines 1 to 21 went above the 10 rows (L22..L30 and the cursor's empty row).
  std::vector<std::string> want;
  for (int i = 1; i <= 21; ++i) want.push_back("L" + std::to_string(i));
  EXPECT_EQ(d->History(), want);
  ASSERT_EQ(tmux({"send-keys", "-t", pane, "--", "500", "Enter"}), "");
  ASSERT_TRUE(waitFor([&] { return screenOf(pane).find("L500\n") != std::string::npos; }));
  scan(*d);
  ASSERT_EQ(d->History().size(), 22u);
  EXPECT_EQ(d->History().back(), ESC + "[2m⋯ 刷屏太快，中间 500 行没有传 ⋯" + ESC + "[0m");

  std::string colour =
      session("c", {"sh", "-c", "printf '\\033[31mred\\033[0m plain \\033[1;44mbg  \\033[0m\\n'; exec cat"});
  ASSERT_TRUE(waitFor([&] { return screenOf(colour).find("plain") != std::string::npos; }));
  auto cap = backend()->Capture(colour, 0);
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_EQ(cap->Lines[0], ESC + "[31mred" + ESC + "[0m plain " + ESC + "[1;44mbg  " + ESC + "[0m");
  EXPECT_TRUE(cap->Above.empty());
  EXPECT_EQ(cap->W, 80);
  EXPECT_EQ(cap->CY, 1);
}

TEST_F(realTmux, ResizesOnlyItsOwnSessions) {
  std::string mine = session("orvik-1");
  std::string theirs = session("work");
  auto d = driver();
  auto as = scan(*d);
  ASSERT_TRUE(d->actInput(*atomNamed(as, "panes"), "open", "0", ""));
  as = scan(*d);
  ASSERT_EQ(d->Current(), mine);
  std::string id = mine.substr(1);
  ASSERT_TRUE(atomNamed(as, "size." + id));
  auto r = d->actInput(*atomNamed(as, "size." + id), "set", "100x30", "");
  ASSERT_TRUE(r) << r.error().text();
  as = scan(*d, 20ms);
  EXPECT_EQ(atomNamed(as, "size." + id)->Value, "100x30");
  EXPECT_EQ(atomNamed(as, "screen." + id)->Attrs.at("cols"), "100");
  ASSERT_TRUE(d->actInput(*atomNamed(as, "panes"), "open", "1", ""));
  as = scan(*d);
  r = d->actInput(*atomNamed(as, "size." + theirs.substr(1)), "set", "100x30", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isRefused(r.error()));
  EXPECT_EQ(tmux({"display-message", "-p", "-t", theirs, "#{pane_width}x#{pane_height}"}), "80x24\n");
}

TEST_F(realTmux, TypesLinesAfterTheirEchoAndPastesIntact) {
  std::string pane = session("s");
  ASSERT_TRUE(waitFor([&] { return screenOf(pane).find('#') != std::string::npos || screenOf(pane).find('$') != std::string::npos; }));
  auto b = backend();
  std::string out = tmp / "out";
  // Two lines in one text, the first with a trailing ";".
  auto r = b->Type(pane, "echo one;\recho two > " + out + "\r");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(waitFor([&] { return fs::exists(out) && base::testing::readFile(out) == "two\n"; }));
  EXPECT_NE(screenOf(pane).find("one\n"), std::string::npos) << screenOf(pane);
  // A paste with line breaks and a tab reaches the program whole.
  std::string pasted = tmp / "pasted";
  ASSERT_TRUE(b->Type(pane, "cat > " + pasted + "\r"));
  ASSERT_TRUE(waitFor([&] { return tmux({"display-message", "-p", "-t", pane, "#{pane_current_command}"}) == "cat\n"; }));
  ASSERT_TRUE(b->Type(pane, "a;b\n\tc 'q\"\n"));
  ASSERT_TRUE(b->Keys(pane, {"C-d"}));
  ASSERT_TRUE(waitFor([&] { return fs::exists(pasted) && base::testing::readFile(pasted) == "a;b\n\tc 'q\"\n"; }))
      << base::testing::readFile(pasted);
  // Back at the shell once cat has taken the end of its input.
  ASSERT_TRUE(waitFor([&] { return tmux({"display-message", "-p", "-t", pane, "#{pane_current_command}"}) != "cat\n"; }));
  // Keys, a final ";" among them.
  ASSERT_TRUE(b->Keys(pane, {"e", "c", "h", "o", "Space", "k", ";", "Enter"}));
  ASSERT_TRUE(waitFor([&] { return screenOf(pane).find("echo k;\nk\n") != std::string::npos; })) << screenOf(pane);
}

TEST_F(realTmux, EchoWaitHoldsTheEnterForAChangedPane) {
  std::string pane = session("s");
  auto b = backend();
  auto who = b->identity(pane);
  ASSERT_TRUE(who);
  EXPECT_NE(who->find(pane), std::string::npos);
  // A text that never shows up: Enter allowed after 300 ms, the pane being the same.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->echo(pane, *who, "never-shown-text"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // Another program runs in the pane now.
  ASSERT_EQ(tmux({"send-keys", "-t", pane, "--", "sleep 30", "Enter"}), "");
  ASSERT_TRUE(waitFor([&] { return tmux({"display-message", "-p", "-t", pane, "#{pane_current_command}"}) == "sleep\n"; }));
  auto r = b->echo(pane, *who, "sleep");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "目标变化，文字可能已输入，未发送回车");
}

TEST_F(realTmux, RestartedServerReusingAPaneIDIsAnotherPane) {
  std::string pane = session("s");
  auto d = driver();
  auto as = scan(*d);
  ASSERT_TRUE(atomNamed(as, "screen." + pane.substr(1)));
  capture::Atom scr = *atomNamed(as, "screen." + pane.substr(1));
  ASSERT_TRUE(d->actInput(scr, "type", "echo typed\r", "")) << "typing into the shown pane";
  tmux({"kill-server"});
  std::string again;
  ASSERT_TRUE(waitFor([&] { return (again = session("s")).starts_with('%'); })) << again;
  ASSERT_EQ(again, pane);  // the same id, another process
  auto r = d->actInput(scr, "type", "echo stale\r", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isMoved(r.error()));
  EXPECT_EQ(screenOf(again).find("stale"), std::string::npos);
  as = scan(*d);
  EXPECT_NE(atomNamed(as, "screen." + pane.substr(1))->Attrs.at("rev"), scr.Attrs.at("rev"));
  // A dead pane is moved as well.
  ASSERT_EQ(tmux({"set-option", "-g", "remain-on-exit", "on"}), "");
  ASSERT_EQ(tmux({"send-keys", "-t", again, "--", "exit", "Enter"}), "");
  ASSERT_TRUE(waitFor([&] { return tmux({"display-message", "-p", "-t", again, "#{pane_dead}"}) == "1\n"; }));
  scr = *atomNamed(as, "screen." + pane.substr(1));
  r = d->actInput(scr, "key", "Enter", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isMoved(r.error()));
}

TEST_F(realTmux, NewSessionsStayUnderTheFilter) {
  session("my_app");
  auto d = driver("my.app");
  auto as = scan(*d);
  ASSERT_EQ(d->Panes().size(), 1u);
  auto r = d->actInput(*atomNamed(as, "new"), "press", "90x20", "");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(d->Panes().size(), 2u);
  EXPECT_EQ(d->Panes()[1].Session, "orvik-my_app-1");
  EXPECT_EQ(d->Current(), d->Panes()[1].ID);
  EXPECT_EQ(tmux({"display-message", "-p", "-t", d->Current(), "#{pane_width}x#{pane_height} #{pane_current_path}"}),
            "90x20 " + tmp.path() + "\n");
}

TEST_F(realTmux, AccessRunsTheProbeInTheServer) {
  std::string pane = session("s");
  // A probe path with a quote and "#" reaches the shell whole.
  std::string odd = tmp / "it's #1";
  fs::create_directories(odd);
  fs::copy_file(ORVIK_TEST_PROBE_PATH, odd + "/probe");
  fs::permissions(odd + "/probe", fs::perms::owner_all);
  EXPECT_EQ(backend(odd + "/probe")->access(pane), "");
  EXPECT_EQ(tmux({"display-message", "-p", "-t", pane, "#{pane_in_mode}"}), "0\n");
  EXPECT_EQ(backend(ORVIK_TEST_PROBE_PATH)->access("%99"), "终端已切换，请重新检查权限");
  EXPECT_EQ(backend("")->access(pane), "无法核对终端权限");
  EXPECT_EQ(tmuxBackend("/usr/bin/tmux", label, ORVIK_TEST_PROBE_PATH, "rel/dir").access(pane), "无法核对终端起始目录");
  std::string liar = tmp / "liar";
  base::testing::writeFile(liar, "#!/bin/sh\necho PROJECT-OK\n");
  fs::permissions(liar, fs::perms::owner_all);
  EXPECT_EQ(backend(liar)->access(pane), "终端权限自检未完成");
}

TEST_F(realTmux, AccessDeniedForAnUnreadableStartFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  std::string pane = session("s");
  std::string closed = tmp / "closed";
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms::none);
  EXPECT_EQ(tmuxBackend("/usr/bin/tmux", label, ORVIK_TEST_PROBE_PATH, closed).access(pane),
            "终端无法读取起始目录，请在 Mac 核对目录和文件权限。");
  fs::permissions(closed, fs::perms::owner_all);
}

// The live feed on tmux: nothing is captured until a lease, and "older" loads the earlier history
// into numbered pages.
TEST_F(realTmux, LiveFeedLoadsOlderHistory) {
  ScopedEnv stream("KELVANE_TERM_STREAM", "1");
  std::string pane = session("work", {"/bin/sh", "-c", "seq 1 450; exec sleep 100"});
  ASSERT_TRUE(waitFor([&] { return screenOf(pane).find("450") != std::string::npos; }));
  auto d = driver();
  auto as = scan(*d);
  EXPECT_FALSE(d->Cap());
  ASSERT_NE(atomNamed(as, "watch"), nullptr);
  EXPECT_EQ(atomNamed(as, "screen." + pane.substr(1)), nullptr);
  ASSERT_TRUE(d->Act(*atomNamed(as, "watch"), "set", "on abc123"));
  as = scan(*d, 10ms);
  ASSERT_TRUE(d->Cap());
  int hsize = d->Cap()->HSize;
  ASSERT_GT(hsize, 400);
  EXPECT_EQ(d->Feed().start, hsize - kHistFirstLines);
  EXPECT_EQ(d->History().front(), std::to_string(hsize - kHistFirstLines + 1));
  ASSERT_TRUE(d->Act(*atomNamed(as, "watch"), "set", "older abc123"));
  EXPECT_EQ(d->Feed().start, hsize - 2 * kHistFirstLines);
  ASSERT_TRUE(d->Act(*atomNamed(as, "watch"), "set", "older abc123"));
  EXPECT_EQ(d->Feed().start, 0);
  ASSERT_EQ(static_cast<int>(d->History().size()), hsize);
  EXPECT_EQ(d->History().front(), "1");
  ASSERT_TRUE(d->Act(*atomNamed(as, "watch"), "set", "older abc123"));  // nothing earlier
  EXPECT_EQ(d->Feed().start, 0);
  as = scan(*d, 10ms);
  ASSERT_NE(atomNamed(as, "history.0"), nullptr);
  EXPECT_EQ(atomNamed(as, "history.0")->Items.size(), 100u);
  EXPECT_EQ(atomNamed(as, "history.0")->Items[0].Text, "1");
  EXPECT_NE(atomNamed(as, "row.0"), nullptr);
  EXPECT_EQ(atomNamed(as, "screen." + pane.substr(1))->Attrs.at("first"), "0");
}

}  // namespace
}  // namespace sources
