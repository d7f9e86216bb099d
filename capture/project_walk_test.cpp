#include "capture/project_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(ProjectWalk, SensitiveNames) {
  for (std::string_view s : {"", "  ", ".env", ".ENV.local", ".env-prod", ".env_x", "id_rsa.pub", "my_id_ed25519",
                             "server.pem", "a.KEY", "x.p12", "Service-Account-1.json", "private-key.txt", "secrets.yml",
                             "credentials.json", ".DS_Store", "Thumbs.db", "app.keystore", "local.env"})
    EXPECT_TRUE(isSensitiveName(s)) << s;
  for (std::string_view s : {"README.md", ".envrc", "environment.ts", "service-account.yaml", "keys", "pem", "src/a.pem.txt"})
    EXPECT_FALSE(isSensitiveName(s)) << s;
}

TEST(ProjectWalk, GitignoreSensitiveAndHiddenEntriesAreLeftOut) {
  base::testing::TempDir d;
  base::testing::lay(d.path(), {{".gitignore", "# built\ndist/\n/docs/*.md\n!keep.md\n\nlogs\n"},
                 {"dist/app.js", ""},
                 {"docs/a.md", ""},
                 {"docs/b.txt", ""},
                 {"docs/deep/c.md", ""},
                 {"logs/", ""},
                 {"src/logs", ""},
                 {"src/main.go", ""},
                 {".env.local", ""},
                 {"id_rsa.pub", ""},
                 {"server.pem", ""},
                 {"node_modules/x/index.js", ""},
                 {".github/workflows/ci.yml", ""},
                 {".hidden", ""},
                 {"Build/out.o", ""}});
  fs::create_symlink(d / "src", d / "link");
  auto ws = scanWorkspaceFiles(d.path());
  EXPECT_EQ(ws.files, (Names{"docs/b.txt", "docs/deep/c.md", "src/main.go"}));
  EXPECT_EQ(ws.dirs, (Names{"docs/", "docs/deep/", "src/"}));

  auto rules = loadGitignoreRules(d.path());
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].pattern, "dist");
  EXPECT_TRUE(rules[0].dirOnly);
  EXPECT_EQ(rules[1].pattern, "docs/*.md");
  EXPECT_TRUE(rules[1].hasSlash);
  EXPECT_FALSE(rules[2].hasSlash);
  EXPECT_TRUE(matchesGitignore(rules, "dist", true));
  EXPECT_FALSE(matchesGitignore(rules, "dist", false));  // the rule is for folders only
  EXPECT_FALSE(matchesGitignore(rules, "docs/a.md/x", false));
  std::vector<gitignoreRule> nested{{"vendor/lib", false, true}};
  EXPECT_TRUE(matchesGitignore(nested, "vendor/lib/x.js", false));  // below a folder that matches
  EXPECT_FALSE(matchesGitignore(nested, "vendor/library", false));
  EXPECT_FALSE(matchesGitignore({}, "anything", false));
}

TEST(ProjectWalk, DepthAndCountLimits) {
  base::testing::TempDir d;
  base::testing::lay(d.path(), {{"a/b/c/d/e/x.txt", ""}, {"a/b/c/d/e/f/y.txt", ""}});
  auto ws = scanWorkspaceFiles(d.path());
  EXPECT_EQ(ws.files, (Names{"a/b/c/d/e/x.txt"}));  // the folder at depth 5 is listed, not entered
  EXPECT_EQ(ws.dirs, (Names{"a/", "a/b/", "a/b/c/", "a/b/c/d/", "a/b/c/d/e/", "a/b/c/d/e/f/"}));

  base::testing::TempDir many;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 300; ++i) entries.emplace_back("f" + std::to_string(1000 + i) + ".txt", "");
  for (int i = 0; i < 90; ++i) entries.emplace_back("d" + std::to_string(100 + i) + "/", "");
  base::testing::lay(many.path(), entries);
  ws = scanWorkspaceFiles(many.path());
  EXPECT_EQ(ws.files.size(), kWalkFilesMax);
  EXPECT_EQ(ws.dirs.size(), kWalkDirsMax);
  EXPECT_EQ(ws.dirs.front(), "d100/");
  EXPECT_EQ(ws.files.back(), "f1249.txt");
}

}  // namespace
}  // namespace capture
