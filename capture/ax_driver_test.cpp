/*
 * Runs AXDriver against a scripted probe and checks both the requests it sends and the atoms it
 * makes of the answers. The scanning tests write a scenario, move a fake clock where time matters,
 * call Scan or Act, and then read the probe's request log. The order of scan, sync and do in that
 * log is the main evidence, because a whole tree and a patch can lead to the same atoms. A
 * scenario has to be in place before the first scan that depends on it, and cases that share a
 * test clear the log between them. The tests at the end start no probe: they set the driver's
 * record by hand or call its policy functions directly.
 */
#include "capture/ax_driver.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "base/testing.h"
#include "capture/ax_testing.h"
#include "capture/driver.h"
#include "capture/probe.h"

namespace capture {
namespace {

using testing::atomNamed;
using testing::namesOf;
using testing::treeOf;
using testing::windowOutline;
using namespace std::chrono_literals;

class AXScan : public testing::AXFixture {};

// Five nodes: the window, the group, its two children and the text field. Tests rely on that count
// and on the two-space indent, which lets another child of the window be appended as a line of
// text.
constexpr std::string_view kNotes = R"(Window "Notes"
  Group "Sidebar"
    StaticText v="Inbox"
    Button "New note" id=new-note press
  TextField d="Search" set v="groceries"
)";

// Which request each scan sends, as time passes and budgets change.
TEST_F(AXScan, RequestPolicy) {
  // One scan: the clock moves by advance first, then the budget is set, then op is the request the
  // scan must send.
  struct Step {
    std::chrono::milliseconds advance;
    int64_t budget;
    const char* op;
  };
  struct Case {
    const char* what;
    size_t nodes;
    std::vector<Step> steps;
  };
  // Advances add up. In the first case the scans fall at 0, 100, 1000, 1700, 2500 and 10500 ms:
  // 1700 is only 700 ms after the whole scan at 1000, so it syncs, and 10500 lies beyond the 9 s
  // warm-up. The age limits are exclusive: with 500 nodes a sync is still sent at exactly 10 s and
  // a whole scan 1 ms later; with 700 nodes the same happens at 45 s.
  const Case cases[] = {
      {"a small tree is rescanned whole during the warm-up, at most every 800 ms",
       12,
       {{0ms, 1800, "scan"}, {100ms, 1800, "sync"}, {900ms, 1800, "scan"}, {700ms, 1800, "sync"},
        {800ms, 1800, "scan"}, {8s, 1800, "sync"}}},
      {"a tree of 30 nodes ends the warm-up at once", 40, {{0ms, 1800, "scan"}, {900ms, 1800, "sync"}, {900ms, 1800, "sync"}}},
      {"budget 0: a 500-node tree is whole again after 10 s",
       500,
       {{0ms, 0, "scan"}, {10s, 0, "sync"}, {1ms, 0, "scan"}, {11s, 1800, "sync"}}},
      {"budget 0: a 700-node tree only after 45 s",
       700,
       {{0ms, 0, "scan"}, {11s, 0, "sync"}, {34s, 0, "sync"}, {1ms, 0, "scan"}}},
      {"budget 1800: never by age", 700, {{0ms, 1800, "scan"}, {46s, 1800, "sync"}, {100s, 1800, "sync"}}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Probes are looked up by path and bundle, so a new bundle keeps a case away from the probe of
    // the case before.
    std::string bundle = "com.policy" + std::to_string(k++) + ".app";
    // Must come before the first scan, or ops() would also list the requests of the previous case.
    freshLog();
    oneApp(bundle, windowOutline(c.nodes));
    auto d = driver(bundle);
    std::vector<std::string> want;
    std::vector<int64_t> budgets;
    for (const Step& s : c.steps) {
      clock.advance(s.advance);
      d->Budget(s.budget);
      auto r = d->Scan();
      ASSERT_TRUE(r) << r.error().text();
      want.push_back(s.op);
      budgets.push_back(s.budget);
    }
    EXPECT_EQ(ops(), want);
    auto reqs = requests();
    // Both bounds are needed: a wrong number of requests only fails the EXPECT above, and the loop
    // still runs.
    for (size_t i = 0; i < reqs.size() && i < budgets.size(); ++i) EXPECT_EQ(reqs[i].at("budget").as_int64(), budgets[i]);
    // A tree of 30 nodes or more resets warmUntil to its zero value; of these cases only the
    // 12-node one stays in the warm-up.
    if (c.nodes >= kWarmNodesMax) {
      EXPECT_EQ(d->warmUntil, base::SteadyTime{});
    }
  }
}

// The limit is inclusive: 2500 nodes set force and the next request is a scan, while 2600 leave it
// unset and a sync follows. Budget 1800 rules out a whole scan by age, and trees of this size have
// ended the warm-up, so force alone decides.
TEST_F(AXScan, RefreshForcesWholeScanOfTreesUpTo2500Nodes) {
  for (size_t nodes : {size_t{2500}, size_t{2600}}) {
    SCOPED_TRACE(nodes);
    std::string bundle = "com.refresh" + std::to_string(nodes) + ".app";
    freshLog();
    oneApp(bundle, windowOutline(nodes));
    auto d = driver(bundle);
    d->Budget(1800);
    ASSERT_TRUE(d->Scan());
    d->Refresh();
    EXPECT_EQ(d->force, nodes <= kRefreshNodesMax);
    ASSERT_TRUE(d->Scan());
    EXPECT_EQ(lastOp(), nodes <= kRefreshNodesMax ? "scan" : "sync");
    // Holds for both sizes: the whole scan used the flag up, or it was never set.
    EXPECT_FALSE(d->force);
  }
  auto d = driver("com.refresh.none");
  d->Refresh();  // no tree yet
  EXPECT_FALSE(d->force);
}

TEST_F(AXScan, ScansAndActsOnAScriptedApp) {
  const std::string bundle = "com.example.notes";
  // The extra line is indented by two spaces, which makes it a sixth node directly under the
  // window. The rule below switches the app to this tree once the button has been pressed.
  auto after = treeOf(std::string(kNotes) + "  StaticText v=\"Note 1\"\n", bundle);
  scenario({{"start", treeOf(kNotes, bundle)}, {"after", after}}, {{bundle, "start"}},
           R"([{"match": {"op": "do", "label": "New note"}, "tree": "after"}])");
  auto d = driver(bundle);
  d->Budget(1800);
  auto first = d->Scan();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(d->App(), "notes");
  EXPECT_EQ(d->Version, "1.0");
  // The pointer leads into first, which lives to the end of the test, so later scans that replace
  // the driver's own atoms do not affect it.
  const Atom* button = atomNamed(*first, "New_note");
  ASSERT_NE(button, nullptr) << ::testing::PrintToString(namesOf(*first));
  EXPECT_FALSE(d->sameFrame);

  // Nothing changed: the same atoms, and the frame is marked as such.
  d->pushed = true;
  // Only 100 ms after the whole scan, inside the 800 ms gap, so this is a sync even though the
  // warm-up is running.
  clock.advance(100ms);
  auto same = d->Scan();
  ASSERT_TRUE(same);
  EXPECT_TRUE(d->sameFrame);
  EXPECT_TRUE(d->pushed);
  EXPECT_EQ(namesOf(*same), namesOf(*first));

  ASSERT_TRUE(d->Act(*button, "press", ""));
  // Now 200 ms after the whole scan, still below the gap: a whole scan here could only come from
  // the action, and the expected ops show that this press asks for none.
  clock.advance(100ms);
  auto now = d->Scan();
  ASSERT_TRUE(now);
  EXPECT_FALSE(d->sameFrame);
  // New content has not been pushed yet, so the mark set by hand above must not survive a changed
  // frame.
  EXPECT_FALSE(d->pushed);
  EXPECT_EQ(d->dump->Nodes.size(), 6u);
  bool sawNote = false;
  for (const Atom& a : *now) sawNote = sawNote || a.Value.find("Note 1") != std::string::npos;
  EXPECT_TRUE(sawNote);
  EXPECT_EQ(ops(), (std::vector<std::string>{"scan", "sync", "do", "sync"}));
  // The sync after the action was answered with a patch, not a whole tree.
  auto raw = rawLines();
  ASSERT_EQ(raw.size(), 4u);
  // Compared as raw text, which fixes the member names, their order and the false values that are
  // still written out.
  EXPECT_EQ(raw[0], R"({"browser":false,"budget":1800,"bundle":"com.example.notes","op":"scan","patient":false})");
}

TEST_F(AXScan, PatchThatDoesNotFitKeepsTreeAndAtomsAndForcesScan) {
  const std::string bundle = "com.example.patch";
  // The patch adds one node to five, giving 6, while the answer claims a count of 99. The mismatch
  // makes it unfit, yet its deferred value of 4 is still taken.
  oneApp(bundle, kNotes,
         R"([{"match": {"op": "sync"}, "times": 1,
              "reply": {"patch": [{"at": 1, "del": 0, "nodes": [{"role": "AXStaticText", "value": "x", "depth": 1}]}],
                        "count": 99, "deferred": 4}}])");
  auto d = driver(bundle);
  d->Budget(1800);
  auto first = d->Scan();
  ASSERT_TRUE(first);
  // Copies the roles instead of keeping a reference, since the next scan could replace the tree
  // being compared.
  std::vector<std::string> roles;
  for (const Node& n : d->dump->Nodes) roles.push_back(n.Role);
  clock.advance(100ms);
  auto r = d->Scan();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(namesOf(*r), namesOf(*first));
  EXPECT_TRUE(d->force);
  EXPECT_EQ(d->Deferred, 4);
  // The tree is still the one the atoms were made from (an action reads it).
  ASSERT_TRUE(d->dump);
  std::vector<std::string> still;
  for (const Node& n : d->dump->Nodes) still.push_back(n.Role);
  EXPECT_EQ(still, roles);
  // 200 ms after the first scan the warm-up would still send a sync, so the whole scan expected
  // here comes from force.
  clock.advance(100ms);
  ASSERT_TRUE(d->Scan());
  EXPECT_EQ(ops(), (std::vector<std::string>{"scan", "sync", "scan"}));
  EXPECT_FALSE(d->force);
}

TEST_F(AXScan, DeferredComesFromSyncAnswersOnly) {
  const std::string bundle = "com.example.deferred";
  // Whole answers carry a deferred member too: it is not taken from them.
  oneApp(bundle, kNotes, R"([{"match": {"op": "sync"}, "times": 1, "reply": {"busy": true, "deferred": 7}}])",
         base::json::parse(R"({"deferred": 99})")->get_object());
  auto d = driver(bundle);
  d->Budget(1800);
  ASSERT_TRUE(d->Scan());  // whole: deferred left as it was
  EXPECT_EQ(d->Deferred, 0);
  // No time has passed since the whole scan, so this is a sync. A busy answer counts as the same
  // frame but still delivers its deferred value.
  auto r = d->Scan();  // busy
  ASSERT_TRUE(r);
  EXPECT_TRUE(d->sameFrame);
  EXPECT_EQ(d->Deferred, 7);
  // Five nodes are within the refresh limit, so the next scan is whole. Its answer carries 99, and
  // the 7 from the last sync has to stay.
  d->Refresh();
  ASSERT_TRUE(d->Scan());
  EXPECT_EQ(d->Deferred, 7);
}

TEST_F(AXScan, AppNotRunningIsAnAtom) {
  scenario({}, {});
  auto d = driver("com.example.gone");
  // The controls and the pushed mark are planted as leftovers, so that the checks below show the
  // scan clearing them.
  d->buttons.emplace();
  d->pushed = true;
  auto r = d->Scan();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const Atom& a = r->front();
  EXPECT_EQ(a.Name, "front");
  EXPECT_EQ(a.Kind, "press");
  EXPECT_EQ(a.Value, "它没在运行：打开");
  EXPECT_EQ(a.Attrs, (Attrs{{"from", "app"}, {"state", "closed"}}));
  EXPECT_EQ(a.ref, -1);
  EXPECT_FALSE(d->dump);
  EXPECT_FALSE(d->buttons);
  EXPECT_FALSE(d->pushed);
  // Without a tree there is nothing to patch, so the driver asks for a whole scan again.
  ASSERT_TRUE(d->Scan());
  EXPECT_EQ(ops(), (std::vector<std::string>{"scan", "scan"}));
}

// Failures of the probe and of its answers: the error, the tree dropped, a whole scan next.
TEST_F(AXScan, ProbeAndAnswerFailures) {
  struct Case {
    const char* rule;
    const char* textPrefix;
  };
  const Case cases[] = {
      {R"({"fault": "junk"})", "探针的回答不是 JSON"},
      {R"({"fault": "exit", "status": 3})", "探针断了："},
      {R"({"fault": "silence"})", "探针超时"},
      {R"({"error": "accessibility is off", "code": 1})", "accessibility is off"},
      {R"({"reply": {"same": "yes"}})", "探针输出看不懂："},
      {R"({"reply": {"full": true, "nodes": 5}})", "探针输出不是 dump："},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::string bundle = "com.fail" + std::to_string(k++) + ".app";
    freshLog();
    // Adding 1 skips the opening brace of c.rule, so its members continue the rule object begun
    // here: {"fault": "junk"} becomes [{"match": {"op": "sync"}, "times": 1, "fault": "junk"}].
    oneApp(bundle, kNotes, std::string(R"([{"match": {"op": "sync"}, "times": 1, )") + (c.rule + 1) + "]");
    auto d = driver(bundle);
    // Same path and bundle as the driver, so the timeouts set here apply to the probe that the
    // driver calls.
    Probe& pr = probeAt(probe, bundle);
    pr.setAnswerTimeout(base::testing::kHang);
    d->Budget(1800);
    ASSERT_TRUE(d->Scan());
    d->pushed = true;
    clock.advance(100ms);
    // Short for the silent call only: every other call (a restarted probe's first among them)
    // must get to answer.
    const bool silent = std::string_view(c.rule).find("silence") != std::string_view::npos;
    if (silent) pr.setAnswerTimeout(300ms);
    auto r = d->Scan();
    // Restored before the assertions, since a failing ASSERT leaves the test at once.
    pr.setAnswerTimeout(base::testing::kHang);
    ASSERT_FALSE(r);
    // The last two cases are valid JSON whose content cannot be used, so the call itself worked;
    // pushed is checked only where the call failed.
    if (!std::string_view(c.textPrefix).starts_with("探针输出")) {
      EXPECT_FALSE(d->pushed) << "a failed probe call clears pushed";
    }
    EXPECT_TRUE(r.error().text().starts_with(c.textPrefix)) << r.error().text();
    EXPECT_FALSE(d->dump);
    ASSERT_TRUE(d->Scan());
    auto seen = ops();
    std::vector<std::string> want{"scan", "sync", "scan"};
    // The silent child may be ended before it has read the call it leaves unanswered.
    if (silent && seen.size() == 2) want = {"scan", "scan"};
    EXPECT_EQ(seen, want);
  }
}

TEST_F(AXScan, AnswersOfSeveralMegabytesAreReadWhole) {
  const std::string bundle = "com.example.huge";
  oneApp(bundle, kNotes, R"([{"match": {"op": "scan"}, "fault": "huge", "bytes": 6000000}])");
  auto d = driver(bundle);
  auto r = d->Scan();
  ASSERT_TRUE(r) << r.error().text();
  // Finding the button shows that the tree inside the 6,000,000-byte answer was parsed, not merely
  // that the call returned.
  EXPECT_NE(atomNamed(*r, "New_note"), nullptr);
}

// A clock whose every reading is 400 ms after the one before: each probe call looks slow.
class slowCalls final : public base::Clock {
 public:
  base::SysTime now() const override { return base::SysTime{}; }
  // Two readings around a call differ by 400 ms, above the 300 ms of kSlowProbeCall, without any
  // real waiting.
  base::SteadyTime steady() const override { return t_ += 400ms; }

 private:
  // Mutable because steady() is const in the interface but has to move the time on.
  mutable base::SteadyTime t_{};
};

TEST_F(AXScan, SlowProbeCallsAreLogged) {
  const std::string bundle = "com.example.slow";
  oneApp(bundle, kNotes);
  std::vector<std::string> lines;
  base::log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  slowCalls slow;
  AXOptions opt;
  opt.clock = &slow;
  // An empty function would mean the process environment; this one answers each lookup with an
  // empty string, so the machine's settings play no part.
  opt.env = [](std::string_view) { return std::string(); };
  AXDriver d(bundle, probe, {}, opt);
  auto r = d.Scan();
  // The sink holds a reference to lines, so it is removed before any assertion can end the test
  // and destroy the vector.
  base::log::setSink(nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(lines.size(), 1u);
  // Exactly 400 means one clock reading before the call and one after; another in between would
  // give 800.
  EXPECT_NE(lines[0].find("slow：scan 400 ms，"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" 字节"), std::string::npos) << lines[0];
}

TEST_F(AXScan, LockedScreenAndOtherDesktopAreAtoms) {
  const std::string locked = "com.example.locked";
  base::json::Object lockedMember;
  lockedMember["locked"] = true;
  // The tree still has its five nodes: the locked member alone replaces them with a single status
  // atom.
  oneApp(locked, kNotes, "[]", lockedMember);
  auto d = driver(locked);
  d->buttons.emplace();
  auto r = d->Scan();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().Name, "status");
  EXPECT_EQ(r->front().Kind, "text");
  EXPECT_EQ(r->front().Value, "Mac 屏幕已锁定，解锁后即可同步");
  EXPECT_EQ(r->front().Attrs, (Attrs{{"state", "locked"}}));
  EXPECT_EQ(r->front().ref, -1);
  EXPECT_FALSE(d->buttons);

  freshLog();
  const std::string away = "com.example.away";
  // The app is running but its tree has no nodes, which is reported as offscreen. An app missing
  // from the scenario is reported as closed instead.
  scenario({{"empty", base::json::parse(R"({"bundle": "com.example.away", "nodes": []})").value()}}, {{away, "empty"}});
  auto e = driver(away);
  auto off = e->Scan();
  ASSERT_TRUE(off);
  ASSERT_EQ(off->size(), 1u);
  EXPECT_EQ(off->front().Name, "front");
  EXPECT_EQ(off->front().Value, "它不在当前桌面上：调到前台");
  EXPECT_EQ(off->front().Attrs, (Attrs{{"from", "app"}, {"state", "offscreen"}}));
}

TEST_F(AXScan, SingleWindowPictureMode) {
  const std::string bundle = "com.example.picture";
  oneApp(bundle, kNotes);
  env["KELVANE_ONLY_BUNDLE"] = bundle;
  auto refused = driver(bundle);
  refused->pushed = true;
  auto r = refused->Scan();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isRefused(r.error()));
  EXPECT_FALSE(refused->pushed);

  auto allowed = driver(bundle, {}, std::make_shared<testing::GrantedWindow>());
  auto a = allowed->Scan();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].Name, "windowPreview");
  EXPECT_EQ((*a)[0].Value, "仅共享窗口画面");
  EXPECT_EQ((*a)[1].Name, "status");
  EXPECT_EQ((*a)[1].Value, "只读窗口 · 未共享控件");
  // The log was not cleared in between, so this covers the refused driver as well as the allowed
  // one.
  EXPECT_TRUE(requests().empty()) << "no probe request in picture mode";
}

TEST_F(AXScan, BrowserGetsAddressFieldBeforeWindowPreview) {
  const std::string bundle = "com.google.Chrome";
  oneApp(bundle, R"(Window "Page"
  WebArea "Example" dest="https://example.com/"
    StaticText v="Hello"
)");
  // The pack supplies the app name browser, and the granted window adds the preview after the
  // address field.
  auto d = driver(bundle, {packOf("match bundle=com.google.Chrome\napp browser\n")},
                  std::make_shared<testing::GrantedWindow>());
  EXPECT_EQ(d->App(), "browser");
  auto r = d->Scan();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_GE(r->size(), 3u);
  const Atom& nav = (*r)[r->size() - 2];
  EXPECT_EQ(nav.Name, "navigate");
  EXPECT_EQ(nav.Kind, "fill");
  EXPECT_EQ(nav.Value, "");
  EXPECT_EQ(nav.ref, -1);
  // The rev depends only on the bundle and the atom's name, so it stays the same from scan to
  // scan.
  EXPECT_EQ(nav.Attrs, (Attrs{{"risk", "confirm"}, {"role", "URL"}, {"rev", buttonID({bundle, "navigate"})}}));
  EXPECT_EQ(r->back().Name, "windowPreview");
  EXPECT_EQ(r->back().Value, "已授权窗口画面");
  EXPECT_EQ(requests().front().at("browser").as_bool(), true);
  // The last atoms hold neither: they are added to each answer.
  EXPECT_EQ(atomNamed(d->atoms, "navigate"), nullptr);
}

TEST_F(AXScan, PinnedChatWindow) {
  const std::string bundle = "com.example.claude";
  oneApp(bundle, kNotes, "[]", base::json::parse(R"({"windowScope": "w:9"})")->get_object());
  env["KELVANE_WINDOW_APP"] = bundle;
  // Without a granted window the atoms give way to one status line, and the tree goes.
  auto d = driver(bundle);
  // Planted so that the check below shows the selection being dropped together with the tree.
  d->gravitySelection = "pane-1";
  auto r = d->Scan();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().Name, "status");
  EXPECT_EQ(r->front().Value, "所选窗口暂不可用。请在 Mac 上恢复窗口或重新选择。");
  EXPECT_FALSE(d->dump);
  EXPECT_TRUE(d->gravitySelection.empty());

  auto g = driver(bundle, {}, std::make_shared<testing::GrantedWindow>());
  auto kept = g->Scan();
  ASSERT_TRUE(kept);
  EXPECT_NE(atomNamed(*kept, "New_note"), nullptr);
  EXPECT_EQ(kept->back().Name, "windowPreview");
  EXPECT_FALSE(g->sameFrame);
}

TEST_F(AXScan, GrokWebFollowsItsWindowScope) {
  const std::string bundle = "com.apple.Safari";
  // Each rule serves one sync, in order: the first reports the scope of the whole answer, w:1, and
  // the second reports w:2.
  oneApp(bundle, kNotes,
         R"([{"match": {"op": "sync"}, "times": 1, "reply": {"same": true, "scope": "w:1"}},
             {"match": {"op": "sync"}, "times": 1, "reply": {"same": true, "scope": "w:2"}}])",
         base::json::parse(R"({"scope": "w:1"})")->get_object());
  Pack grok = packOf("match bundle=com.apple.Safari\napp grokweb\n");
  // Without its own browser window nothing is asked.
  auto off = driver(bundle, {grok});
  auto r0 = off->Scan();
  ASSERT_FALSE(r0);
  EXPECT_TRUE(base::isRefused(r0.error()));
  EXPECT_TRUE(requests().empty());

  env["KELVANE_GROK_SAFARI"] = "1";
  auto d = driver(bundle, {grok});
  d->Budget(1800);
  // A leftover from an earlier scope; taking up w:1 for the first time clears it.
  d->grokOpenRev = "old";
  ASSERT_TRUE(d->Scan());
  EXPECT_EQ(d->grokScope, "w:1");
  EXPECT_TRUE(d->grokOpenRev.empty());
  d->buttons.emplace();
  clock.advance(100ms);
  ASSERT_TRUE(d->Scan());
  EXPECT_TRUE(d->buttons) << "same scope keeps the controls";
  clock.advance(100ms);
  // The answer says same, but its scope has moved from w:1 to w:2. The scope wins: the scan is
  // refused, and the tree and controls of the old window go.
  auto moved = d->Scan();
  ASSERT_FALSE(moved);
  EXPECT_TRUE(base::isRefused(moved.error()));
  EXPECT_FALSE(d->dump);
  EXPECT_FALSE(d->buttons);
  ASSERT_TRUE(d->Scan());
  EXPECT_EQ(ops(), (std::vector<std::string>{"scan", "sync", "sync", "scan"}));
}

TEST(AXLightweight, ActionsAlreadyInEffect) {
  AXDriver d("com.example.codex", "/nonexistent/probe", {});
  Atom threads;
  threads.Name = "threads";
  threads.Kind = "list";
  // Alpha is the open row. Twin appears twice, and only the second is on, so its text alone cannot
  // tell which row is meant.
  threads.Items = {testing::itemOf("Alpha", {{"on", "1"}}), testing::itemOf("Beta"), testing::itemOf("Twin"),
                   testing::itemOf("Twin", {{"on", "1"}})};
  Atom mode;
  mode.Name = "mode";
  mode.Kind = "pick";
  mode.Value = "Dark";
  mode.Items = {testing::itemOf("Light"), testing::itemOf("Dark")};
  d.atoms = {threads, mode};
  struct Case {
    const char* name;
    JobAction job;
    bool want;
  };
  // Item text takes precedence over the index: {"open", "1", "Alpha"} resolves to row 0, which is
  // on, and gives true, whereas index 1 alone is Beta and gives false. For mode, index 1 is Dark,
  // the current value, but with the text Light the job means the other choice. An argument that is
  // no number gives false.
  const Case cases[] = {
      {"threads", {"open", "0", ""}, true},
      {"threads", {"open", "1", ""}, false},
      {"threads", {"open", "1", "Alpha"}, true},   // the row moved: found by its text
      {"threads", {"open", "9", "Alpha"}, true},
      {"threads", {"open", "x", ""}, false},
      {"threads", {"open", "0", "Twin"}, false},   // two rows with that text
      {"mode", {"pick", "1", ""}, true},
      {"mode", {"pick", "1", "Light"}, false},
      {"mode", {"pick", "0", ""}, false},
      {"mode", {"press", "", ""}, false},
  };
  // The atoms already show Alpha open, yet without a tree the answer is false. An empty tree is
  // enough for the cases that follow.
  EXPECT_FALSE(d.isLightweightAction("threads", {"open", "0", ""})) << "no tree";
  d.dump.emplace();
  for (const Case& c : cases)
    EXPECT_EQ(d.isLightweightAction(c.name, c.job), c.want) << c.name << " " << c.job.Verb << " " << c.job.Arg << " "
                                                            << c.job.Item;
}

TEST(AXCapabilities, FoundByTypeCheck) {
  AXDriver ax("com.example.app", "/nonexistent/probe", {});
  // Used through the base type, so the capabilities have to be found from the object's actual
  // type.
  Driver& d = ax;
  EXPECT_TRUE(isFast(d));
  EXPECT_NE(capabilityOf<Refresher>(d), nullptr);
  EXPECT_NE(capabilityOf<Fetcher>(d), nullptr);
  EXPECT_NE(capabilityOf<answerReader>(d), nullptr);
  setBudget(d, 80);
  EXPECT_EQ(ax.budget, 80);

  // The stand-in answers screen fetches only for a granted window, and nothing else.
  auto screen = capabilityOf<Fetcher>(d)->Fetch("screen", {}, "");
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().Code, 403);
  EXPECT_EQ(screen.error().Msg, "请先在 Mac 选择并授权此窗口");
  auto visual = capabilityOf<Fetcher>(d)->Fetch("visual", {}, "");
  ASSERT_FALSE(visual);
  EXPECT_EQ(visual.error().Code, 404);
}

// App, name and verb decide together: draft needs a full scan for set but not for press, and
// opening threads needs one in claude but not in slack.
TEST(AXScanPolicy, JobsThatWantAFullScan) {
  EXPECT_TRUE(wantsFullScan("slack", "draft", "set"));
  EXPECT_FALSE(wantsFullScan("slack", "draft", "press"));
  EXPECT_TRUE(wantsFullScan("slack", "stop", "press"));
  EXPECT_TRUE(wantsFullScan("claude", "threads", "open"));
  EXPECT_FALSE(wantsFullScan("slack", "threads", "open"));
  EXPECT_TRUE(wantsFullScan("codex", "rows", "open"));
  EXPECT_TRUE(wantsFullScan("codex", "questionSkip", "press"));
  EXPECT_FALSE(wantsFullScan("claude", "model", "pick"));
}

}  // namespace
}  // namespace capture
