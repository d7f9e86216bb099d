#pragma once
// The Codex model button and its nested menu: the label read into a model and an effort,
// the open menu level recognised and marked on the atoms, and the checks the job executor
// uses to drive the menu and to confirm a choice.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "capture/atom.h"
#include "capture/driver.h"

namespace apps {

inline constexpr size_t kModelLabelMaxBytes = 160;
inline constexpr size_t kModelChoiceMaxBytes = 64;
inline constexpr size_t kModelChoiceMaxWords = 5;
inline constexpr size_t kModelRuleVersionMaxBytes = 64;
inline constexpr auto kRevealModelsLimit = std::chrono::milliseconds(4000);
inline constexpr auto kRevealModelsPause = std::chrono::milliseconds(75);

inline constexpr std::string_view kStageRoot = "root";
inline constexpr std::string_view kStageModels = "models";
inline constexpr std::string_view kStageEffort = "effort";

// A learned form of the first-level entry that leads to the model list, for one Codex version.
struct modelRule {
  std::string Version;
  std::string Entry;
  std::string Separator;
  bool empty() const { return Version.empty() && Entry.empty() && Separator.empty(); }
  bool valid() const;
  // The item text is Entry, the model and a non-empty rest, joined by Separator.
  bool matches(std::string_view text, std::string_view model) const;
  bool operator==(const modelRule&) const = default;
};

// The three separators, in the order they are tried.
const std::vector<std::string_view>& modelSeparators();

// Label functions.
std::pair<std::string, std::string> splitModelAndEffort(std::string_view label);
struct effortSuffix {
  std::string model, effort;
  bool found = false;
};
effortSuffix matchEffortSuffix(std::string_view label);
bool isModelChoiceLabel(std::string_view label);
bool isKnownModelToken(std::string_view lower);
bool isEffortEntry(std::string_view label);
std::string canonicalEffortKey(std::string_view label);
bool effortEqual(std::string_view a, std::string_view b);
bool modelHeader(std::string_view text, std::string_view model, const modelRule& rule);

// Marks the atoms of one Codex scan in place: the button's model and effort, the menu level
// that is open (on the button and on the menu list), new control versions for both.
void bindModelRule(std::vector<capture::Atom>& atoms, const modelRule& rule);

// The open job's item is an entry of the recognised menu level.
bool isModelMenuAction(const capture::Atom* list, std::string_view item);
// The fresh button shows what choosing the item was to bring about.
bool modelEffect(const capture::Atom* list, std::string_view item, const capture::Atom* fresh);
// Both are readable drafts of the same conversation with the same text.
bool sameModelDraft(const capture::Atom* a, const capture::Atom* b);

// What the drive of the menu waits with.
struct modelDrive {
  base::Clock* clock = nullptr;                           // the system clock when null
  std::function<void(std::chrono::nanoseconds)> sleep;  // a real sleep when empty
};
// Rescans the source: its atoms by name, none when the rescan failed or the draft changed.
using modelRescan = std::function<std::optional<std::map<std::string, capture::Atom>>()>;
// From the first level down to the model list: true once the button shows the model list.
bool revealModels(capture::Driver& src, const capture::Atom& button, base::SysTime deadline, const modelRescan& rescan,
                  const modelDrive& drive = {});

}  // namespace apps
