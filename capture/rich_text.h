#pragma once
// Running text of a subtree (turns, cards, documents) as one plain text with a small markup
// and in-band speaker and step markers, cut into the items of a list atom.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/atom.h"
#include "capture/dump.h"

namespace capture {

inline constexpr size_t kStepTextMaxChars = 200;
inline constexpr size_t kRichItemMaxChars = 16000;
inline constexpr std::string_view kCellSeparator = " \xC2\xB7 ";  // " · "

using NodeTest = bool (*)(const Node&);

// The writer. Text holds two markers delimited by NUL bytes: "\0@<speaker>\0" and "\0<step>\0".
struct rich {
  int depth = 0;
  std::string b;
  std::string when;            // first time stamp met
  const Node* skip = nullptr;  // never rendered
  NodeTest step = nullptr;     // which buttons become steps; none: no steps
  std::shared_ptr<std::vector<const Node*>> steps = std::make_shared<std::vector<const Node*>>();
  std::string notText;  // a button whose label contains this is left out
  bool cells = false;   // inside list bullets and table cells: buttons are text

  void node(const Node& n);
  void nl();
  std::vector<Item> items(std::string_view speakerName, std::string_view pending) const;
  rich child() const;
  void keep(const rich& c);

 private:
  void control(const Node& n);
  void container(const Node& n);
  void cellRows(const Node& n, bool table);
};

rich newRich();

// Lines without trailing blanks, at most one empty line in a row, trimmed.
std::string tidy(std::string_view text);
// One trailing "…" removed, white-space runs one blank.
std::string squash(std::string_view text);
// A button that sits inside running text.
bool inlineButton(const Node& n);

}  // namespace capture
