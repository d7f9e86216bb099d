// The job executor over a scripted source and host: admission, coalescing, the generic
// action steps and every outcome of the effect wait; then over the accessibility source and
// the stand-in probe.
#include "agent/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "agent/status.h"
#include "base/env.h"
#include "base/format.h"
#include "base/utf8.h"
#include "capture/ax_testing.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

capture::Atom xAtom(std::string name, std::string kind, std::string value = "", capture::Attrs attrs = {},
                    std::vector<std::string> items = {}) {
  capture::Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.Value = std::move(value);
  a.Attrs = std::move(attrs);
  for (auto& t : items) {
    capture::Item it;
    it.Text = std::move(t);
    a.Items.push_back(std::move(it));
  }
  return a;
}

// A source whose screen the test writes and whose acts a script answers.
class scriptedSource final : public capture::Driver, public capture::watcher {
 public:
  explicit scriptedSource(std::string app) : app_(std::move(app)) {}
  bool isWatch(const std::string& name) override { return !watchAtom.empty() && name == watchAtom; }
  std::string watchAtom;  // the atom that only changes what the source follows
  using actFn = std::function<base::Result<void>(scriptedSource&, const capture::Atom&, const std::string&,
                                                 const std::string&)>;
  base::Result<void> Act(const capture::Atom& a, const std::string& verb, const std::string& arg) override {
    acts.push_back(verb + " " + a.Name + " " + arg);
    actedOn.push_back(a);
    return onAct ? onAct(*this, a, verb, arg) : base::Result<void>{};
  }
  std::string App() override { return app_; }
  base::Result<std::vector<capture::Atom>> Scan() override {
    ++scans;
    if (onScan) onScan(*this);
    if (scanErr) return base::fail(*scanErr);
    std::vector<capture::Atom> out;
    for (auto& n : order)
      if (auto it = atoms.find(n); it != atoms.end()) out.push_back(it->second);
    return out;
  }
  void put(capture::Atom a) {
    if (!atoms.contains(a.Name)) order.push_back(a.Name);
    atoms[a.Name] = std::move(a);
  }
  void drop(const std::string& name) { atoms.erase(name); }

  std::map<std::string, capture::Atom> atoms;
  std::vector<std::string> order;
  actFn onAct;
  std::function<void(scriptedSource&)> onScan;
  std::optional<std::string> scanErr;
  std::vector<std::string> acts;
  std::vector<capture::Atom> actedOn;
  int scans = 0;

 private:
  std::string app_;
};

// The agent as the executor sees it: blocks compared per app, no network.
class scriptedHost final : public execHost {
 public:
  std::string share() override { return shareId; }
  std::vector<capture::Driver*> drivers() override { return list; }
  appLock lock(const std::string& app, base::SysTime until) override {
    std::timed_mutex* m = nullptr;
    {
      std::lock_guard l(mu);
      auto& slot = locks[app];
      if (!slot) slot = std::make_unique<std::timed_mutex>();
      m = slot.get();
    }
    if (until == base::SysTime{}) return appLock(*m);
    return appLock(*m, until);
  }
  uint64_t coalesceBegin(const std::string& key) override {
    std::lock_guard l(mu);
    ++begins;
    cv.notify_all();
    return ++seq[key];
  }
  bool coalesceSuperseded(const std::string& key, uint64_t n) override {
    std::lock_guard l(mu);
    return seq[key] > n;
  }
  syncOut sync(capture::Driver& d) override {
    syncOut out;
    auto scanned = d.Scan();
    if (!scanned) {
      out.err = scanned.error();
      return out;
    }
    std::string app = d.App();
    std::map<std::string, std::string> blocks;
    std::vector<std::string> order;
    for (auto& a : *scanned) {
      blocks[a.Name] = a.Block(app);
      order.push_back(a.Name);
      out.atoms[a.Name] = a;
    }
    if (pushErr) {
      out.err = base::Error(*pushErr);
      out.pushFailed = true;
      return out;
    }
    std::lock_guard l(mu);
    auto& old = last[app];
    out.first = !pushed[app];
    pushed[app] = true;
    for (auto& n : order) {
      auto it = old.find(n);
      if (it == old.end())
        out.changes.appeared.push_back(n);
      else if (it->second != blocks[n])
        out.changes.changed.push_back(n);
    }
    for (auto& [n, b] : old)
      if (!blocks.contains(n)) out.changes.gone.push_back(n);
    old = std::move(blocks);
    return out;
  }
  void markWhole(const std::string& app) override { wholes.push_back(app); }
  void notifyBurst(const std::string& app) override { bursts.push_back(app); }
  void acted(const std::string&, base::SteadyTime) override {}
  nanoseconds settle() override { return kSlowSettle; }
  void requireLauncher() override {}
  bool privacyPaused() override { return paused; }

  void waitBegins(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return begins >= n; });
  }

  std::string shareId;
  std::vector<capture::Driver*> list;
  std::optional<std::string> pushErr;
  bool paused = false;
  std::vector<std::string> wholes, bursts;

 private:
  std::mutex mu;
  std::condition_variable cv;
  int begins = 0;
  std::map<std::string, std::unique_ptr<std::timed_mutex>> locks;
  std::map<std::string, uint64_t> seq;
  std::map<std::string, std::map<std::string, std::string>> last;
  std::map<std::string, bool> pushed;
};

// Sleeping moves the fake clock on.
executorOptions fakeTime(base::FakeClock& c) {
  executorOptions o;
  o.clock = &c;
  o.sleep = [&c](nanoseconds d) { c.advance(d); };
  return o;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = std::make_unique<scriptedSource>("app");
    host.list = {src.get()};
    ex = std::make_unique<Executor>(host, fakeTime(clock));
    ::setenv("KELVANE_SOURCE_STATE", "1", 1);
    setDesktopPipeSink([this](std::string_view l) {
      std::lock_guard g(linesMu);
      lines.emplace_back(l);
    });
  }
  void TearDown() override {
    setDesktopPipeSink(nullptr);
    ::unsetenv("KELVANE_SOURCE_STATE");
  }
  // The scan loop has pushed the screen once.
  void primed() { (void)host.sync(*src); }

  wire::Job job(std::string addr, std::string verb, std::string arg = "", std::string rev = "", std::string item = "",
                 std::string expect = "") {
    wire::Job j;
    j.ID = "job-" + std::to_string(++ids);
    j.Addr = std::move(addr);
    j.Verb = std::move(verb);
    j.Arg = std::move(arg);
    j.Rev = std::move(rev);
    j.Item = std::move(item);
    j.Expect = std::move(expect);
    j.Deadline = clock.now() + 10s;
    return j;
  }
  wire::JobResult run(const wire::Job& j) { return ex->Do(j); }
  nanoseconds elapsedSince(base::SteadyTime t0) const { return clock.steady() - t0; }

  base::FakeClock clock;
  scriptedHost host;
  std::unique_ptr<scriptedSource> src;
  std::unique_ptr<Executor> ex;
  std::mutex linesMu;
  std::vector<std::string> lines;
  int ids = 0;
};

// The act sets the field to its argument (or to `to` when given).
scriptedSource::actFn setsField(std::optional<std::string> to = std::nullopt) {
  return [to](scriptedSource& s, const capture::Atom& a, const std::string&, const std::string& arg) {
    capture::Atom f = s.atoms.at(a.Name);
    f.Value = to ? *to : arg;
    s.put(f);
    return base::Result<void>{};
  };
}

TEST_F(ExecutorTest, AdmissionRefusalsAndFailures) {
  src->put(xAtom("field", "fill", "a", {{"rev", "v1"}}));
  src->put(xAtom("plain", "fill", "a"));
  primed();
  struct {
    const char* what;
    std::string share;
    wire::Job j;
    std::string outcome, detail;
  } cases[] = {
      {"no share prefix", "s1", job("app/field", "set", "b", "v1"), "refused", "共享已变化，请重新打开目标"},
      {"empty rev under a share", "s1", job("nosuch/field", "set", "b"), "refused", "共享已变化，请重新打开目标"},
      {"no slash", "", job("app", "set", "b"), "failed", "这台设备上没有来源 app"},
      {"no source", "", job("other/field", "set", "b"), "failed", "这台设备上没有来源 other"},
      {"stale version", "", job("app/field", "set", "b", "v0"), "refused", "控件状态已过期，请按最新界面重新操作"},
      {"version on a gone atom", "", job("app/gone", "set", "b", "v1"), "refused",
       "控件状态已过期，请按最新界面重新操作"},
      {"gone atom", "", job("app/gone", "set", "b"), "failed", "原子 gone 现在不在界面上"},
      {"versioned atom, no version", "", job("app/field", "set", "b"), "refused", "缺少控件版本，请刷新界面"},
  };
  for (auto& c : cases) {
    host.shareId = c.share;
    wire::JobResult r = run(c.j);
    EXPECT_EQ(r.ID, c.j.ID) << c.what;
    EXPECT_EQ(r.Outcome, c.outcome) << c.what;
    EXPECT_EQ(r.Detail, c.detail) << c.what;
  }
  EXPECT_TRUE(src->acts.empty());

  wire::Job late = job("app/plain", "set", "b");
  late.Deadline = clock.now() - 1ms;
  EXPECT_EQ(run(late).Detail, "动作已过期，没有执行");

  // The share id and "." leave an empty version: fine for an atom without rev.
  host.shareId = "s1";
  wire::JobResult ok = run(job("app/plain", "set", "b", "s1."));
  EXPECT_EQ(ok.Outcome, "noop") << ok.Detail;
  EXPECT_EQ(src->acts, std::vector<std::string>{"set plain b"});
  wire::JobResult stamped = run(job("app/field", "set", "a", "s1.v1"));
  EXPECT_EQ(stamped.Outcome, "confirmed") << stamped.Detail;
}

TEST_F(ExecutorTest, ScanAndPushFailures) {
  src->put(xAtom("go", "press"));
  primed();
  src->scanErr = "探针没有回答";
  EXPECT_EQ(run(job("app/go", "press")).Detail, "扫描失败：探针没有回答");
  src->scanErr.reset();
  host.pushErr = "中继 502";
  wire::JobResult r = run(job("app/go", "press"));
  EXPECT_EQ(r.Outcome, "failed");
  EXPECT_EQ(r.Detail, "扫描失败：中继 502");
}

TEST_F(ExecutorTest, FetchAndResyncPassThePauseAndTheShare) {
  host.paused = true;
  host.shareId = "s1";
  wire::JobResult f = run(job("files/ls", "fetch"));
  EXPECT_EQ(f.Outcome, "fetched");
  EXPECT_TRUE(f.Detail.empty());
  EXPECT_TRUE(f.T.empty());
  wire::JobResult r = run(job("nosuch", "resync"));
  EXPECT_EQ(r.Outcome, "ok");
  EXPECT_EQ(host.wholes, std::vector<std::string>{"nosuch"});
  EXPECT_TRUE(lines.empty());
}

TEST_F(ExecutorTest, PrivacyPauseRefusesWithItsAuditWord) {
  auto codex = std::make_unique<scriptedSource>("codex");
  codex->put(xAtom("draft", "fill"));
  host.list.push_back(codex.get());
  host.paused = true;
  wire::JobResult r = run(job("codex/draft", "set", "hi"));
  EXPECT_EQ(r.Outcome, "refused");
  EXPECT_EQ(r.Detail, "Mac 已开启隐私暂停，远控输入已暂停");
  EXPECT_TRUE(r.T.empty());
  EXPECT_TRUE(codex->acts.empty());
  EXPECT_EQ(codex->scans, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"audit codex draft paused"});
}

TEST_F(ExecutorTest, ConfirmedSetWithPhasesAndAudit) {
  auto codex = std::make_unique<scriptedSource>("codex");
  codex->put(xAtom("draft", "fill", "old"));
  codex->onAct = setsField();
  host.list = {codex.get()};
  (void)host.sync(*codex);
  wire::JobResult r = run(job("codex/draft", "set", "new text"));
  EXPECT_EQ(r.Outcome, "confirmed");
  EXPECT_EQ(r.Detail, "");
  EXPECT_EQ(r.Effect.at("changed"), std::vector<std::string>{"draft"});
  EXPECT_TRUE(r.Effect.at("ignored").empty());
  for (const char* phase : {"lock", "pre", "act", "read"}) EXPECT_TRUE(r.T.contains(phase)) << phase;
  EXPECT_EQ(lines, std::vector<std::string>{"audit codex draft confirmed"});
  EXPECT_EQ(host.bursts, std::vector<std::string>{"codex"});

  // The value the field already shows: confirmed at the first reread.
  lines.clear();
  base::SteadyTime t0 = clock.steady();
  EXPECT_EQ(run(job("codex/draft", "set", "new text")).Outcome, "confirmed");
  EXPECT_EQ(elapsedSince(t0), 0ns);
}

TEST_F(ExecutorTest, EveryOutcomeOfTheEffectWait) {
  struct {
    const char* what;
    scriptedSource::actFn onAct;
    bool noisyClock;
    std::string verb, arg, expect;
    std::string outcome, detail;
    nanoseconds minWait, maxWait;
  } cases[] = {
      {"set read back", setsField(), false, "set", "b", "", "confirmed", "", 0ms, 0ms},
      {"press changes another atom",
       [](scriptedSource& s, const capture::Atom&, const std::string&, const std::string&) {
         s.put(xAtom("status", "text", "done"));
         return base::Result<void>{};
       },
       false, "press", "", "", "changed", "", 0ms, 100ms},
      {"set to a third value", setsField("c"), false, "set", "b", "", "mismatch", "读回的是「c」，不是「b」", 1500ms,
       1800ms},
      {"set without effect", nullptr, false, "set", "b", "", "noop", "已执行，但读回的值没有变（「a」）", 750ms, 1000ms},
      {"press without effect", nullptr, false, "press", "", "", "noop", "已执行，但界面没有任何变化", 1500ms, 1800ms},
      {"expectation already held", nullptr, false, "press", "", "field=a", "noop",
       "已执行，但界面没有任何变化；期望在动作之前就已经成立，不能证明动作起了作用", 750ms, 1000ms},
      {"expectation fails, nothing changed", nullptr, false, "press", "", "+toast", "noop",
       "已执行，但界面没有任何变化（期望 +toast）", 750ms, 1000ms},
      {"expectation fails, something changed",
       [](scriptedSource& s, const capture::Atom&, const std::string&, const std::string&) {
         s.put(xAtom("status", "text", "done"));
         return base::Result<void>{};
       },
       false, "press", "", "field=b", "mismatch", "界面变了，但期望 field=b（读回的是「a」） 没有成立", 1500ms, 1800ms},
      {"expectation met",
       [](scriptedSource& s, const capture::Atom&, const std::string&, const std::string&) {
         s.put(xAtom("toast", "text", "saved"));
         return base::Result<void>{};
       },
       false, "press", "", "+toast", "confirmed", "", 0ms, 100ms},
      {"only noisy atoms moved", nullptr, true, "press", "", "", "unknown",
       "变的只有平时也在变的原子，分不清是不是这次动作引起的", 1500ms, 1800ms},
      {"set unchanged, noise moved", nullptr, true, "set", "b", "", "unknown", "目标没有变；变的只有平时也在变的原子",
       1500ms, 1800ms},
      {"expectation fails, noise moved", nullptr, true, "press", "", "+toast", "unknown",
       "期望 +toast 没有成立；变的只有平时也在变的原子", 1500ms, 1800ms},
      {"source refuses",
       [](scriptedSource&, const capture::Atom&, const std::string&, const std::string&) -> base::Result<void> {
         return base::fail(base::refused("这一项不能按"));
       },
       false, "press", "", "", "refused", "refused：这一项不能按", 0ms, 300ms},
      {"act fails",
       [](scriptedSource&, const capture::Atom&, const std::string&, const std::string&) -> base::Result<void> {
         return base::fail("按不动");
       },
       false, "press", "", "", "failed", "按不动", 0ms, 300ms},
      {"act fails but the screen changed",
       [](scriptedSource& s, const capture::Atom&, const std::string&, const std::string&) -> base::Result<void> {
         s.put(xAtom("status", "text", "done"));
         return base::fail("超时");
       },
       false, "press", "", "", "unknown", "执行时报错（超时），但界面变了", 0ms, 300ms},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    src = std::make_unique<scriptedSource>("app");
    host.list = {src.get()};
    ex = std::make_unique<Executor>(host, fakeTime(clock));
    src->put(xAtom("field", "fill", "a"));
    src->put(xAtom("go", "press"));
    if (c.noisyClock) {
      int tick = 0;
      src->put(xAtom("clock", "text", "0"));
      src->onScan = [tick](scriptedSource& s) mutable { s.put(xAtom("clock", "text", std::to_string(++tick))); };
    }
    primed();
    src->onAct = c.onAct;
    std::string target = c.verb == "set" ? "app/field" : "app/go";
    base::SteadyTime t0 = clock.steady();
    wire::JobResult r = run(job(target, c.verb, c.arg, "", "", c.expect));
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_GE(elapsedSince(t0), c.minWait);
    EXPECT_LE(elapsedSince(t0), c.maxWait);
    if (c.noisyClock) {
      ASSERT_TRUE(r.Effect.contains("ignored"));
      EXPECT_EQ(r.Effect.at("ignored"), std::vector<std::string>{"clock"});
      EXPECT_TRUE(r.Effect.at("changed").empty());
    }
  }
}

TEST_F(ExecutorTest, SendsAndMenusWaitLongerForTheirProof) {
  struct {
    const char* what;
    capture::Atom atom;
    scriptedSource::actFn onAct;
    nanoseconds deadline;
    std::string outcome, detail;
    nanoseconds minWait, maxWait;
    std::vector<std::string> changed;  // a noisy clock ticks on every scan: in the raw effect only
  } cases[] = {
      {"send never echoed", xAtom("send", "press", "", {{"consumes", "draft"}}), nullptr, 10s, "unknown",
       "已点击发送，尚未在对话中核实消息，请先查看输出，避免重复发送", 4s, 4300ms, {}},
      {"send with a near deadline", xAtom("send", "press", "", {{"consumes", "draft"}}), nullptr, 2s, "unknown",
       "已点击发送，尚未在对话中核实消息，请先查看输出，避免重复发送", 2s, 2300ms, {}},
      {"queued send never seen", xAtom("sendQueue", "press", "", {{"consumes", "draft"}}), nullptr, 10s, "unknown",
       "已点击排队发送，尚未在队列中核实消息，请先查看队列，避免重复发送", 4s, 4300ms, {"clock"}},
      {"menu opened", xAtom("menu", "press", "", {{"expanded", "false"}, {"uid", "m1"}}),
       [](scriptedSource& s, const capture::Atom& a, const std::string&, const std::string&) {
         capture::Atom m = a;
         m.Attrs["expanded"] = "true";
         s.put(m);
         return base::Result<void>{};
       },
       10s, "confirmed", "菜单展开状态已回读", 80ms, 100ms, {"menu", "clock"}},
      {"menu never opened", xAtom("menu", "press", "", {{"expanded", "false"}, {"uid", "m1"}}), nullptr, 10s, "unknown",
       "未确认菜单展开状态，请查看最新界面", 4s, 4300ms, {"clock"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    src = std::make_unique<scriptedSource>("app");
    host.list = {src.get()};
    ex = std::make_unique<Executor>(host, fakeTime(clock));
    src->put(c.atom);
    src->put(xAtom("clock", "text", "0"));
    src->onScan = [tick = 0](scriptedSource& s) mutable { s.put(xAtom("clock", "text", std::to_string(++tick))); };
    primed();
    src->onAct = c.onAct;
    wire::Job j = job("app/" + c.atom.Name, "press");
    j.Deadline = clock.now() + c.deadline;
    base::SteadyTime t0 = clock.steady();
    wire::JobResult r = run(j);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_GE(elapsedSince(t0), c.minWait);
    EXPECT_LE(elapsedSince(t0), c.maxWait);
    ASSERT_TRUE(r.Effect.contains("changed"));
    EXPECT_EQ(r.Effect.at("changed"), c.changed);
    EXPECT_EQ(r.Effect.at("ignored"), std::vector<std::string>{"clock"});
  }
}

TEST_F(ExecutorTest, LongSetAndLongEffectLists) {
  src->put(xAtom("field", "fill", "a"));
  src->put(xAtom("go", "press"));
  primed();
  std::string text;
  for (int k = 0; k < 2500; ++k) text += "字";
  src->onAct = [](scriptedSource& s, const capture::Atom& a, const std::string&, const std::string& arg) {
    capture::Atom f = s.atoms.at(a.Name);
    f.Value = base::utf8::cut(arg, kNormChars) + "…";  // the field shows a cut copy
    s.put(f);
    return base::Result<void>{};
  };
  wire::JobResult r = run(job("app/field", "set", text));
  EXPECT_EQ(r.Outcome, "confirmed");
  EXPECT_EQ(r.Detail, "超过 2000 字，只核对了前 2000 字");

  src->onAct = [](scriptedSource& s, const capture::Atom&, const std::string&, const std::string&) {
    for (int k = 0; k < 13; ++k) s.put(xAtom("row" + std::to_string(k), "text"));
    return base::Result<void>{};
  };
  r = run(job("app/go", "press"));
  EXPECT_EQ(r.Outcome, "changed");
  const auto& appeared = r.Effect.at("appeared");
  ASSERT_EQ(appeared.size(), 13u);
  EXPECT_EQ(appeared[11], "row11");
  EXPECT_EQ(appeared[12], "…共 13 个");
}

TEST_F(ExecutorTest, PreparationOfListsAndVerbs) {
  std::string longName(40, 'x');
  src->put(xAtom("rows", "list", "", {}, {"a", "b", "c", "d", "x"}));
  src->put(xAtom("twins", "list", "", {}, {"a", "same", "same"}));
  src->put(xAtom("field", "fill"));
  src->put(xAtom("off", "press", "", {{"disabled", "1"}}));
  primed();
  struct {
    wire::Job j;
    std::string outcome, detail, acted;
  } cases[] = {
      {job("app/rows", "act", "2"), "refused", "act 的参数要写成“第几项:动作名”", ""},
      {job("app/rows", "open", "9"), "failed", "没有第 9 项", ""},
      {job("app/rows", "open", "-1"), "failed", "没有第 -1 项", ""},
      {job("app/twins", "open", "0", "", "same"), "failed", "列表变了，而且有不止一项叫「same」，没有执行", ""},
      {job("app/rows", "open", "0", "", longName), "failed",
       "列表变了，「" + std::string(30, 'x') + "…」已经不在里面，没有执行", ""},
      {job("app/field", "press"), "refused", "field 是 fill，不支持 press", ""},
      {job("app/off", "press"), "refused", "off 现在是禁用状态，没有执行", ""},
      {job("app/rows", "open", "2", "", "x"), "noop", "已执行，但界面没有任何变化", "open rows 4"},
      {job("app/rows", "act", "4:删除", "", "x"), "noop", "已执行，但界面没有任何变化", "act rows 4:删除"},
  };
  for (auto& c : cases) {
    src->acts.clear();
    wire::JobResult r = run(c.j);
    EXPECT_EQ(r.Outcome, c.outcome) << c.j.Arg;
    EXPECT_EQ(r.Detail, c.detail) << c.j.Arg;
    EXPECT_EQ(src->acts, c.acted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.acted}) << c.j.Arg;
  }
}

TEST_F(ExecutorTest, MovedControl) {
  auto moves = [](std::vector<std::string> after) {
    return [after, first = true](scriptedSource& s, const capture::Atom& a, const std::string&,
                                 const std::string&) mutable -> base::Result<void> {
      if (!first) return {};
      first = false;
      s.put(xAtom(a.Name, a.Kind, "", a.Attrs, after));
      return base::fail(base::moved("控件已移动"));
    };
  };
  // No version: the list grew at its end, the row at the index is the same: acted again.
  src->put(xAtom("rows", "list", "", {}, {"a", "b", "c"}));
  primed();
  src->onAct = moves({"a", "b", "c", "d"});
  wire::JobResult r = run(job("app/rows", "open", "1", "", "b"));
  EXPECT_EQ(src->acts, (std::vector<std::string>{"open rows 1", "open rows 1"}));
  EXPECT_EQ(src->actedOn.back().Items.size(), 4u);
  EXPECT_NE(r.Outcome, "failed");

  // The row at the index changed: the moved error stands.
  src->acts.clear();
  src->put(xAtom("rows", "list", "", {}, {"a", "b", "c"}));
  primed();
  src->onAct = moves({"new", "a", "b", "c"});
  r = run(job("app/rows", "open", "1", "", "b"));
  EXPECT_EQ(src->acts, std::vector<std::string>{"open rows 1"});
  EXPECT_EQ(r.Outcome, "failed");
  EXPECT_EQ(r.Detail, "moved：控件已移动");

  // With a version the phone's view is stale: one read for the phone, then refused.
  src->acts.clear();
  src->put(xAtom("go", "press", "", {{"rev", "v1"}}));
  primed();
  src->onAct = moves({});
  int scans = src->scans;
  r = run(job("app/go", "press", "", "v1"));
  EXPECT_EQ(r.Outcome, "refused");
  EXPECT_EQ(r.Detail, "控件已移动，请按最新界面重新操作");
  EXPECT_EQ(src->scans, scans + 2);  // the pre-scan and the read after the move
  EXPECT_EQ(src->acts.size(), 1u);
}

TEST_F(ExecutorTest, TerminalWatchAnswersAtOnce) {
  auto term = std::make_unique<scriptedSource>("term");
  term->watchAtom = "watch";
  term->put(xAtom("watch", "pick", "", {}, {"pane 1", "pane 2"}));
  host.list = {term.get()};
  (void)host.sync(*term);
  base::SteadyTime t0 = clock.steady();
  wire::JobResult r = run(job("term/watch", "pick", "1"));
  EXPECT_EQ(r.Outcome, "confirmed");
  EXPECT_EQ(r.Detail, "已更新订阅");
  EXPECT_TRUE(r.Effect.empty());
  EXPECT_EQ(elapsedSince(t0), 0ns);
}

TEST_F(ExecutorTest, NewerJobOfTheSameKindSupersedesAWaitingOne) {
  src->put(xAtom("field", "fill", "a"));
  src->onAct = setsField();
  primed();
  wire::JobResult older, newer;
  {
    auto held = host.lock("app", {});  // a running action
    std::jthread a([&] { older = run(job("app/field", "set", "b")); });
    host.waitBegins(1);
    std::jthread b([&] { newer = run(job("app/field", "set", "c")); });
    host.waitBegins(2);
    held.unlock();
  }
  EXPECT_EQ(older.Outcome, "refused");
  EXPECT_EQ(older.Detail, "已有更新的同类操作，已跳过旧请求");
  EXPECT_EQ(newer.Outcome, "confirmed");
  EXPECT_EQ(src->acts, std::vector<std::string>{"set field c"});
}

TEST_F(ExecutorTest, JobsWaitingPastTheirDeadlineGiveUpWhileTheAppIsHeld) {
  src->put(xAtom("go", "press"));
  primed();
  constexpr int kJobs = 70;  // more than the agent runs at once
  std::vector<wire::JobResult> results(kJobs);
  {
    auto held = host.lock("app", {});  // an action that does not end
    std::vector<std::jthread> waiting;
    for (int i = 0; i < kJobs; ++i) {
      wire::Job j = job("app/go", "press");
      j.Deadline = clock.now() + 100ms;
      waiting.emplace_back([&, i, j] { results[i] = run(j); });
    }
    // Every one answers while the lock is still held.
  }
  for (const auto& r : results) {
    EXPECT_EQ(r.Outcome, "refused");
    EXPECT_EQ(r.Detail, "动作已过期，没有执行");
    EXPECT_TRUE(r.T.contains("lock"));
  }
  EXPECT_TRUE(src->acts.empty());
  EXPECT_EQ(run(job("app/go", "press")).Outcome, "noop");
  EXPECT_EQ(src->acts, std::vector<std::string>{"press go "});
}

TEST_F(ExecutorTest, ScanLoopPassesReportAndMarkNoise) {
  auto codex = std::make_unique<scriptedSource>("codex");
  codex->put(xAtom("threads", "list", "", {}, {"a", "b"}));
  codex->put(xAtom("go", "press"));
  codex->put(xAtom("clock", "text", "1"));
  host.list = {codex.get()};
  ex->scanned(*codex, clock.steady(), host.sync(*codex));  // first push: no noise
  codex->put(xAtom("clock", "text", "2"));
  ex->scanned(*codex, clock.steady(), host.sync(*codex));  // changed by itself: noise
  EXPECT_EQ(lines, (std::vector<std::string>{"source codex threads", "threads codex 2"}));
  codex->onScan = [tick = 2](scriptedSource& s) mutable { s.put(xAtom("clock", "text", std::to_string(++tick))); };
  wire::JobResult r = run(job("codex/go", "press"));
  EXPECT_EQ(r.Outcome, "unknown");
  EXPECT_EQ(r.Effect.at("ignored"), std::vector<std::string>{"clock"});
}

TEST(ExecutorTables, ItemKeys) {
  capture::Atom rows = xAtom("rows", "list", "", {}, {"a", "b"});
  EXPECT_EQ(itemAt(rows, "1:删除"), "=b");
  EXPECT_EQ(itemAt(rows, "5"), "?5rows");
}

// Over the accessibility source and the stand-in probe: the field changes on do.
class ExecutorProbe : public capture::testing::AXFixture {};

TEST_F(ExecutorProbe, SetThroughTheProbeIsConfirmed) {
  const std::string bundle = "com.example.notes";
  scenario({{"start", capture::testing::treeOf("Window \"Notes\"\n  TextField d=\"Title\" set v=\"old\"\n", bundle)},
            {"after", capture::testing::treeOf("Window \"Notes\"\n  TextField d=\"Title\" set v=\"new\"\n", bundle)}},
           {{bundle, "start"}}, R"([{"match": {"op": "do", "act": "set"}, "tree": "after"}])");
  auto d = driver(bundle);
  scriptedHost host;
  host.list = {d.get()};
  base::FakeClock fake;
  Executor ex(host, fakeTime(fake));
  auto first = host.sync(*d);
  ASSERT_FALSE(first.err) << first.err->text();
  std::string field;
  for (auto& [name, a] : first.atoms)
    if (a.Kind == "fill") field = name;
  ASSERT_FALSE(field.empty());
  wire::Job j;
  j.ID = "p1";
  j.Addr = d->App() + "/" + field;
  j.Verb = "set";
  j.Arg = "new";
  j.Rev = first.atoms.at(field).Attrs["rev"];
  j.Deadline = fake.now() + 10s;
  wire::JobResult r = ex.Do(j);
  EXPECT_EQ(r.Outcome, "confirmed") << r.Detail;
  EXPECT_EQ(r.Effect.at("changed"), std::vector<std::string>{field});
  EXPECT_EQ(d->budget, kBudgetLoop);
}

// A shared-folder source that says whether its folder still holds.
struct sharedFolderFake final : capture::Driver, capture::sharedProject {
  std::string app = "files";
  capture::sharedFolderInfo info;
  base::Result<void> Act(const capture::Atom&, const std::string&, const std::string&) override { return {}; }
  std::string App() override { return app; }
  base::Result<std::vector<capture::Atom>> Scan() override { return std::vector<capture::Atom>{}; }
  capture::sharedFolderInfo sharedFolderNow() override { return info; }
};

TEST(TriggerFolders, TheFirstFilesSourceWhileItsFolderHolds) {
  auto make = [](std::string app, bool held, std::string root) {
    auto d = std::make_unique<sharedFolderFake>();
    d->app = std::move(app);
    d->info = {root, root + "-real", "id", "/fake-home", held};
    return d;
  };
  std::string home = base::env::get("HOME");
  struct {
    std::vector<std::tuple<std::string, bool, std::string>> srcs;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {{}, {"", home}},
      {{{"files", true, "/p"}}, {"/p", "/fake-home"}},
      {{{"files", false, "/p"}, {"files", true, "/q"}}, {"", home}},
      {{{"other", true, "/o"}, {"files", true, "/q"}}, {"/q", "/fake-home"}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<capture::Driver>> ds;
    for (const auto& [app, held, root] : c.srcs) ds.push_back(make(app, held, root));
    EXPECT_EQ(triggerFolders(ds), c.want);
  }
}

}  // namespace
}  // namespace agent
