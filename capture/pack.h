#pragma once
// Plug-in packs: plain-text adaptations of one app's classification (renames, hidden atoms,
// risks, row states, open actions, menus, the app name and its own views).
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/atom.h"

namespace capture {

inline constexpr size_t kPackFileMaxBytes = size_t{1} << 20;

struct Pack {
  std::map<std::string, std::pair<std::string, std::string>> Menus;  // atom -> (role, label pattern)
  std::vector<std::array<std::string, 3>> Aliases;                    // (origin role, value pattern, name)
  bool ButtonRemote = false;
  std::string Name;
  std::string Dir;
  std::string App;
  std::string Bundle;
  std::string Version = "*";
  std::string Source;
  std::map<std::string, std::string> Rename;
  std::vector<std::string> Hide;
  std::map<std::string, std::string> Risk;
  std::map<std::string, std::string> Views;   // view name -> file inside Dir
  std::map<std::string, std::string> States;  // decoration label -> state word
  std::map<std::string, std::string> Open;    // list atom -> row action label
};

// Every <dir>/*/pack.txt in name order; unreadable files and packs without bundle or source
// are left out.
std::vector<Pack> LoadPacks(const std::string& dir);
// One pack.txt of the folder dir; none when it names neither bundle nor source.
std::optional<Pack> parsePack(std::string_view text, const std::string& dir);
// The most specific pack for the bundle and version, or null.
const Pack* MatchPack(const std::vector<Pack>& packs, std::string_view bundle, std::string_view version);

bool hides(const Pack* pack, std::string_view name);
std::string riskOf(const Pack* pack, std::string_view name);
// The pack's renames, hides, states, opens and risks, then the action hints.
std::vector<Atom> Apply(const Pack* pack, std::vector<Atom> atoms);


}  // namespace capture
