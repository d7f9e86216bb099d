#include "menubar/core/reports.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ReportsTest : public ::testing::Test {
 protected:
  base::SteadyTime t0{seconds(1000)};
  base::SysTime wall{seconds(1767225600)};
  SourceSet scope{Source::codex, Source::files, Source::gravity};
  SourceReports r;
  bool feed(std::string_view line, base::SteadyTime at) { return r.accept(line, scope, at, wall); }
};

TEST_F(ReportsTest, LinesOfSourceStates) {
  struct Case {
    std::string_view line;
    bool changed;
  };
  const Case cases[] = {
      {"source  codex   editor", true},
      {" source codex editor ", false},
      {"source codex", false},
      {"source codex editor extra", false},
      {"source\tcodex editor", false},
      {"source codex Editor", false},
      {"source claude editor", false},      // not in scope
      {"source gravity editor", false},     // the case name is no wire id
      {"Source codex content", false},
      {"source codex content", true},
  };
  for (const Case& c : cases) EXPECT_EQ(feed(c.line, t0), c.changed) << c.line;
  EXPECT_EQ(r.fresh(Source::codex, t0), SourceEvidence::content);
  EXPECT_EQ(r.fresh(Source::claude, t0), std::nullopt);
}

TEST_F(ReportsTest, WireIdOfAntigravityOnlyInScope) {
  EXPECT_TRUE(feed("source antigravity editor", t0));
  EXPECT_EQ(r.fresh(Source::gravity, t0), SourceEvidence::editor);
  SourceReports other;
  EXPECT_FALSE(other.accept("source antigravity editor", {Source::codex}, t0, wall));
}

TEST_F(ReportsTest, FreshnessBoundaries) {
  EXPECT_FALSE(r.expired(Source::files, t0));
  EXPECT_TRUE(feed("source files folder", t0));
  EXPECT_FALSE(feed("source files folder", t0 + milliseconds(17999)));
  // The repeat renewed the instant: fresh again from there.
  EXPECT_EQ(r.fresh(Source::files, t0 + milliseconds(17999) + milliseconds(17999)), SourceEvidence::folder);
  base::SteadyTime last = t0 + milliseconds(17999);
  EXPECT_EQ(r.fresh(Source::files, last + seconds(18)), std::nullopt);
  EXPECT_TRUE(r.expired(Source::files, last + seconds(18)));
  EXPECT_FALSE(r.expired(Source::files, last + milliseconds(17999)));
  EXPECT_EQ(r.lastSync(Source::files), wall);
  EXPECT_TRUE(feed("source files folder", last + seconds(18)));
}

TEST_F(ReportsTest, ThreadCounts) {
  struct Case {
    std::string_view line;
    int afterMs;
    bool changed;
    std::optional<long long> count;
  };
  const Case cases[] = {
      {"threads codex 3", 0, true, 3},
      {"threads codex 3", 59999, false, 3},
      {"threads codex -1", 0, false, 3},
      {"threads codex x", 0, false, 3},
      {"threads codex", 0, false, 3},
      {"threads codex 3x", 0, false, 3},
      {"threads codex ++4", 0, false, 3},
      {"threads codex +4", 0, true, 4},
      {"threads codex 4", 60000, true, 4},
      {"threads codex 99999999999999999999", 0, false, 4},
  };
  base::SteadyTime at = t0;
  for (const Case& c : cases) {
    at += milliseconds(c.afterMs);
    EXPECT_EQ(feed(c.line, at), c.changed) << c.line;
    EXPECT_EQ(r.threads(Source::codex, at), c.count) << c.line;
  }
  EXPECT_EQ(r.threads(Source::codex, at + seconds(60)), std::nullopt);
  EXPECT_FALSE(r.expired(Source::codex, at));  // a count alone is no state
}

TEST(AuditTest, LinesAndLabels) {
  struct Case {
    std::string_view line;
    bool parsed;
    std::string_view app, action, outcome;
    AuditCategory category;
    bool blocked;
  };
  const Case cases[] = {
      {"audit codex send ok", true, "Codex", "发送消息", "已执行", AuditCategory::input, false},
      {"audit tunnel tunnel paused", true, "本地隧道", "打开隧道", "隐私拦截", AuditCategory::blocked, true},
      {"audit codex attach failed", true, "Codex", "传图", "执行失败", AuditCategory::media, true},
      {"audit tunnel open refused", true, "本地隧道", "切换会话", "已拒绝", AuditCategory::tunnel, true},
      {"audit term tunnel confirmed", true, "Terminal", "打开隧道", "已执行", AuditCategory::tunnel, false},
      {"audit media action unknown", true, "剪贴板媒体", "远控操作", "待核对", AuditCategory::input, false},
      {"audit  files   files ok ", true, "项目文件", "文件访问", "已执行", AuditCategory::input, false},
      {"audit codex reply ok", false, {}, {}, {}, {}, false},
      {"audit gravity send ok", false, {}, {}, {}, {}, false},
      {"audit codex send done", false, {}, {}, {}, {}, false},
      {"audit codex send", false, {}, {}, {}, {}, false},
      {"audit codex send ok now", false, {}, {}, {}, {}, false},
      {"Audit codex send ok", false, {}, {}, {}, {}, false},
  };
  base::SysTime at{std::chrono::seconds(1767225600)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = AuditEntry::parse(c.line, at);
    ASSERT_EQ(e.has_value(), c.parsed);
    if (!e) continue;
    EXPECT_EQ(e->timestamp, at);
    EXPECT_EQ(e->appLabel(), c.app);
    EXPECT_EQ(e->actionLabel(), c.action);
    EXPECT_EQ(e->outcomeLabel(), c.outcome);
    EXPECT_EQ(e->category(), c.category);
    EXPECT_EQ(e->isBlocked(), c.blocked);
  }
  auto a = AuditEntry::parse("audit codex send ok", at);
  auto b = AuditEntry::parse("audit codex send ok", at);
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(rawValue(AuditCategory::blocked), "隐私拦截");
}

}  // namespace
}  // namespace kelvane
