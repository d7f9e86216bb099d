// The Codex model menu from the phone through orvik up and the real probe: the press that
// reads the model choices and a choice read back, with the app's reactions scripted in the
// scenario; and the train-model command word.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/e2e.h"
#include "base/process.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/testing.h"
#include "base/utf8.h"
#include "tests/codex_up.h"

namespace {

namespace json = base::json;
using base::e2e::eventually;
using base::testing::TempDir;

const char* const kModelTrees[] = {"codex-model-closed", "codex-model-list",         "codex-model-effort",
                                   "codex-model-chosen", "codex-model-root",          "codex-model-learned-root", "codex-model-typed"};

// orvik up on the Codex model menu trees.
struct CodexMenuUp : tests::CodexUp {
  void start(const std::string& first, const std::vector<std::string>& rules) {
    tests::CodexUp::start({std::begin(kModelTrees), std::end(kModelTrees)}, first, rules);
  }
};

const std::string kOpensList = R"({"match":{"op":"do","act":"press","label":"GPT-5 High"},"tree":"codex-model-list"})";
const std::string kChoosesO3 = R"({"match":{"op":"do","label":"o3"},"tree":"codex-model-chosen"})";

struct MenuCase {
  const char* name;
  const char* start;
  std::vector<std::string> rules;
  const char* atom;   // "model" or "list"
  const char* verb;
  const char* arg;
  const char* item;   // the item text the phone saw
  const char* outcome;
  const char* detail;
  std::vector<std::string> sent;
};

const MenuCase kMenuCases[] = {
    {"choices read", "codex-model-closed", {kOpensList}, "model", "press", "choices", "", "confirmed",
     "已读取当前会话的可选模型", {"press GPT-5 High"}},
    {"choices driven through the first level", "codex-model-closed",
     {R"({"match":{"op":"do","act":"press","label":"GPT-5 High"},"tree":"codex-model-root"})",
      R"({"match":{"op":"do","act":"press","label":""},"tree":"codex-model-list"})"},
     "model", "press", "choices", "", "confirmed", "已读取当前会话的可选模型", {"press GPT-5 High", "press "}},
    {"choices stopped by a draft typed on the Mac", "codex-model-closed",
     {R"({"match":{"op":"do","act":"press","label":"GPT-5 High"},"tree":"codex-model-typed"})"}, "model", "press",
     "choices", "", "unknown", "Mac 草稿已变化或无法核对，已停止展开，未选择模型", {"press GPT-5 High"}},
    {"a choice while a draft was typed on the Mac", "codex-model-list",
     {R"({"match":{"op":"do","label":"o3"},"tree":"codex-model-typed"})"}, "list", "open", "1", "o3", "unknown",
     "Mac 草稿已变化或无法核对，请查看当前模型和草稿", {"press o3"}},
    {"choices while the menu is open", "codex-model-list", {}, "model", "press", "choices", "", "refused",
     "模型菜单已变化", {}},
    {"choices the app never shows", "codex-model-closed", {}, "model", "press", "choices", "", "unknown",
     "无法确认模型列表，未选择模型", {"press GPT-5 High"}},
    {"a model chosen and read back", "codex-model-list", {kChoosesO3}, "list", "open", "1", "o3", "confirmed",
     "已回读模型菜单", {"press o3"}},
    {"a model choice the app ignores", "codex-model-list", {}, "list", "open", "1", "o3", "unknown",
     "尚未核对模型，请查看当前会话的模型名称", {"press o3"}},
};

class ModelMenuActs : public ::testing::TestWithParam<MenuCase> {};

TEST_P(ModelMenuActs, OutcomeAndRequestsSent) {
  const MenuCase& c = GetParam();
  CodexMenuUp codex;
  ASSERT_NO_FATAL_FAILURE(codex.start(c.start, c.rules));
  std::string atoms = codex.atomsWith(c.atom, "rev");
  auto r = codex.act(c.atom, c.verb, c.arg, tests::codexAttr(atoms, c.atom, "rev"), c.item);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::e2e::jsonField(r.body, "outcome"), c.outcome) << r.body;
  EXPECT_EQ(base::e2e::jsonField(r.body, "detail"), c.detail) << r.body;
  EXPECT_EQ(tests::probeDoRequests(codex.log), c.sent) << r.body;
}

INSTANTIATE_TEST_SUITE_P(Codex, ModelMenuActs, ::testing::ValuesIn(kMenuCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

// The phone follows the menu: the choices open, then a choice sent for the closed button is
// refused because the menu has moved on, and nothing more reaches the app.
TEST(ModelMenuFlow, AChoiceForAnEarlierLevelIsRefused) {
  CodexMenuUp codex;
  ASSERT_NO_FATAL_FAILURE(codex.start("codex-model-closed", {kOpensList, kChoosesO3}));
  std::string closed = codex.atomsWith("model", "browseModels");
  std::string oldRev = tests::codexAttr(closed, "model", "rev");
  auto open = codex.act("model", "press", "choices", oldRev);
  ASSERT_EQ(base::e2e::jsonField(open.body, "outcome"), "confirmed") << open.body;
  std::string listed = codex.atomsWith("list", "modelMenu");
  EXPECT_EQ(tests::codexAttr(listed, "list", "modelMenu"), "models");
  EXPECT_EQ(tests::codexAttr(listed, "model", "menuStage"), "models");
  auto again = codex.act("model", "press", "choices", oldRev);
  EXPECT_EQ(base::e2e::jsonField(again.body, "outcome"), "refused") << again.body;
  EXPECT_EQ(base::e2e::jsonField(again.body, "detail"), "控件状态已过期，请按最新界面重新操作") << again.body;
  auto choose = codex.act("list", "open", "1", tests::codexAttr(listed, "list", "rev"), "o3");
  EXPECT_EQ(base::e2e::jsonField(choose.body, "outcome"), "confirmed") << choose.body;
  EXPECT_EQ(tests::probeDoRequests(codex.log), (std::vector<std::string>{"press GPT-5 High", "press o3"}));
}

// train-model learn watching Codex through the probe, on the committed replay of a
// demonstration (the menu opened, the model list shown, the menu closed). The program reads its
// packs from ../Resources/packs beside itself as it was started: here a link in a bundle layout
// to the built program, as in the build tree.
TEST(TrainModel, LearnsTheEntryFromADemonstration) {
  TempDir tmp;
  const std::string src = ORVIK_TEST_SOURCE_DIR;
  std::filesystem::create_directories(tmp / "app/MacOS");
  std::filesystem::create_directories(tmp / "app/Resources/packs");
  std::filesystem::create_symlink(ORVIK_BIN, tmp / "app/MacOS/orvik");
  std::filesystem::copy(src + "/testdata/packs/codex", tmp / "app/Resources/packs/codex");
  const std::string home = tmp / "home";
  std::vector<std::string> argv{tmp / "app/MacOS/orvik", "train-model", "learn"};
  base::SpawnOptions opt;
  opt.env = base::e2e::childEnv(home, {"ORVIK_PROBE=" + std::string(ORVIK_TEST_PROBE_PATH),
                                       "ORVIK_PROBE_SCENARIO=" + src + "/testdata/probe/codex-model-lesson.json",
                                       "ORVIK_PROBE_LOG=" + (tmp / "probe.jsonl")});
  auto r = base::run(argv, std::chrono::seconds(60), "", 1 << 20, opt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0) << r->out;
  EXPECT_EQ(r->out, "已验证模型入口「切换模型」，下次共享时生效\n");
  std::ifstream in(home + "/codex-model-rule.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            R"({"Current":{"Version":"26.1","Entry":"切换模型","Separator":" · "},"Previous":{"Version":"","Entry":"","Separator":""}})"
            "\n");

  // orvik up reads the rule: the learned first level is the menu's root.
  CodexMenuUp codex;
  std::filesystem::create_directories(codex.tmp / "home");
  std::filesystem::copy_file(home + "/codex-model-rule.json", codex.tmp / "home/codex-model-rule.json");
  ASSERT_NO_FATAL_FAILURE(codex.start("codex-model-learned-root", {}));
  std::string atoms = codex.atomsWith("list", "modelMenu");
  EXPECT_EQ(tests::codexAttr(atoms, "list", "modelMenu"), "root");
  EXPECT_EQ(tests::codexAttr(atoms, "model", "menuStage"), "root");
}

// train-model: its words, its exit status and the file it writes.
TEST(TrainModel, CommandWord) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto noWord = base::e2e::runOrvik({"train-model"}, home);
  EXPECT_EQ(noWord.status.code, 1);
  EXPECT_EQ(noWord.out, "请从 Mac 的 Codex 来源启动示范\n");
  auto unknown = base::e2e::runOrvik({"train-model", "teach"}, home);
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_EQ(unknown.out, "未知操作\n");
  auto none = base::e2e::runOrvik({"train-model", "rollback"}, home);
  EXPECT_EQ(none.status.code, 1);
  EXPECT_EQ(none.out, "没有可回退的规则\n");

  std::filesystem::create_directories(home);
  const std::string file = home + "/codex-model-rule.json";
  std::ofstream(file) << R"({"Current":{"Version":"26.1","Entry":"切换模型","Separator":" · "},"Previous":{}})";
  auto back = base::e2e::runOrvik({"train-model", "rollback"}, home);
  EXPECT_EQ(back.status.code, 0) << back.out;
  EXPECT_EQ(back.out, "已恢复上一版模型菜单规则\n");
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            R"({"Current":{"Version":"","Entry":"","Separator":""},"Previous":{"Version":"26.1","Entry":"切换模型","Separator":" · "}})"
            "\n");

  std::ofstream(file) << "{broken";
  auto broken = base::e2e::runOrvik({"train-model", "rollback"}, home);
  EXPECT_EQ(broken.status.code, 1);
  EXPECT_EQ(broken.out, "无法读取本地模型规则\n");

  // A lesson with Codex not running ends with a sentence, the file untouched.
  std::ofstream(file) << R"({"Current":{},"Previous":{}})";
  std::ofstream(tmp / "empty.json") << R"({"trust":"yes"})";
  auto learn = base::e2e::runOrvik({"train-model", "learn"}, home, {"ORVIK_PROBE_SCENARIO=" + (tmp / "empty.json")});
  EXPECT_EQ(learn.status.code, 1);
  EXPECT_EQ(learn.out, "请在 Codex 打开一个能看见模型名称的会话\n");
  std::ifstream after(file);
  std::string kept((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, R"({"Current":{},"Previous":{}})");
}

}  // namespace
