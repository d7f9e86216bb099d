#pragma once
// The learned model rule: the file codex-model-rule.json in the program home, the rule a
// running agent uses for its Codex scans, and the lesson of `orvik train-model`, which
// watches the user open and close the model menu once and keeps the entry it saw.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "apps/model_menu.h"
#include "base/clock.h"
#include "base/error.h"
#include "capture/atom.h"

namespace apps {

inline constexpr std::string_view kModelRulesFile = "codex-model-rule.json";
inline constexpr size_t kModelRulesMaxBytes = 2048;
inline constexpr auto kLessonLimit = std::chrono::seconds(45);
inline constexpr auto kLessonPause = std::chrono::milliseconds(120);
inline constexpr std::string_view kLessonBundle = "com.openai.codex";

inline constexpr std::string_view kRulesUnreadableText = "无法读取本地模型规则";
inline constexpr std::string_view kRulesInvalidText = "模型规则无效";

// <home>/codex-model-rule.json.
std::string rulesFile();
// Current and previous rule; a missing file gives two empty rules.
base::Result<std::pair<modelRule, modelRule>> readModelRules();
// Written compact, privately, through a temporary file and a rename.
base::Result<void> saveModelRules(const modelRule& current, const modelRule& previous);

// The rule the chat reader uses for Codex scans: set once when the agent starts.
void useModelRule(const modelRule& current);
modelRule learnedModelRule();

// The one visible first-level entry that a rule for the model recognises, or the empty rule.
base::Result<modelRule> lessonEntry(const std::vector<capture::Atom>& atoms, const std::string& version,
                                    const std::string& model);

// One `learn` run: what the start looked like and what has been seen since.
class modelLesson {
 public:
  // One scan: done once the menu was opened, shown at the model list and closed again.
  base::Result<bool> observe(const std::string& version, const std::vector<capture::Atom>& atoms);
  const modelRule& learned() const { return learned_; }

 private:
  bool started_ = false;
  std::string version_, context_, model_, draft_;
  modelRule learned_;
  bool modelsSeen_ = false;
};

// One scan of Codex: its version and atoms.
struct lessonScan {
  std::string version;
  std::vector<capture::Atom> atoms;
};

struct trainOptions {
  // The scans of the lesson (a forced full scan each); the accessibility source of Codex
  // with the packs beside the program when empty.
  std::function<base::Result<lessonScan>()> scan;
  base::Clock* clock = nullptr;                         // the system clock when null
  std::function<void(std::chrono::nanoseconds)> sleep;  // a real sleep when empty
  std::ostream* out = nullptr;                          // standard output when null
};

// The command word train-model with the words after it: learn or rollback.
base::Result<void> trainModel(const std::vector<std::string>& words, trainOptions opt = {});

}  // namespace apps
