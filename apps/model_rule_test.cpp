#include "apps/model_rule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/chat_parts.h"
#include "apps/chat_testing.h"
#include "base/files.h"

namespace apps {
namespace {

using capture::Atom;
using capture::Item;

// ORVIK_HOME in a fresh folder for the test's length.
struct homeFixture : ::testing::Test {
  std::string home;
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-rule-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("ORVIK_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(home);
    ::unsetenv("ORVIK_HOME");
  }
  void writeRules(const std::string& text) {
    std::ofstream(home + "/codex-model-rule.json") << text;
  }
  std::string readRules() {
    auto t = base::files::readBounded(home + "/codex-model-rule.json", 1 << 20);
    return t ? *t : "";
  }
};

// One Codex scan as the chat reader marks it with the empty rule.
struct lessonView {
  std::string label = "GPT-5 High";
  std::string expanded = "0";
  std::string context = "c1";
  std::string text = "draft";
  std::vector<std::string> menu;
  bool bind = true;
  std::vector<Atom> atoms() const {
    Atom draft{.Name = "draft", .Kind = "fill", .Value = text};
    draft.Attrs = {{"context", context}, {"rev", "d1"}};
    Atom button{.Name = "model", .Kind = "press", .Value = label};
    button.Attrs = {{"context", context}, {"rev", "b1"}, {"role", "AXPopUpButton"}, {"expanded", expanded}};
    std::vector<Atom> out{draft, button};
    if (!menu.empty()) {
      Atom list{.Name = "list", .Kind = "list"};
      list.Attrs = {{"rev", "l1"}, {"role", "AXGroup"}};
      int ref = 10;
      for (const std::string& t : menu) {
        Item it{.Text = t, .ref = ref++};
        it.Attrs = {{"role", "AXMenuItem"}};
        list.Items.push_back(it);
      }
      out.push_back(list);
    }
    if (bind) bindModelRule(out, {});
    return out;
  }
};

const lessonView kClosed{};
const lessonView kRoot{.expanded = "1", .menu = {"切换模型 · GPT-5 · 高", "推理强度 · 高"}};
const lessonView kModels{.expanded = "1", .menu = {"GPT-5", "o3", "gpt-5.1-codex"}};

struct lessonRun {
  explicit lessonRun(std::vector<lessonView> v = {}) : views(std::move(v)) {}
  std::vector<lessonView> views;
  std::string version = "26.1";
  base::FakeClock clock;
  std::ostringstream out;
  size_t scans = 0;
  base::Result<void> run(const std::vector<std::string>& words) {
    trainOptions o;
    o.clock = &clock;
    o.sleep = [this](std::chrono::nanoseconds d) { clock.advance(d); };
    o.out = &out;
    o.scan = [this]() -> base::Result<lessonScan> {
      const lessonView& v = views[std::min(scans++, views.size() - 1)];
      return lessonScan{version, v.atoms()};
    };
    return trainModel(words, o);
  }
};

TEST_F(homeFixture, LearnWritesTheRuleAndRollbackSwapsIt) {
  lessonRun lesson({kClosed, kRoot, kModels, kClosed});
  auto r = lesson.run({"learn"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(lesson.out.str(), "已验证模型入口「切换模型」，下次共享时生效\n");
  EXPECT_EQ(readRules(),
            R"({"Current":{"Version":"26.1","Entry":"切换模型","Separator":" · "},"Previous":{"Version":"","Entry":"","Separator":""}})"
            "\n");
  struct stat st{};
  ASSERT_EQ(::stat((home + "/codex-model-rule.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rules = readModelRules();
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->first, (modelRule{"26.1", "切换模型", " · "}));

  // The same rule again: the line, but no write.
  std::filesystem::last_write_time(home + "/codex-model-rule.json", std::filesystem::file_time_type{});
  lessonRun again({kClosed, kRoot, kModels, kClosed});
  ASSERT_TRUE(again.run({"learn"}));
  EXPECT_EQ(std::filesystem::last_write_time(home + "/codex-model-rule.json"), std::filesystem::file_time_type{});

  lessonRun rollback;
  ASSERT_TRUE(rollback.run({"rollback"}));
  EXPECT_EQ(rollback.out.str(), "已恢复上一版模型菜单规则\n");
  rules = readModelRules();
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->first.empty());
  EXPECT_EQ(rules->second.Entry, "切换模型");
  ASSERT_TRUE(rollback.run({"rollback"}));
  EXPECT_EQ(readModelRules()->first.Entry, "切换模型");
  for (const auto& e : std::filesystem::directory_iterator(home))
    EXPECT_EQ(e.path().filename(), "codex-model-rule.json");
}

TEST_F(homeFixture, CommandWordsAndRuleFiles) {
  lessonRun lesson;
  struct Case {
    std::string what;
    std::string file;  // "-": none
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {"no word", "-", {}, "请从 Mac 的 Codex 来源启动示范"},
      {"two words", "-", {"learn", "now"}, "请从 Mac 的 Codex 来源启动示范"},
      {"nothing to roll back", "-", {"rollback"}, "没有可回退的规则"},
      {"unknown word", "-", {"teach"}, "未知操作"},
      {"too large", std::string(2049, ' '), {"rollback"}, "无法读取本地模型规则"},
      {"not JSON", "{\"Current\":", {"rollback"}, "无法读取本地模型规则"},
      {"wrong type", R"({"Current":"x"})", {"rollback"}, "无法读取本地模型规则"},
      {"bad separator", R"({"Current":{"Version":"1","Entry":"切换模型","Separator":" / "}})", {"rollback"},
       "模型规则无效"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(home + "/codex-model-rule.json");
    if (c.file != "-") writeRules(c.file);
    auto r = lesson.run(c.words);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    if (c.file != "-") EXPECT_EQ(readRules(), c.file) << c.what;
    else EXPECT_FALSE(base::files::exists(home + "/codex-model-rule.json")) << c.what;
  }
  // Keys match without regard to case; only the current rule: rollback empties it.
  writeRules(R"({"current":{"version":"26.1","entry":"切换模型","separator":" · "}})");
  ASSERT_TRUE(lesson.run({"rollback"}));
  auto rules = readModelRules();
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->first.empty());
  EXPECT_EQ(rules->second.Version, "26.1");
  ::setenv("ORVIK_HOME", "", 1);
  auto r = lesson.run({"rollback"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "请从 Mac 的 Codex 来源启动示范");
}

TEST_F(homeFixture, LessonFailures) {
  lessonView otherText = kModels;
  otherText.text = "changed";
  lessonView chosen{.label = "o3 High", .expanded = "1", .menu = {"GPT-5", "o3", "gpt-5.1-codex"}};
  lessonView twoEntries{.expanded = "1", .menu = {"切换模型 · GPT-5 · 高", "更换模型 · GPT-5 · 低", "推理强度 · 高"}};
  lessonView noSession = kClosed;
  noSession.context = "";
  lessonView noModel{.label = "Settings"};
  struct Case {
    std::string what;
    std::vector<lessonView> views;
    std::string error;
  } cases[] = {
      {"menu open at the start", {kRoot}, "请先关闭模型菜单再示范"},
      {"two entries", {kClosed, twoEntries}, "多个模型入口，未保存"},
      {"another model chosen", {kClosed, kRoot, chosen}, "会话、版本、模型或草稿有变化，未更新规则"},
      {"draft typed", {kClosed, kRoot, otherText}, "会话、版本、模型或草稿有变化，未更新规则"},
      {"straight to the model list", {kClosed, kModels}, "未观察到上层菜单，请在第一层稍停再继续"},
      {"no conversation", {noSession}, "请在 Codex 打开一个能看见模型名称的会话"},
      {"no model", {noModel}, "无法读取当前模型"},
      {"never closed", {kClosed, kRoot, kModels}, "未观察到完整的菜单展开和收起，已保留原规则"},
  };
  for (const Case& c : cases) {
    lessonRun lesson(c.views);
    auto r = lesson.run({"learn"});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_FALSE(base::files::exists(home + "/codex-model-rule.json")) << c.what;
  }
  trainOptions o;
  o.scan = []() -> base::Result<lessonScan> { return base::fail(base::Error("probe gone")); };
  auto r = trainModel({"learn"}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "未能读取 Codex，请检查辅助功能授权");
}

TEST(LessonEntry, TakesTheEntryForTheModel) {
  std::vector<Atom> atoms = lessonView{.expanded = "1", .menu = {"切换模型 · GPT-5 · 高", "推理强度 · 高"}}.atoms();
  auto e = lessonEntry(atoms, "26.1", "GPT-5");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (modelRule{"26.1", "切换模型", " · "}));
  auto none = lessonEntry(atoms, "26.1", "o3");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The agent's Codex scans: the learned rule only on the Codex version it was learned on.
TEST(LearnedRule, OnlyForItsVersion) {
  testing::ChatWindow w("com.openai.codex");
  ConversationParts parts;
  struct Case {
    std::string learnedOn, scanned, stage;
  } cases[] = {{"26.1", "26.1", "root"}, {"26.0", "26.1", ""}, {"", "26.1", ""}};
  for (const Case& c : cases) {
    useModelRule(c.learnedOn.empty() ? modelRule{} : modelRule{c.learnedOn, "切换模型", " · "});
    w.d->Version = c.scanned;
    lessonView root{.expanded = "0", .menu = {"切换模型 · GPT-5 · 高", "推理强度 · 高"}};
    root.bind = false;
    std::vector<Atom> atoms = root.atoms();
    parts.bindModelRule(*w.d, atoms);
    EXPECT_EQ(atoms[1].Attrs["menuStage"], c.stage) << c.learnedOn;
    EXPECT_EQ(atoms[1].Attrs["browseModels"], c.stage.empty() ? "1" : "") << c.learnedOn;
  }
  useModelRule({});
}

}  // namespace
}  // namespace apps
