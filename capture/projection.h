#pragma once
// Control identities: the region of a node, the versions of controls (bind) and, for packs
// that ask for it, every pressable control offered as an atom of its own (project).
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/atom.h"
#include "capture/controls.h"
#include "capture/dump.h"

namespace capture {

struct Pack;

// (scope, path) of the innermost region: List, Menu, Sheet, Dialog, Popover, Toolbar, WebArea
// or "window"; the path lists "<role>:<label>\n" of each region and each window's label.
std::pair<std::string, std::string> region(const Node& n);
bool buttonCandidate(const Node& n);
std::set<int> buttonRefs(const std::vector<Atom>& atoms);

// Names made unique, identities and versions set; the registry is replaced. Call it as
// capture::bind: argument lookup on the registry also finds std::bind.
std::vector<Atom> bind(ButtonRegistry& registry, const Dump& dump, std::vector<Atom> atoms);
// Control atoms for the controls no atom offers, the pack, menu states, the note on what is
// left, then bind.
std::vector<Atom> project(ButtonRegistry& registry, const Dump& dump, const Pack* pack, std::vector<Atom> atoms);

}  // namespace capture
