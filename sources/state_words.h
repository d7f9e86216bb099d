#pragma once
// The state words that the built-in sources add to the menu-bar application's state line,
// asked through their stateLines capability.
#include <map>
#include <string>

#include "capture/atom.h"

namespace sources {

// A terminal source: "restricted" without access, "pane" with a watched pane, "panes" with
// panes to choose from, "empty" with only the new-session control; empty otherwise.
std::string terminalState(const std::map<std::string, capture::Atom>& atoms);
// A shared folder: "folder" once its root is listed; empty otherwise.
std::string folderState(const std::map<std::string, capture::Atom>& atoms);

}  // namespace sources
