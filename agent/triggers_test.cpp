#include "agent/triggers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

TEST(TriggerScan, BranchesOfAWorktreeComeFromTheMainRepository) {
  base::testing::TempDir d;
  base::testing::lay(d.path(), {{"wt/.git", "gitdir: ../main/.git/worktrees/x\n"},
                 {"main/.git/worktrees/x/HEAD", "ref: refs/heads/feature/login\n"},
                 {"main/.git/worktrees/x/commondir", "../..\n"},
                 {"main/.git/HEAD", "ref: refs/heads/main\n"},
                 {"main/.git/refs/heads/main", "abc\n"},
                 {"main/.git/refs/heads/feature/login", "abc\n"},
                 {"main/.git/refs/heads/.lock", "abc\n"},
                 {"main/.git/packed-refs", "# pack-refs with: peeled\nabc refs/heads/old\n^def\nabc refs/tags/v1\n"
                                           "abc refs/heads/main\nabc refs/heads/-bad\n"}});
  EXPECT_EQ(scanGitBranches(d / "wt"), (Names{"feature/login", "main", "old"}));
  EXPECT_EQ(scanGitBranches(d / "main"), (Names{"main", "feature/login", "old"}));
  EXPECT_TRUE(scanGitBranches(d.path()).empty());

  base::testing::lay(d.path(), {{"bad/.git", "not a git file"}});
  EXPECT_TRUE(scanGitBranches(d / "bad").empty());
}

TEST(TriggerScan, FortyBranchesListThirtyWithTheCurrentFirst) {
  base::testing::TempDir d;
  std::vector<std::pair<std::string, std::string>> entries{{".git/HEAD", "ref: refs/heads/b39\n"}};
  for (int i = 0; i < 40; ++i) entries.emplace_back(".git/refs/heads/b" + std::string(i < 10 ? "0" : "") + std::to_string(i), "");
  base::testing::lay(d.path(), entries);
  auto names = scanGitBranches(d.path());
  ASSERT_EQ(names.size(), kBranchesMax);
  EXPECT_EQ(names[0], "b39");
  EXPECT_EQ(names[1], "b00");
  EXPECT_EQ(names.back(), "b28");
}

TEST(TriggerScan, SkillsWorkflowsAndAgents) {
  base::testing::TempDir project, home;
  base::testing::lay(project.path(), {{".claude/skills/deploy/SKILL.md", ""},
                       {".claude/skills/lint.md", ""},
                       {".claude/skills/README.md", ""},
                       {".claude/skills/notes.pdf", ""},
                       {".claude/skills/.hidden", ""},
                       {".claude/commands/review.toml", ""},
                       {".agent/workflows/ship.yaml", ""},
                       {".claude/agents/helper.md", ""}});
  base::testing::lay(home.path(), {{".codex/skills/deploy/", ""},
                    {".codex/skills/index.md", ""},
                    {".gemini/antigravity/skills/draw.MD", ""},
                    {".gemini/workflows/ship.yml", ""},
                    {".agents/agents/scout.txt", ""}});
  auto got = scanInstalledSkillsAndWorkflows(project.path(), home.path());
  EXPECT_EQ(got.skills, (Names{"deploy", "draw", "lint"}));
  EXPECT_EQ(got.workflows, (Names{"review", "ship"}));
  EXPECT_EQ(got.agents, (Names{"helper", "scout"}));

  got = scanInstalledSkillsAndWorkflows("", home.path());
  EXPECT_EQ(got.skills, (Names{"deploy", "draw"}));
  EXPECT_EQ(got.agents, (Names{"scout"}));
}

TEST(TriggerCatalogTest, WithoutProjectOnlyTheHomePart) {
  base::testing::TempDir home;
  base::testing::lay(home.path(), {{".claude/commands/fix.md", ""}});
  base::FakeClock clock;
  TriggerCatalog c = scanTriggerCatalog("", home.path(), " Codex ", &clock);
  EXPECT_EQ(base::json::encode(triggerCatalogValue(c)),
            R"({"files":[],"dirs":[],"skills":[],"workflows":["fix"],"branches":[],"projects":[],"agents":[],)"
            R"("app":"codex","scannedAt":1767225600000})");
  TriggerCatalog gone = scanTriggerCatalog(home / "missing", home.path(), "", &clock);
  EXPECT_TRUE(gone.RootName.empty());
  EXPECT_TRUE(gone.Projects.empty());
  EXPECT_EQ(gone.Workflows, (Names{"fix"}));
}

TEST(TriggerCatalogTest, ProjectPartAndJsonOrder) {
  base::testing::TempDir d, home;
  base::testing::lay(d.path(), {{"demo/src/a.ts", ""}, {"demo/.git/HEAD", "ref: refs/heads/main\n"}, {"demo/.git/refs/heads/main", ""},
                 {"demo/.claude/skills/ship.md", ""}});
  base::FakeClock clock;
  TriggerCatalog c = scanTriggerCatalog(" " + (d / "demo") + "/ ", home.path(), "", &clock);
  EXPECT_EQ(base::json::encode(triggerCatalogValue(c)),
            R"({"rootName":"demo","files":["src/a.ts"],"dirs":["src/"],"skills":["ship"],"workflows":[],)"
            R"("branches":["main"],"projects":["demo"],"agents":[],"scannedAt":1767225600000})");
}

TEST(TriggerCatalogTest, CacheKeepsAScanFor30sPerProjectHomeAndApp) {
  base::testing::TempDir d;
  base::testing::lay(d.path(), {{"a.txt", ""}});
  base::FakeClock clock;
  triggerCache cache(clock);
  TriggerCatalog first = cache.getOrScan(d.path(), "", "codex");
  base::testing::lay(d.path(), {{"b.txt", ""}});
  clock.advance(29s);
  TriggerCatalog same = cache.getOrScan(d.path(), "", " CODEX ");
  EXPECT_EQ(same.ScannedAt, first.ScannedAt);
  EXPECT_EQ(same.Files, (Names{"a.txt"}));
  TriggerCatalog other = cache.getOrScan(d.path(), "", "claude");
  EXPECT_NE(other.ScannedAt, first.ScannedAt);
  EXPECT_EQ(other.Files, (Names{"a.txt", "b.txt"}));
  clock.advance(1s);
  TriggerCatalog fresh = cache.getOrScan(d.path(), "", "codex");
  EXPECT_EQ(fresh.ScannedAt, first.ScannedAt + 30000);
}

TEST(TriggerCatalogTest, FetchAnswers) {
  base::testing::TempDir d;
  base::testing::lay(d.path(), {{"a.txt", ""}});
  base::FakeClock clock;
  triggerCache cache(clock);
  auto refused = fetchTriggers(cache, "list", {}, d.path(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, 404);
  EXPECT_EQ(refused.error().Msg, "不支持的触发器索引操作：list");

  auto out = fetchTriggers(cache, "index", {{"app", {" Codex ", "x"}}, {"project", {"ignored"}}}, d.path(), "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Type, "application/json");
  EXPECT_EQ(out->Status, 0);
  auto v = base::json::parse(out->Body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("app").as_string(), "codex");
  EXPECT_EQ(v->as_object().at("files").as_array().size(), 1u);
}

}  // namespace
}  // namespace agent
