#include <gtest/gtest.h>

#include "base/scoped_env.h"
#include "base/testing.h"
#include "capture/controls.h"
#include "sources/files_project.h"
#include "sources/term.h"
#include "sources/term_testing.h"
#include "sources/testing.h"

namespace sources {
namespace {

using base::testing::ScopedEnv;
using sources::testing::atomNamed;
using namespace std::chrono_literals;
using termtest::screenCap;

const std::string E = "\x1b";

TEST(TermSgr, ApplyAndCode) {
  struct {
    const char* params;
    const char* code;
  } cases[] = {
      {"1;31;48;5;17", "1;31;48;5;17"},
      {"38:2::10:20:30", "38;2;10;20;30"},
      {"38:2:10:20:30", "38;2;10;20;30"},
      {"38;2;1;2;3", "38;2;1;2;3"},
      {"38;5", "5"},  // no index: the 5 is blink
      {"38:5", ""},
      {"58:5:4", "58;5;4"},
      {"4:3", "4"},
      {"4;4:0", ""},
      {"1;2;22", ""},
      {"1;;3", "3"},
      {"1;x;3", "1;3"},
      {"9;53;7;8;5;4;3;2;1", "1;2;3;4;5;7;8;9;53"},
      {"21", "4"},
      {"31;39;42;49;97", "97"},
      {"", ""},
      {"100;0;36", "36"},
  };
  for (const auto& c : cases) {
    sgr s;
    s.apply(c.params);
    EXPECT_EQ(s.code(), c.code) << c.params;
  }
  sgr bold;
  bold.apply("1;31");
  bold.apply("");
  EXPECT_TRUE(bold.plain());
}

TEST(TermSgr, NormLine) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain   ", "plain"},
      {E + "[31mERROR " + E + "[0m done", E + "[31mERROR " + E + "[0m done"},
      {E + "[44mab   ", E + "[44mab   " + E + "[0m"},
      {E + "[1m" + E + "[31mx", E + "[1;31mx" + E + "[0m"},
      {"a" + E + "[2Jb" + E + "]0;title\x07" + "c", "abc"},
      {"a" + E + "]0;title" + E + "\\c", "ac"},
      {"a\tb\x01" "c\x7f", "abc"},
      {E + "(B", "B"},
      {"x" + E + "[12", "x"},
      {"x" + E + "]0;open", "x"},
      {"ü 中文 ", "ü 中文"},
      {E + "[31mred" + E + "[1mbold", E + "[31mred" + E + "[0;1;31mbold" + E + "[0m"},
      {E + "[4m  " + E + "[0m   ", E + "[4m  " + E + "[0m"},
      {E + "[31m   ", ""},
      {"x" + E, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normLine(c.in, {}).first, c.out) << c.in;
  // A style that runs over the line end opens the next line again.
  auto lines = termLines({E + "[32mgreen", "still", E + "[0mplain"});
  EXPECT_EQ(lines, (std::vector<std::string>{E + "[32mgreen" + E + "[0m", E + "[32mstill" + E + "[0m", "plain"}));
}

TEST(TermSgr, SegLineTrimsOnlyBlankRuns) {
  sgr red, ul;
  red.apply("31");
  ul.apply("4");
  EXPECT_EQ(segLine({{"a", red}, {"   ", {}}}), E + "[31ma" + E + "[0m");
  EXPECT_EQ(segLine({{"a ", {}}, {"  ", red}}), "a");
  EXPECT_EQ(segLine({{"a", {}}, {"  ", ul}}), "a" + E + "[4m  " + E + "[0m");
  EXPECT_EQ(segLine({}), "");
}

TEST(TermInput, KeyNames) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {{"Enter", true},  {"C-c", true},   {"C-M-S-Up", true}, {"F12", true},   {"F13", false},
               {"F0", false},    {";", true},     {"~", true},        {"Ctrl+C", false}, {"C-", false},
               {"enter", false}, {"PgDn", true},  {"é", false},       {"", false},     {"Enter ", false}};
  for (const auto& c : cases) EXPECT_EQ(keyName(c.name), c.ok) << c.name;
}

TEST(TermInput, TermOps) {
  using ops = std::vector<termOp>;
  auto lit = [](std::string s, bool paste = false) { return termOp{paste, std::move(s), {}}; };
  auto key = [](std::string k) { return termOp{false, {}, std::move(k)}; };
  struct {
    std::string in;
    ops out;
  } cases[] = {
      {"ls -la\r", {lit("ls -la"), key("Enter")}},
      {"\x1b:wq\r", {key("Escape"), lit(":wq"), key("Enter")}},
      {"\r", {key("Enter")}},
      {"a\nb\r", {lit("a\nb", true), key("Enter")}},
      {"a\tb", {lit("a\tb", true)}},
      {std::string("x\0y", 3), {lit("x"), key("C-Space"), lit("y")}},
      {"\x01\x08\x1a\x7f", {key("C-a"), key("C-h"), key("C-z"), key("BSpace")}},
      {"\x1c\x1d\x1e\x1f", {key("C-\\"), key("C-]"), key("C-^"), key("C-_")}},
      {"中文;", {lit("中文;")}},
      {std::string(600, 'a'), {lit(std::string(600, 'a'), true)}},
      {std::string(500, 'a'), {lit(std::string(500, 'a'))}},
  };
  for (const auto& c : cases) EXPECT_EQ(termOps(c.in), c.out) << c.in;
}

TEST(TermAtoms, TildePath) {
  struct {
    const char* path;
    const char* out;
  } cases[] = {{"/Users/me", "~"},
               {"/Users/me/a/b", "~/a/b"},
               {"/Users/me/a/b/c/d", "~/…/c/d"},
               {"/opt/x/y/z/w", "/…/z/w"},
               {"/Users/meme/a", "/Users/meme/a"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(tildePathOf(c.path, "/Users/me"), c.out) << c.path;
  EXPECT_EQ(tildePathOf("/Users/me/a", ""), "/Users/me/a");
}

TEST(TermSource, AnchorAndSizes) {
  EXPECT_EQ(anchor({"a", "b", "c"}, {"x", "a", "b", "c", "d", "e"}), 2);
  EXPECT_EQ(anchor({"b", "c"}, {"b", "c"}), 0);
  EXPECT_EQ(anchor({}, {"a"}), -1);
  EXPECT_EQ(anchor({"q", "r", "s"}, {"a", "b"}), -1);
  // The last match from the end wins.
  EXPECT_EQ(anchor({"a"}, {"a", "x", "a", "y"}), 1);
  termCap big;
  big.W = 120;
  big.H = 40;
  EXPECT_EQ(initialTermSize("", &big), (std::pair{120, 40}));
  EXPECT_EQ(initialTermSize("", nullptr), (std::pair{80, 24}));
  EXPECT_EQ(initialTermSize("100x30", nullptr), (std::pair{100, 30}));
  EXPECT_FALSE(initialTermSize("9x20", nullptr));
  EXPECT_FALSE(initialTermSize("100x301", nullptr));
  EXPECT_FALSE(initialTermSize("100X30", nullptr));
  termCap tiny;
  tiny.W = 5;
  tiny.H = 2;
  EXPECT_EQ(initialTermSize("", &tiny), (std::pair{80, 24}));
}

// A backend whose panes and captures the test sets.
struct fakeBackend final : termBackend {
  std::vector<termPane> panes;
  std::optional<std::string> listErr;
  std::map<std::string, termCap> caps;
  std::vector<std::string> calls;
  int captures = 0;
  base::Result<termCap> Capture(const std::string& pane, int history) override {
    ++captures;
    calls.push_back("capture " + pane + " " + std::to_string(history));
    auto it = caps.find(pane);
    if (it == caps.end()) return base::fail("no pane");
    return it->second;
  }
  base::Result<void> Keys(const std::string& pane, const std::vector<std::string>& keys) override {
    std::string c = "keys " + pane;
    for (const auto& k : keys) c += " " + k;
    calls.push_back(c);
    return {};
  }
  base::Result<std::vector<termPane>> List() override {
    if (listErr) return base::fail(*listErr);
    return panes;
  }
  base::Result<std::string> New(const std::string& name, int cols, int rows) override {
    calls.push_back(base::format("new %s %dx%d", name, cols, rows));
    termPane p;
    p.ID = "%" + std::to_string(50 + panes.size());
    p.Session = name;
    p.instance = "1/9";
    panes.push_back(p);
    return p.ID;
  }
  base::Result<void> Resize(const std::string& pane, int cols, int rows) override {
    calls.push_back(base::format("resize %s %dx%d", pane, cols, rows));
    return {};
  }
  base::Result<void> Type(const std::string& pane, const std::string& text) override {
    calls.push_back("type " + pane + " " + text);
    return {};
  }
};

termPane pane(std::string id, std::string session, int win, int idx, std::string cmd = "zsh") {
  termPane p;
  p.ID = std::move(id);
  p.Session = std::move(session);
  p.Win = win;
  p.Idx = idx;
  p.WinName = cmd;
  p.Cmd = cmd;
  p.instance = "1/" + p.ID.substr(1);
  p.W = 80;
  p.H = 24;
  return p;
}

struct termSource : ::testing::Test {
  base::FakeClock clock{std::chrono::system_clock::now()};
  fakeBackend* fake = nullptr;
  std::unique_ptr<TermDriver> d;
  std::string filter;

  TermDriver& src() {
    if (!d) {
      termOptions o;
      o.clock = &clock;
      auto b = std::make_unique<fakeBackend>();
      b->panes = std::move(initial);
      b->caps = std::move(initialCaps);
      fake = b.get();
      o.backend = std::move(b);
      d = std::make_unique<TermDriver>(filter, std::move(o));
    }
    return *d;
  }
  std::vector<termPane> initial;
  std::map<std::string, termCap> initialCaps;

  std::vector<capture::Atom> scan(std::chrono::milliseconds step = 1100ms) {
    clock.advance(step);
    auto r = src().Scan();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<capture::Atom>{};
  }
  static std::vector<std::string> names(const std::vector<capture::Atom>& as) {
    std::vector<std::string> out;
    for (const auto& a : as) out.push_back(a.Name);
    return out;
  }
  static std::vector<std::string> texts(const capture::Atom& a) {
    std::vector<std::string> out;
    for (const auto& it : a.Items) out.push_back(it.Text);
    return out;
  }
};

TEST_F(termSource, NoPanesGivesTheThreeFixedAtoms) {
  auto as = scan();
  EXPECT_EQ(names(as), (std::vector<std::string>{"panes", "status", "new"}));
  EXPECT_EQ(atomNamed(as, "status")->Value, "没有会话");
  EXPECT_EQ(atomNamed(as, "panes")->Attrs.at("rev"), capture::buttonID({src().Project()}));
  EXPECT_EQ(atomNamed(as, "new")->Attrs.at("rev"), src().Project());
  EXPECT_EQ(src().ownState({{"new", *atomNamed(as, "new")}}), "empty");
}

TEST_F(termSource, ListsFilteredSortedAndPicksTheLatest) {
  filter = "work";
  initial = {pane("%1", "work", 2, 0), pane("%2", "main", 0, 0), pane("%3", "my-work-2", 1, 0),
             pane("%4", "work", 1, 1), pane("%5", "work", 1, 0)};
  auto now = clock.now();
  initial[0].Activity = now - 1h;
  initial[3].Activity = now - 5s;  // running
  initial[4].Activity = now - 5s;
  initial[4].Active = initial[4].WinActive = true;
  for (auto& p : initial) initialCaps[p.ID] = screenCap({"$ "});
  auto as = scan(1ms);
  const capture::Atom* list = atomNamed(as, "panes");
  ASSERT_TRUE(list);
  std::vector<std::string> groups, items;
  for (const auto& it : list->Items) {
    groups.push_back(it.Group);
    items.push_back(it.Text);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"my-work-2", "work", "work", "work"}));
  EXPECT_EQ(items, (std::vector<std::string>{"1: zsh", "1: zsh · 窗格 0", "1: zsh · 窗格 1", "2: zsh"}));
  // A tie on activity goes to the active pane of the active window.
  EXPECT_EQ(src().Current(), "%5");
  EXPECT_EQ(list->Items[1].Attrs.at("on"), "✓");
  EXPECT_EQ(atomNamed(as, "status")->Value, "2 个会话 · 2 个在跑");
  EXPECT_TRUE(atomNamed(as, "screen.5"));
  EXPECT_EQ(atomNamed(as, "title")->Value, "work · 1: zsh");
}

TEST_F(termSource, MendedFilterAndNewNames) {
  struct {
    const char* filter;
    std::vector<std::string> sessions;
    const char* name;
  } cases[] = {
      {"", {}, "orvik-1"},
      {"", {"orvik-1", "orvik-2"}, "orvik-3"},
      {"dev", {}, "orvik-dev-1"},
      {"vik", {}, "orvik-1"},
      {"my.app:1", {"orvik-my_app_1-1"}, "orvik-my_app_1-2"},
      {"orvik-dev", {}, "orvik-dev-1"},
  };
  for (const auto& c : cases) {
    d.reset();
    filter = c.filter;
    initial.clear();
    for (size_t i = 0; i < c.sessions.size(); ++i) initial.push_back(pane("%" + std::to_string(i + 1), c.sessions[i], 0, 0));
    scan();
    EXPECT_EQ(src().newName(), c.name) << c.filter;
    // The new session is shown under the same filter.
    EXPECT_EQ(src().Panes().size(), c.sessions.size()) << c.filter;
  }
  // A filter with "." lists the session tmux renamed.
  d.reset();
  filter = "my.app";
  initial = {pane("%1", "my_app", 0, 0)};
  scan();
  EXPECT_EQ(src().Panes().size(), 1u);
}

TEST_F(termSource, HistoryFollowsTheScrolling) {
  initial = {pane("%1", "s", 0, 0)};
  initialCaps["%1"] = screenCap({"a"}, 3, {"", "h1", "h2"});
  scan();
  EXPECT_EQ(src().History(), (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(fake->calls.back(), "capture %1 200");
  // Five lines scrolled: five history lines, asking max(H, 24) lines now.
  fake->caps["%1"] = screenCap({"b"}, 8, {"h1", "h2", "l1", "l2", "l3", "l4", "l5"});
  scan(400ms);
  EXPECT_EQ(fake->calls.back(), "capture %1 24");
  EXPECT_EQ(src().History(), (std::vector<std::string>{"h1", "h2", "l1", "l2", "l3", "l4", "l5"}));
  // 300 lines with only 24 delivered: one marker, and captures slow down for a second.
  std::vector<std::string> above(24, "z");
  fake->caps["%1"] = screenCap({"c"}, 308, above);
  scan(400ms);
  ASSERT_EQ(src().History().size(), 8u);
  EXPECT_EQ(src().History().back(), E + "[2m⋯ 刷屏太快，中间 300 行没有传 ⋯" + E + "[0m");
  int before = fake->captures;
  scan(100ms);
  EXPECT_EQ(fake->captures, before);  // within 250 ms of the flood
  scan(200ms);
  EXPECT_EQ(fake->captures, before + 1);
  // The scrollback cleared.
  fake->caps["%1"] = screenCap({"d"}, 0);
  scan(400ms);
  EXPECT_TRUE(src().History().empty());
}

TEST_F(termSource, HistoryShrinkUsesTheAnchorAndIsBounded) {
  initial = {pane("%1", "s", 0, 0)};
  std::vector<std::string> above;
  for (int i = 0; i < 601; ++i) above.push_back("x" + std::to_string(i));
  initialCaps["%1"] = screenCap({"a"}, 601, above);
  scan();
  EXPECT_EQ(src().History().size(), 601u);  // the first capture is taken whole
  // The scrollback limit dropped old lines: the anchor finds the last old lines, two follow.
  std::vector<std::string> now(above.end() - 22, above.end());
  now.push_back("n1");
  now.push_back("n2");
  fake->caps["%1"] = screenCap({"b"}, 500, now);
  scan(400ms);
  ASSERT_EQ(src().History().size(), kHistKeepLines);
  EXPECT_EQ(src().History().back(), "n2");
  // A size change recaptures at once with the full history.
  termCap wide = screenCap({"w"}, 2, {"p", "q"});
  wide.W = 100;
  wide.H = 30;
  fake->caps["%1"] = wide;
  fake->calls.clear();
  scan(400ms);
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"capture %1 24", "capture %1 200"}));
  EXPECT_EQ(src().History(), (std::vector<std::string>{"p", "q"}));
}

TEST_F(termSource, ScreenAtoms) {
  initial = {pane("%7", "dev", 2, 0, "node")};
  initial[0].Cmd = "vim";
  termCap c = screenCap({"r0", "", "r2", "", "", ""}, 1, {"old"});
  c.CY = 4;
  c.CX = 3;
  initialCaps["%7"] = c;
  auto as = scan();
  EXPECT_EQ(names(as), (std::vector<std::string>{"panes", "status", "new", "screen.7", "cursor.7", "input.7",
                                                  "size.7", "title"}));
  const capture::Atom* s = atomNamed(as, "screen.7");
  EXPECT_EQ(texts(*s), (std::vector<std::string>{"old", "r0", "", "r2", "", ""}));
  EXPECT_EQ(s->Attrs.at("history"), "1");
  EXPECT_EQ(s->Attrs.at("rows"), "24");
  EXPECT_EQ(s->Attrs.at("rev"), src().identityOf(src().Panes()[0]));
  EXPECT_EQ(atomNamed(as, "cursor.7")->Value, "5 3");
  EXPECT_EQ(atomNamed(as, "input.7")->Value, "0");
  EXPECT_EQ(atomNamed(as, "size.7")->Value, "80x24");
  EXPECT_EQ(atomNamed(as, "size.7")->Attrs.at("disabled"), "1");  // the user's own session
  EXPECT_EQ(atomNamed(as, "title")->Value, "dev · 2: node · vim");
  EXPECT_EQ(atomNamed(as, "panes")->Items[0].Attrs.at("size"), "80×24");
  // On the alternate screen: no history, the cursor row counts from the screen.
  c.Alt = true;
  fake->caps["%7"] = c;
  as = scan(400ms);
  s = atomNamed(as, "screen.7");
  EXPECT_EQ(s->Attrs.at("history"), "0");
  EXPECT_EQ(s->Attrs.at("alt"), "1");
  EXPECT_EQ(atomNamed(as, "cursor.7")->Value, "4 3");
  // A listing error shows in the summary, cut to 40 characters.
  fake->listErr = std::string(60, 'e');
  as = scan();
  EXPECT_EQ(atomNamed(as, "status")->Value, "读不到 tmux：" + std::string(40, 'e') + "…");
  EXPECT_EQ(src().unreadableWhy(), std::string(60, 'e'));
}

TEST_F(termSource, QuietScanCallsNothing) {
  initial = {pane("%1", "s", 0, 0)};
  initialCaps["%1"] = screenCap({"a"});
  scan();
  auto first = scan(5s);
  int caps = fake->captures;
  for (int i = 0; i < 20; ++i) scan(12ms);
  EXPECT_LE(fake->captures - caps, 1);  // 240 ms on a quiet screen: at most one capture
}

TEST_F(termSource, TargetsAnswerMoved) {
  initial = {pane("%1", "a", 0, 0), pane("%3", "b", 0, 0)};
  initialCaps["%1"] = screenCap({"a"});
  initialCaps["%3"] = screenCap({"b"});
  auto as = scan();
  capture::Atom list = *atomNamed(as, "panes");
  // A pane inserted before item 1: the list re-sorted, item 1 is another pane now.
  fake->panes.push_back(pane("%2", "a2", 0, 0));
  auto r = src().actInput(list, "open", "1", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isMoved(r.error()));
  as = scan();
  ASSERT_TRUE(src().actInput(*atomNamed(as, "panes"), "open", "2", ""));
  EXPECT_EQ(src().Current(), "%3");
  as = scan();
  capture::Atom scr = *atomNamed(as, "screen.3");
  ASSERT_TRUE(src().actInput(scr, "type", "ls\r", ""));
  EXPECT_EQ(fake->calls.back(), "type %3 ls\r");
  EXPECT_EQ(atomNamed(scan(), "input.3")->Value, "1");
  // The same pane id back in another process.
  fake->panes[1].instance = "2/3";
  r = src().actInput(scr, "type", "ls\r", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isMoved(r.error()));
  // Dead.
  as = scan();
  scr = *atomNamed(as, "screen.3");
  fake->panes[1].Dead = true;
  r = src().actInput(scr, "key", "Enter", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isMoved(r.error()));
  // new carries no pane identity.
  capture::Atom nw = *atomNamed(as, "new");
  EXPECT_TRUE(src().actInput(nw, "press", "", ""));
  nw.Attrs["rev"] = "other";
  EXPECT_TRUE(base::isMoved(src().actInput(nw, "press", "", "").error()));
}

TEST_F(termSource, ActionRefusals) {
  initial = {pane("%1", "work", 0, 0), pane("%2", "orvik-1", 0, 0, "codex")};
  initial[1].W = 120;
  initial[1].Activity = clock.now();
  initialCaps["%1"] = screenCap({"a"});
  termCap wide = screenCap({"b"});
  wide.W = 120;
  initialCaps["%2"] = wide;
  auto as = scan();
  ASSERT_EQ(src().Current(), "%2");
  capture::Atom scr = *atomNamed(as, "screen.2"), size = *atomNamed(as, "size.2");
  EXPECT_FALSE(size.Attrs.contains("disabled"));
  struct {
    const capture::Atom* a;
    const char* verb;
    const char* arg;
    const char* text;
  } cases[] = {
      {&scr, "type", "", "refused：type 需要内容"},
      {&scr, "key", "C-c Ctrl+C", "refused：不认识的键名 \"Ctrl+C\""},
      {&size, "set", "9x24", "refused：大小要写成 列x行（10x3 到 500x300），收到的是 \"9x24\""},
      {&scr, "press", "", "refused：终端来源不支持 press screen.2"},
      {atomNamed(as, "status"), "press", "", "refused：终端来源不支持 press status"},
      {atomNamed(as, "new"), "press", "9x24", "refused：终端尺寸不可用"},
  };
  for (const auto& c : cases) {
    auto r = src().actInput(*c.a, c.verb, c.arg, "");
    ASSERT_FALSE(r) << c.verb << " " << c.arg;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(base::isRefused(r.error())) << c.text;
  }
  ASSERT_TRUE(src().actInput(scr, "key", "C-c Up Enter", ""));
  EXPECT_EQ(fake->calls.back(), "keys %2 C-c Up Enter");
  // codex at 120 columns: once narrower, then neither narrower nor wider.
  ASSERT_TRUE(src().actInput(size, "set", "80X30", ""));
  EXPECT_NE(std::find(fake->calls.begin(), fake->calls.end(), "resize %2 80x30"), fake->calls.end());
  fake->panes[1].W = 80;
  as = scan();
  size = *atomNamed(as, "size.2");
  EXPECT_EQ(size.Attrs.at("disabled"), "1");
  for (const char* arg : {"60x30", "120x30"}) {
    auto r = src().actInput(size, "set", arg, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "refused：保留运行中的终端尺寸");
  }
  // The user's own session cannot be resized.
  ASSERT_TRUE(src().actInput(*atomNamed(as, "panes"), "open", "1", ""));
  as = scan();
  auto r = src().actInput(*atomNamed(as, "size.1"), "set", "100x30", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused：work 不是 orvik 开的会话，改大小会把 Mac 上那个终端里的窗口也改了");
  // Typing into a screen that is no longer the one shown.
  r = src().actInput(scr, "type", "x", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isMoved(r.error()) || base::isRefused(r.error()));
  r = src().actInput(*atomNamed(as, "panes"), "open", "7", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isMoved(r.error()));
}

TEST_F(termSource, NewSessionTakesTheShownSize) {
  initial = {pane("%1", "orvik-1", 0, 0)};
  termCap c = screenCap({"a"});
  c.W = 120;
  c.H = 40;
  initialCaps["%1"] = c;
  auto as = scan();
  ASSERT_TRUE(src().actInput(*atomNamed(as, "new"), "press", "", ""));
  EXPECT_EQ(fake->calls[fake->calls.size() - 2], "new orvik-2 120x40");
  EXPECT_EQ(src().Current(), "%51");
}

TEST_F(termSource, InputTickets) {
  initial = {pane("%1", "s", 0, 0)};
  initialCaps["%1"] = screenCap({"a"});
  auto as = scan();
  capture::Atom scr = *atomNamed(as, "screen.1");
  std::string ticket = src().inputState(src().Panes()[0]).ticket;
  ASSERT_EQ(ticket.size(), 32u);
  std::string token = ticket + ".abc123";
  ASSERT_TRUE(src().actInput(scr, "type", "one", token));
  EXPECT_NE(src().inputState(src().Panes()[0]).ticket, ticket);
  EXPECT_EQ(src().inputState(src().Panes()[0]).accepted, std::vector<std::string>{token});
  // The same token again: refused, nothing typed.
  size_t calls = fake->calls.size();
  auto r = src().actInput(scr, "type", "one", token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused：输入凭据已过期，请核对终端输出");
  EXPECT_EQ(fake->calls.size(), calls);
  std::string fresh = src().inputState(src().Panes()[0]).ticket;
  for (std::string bad : {fresh + ".ABC", fresh + ".abc12", fresh, std::string("x.abc123")}) {
    r = src().actInput(scr, "type", "one", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::isRefused(r.error()));
  }
  // Without a token the text is typed and the ticket still turns over.
  ASSERT_TRUE(src().actInput(scr, "type", "two", ""));
  EXPECT_NE(src().inputState(src().Panes()[0]).ticket, fresh);
  EXPECT_EQ(src().inputState(src().Panes()[0]).accepted.size(), 1u);
}

TEST(TermProject, MovedFolderAnswersOnlyTheStatus) {
  base::testing::TempDir tmp;
  std::string dir = tmp / "proj";
  std::filesystem::create_directories(dir);
  ScopedEnv check("KELVANE_CHECK_PROJECT", "1"), start("KELVANE_TERM_DIRECTORY", dir.c_str());
  termOptions o;
  auto fb = std::make_unique<fakeBackend>();
  fb->panes = {pane("%1", "s", 0, 0)};
  o.backend = std::move(fb);
  TermDriver d("", std::move(o));
  auto as = d.Scan();
  ASSERT_TRUE(as);
  EXPECT_GT(as->size(), 1u);
  capture::Atom list = (*as)[0];
  std::filesystem::rename(dir, tmp / "old");
  as = d.Scan();
  ASSERT_TRUE(as);
  ASSERT_EQ(as->size(), 1u);
  EXPECT_EQ((*as)[0].Name, "status");
  EXPECT_EQ((*as)[0].Value, "项目目录已变化，请在 Mac 重新选择");
  EXPECT_EQ((*as)[0].Attrs.at("reason"), "projectMissing");
  EXPECT_TRUE(base::isMoved(d.actInput(list, "open", "0", "").error()));
}

TEST(TermProject, ProjectSessionMayBeResizedOnlyOnThePrivateServer) {
  base::testing::TempDir tmp;
  std::string label = "kelvane-" + std::string(32, 'a');
  struct {
    const char* socket;
    const char* check;
    bool fits;
  } cases[] = {{label.c_str(), "1", true}, {"kelvane-x", "1", false}, {label.c_str(), nullptr, false}};
  for (const auto& c : cases) {
    ScopedEnv check("KELVANE_CHECK_PROJECT", c.check), start("KELVANE_TERM_DIRECTORY", tmp.path().c_str()),
        session("KELVANE_PROJECT_SESSION", "proj"), sock("ORVIK_TMUX_SOCKET", c.socket);
    termOptions o;
    o.backend = std::make_unique<fakeBackend>();
    TermDriver d("", std::move(o));
    termPane p = pane("%1", "proj", 0, 0);
    EXPECT_EQ(d.canFitPane(&p), c.fits) << c.socket;
    p.attached = true;
    EXPECT_FALSE(d.canFitPane(&p));
  }
}

}  // namespace
}  // namespace sources
