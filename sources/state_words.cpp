#include "sources/state_words.h"

namespace sources {

std::string terminalState(const std::map<std::string, capture::Atom>& atoms) {
  if (atoms.contains("access")) return "restricted";
  if (atoms.contains("watch")) return "pane";
  if (auto panes = atoms.find("panes"); panes != atoms.end() && !panes->second.Items.empty()) return "panes";
  if (atoms.contains("new")) return "empty";
  return {};
}

std::string folderState(const std::map<std::string, capture::Atom>& atoms) {
  return atoms.contains("root") ? "folder" : std::string();
}

}  // namespace sources
