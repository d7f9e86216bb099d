/*
 * Runs the menu code on small hand-built scans, from label splitting up to the polling drive.
 * menuScan builds the raw atoms, bindModelRule marks them, and the checks then read the resulting
 * attributes. The drive tests replay prepared scans against a recording driver and a fake clock,
 * so no real menu or waiting is involved.
 */
#include "apps/model_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace apps {
namespace {

using capture::Atom;
using capture::Item;

TEST(ModelLabels, SplitIntoModelAndEffort) {
  // The rows cover a model repeated around its effort, an effort at the end, a second name that is
  // dropped, and labels that give nothing. "High" fails because an effort alone is no model, the
  // tab because line breaks and tabs are refused, and the 161 letters because the limit is 160
  // bytes.
  struct Case {
    std::string label, model, effort;
  } cases[] = {
      {"GPT-5 High GPT-5", "GPT-5", "High"},
      {"GPT-5 Medium", "GPT-5", "Medium"},
      {"gpt-5.1-codex", "gpt-5.1-codex", ""},
      {"o3 极高", "o3", "极高"},
      {"o4-mini GPT-4o", "o4-mini", ""},
      {"o3 o3", "o3", ""},
      {"GPT-5 Extra High", "GPT-5", "Extra High"},
      {"  GPT-5 High  ", "GPT-5", "High"},
      {"Settings", "", ""},
      {"High", "", ""},
      {"", "", ""},
      {"GPT-5\tHigh", "", ""},
      {std::string(161, 'a'), "", ""},
  };
  for (const Case& c : cases) {
    auto [model, effort] = splitModelAndEffort(c.label);
    EXPECT_EQ(model, c.model) << c.label;
    EXPECT_EQ(effort, c.effort) << c.label;
  }
}

TEST(ModelLabels, ChoiceLabelsTokensAndEffortKeys) {
  // Several rows sit on a limit: 65 letters and a digit make 66 bytes where 64 are allowed, and "a
  // b c d e f1" has six words where five are. "x1" and "Model 2" hold no known token and pass on
  // their letter and digit.
  struct Case {
    std::string label;
    bool choice;
  } choices[] = {
      {"Model 2", true},          {"More options", false},     {std::string(65, 'a') + "1", false},
      {"claude-sonnet-4", true},  {"o1", true},               {"o3-pro", true},
      {"GPT-5 · High", false},    {"推理强度", false},         {"高", false},
      {"Extra High", false},      {"model", false},           {"plain words", false},
      {"a b c d e f1", false},    {"Kimi K2", true},          {"x1", true},
  };
  for (const Case& c : choices) EXPECT_EQ(isModelChoiceLabel(c.label), c.choice) << c.label;

  EXPECT_EQ(canonicalEffortKey("  Extra High "), "xhigh");
  EXPECT_EQ(canonicalEffortKey("超高"), "xhigh");
  EXPECT_EQ(canonicalEffortKey("Max"), "");
  EXPECT_TRUE(effortEqual("高", "High"));
  // Neither label has a key, and two missing keys must not count as a match.
  EXPECT_FALSE(effortEqual("Max", "Max"));

  EXPECT_TRUE(isEffortEntry("推理强度 · 高"));
  EXPECT_TRUE(isEffortEntry("Reasoning effort | High"));
  // The part before the first separator is a model entry word, so the effort at the end does not
  // matter.
  EXPECT_FALSE(isEffortEntry("选择模型 · GPT-5 · 高"));
}

TEST(ModelLabels, RulesAndEntries) {
  modelRule rule{"26.1", "切换模型", " · "};
  EXPECT_TRUE(rule.valid());
  EXPECT_TRUE(rule.matches("切换模型 · GPT-5 · 高", "GPT-5"));
  // Two parts here and four in the next line; a match needs exactly three.
  EXPECT_FALSE(rule.matches("切换模型 · GPT-5", "GPT-5"));
  EXPECT_FALSE(rule.matches("切换模型 · GPT-5 · 高 · x", "GPT-5"));
  EXPECT_FALSE(rule.matches("切换模型 · o3 · 高", "GPT-5"));
  // After the empty rule, each one breaks a single condition: a slash in the version, an unknown
  // entry word, an unknown separator, and a version of 65 bytes where 64 are allowed.
  for (modelRule bad : {modelRule{}, modelRule{"26/1", "切换模型", " · "}, modelRule{"26.1", "Pick model", " · "},
                        modelRule{"26.1", "切换模型", " - "}, modelRule{std::string(65, '1'), "切换模型", " · "}})
    EXPECT_FALSE(bad.valid()) << bad.Version << bad.Entry << bad.Separator;
  EXPECT_TRUE(modelHeader("选择模型 · GPT-5 · 高", "GPT-5", {}));
  EXPECT_TRUE(modelHeader("Select model · GPT-5 · High", "GPT-5", {}));
  // This entry word is not built in, so it is recognised only once the rule is passed, as in the
  // next line.
  EXPECT_FALSE(modelHeader("切换模型 · GPT-5 · 高", "GPT-5", {}));
  EXPECT_TRUE(modelHeader("切换模型 · GPT-5 · 高", "GPT-5", rule));
}

// One Codex scan: the composer, the model button and, when given, the open menu level.
struct menuScan {
  std::string label = "GPT-5 High";
  std::string expanded = "0";
  std::vector<std::string> menu;  // item texts
  // The order is draft, button, list; tests below index the vector by it. The draft and button
  // share the context "c1", without which bindModelRule would stop.
  std::vector<Atom> atoms() const {
    Atom draft{.Name = "draft", .Kind = "fill", .Value = "hello"};
    draft.Attrs = {{"context", "c1"}, {"rev", "d1"}};
    Atom button{.Name = "model", .Kind = "press", .Value = label};
    button.Attrs = {{"context", "c1"}, {"rev", "b1"}, {"role", "AXPopUpButton"}, {"uid", "u1"}, {"expanded", expanded}};
    std::vector<Atom> out{draft, button};
    if (!menu.empty()) {
      Atom list{.Name = "list", .Kind = "list"};
      list.Attrs = {{"rev", "l1"}, {"role", "AXGroup"}};
      // Refs must not be negative, or readMenu would skip the items.
      int ref = 10;
      for (const std::string& t : menu) {
        Item it{.Text = t, .ref = ref++};
        it.Attrs = {{"role", "AXMenuItem"}};
        list.Items.push_back(it);
      }
      out.push_back(list);
    }
    return out;
  }
};

std::string menuAttrOf(const Atom& a, const std::string& k) {
  auto it = a.Attrs.find(k);
  return it == a.Attrs.end() ? "" : it->second;
}

const Atom* menuAtom(const std::vector<Atom>& atoms, const std::string& name) {
  for (const Atom& a : atoms)
    if (a.Name == name) return &a;
  return nullptr;
}

TEST(BindModelRule, StagesAcrossTheMenuLevels) {
  modelRule learned{"26.1", "切换模型", " · "};
  // The pairs differ in one point each. A built-in entry under a button that is not open still
  // yields the model name but no stage, while a learned entry in the same state is taken as the
  // root level. Open menus that cannot be classed, for instance for a repeated "o3" or a missing
  // current model, leave everything unchanged.
  struct Case {
    std::string what;
    menuScan scan;
    modelRule rule;
    std::string stage;  // empty: no menu; "-": the atoms stay unchanged
  } cases[] = {
      {"closed", {.expanded = "0"}, {}, ""},
      {"built-in entry, open", {.expanded = "1", .menu = {"选择模型 · GPT-5 · 高", "推理强度 · 高"}}, {}, "root"},
      {"built-in entry, button not open", {.expanded = "0", .menu = {"选择模型 · GPT-5 · 高", "推理强度 · 高"}}, {}, ""},
      {"learned entry without the rule", {.expanded = "1", .menu = {"切换模型 · GPT-5 · 高", "推理强度 · 高"}}, {}, "-"},
      {"learned entry with the rule", {.expanded = "0", .menu = {"切换模型 · GPT-5 · 高", "推理强度 · 高"}}, learned, "root"},
      {"model list", {.expanded = "1", .menu = {"GPT-5", "o3", "gpt-5.1-codex"}}, {}, "models"},
      {"model list without the current model", {.expanded = "1", .menu = {"o3", "gpt-5.1-codex"}}, {}, "-"},
      {"model list with a repeat", {.expanded = "1", .menu = {"GPT-5", "o3", "o3"}}, {}, "-"},
      {"effort list", {.expanded = "1", .menu = {"Low", "Medium", "High"}}, {}, "effort"},
      {"effort list without the current effort", {.expanded = "1", .menu = {"Low", "Medium"}}, {}, "-"},
      {"effort list, no effort shown", {.label = "GPT-5", .expanded = "1", .menu = {"Low", "Medium"}}, {}, "effort"},
  };
  for (const Case& c : cases) {
    std::vector<Atom> atoms = c.scan.atoms();
    std::vector<Atom> before = atoms;
    bindModelRule(atoms, c.rule);
    const Atom& button = *menuAtom(atoms, "model");
    if (c.stage == "-") {
      EXPECT_EQ(menuAttrOf(button, "rev"), "b1") << c.what;
      EXPECT_EQ(menuAttrOf(button, "modelName"), "") << c.what;
      continue;
    }
    EXPECT_EQ(menuAttrOf(button, "modelName"), "GPT-5") << c.what;
    EXPECT_NE(menuAttrOf(button, "rev"), "b1") << c.what;
    EXPECT_EQ(menuAttrOf(button, "menuStage"), c.stage) << c.what;
    // The mark needs both a closed button and no recognised menu. The learned entry with its rule
    // starts from "0" too, but has a stage and so gets no mark.
    EXPECT_EQ(menuAttrOf(button, "browseModels"), c.stage.empty() && c.scan.expanded == "0" ? "1" : "") << c.what;
    if (const Atom* list = menuAtom(atoms, "list")) {
      EXPECT_EQ(menuAttrOf(*list, "modelMenu"), c.stage) << c.what;
      if (!c.stage.empty()) {
        EXPECT_EQ(menuAttrOf(*list, "context"), "c1") << c.what;
        EXPECT_NE(menuAttrOf(*list, "rev"), "l1") << c.what;
      }
    }
  }
}

TEST(BindModelRule, MarksEntriesAndChoices) {
  std::vector<Atom> root = menuScan{.expanded = "1", .menu = {"选择模型 · GPT-5 · 高", "推理强度 · 高"}}.atoms();
  bindModelRule(root, {});
  const Atom& list = *menuAtom(root, "list");
  // The effort comes from the button's label, hence "High" and not the menu's "高".
  EXPECT_EQ(menuAttrOf(menuAtom(root, "model")[0], "currentEffort"), "High");
  EXPECT_EQ(list.Items[0].Attrs.at("modelEntry"), "1");
  EXPECT_EQ(list.Items[1].Attrs.at("effortEntry"), "1");
  EXPECT_TRUE(isModelMenuAction(&list, "选择模型 · GPT-5 · 高"));
  EXPECT_TRUE(isModelMenuAction(&list, "推理强度 · 高"));
  EXPECT_FALSE(isModelMenuAction(&list, "other"));
  EXPECT_FALSE(isModelMenuAction(nullptr, "推理强度 · 高"));

  std::vector<Atom> effort = menuScan{.expanded = "1", .menu = {"低", "中", "高"}}.atoms();
  bindModelRule(effort, {});
  // The choices keep the menu's own wording and order. The list is accepted although the button
  // says "High", because "高" has the same key.
  EXPECT_EQ(menuAttrOf(*menuAtom(effort, "model"), "effortChoices"), "低,中,高");
  EXPECT_EQ(menuAttrOf(*menuAtom(effort, "list"), "effortStage"), "1");
  EXPECT_EQ(menuAtom(effort, "list")->Items[2].Attrs.at("effortChoice"), "1");
  EXPECT_TRUE(isModelMenuAction(menuAtom(effort, "list"), "中"));
}

TEST(BindModelRule, AmbiguousScansStayUnchanged) {
  // Takes the atoms by value and compares attributes with a copy made before the call, so a single
  // stray mark on the draft, button or list would show.
  auto unchanged = [](std::vector<Atom> atoms) {
    std::vector<Atom> copy = atoms;
    bindModelRule(atoms, {});
    for (size_t k = 0; k < atoms.size(); ++k) EXPECT_EQ(atoms[k].Attrs, copy[k].Attrs) << atoms[k].Name;
  };
  std::vector<Atom> two = menuScan{}.atoms();
  two.push_back(two[0]);
  unchanged(two);
  std::vector<Atom> buttons = menuScan{}.atoms();
  Atom other = buttons[1];
  // The new name does not help: two pop-ups with a model label are ambiguous before any name is
  // looked at.
  other.Name = "other";
  buttons.push_back(other);
  unchanged(buttons);
  std::vector<Atom> lists = menuScan{.expanded = "1", .menu = {"GPT-5", "o3"}}.atoms();
  // Both lists pass as the model level, so neither may be marked.
  lists.push_back(lists[2]);
  lists.back().Name = "list-2";
  unchanged(lists);
  std::vector<Atom> incomplete = menuScan{}.atoms();
  incomplete[0].Attrs["incomplete"] = "1";
  unchanged(incomplete);
}

TEST(ModelMenuChecks, EffectAndDraft) {
  std::vector<Atom> models = menuScan{.expanded = "1", .menu = {"GPT-5", "o3"}}.atoms();
  bindModelRule(models, {});
  const Atom& list = *menuAtom(models, "list");
  EXPECT_TRUE(isModelMenuAction(&list, "o3"));
  std::vector<Atom> after = menuScan{.label = "o3 High", .expanded = "0"}.atoms();
  bindModelRule(after, {});
  EXPECT_TRUE(modelEffect(&list, "o3", menuAtom(after, "model")));
  // The button now shows "o3", so choosing "GPT-5" cannot count as having worked.
  EXPECT_FALSE(modelEffect(&list, "GPT-5", menuAtom(after, "model")));
  Atom elsewhere = *menuAtom(after, "model");
  elsewhere.Attrs["context"] = "c2";
  EXPECT_FALSE(modelEffect(&list, "o3", &elsewhere));
  EXPECT_FALSE(modelEffect(&list, "o3", nullptr));

  std::vector<Atom> root = menuScan{.expanded = "1", .menu = {"选择模型 · GPT-5 · 高", "推理强度 · 高"}}.atoms();
  bindModelRule(root, {});
  std::vector<Atom> effortOpen = menuScan{.expanded = "1", .menu = {"低", "中", "高"}}.atoms();
  bindModelRule(effortOpen, {});
  EXPECT_TRUE(modelEffect(menuAtom(root, "list"), "推理强度 · 高", menuAtom(effortOpen, "model")));
  // The model entry should have led to the model list, but the effort list is open.
  EXPECT_FALSE(modelEffect(menuAtom(root, "list"), "选择模型 · GPT-5 · 高", menuAtom(effortOpen, "model")));

  // The draft is first in the scan. Changing its text or marking it incomplete is enough to make
  // the two differ.
  Atom a = models[0], b = models[0];
  EXPECT_TRUE(sameModelDraft(&a, &b));
  b.Value = "hello!";
  EXPECT_FALSE(sameModelDraft(&a, &b));
  b = a;
  b.Attrs["incomplete"] = "1";
  EXPECT_FALSE(sameModelDraft(&a, &b));
  EXPECT_FALSE(sameModelDraft(&a, nullptr));
}

// A source that records its acts.
struct recordingDriver : capture::Driver {
  std::vector<std::string> acts;
  // Reports success without changing anything; the progress of the menu comes from the prepared
  // scans. revealModels reads atoms through the rescan callback, so Scan can stay empty.
  base::Result<void> Act(const Atom& atom, const std::string& verb, const std::string& arg) override {
    acts.push_back(atom.Name + " " + verb + " " + arg);
    return {};
  }
  std::string App() override { return "codex"; }
  base::Result<std::vector<Atom>> Scan() override { return std::vector<Atom>{}; }
};

// Binds before building the map, because revealModels looks for marks such as "modelName" and
// "menuStage" that a raw scan lacks.
std::map<std::string, Atom> menuByName(std::vector<Atom> atoms) {
  bindModelRule(atoms, {});
  std::map<std::string, Atom> out;
  for (Atom& a : atoms) out[a.Name] = a;
  return out;
}

TEST(RevealModels, DrivesFromTheFirstLevelToTheModelList) {
  base::FakeClock clock;
  // The replaced sleep moves the fake clock forward, so the 4000 ms limit is reached without real
  // waiting.
  modelDrive drive{&clock, [&](std::chrono::nanoseconds d) { clock.advance(d); }};
  std::map<std::string, Atom> closed = menuByName(menuScan{}.atoms());
  const Atom& button = closed.at("model");
  auto root = menuByName(menuScan{.expanded = "1", .menu = {"选择模型 · GPT-5 · 高", "推理强度 · 高"}}.atoms());
  auto models = menuByName(menuScan{.expanded = "1", .menu = {"GPT-5", "o3"}}.atoms());
  auto otherModel = menuByName(menuScan{.label = "o3 High", .expanded = "1", .menu = {"选择模型 · o3 · 高"}}.atoms());

  // In the first row the root level shows twice but is pressed once, as the second pass finds the
  // entry already opened. The changed model is noticed after the press, since "o3" no longer
  // equals the "GPT-5" of the starting button. The last row runs into the time limit.
  struct Case {
    std::string what;
    std::vector<std::optional<std::map<std::string, Atom>>> scans;
    bool want;
    std::vector<std::string> acts;
  } cases[] = {
      {"root then models", {root, root, models}, true, {"list open 0"}},
      {"models at once", {models}, true, {}},
      {"model changed meanwhile", {root, otherModel}, false, {"list open 0"}},
      {"rescan failed", {std::nullopt}, false, {}},
      {"never leaves the first level", {root}, false, {"list open 0"}},
  };
  for (const Case& c : cases) {
    recordingDriver d;
    size_t k = 0;
    // Once the scans run out, the last one is repeated, so a list with a single scan stands for a
    // screen that does not change.
    modelRescan rescan = [&]() { return c.scans[std::min(k++, c.scans.size() - 1)]; };
    EXPECT_EQ(revealModels(d, button, {}, rescan, drive), c.want) << c.what;
    EXPECT_EQ(d.acts, c.acts) << c.what;
  }
  // The uid changes: the drive stops at once.
  auto moved = models;
  // The scan shows the model list, which would otherwise mean success; the identity check has to
  // come before the stage.
  moved.at("model").Attrs["uid"] = "u2";
  recordingDriver d;
  EXPECT_FALSE(revealModels(d, button, {}, [&] { return std::optional(moved); }, drive));
  // A deadline in the past: no rescan at all.
  int rescans = 0;
  EXPECT_FALSE(revealModels(d, button, clock.now() - std::chrono::seconds(1), [&] {
    ++rescans;
    return std::optional(models);
  }, drive));
  EXPECT_EQ(rescans, 0);
}

}  // namespace
}  // namespace apps
