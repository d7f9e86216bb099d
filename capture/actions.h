#pragma once
// The actions of list rows: which buttons of a row become its named actions, which need a
// confirmation, which are never offered, and the "act" argument that names one.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "capture/atom.h"
#include "capture/dump.h"

namespace capture {

struct Pack;

inline constexpr size_t kRowTextsMax = 12;
inline constexpr size_t kActionMaxChars = 24;

// The texts that describe a row (the presser's label first), at most 12.
std::vector<std::string> rowTexts(const Node& row, const Node* presser);
// A button's label with the row's texts taken out: the bare action.
std::string actLabel(std::string_view label, const std::vector<std::string>& texts);
// The first whole-word position of w in s (word edges only count for ASCII letters and
// digits), or -1.
int indexWord(std::string_view s, std::string_view w);
// The actions of one row: label -> node index; none when it has none.
std::optional<std::map<std::string, int>> rowActs(const Node& row, const Node* presser);
// Gives a message's buttons to its first item that is not a step.
void attachActs(std::vector<Item>& items, const Node& container, const std::vector<const Node*>& steps);
// The header of a section node: descends through a lone wrapper, else the first unused child.
Node* sectionHeader(Node& n);
Item sectionItem(const Node& header, std::string_view title);
// Some node carries a visible speaker heading within 4 levels.
bool chatRows(const std::vector<Node*>& nodes);
// The container's segments under the heads are mostly form fields.
bool formSegments(const Node& container, const std::vector<const Node*>& heads);
bool hasFormControls(const Node& n);

// Exposes the rows' actions as "acts"/"off"/"confirm" attributes and marks dangerous presses;
// drops drag handles. Atoms are copied where they change.
std::vector<Atom> exposeActs(std::vector<Atom> atoms, const Pack* pack);

std::string actKey(std::string_view label);
bool isAction(std::string_view text);
bool notAct(std::string_view label);
bool dragOnly(std::string_view text);
bool dangerAct(std::string_view text);

// "<index>:<key>" of the act verb.
struct SplitAct {
  int index = 0;
  std::string key;
  bool ok = false;
};
SplitAct splitAct(std::string_view arg);

}  // namespace capture
