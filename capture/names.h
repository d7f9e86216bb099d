#pragma once
// Stable atom names of one app, kept across scans and runs in <home>/names/<bundle>.json.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

struct Namer {
  std::map<std::string, std::string> Names;  // control key -> atom name
  std::map<std::string, std::string> taken;  // atom name -> owning key
  std::string path;                          // empty: never saved
  bool dirty = false;

  // The stored name of key; a new key records (and returns) the wanted name.
  std::string get(const std::string& key, const std::string& wanted);
  // A fresh name for a key whose base name collides: base_<hint>, else base_2, base_3, …
  std::string split(const std::string& key, const std::string& base, const std::vector<std::string>& hints,
                    const std::function<bool(const std::string&)>& inUse);
  // Writes the file when there is one and something changed; failures leave dirty set.
  void Save();
};

// The program home: ORVIK_HOME when set and not empty, else ~/.orvik-tamrel (relative when
// there is no home).
std::string programHome();
// The namer of an app, from <home>/names/<bundle>.json.
Namer LoadNamer(std::string_view bundle);
// The namer kept in the given file (missing or unreadable: empty).
Namer loadNamerFile(const std::string& path);

}  // namespace capture
