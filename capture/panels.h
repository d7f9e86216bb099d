#pragma once
// Panels: a block laid out as several visual lines of texts and buttons, cut into one item
// per line; and landmark regions titled by their first row.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/atom.h"
#include "capture/dump.h"

namespace capture {

inline constexpr size_t kPanelItemMaxChars = 1000;

struct leaf {
  const Node* n = nullptr;
  std::string text;
  std::string name;
  bool press = false;
  double x0 = 0, x1 = 0;
  double y0 = 0, y1 = 0;
};

struct panelLine {
  std::vector<leaf> leaves;
  double y0 = 0, y1 = 0;
  Item item(std::string_view group) const;
};

// The visual lines of a panel node; none when the node is no panel.
std::optional<std::vector<panelLine>> panelLines(const Node& p);
// The distinct texts inside a control, joined by " · ".
std::string innerTexts(const Node& control);

struct RegionSection {
  std::string title;
  Node* header = nullptr;
  std::vector<Node*> rest;
};
// A landmark region (through lone wrappers) whose first row is a header row for its title.
std::optional<RegionSection> regionSection(Node& r);
bool headerRow(const Node& h, std::string_view title);

}  // namespace capture
