/*
 * Tests conversation switching by running whole jobs through agent::Executor with the steps from
 * chatSteps(). The table test and the effect-wait test use switchSource, a scripted driver whose
 * atoms change when it is acted on; the pane test uses a real AXDriver over a recorded tree. Time
 * comes from a FakeClock that advances when the executor sleeps, so waits of several seconds cost
 * no real time and their length can be checked.
 */
#include <gtest/gtest.h>

#include "apps/chat_steps.h"
#include "apps/chat_testing.h"
#include "apps/exec_testing.h"
#include "apps/gravity_testing.h"
#include "apps/gravity_panes.h"
#include "base/clock.h"
#include "capture/ax_driver.h"

namespace apps {
namespace {

using capture::Atom;
using capture::attrValue;
using capture::Item;
using namespace std::chrono_literals;

// A source whose atoms the test sets; an act may replace them (what the app shows next).
class switchSource final : public capture::Driver {
 public:
  explicit switchSource(std::string app) : app_(std::move(app)) {}
  // Logs the act as verb, atom name and argument, for example "open threads 1", then swaps in the
  // prepared atoms. With no after set the app appears not to react, which drives the timeout
  // cases.
  base::Result<void> Act(const Atom& a, const std::string& verb, const std::string& arg) override {
    acts.push_back(verb + " " + a.Name + (arg.empty() ? "" : " " + arg));
    if (after) atoms = *after;
    return {};
  }
  std::string App() override { return app_; }
  // Returns copies in the map's name order, so draft comes before threads.
  base::Result<std::vector<Atom>> Scan() override {
    ++scans;
    std::vector<Atom> out;
    for (auto& [n, a] : atoms) out.push_back(a);
    return out;
  }
  std::map<std::string, Atom> atoms;
  std::optional<std::map<std::string, Atom>> after;
  std::vector<std::string> acts;
  int scans = 0;

 private:
  std::string app_;
};

Item rowOf(const std::string& text, capture::Attrs attrs, const std::string& group = "") {
  Item it;
  it.Text = text;
  it.Group = group;
  it.Attrs = std::move(attrs);
  return it;
}

Atom listOf(std::vector<Item> items, capture::Attrs attrs) {
  Atom a;
  a.Name = "threads";
  a.Kind = "list";
  a.Attrs = std::move(attrs);
  a.Items = std::move(items);
  return a;
}

// The rev is derived from the context, so drafts of two conversations differ in context, binding
// and rev: "b" gives "d-b".
Atom draftOf(const std::string& context) {
  Atom a;
  a.Name = "draft";
  a.Kind = "fill";
  a.Attrs = {{"context", context}, {"binding", context}, {"rev", "d-" + context}};
  return a;
}

// One job and its expected end. An empty beforeDraft leaves the draft atom out, and an empty after
// means the act changes nothing.
struct switchCase {
  const char* name;
  std::string app;
  Atom before;
  std::optional<Atom> beforeDraft;
  std::optional<std::vector<Atom>> after;  // what the app shows once acted on
  std::string arg;
  std::chrono::seconds deadline;
  std::string outcome, detail;
  bool acted;
  // An upper bound in fake time: 10 ms for answers given without a wait, otherwise the expected
  // wait plus a margin.
  std::chrono::milliseconds within;  // the job ends within this time
};

TEST(ChatSwitch, ThreadAndFolderChecks) {
  const capture::Attrs page = {{"selection", "page"}, {"rev", "t1"}};
  const capture::Attrs sidebar = {{"source", "gravitySidebar"}, {"selection", "page"}, {"rev", "t1"}};
  // twoRows and bOpen differ in which row is marked on; together they are the list before and
  // after a switch from A to B.
  Atom twoRows = listOf({rowOf("A", {{"uid", "ua"}, {"on", "1"}}), rowOf("B", {{"uid", "ub"}})}, page);
  Atom bOpen = listOf({rowOf("A", {{"uid", "ua"}}), rowOf("B", {{"uid", "ub"}, {"on", "1"}})}, page);
  // Neither row has a uid here, and in sameUID both share one. Both lists must be refused before
  // the act.
  Atom noUID = listOf({rowOf("A", {{"on", "1"}}), rowOf("B", {})}, page);
  Atom sameUID = listOf({rowOf("A", {{"uid", "u"}}), rowOf("B", {{"uid", "u"}})}, page);
  // The q project is one collapsed row at first; in expanded a conversation with a different uid
  // and text takes its place.
  Atom collapsed = listOf({rowOf("A", {{"uid", "ua"}, {"on", "1"}, {"sidebar", "1"}}, "p"),
                           rowOf("展开 q 会话", {{"uid", "uq"}, {"collapsed", "1"}, {"sidebar", "1"}}, "q")},
                          sidebar);
  Atom expanded = listOf({rowOf("A", {{"uid", "ua"}, {"on", "1"}, {"sidebar", "1"}}, "p"),
                          rowOf("Q1", {{"uid", "uq1"}, {"sidebar", "1"}}, "q")},
                         sidebar);
  Atom more = listOf({rowOf("A", {{"uid", "ua"}, {"on", "1"}, {"sidebar", "1"}}, "p"),
                      rowOf("显示更多会话", {{"uid", "um"}, {"more", "1"}, {"sidebar", "1"}}, "p")},
                     sidebar);
  // The load-more row stays with the same uid, so success has to be seen from the added A2 row and
  // not from the button going away.
  Atom moreLoaded = listOf({rowOf("A", {{"uid", "ua"}, {"on", "1"}, {"sidebar", "1"}}, "p"),
                            rowOf("A2", {{"uid", "ua2"}, {"sidebar", "1"}}, "p"),
                            rowOf("显示更多会话", {{"uid", "um"}, {"more", "1"}, {"sidebar", "1"}}, "p")},
                           sidebar);
  // The waits give the bounds: 4 s for a thread and 2.5 s for a folder, each with 100 ms to spare.
  // With a 1 s deadline both end after about 1 s. The case with the draft still on "a" shows that
  // a marked row alone does not confirm a switch.
  const switchCase cases[] = {
      {"rows without identity are refused untouched", "codex", noUID, {}, {}, "1", 10s, "refused",
       "无法区分同名会话，请在 Mac 上核对", false, 10ms},
      {"two rows of one identity are refused untouched", "claude", sameUID, {}, {}, "1", 10s, "refused",
       "无法区分同名会话，请在 Mac 上核对", false, 10ms},
      {"the open row answers at once", "codex", twoRows, {}, {}, "0", 10s, "confirmed", "当前已在此会话", false, 10ms},
      {"the other row opened and its conversation shown", "codex", twoRows, draftOf("a"),
       std::vector<Atom>{bOpen, draftOf("b")}, "1", 10s, "confirmed", "已核对当前会话", true, 100ms},
      {"the row marked but the draft still of the old conversation", "codex", twoRows, draftOf("a"),
       std::vector<Atom>{bOpen, draftOf("a")}, "1", 10s, "unknown", "未能核对会话切换，请查看当前标题再输入", true,
       4100ms},
      {"a 1 s deadline cuts the thread check", "codex", twoRows, {}, {}, "1", 1s, "unknown",
       "未能核对会话切换，请查看当前标题再输入", true, 1100ms},
      {"a collapsed project expanded", "antigravity", collapsed, {}, std::vector<Atom>{expanded}, "1", 10s, "confirmed",
       "已展开项目会话", true, 100ms},
      {"a collapsed project that shows nothing new", "antigravity", collapsed, {}, {}, "1", 10s, "unknown",
       "已点击项目文件夹，暂无新会话显示", true, 2600ms},
      {"more conversations loaded, the button still there", "antigravity", more, {}, std::vector<Atom>{moreLoaded}, "1",
       10s, "confirmed", "已加载更多会话", true, 100ms},
      {"more asked for, a 1 s deadline", "antigravity", more, {}, {}, "1", 1s, "unknown", "已请求加载更多，请查看最新列表",
       true, 1100ms},
  };
  for (const switchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Source, host, clock and executor are built anew for each case, so no atoms, logged acts or
    // elapsed time carry over.
    switchSource src(c.app);
    src.atoms["threads"] = c.before;
    if (c.beforeDraft) src.atoms["draft"] = *c.beforeDraft;
    if (c.after) {
      src.after.emplace();
      for (const Atom& a : *c.after) (*src.after)[a.Name] = a;
    }
    testing::FakeExecHost host(src);
    base::FakeClock clock;
    agent::executorOptions opt;
    opt.clock = &clock;
    // The extra 1 ms makes time move even for a zero pause, so a wait loop must end. Rereads then
    // fall at 0, 31, 92 and 213 ms, and so on.
    opt.sleep = [&clock](std::chrono::nanoseconds d) { clock.advance(d + 1ms); };
    opt.chat = chatSteps();
    agent::Executor ex(host, opt);
    wire::Job j;
    j.ID = "j";
    j.Addr = c.app + "/threads";
    j.Verb = "open";
    j.Arg = c.arg;
    // Equals the rev that the page and sidebar attributes give the lists.
    j.Rev = "t1";
    // Taken from the fake clock, because waitEnd() subtracts the executor's own time from it.
    j.Deadline = clock.now() + c.deadline;
    base::SteadyTime t0 = clock.steady();
    wire::JobResult r = ex.Do(j);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Detail, c.detail);
    // Refused jobs and the already-open answer must leave the app untouched, so the act log stays
    // empty for them.
    EXPECT_EQ(src.acts.size(), c.acted ? 1u : 0u);
    EXPECT_LE(clock.steady() - t0, c.within);
  }
}

// A list without page selection takes the generic effect wait.
TEST(ChatSwitch, OtherListsTakeTheEffectWait) {
  switchSource src("codex");
  // There is no selection attribute, so threadIdentity() steps aside although the rows have no
  // uid, and no opened row is recorded for switchChecks().
  src.atoms["threads"] = listOf({rowOf("A", {}), rowOf("B", {})}, {{"rev", "t1"}});
  Atom changed = src.atoms["threads"];
  changed.Value = "B";
  src.after = std::map<std::string, Atom>{{"threads", changed}};
  testing::FakeExecHost host(src);
  base::FakeClock clock;
  agent::executorOptions opt;
  opt.clock = &clock;
  opt.sleep = [&clock](std::chrono::nanoseconds d) { clock.advance(d + 1ms); };
  opt.chat = chatSteps();
  agent::Executor ex(host, opt);
  wire::Job j;
  j.ID = "j";
  j.Addr = "codex/threads";
  j.Verb = "open";
  j.Arg = "1";
  j.Rev = "t1";
  wire::JobResult r = ex.Do(j);
  // The generic wait's answer for a host that reports no changes, not a thread check's.
  EXPECT_EQ(r.Outcome, "noop");
  EXPECT_EQ(src.acts.size(), 1u);
}

// Opening the other pane of a two-pane window: the projection confirms the choice at once.
// A sidebar conversation row pressed on a pane list follows the pane while the job waits and
// is dropped when the job ends.
TEST(ChatSwitch, PaneSwitchAndSidebarFollow) {
  testing::ChatWindow w("com.google.antigravity");
  // mkdtemp() writes the generated name into its argument, so this has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/gravity-switch-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  w.d->Probe = testing::scenarioProbe(dir, testing::chatSourceDir() + "/testdata/probe/gravity-panes.json");
  capture::Dump tree = testing::outlineDump(testing::fixtureOutline("gravity-two-panes"));
  int syncs = 0;
  std::string selectionDuringWait;
  // The executor syncs two kinds of driver through this host: the window's own driver, which is
  // answered from the recorded tree, and the projection built by paneSwitch(), which is scanned
  // for its own atoms.
  testing::FakeExecHost host(*w.d, [&](capture::Driver& d) {
    agent::syncOut out;
    if (&d == w.d.get()) {
      ++syncs;
      // The first sync of a job is left out; later ones note the selection as it stands before the
      // scan. The last value noted is the one compared below.
      if (syncs > 1) selectionDuringWait = w.d->gravitySelection;
      for (auto& a : w.scan(tree)) out.atoms[a.Name] = a;
      return out;
    }
    auto s = d.Scan();
    if (!s) {
      out.err = s.error();
      return out;
    }
    for (auto& a : *s) out.atoms[a.Name] = a;
    return out;
  });
  base::FakeClock clock;
  agent::executorOptions opt;
  opt.clock = &clock;
  opt.sleep = [&clock](std::chrono::nanoseconds d) { clock.advance(d + 1ms); };
  opt.chat = chatSteps();
  agent::Executor ex(host, opt);
  std::vector<Atom> atoms = w.scan(tree);
  const Atom* threads = testing::named(atoms, "threads");
  ASSERT_TRUE(threads);
  ASSERT_EQ(attrValue(threads->Attrs, "source"), "gravityPanes");
  int other = -1, sidebarRow = -1;
  for (size_t k = 0; k < threads->Items.size(); ++k) {
    const Item& it = threads->Items[k];
    // Takes the last pane row that is not selected. The sidebar search below takes the first row
    // with a uid that is neither a catalog nor a load-more row.
    if (!attrValue(it.Attrs, "pane").empty() && attrValue(it.Attrs, "on") != "1") other = static_cast<int>(k);
    if (attrValue(it.Attrs, "sidebar") == "1" && attrValue(it.Attrs, "catalog").empty() &&
        !attrValue(it.Attrs, "uid").empty() && attrValue(it.Attrs, "more").empty() && sidebarRow < 0)
      sidebarRow = static_cast<int>(k);
  }
  ASSERT_GE(other, 0);
  wire::Job j;
  j.ID = "j";
  j.Addr = "antigravity/threads";
  j.Verb = "open";
  j.Arg = std::to_string(other);
  j.Rev = std::string(attrValue(threads->Attrs, "rev"));
  j.Deadline = clock.now() + 10s;
  wire::JobResult r = ex.Do(j);
  EXPECT_EQ(r.Outcome, "confirmed");
  EXPECT_EQ(r.Detail, "已打开会话");
  EXPECT_EQ(w.d->gravitySelection, attrValue(threads->Items[static_cast<size_t>(other)].Attrs, "pane"));

  // The sidebar row of a conversation no pane shows: followed while waiting, then dropped.
  ASSERT_GE(sidebarRow, 0);
  // The first job changed the selection, and threads still points into the old vector. Scanning
  // again gives the current rev and a fresh pointer; the row index is kept from the first scan.
  atoms = w.scan(tree);
  threads = testing::named(atoms, "threads");
  std::string key = w.d->gravitySelection;
  const Item& row = threads->Items[static_cast<size_t>(sidebarRow)];
  j.Arg = std::to_string(sidebarRow);
  j.Item = row.Text;
  j.Rev = std::string(attrValue(threads->Attrs, "rev"));
  j.Deadline = clock.now() + 1s;
  // Reset so that the first sync of this job is left out as well.
  syncs = 0;
  r = ex.Do(j);
  EXPECT_EQ(r.Outcome, "unknown");
  EXPECT_EQ(r.Detail, "未能核对会话切换，请查看当前标题再输入");
  // The pending selection is the old key, a NUL byte and the row's uid. The NUL is built by count
  // because a "\0" literal would append nothing.
  EXPECT_EQ(selectionDuringWait, key + std::string(1, '\0') + std::string(attrValue(row.Attrs, "uid")));
  EXPECT_EQ(w.d->gravitySelection, key) << "the pending target is dropped when the job ends";
}

}  // namespace
}  // namespace apps
