/*
 * Reads app packs, small line-based rule files in one folder each, picks the one that fits an app
 * and version, and rewrites scanned atoms by its rules. LoadPacks feeds each pack.txt to
 * parsePack; MatchPack returns a pointer into the caller's vector, which must stay unchanged while
 * that pointer is used. Apply then hides, renames, fills in states, chooses the action an item
 * opens with and sets risk, in that order, because the last two look atoms up by their new names.
 * Without a pack the atoms still pass through exposeActs.
 */
#include "capture/pack.h"

#include <dirent.h>

#include <algorithm>

#include "base/files.h"
#include "base/lines.h"
#include "base/shell_match.h"
#include "base/utf8.h"
#include "capture/actions.h"
#include "wire/slug.h"

namespace capture {

namespace {

constexpr size_t kPackDirectiveMinBytes = 2;
constexpr std::string_view kPackPartSeparator = " \xC2\xB7 ";  // " · "

// One element of a pattern: a literal code point, any one character, any run, or a class.
struct packGlob {
  std::u32string pat;
  bool ok = true;
};

bool packHasPatternChar(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::string packUnderscores(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// A view file must stay inside the pack's folder.
bool packFileNameSafe(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<std::string> packFolders(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the pack order, and with it the winner among equal
  // matches in MatchPack, repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns at least one piece: a text without the separator comes back whole, an empty one as a
// single empty piece.
std::vector<std::string_view> packSplit(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

Item packStates(const Pack& pack, const Item& in) {
  Item it = in;
  std::vector<std::string_view> parts = packSplit(in.Text, kPackPartSeparator);
  std::vector<std::string_view> kept;
  for (std::string_view part : parts) {
    auto s = pack.States.find(std::string(part));
    // An item of one part keeps it even if it is a state label, as removing it would leave no
    // text.
    if (s == pack.States.end() || parts.size() < 2) {
      kept.push_back(part);
      continue;
    }
    // The first state found wins, and one already on the item is never replaced.
    if (!it.Attrs.contains("state")) it.Attrs["state"] = s->second;
  }
  for (const auto& [label, disabled] : in.off) {
    if (!disabled) continue;
    auto s = pack.States.find(label);
    if (s != pack.States.end() && !it.Attrs.contains("state")) it.Attrs["state"] = s->second;
  }
  std::string text;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k) text += kPackPartSeparator;
    text += kept[k];
  }
  it.Text = std::move(text);
  return it;
}

}  // namespace

std::optional<Pack> parsePack(std::string_view text, const std::string& dir) {
  Pack p;
  p.Dir = dir;
  for (std::string_view line : base::splitAtNewlines(text)) {
    std::vector<std::string_view> f = base::utf8::fields(line);
    // Skips blank lines, directives without arguments, single-character first words and //
    // comments.
    if (f.size() < 2 || f[0].size() < kPackDirectiveMinBytes || f[0].starts_with("//")) continue;
    std::string_view d = f[0];
    size_t args = f.size() - 1;
    if (d == "pack") {
      p.Name = std::string(f[1]);
    } else if (d == "app") {
      p.App = wire::seg(f[1]);
    } else if (d == "match") {
      for (size_t k = 1; k < f.size(); ++k) {
        size_t eq = f[k].find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = f[k].substr(0, eq), val = f[k].substr(eq + 1);
        if (key == "bundle") p.Bundle = std::string(val);
        else if (key == "source") p.Source = std::string(val);
        else if (key == "version") p.Version = std::string(val);
      }
    } else if (d == "rename" && args == 2) {
      p.Rename[std::string(f[1])] = std::string(f[2]);
    } else if (d == "alias" && args == 3) {
      p.Aliases.push_back({std::string(f[1]), std::string(f[2]), std::string(f[3])});
    } else if (d == "hide") {
      for (size_t k = 1; k < f.size(); ++k) p.Hide.emplace_back(f[k]);
    } else if (d == "risk" && args == 2) {
      p.Risk[std::string(f[1])] = std::string(f[2]);
    } else if (d == "state") {
      for (size_t k = 1; k < f.size(); ++k) {
        size_t eq = f[k].find('=');
        if (eq == std::string_view::npos) continue;
        // Words are split at whitespace, so a label with spaces is written with underscores:
        // Not_sent=failed stores the key "Not sent".
        p.States[packUnderscores(f[k].substr(0, eq))] = std::string(f[k].substr(eq + 1));
      }
    } else if (d == "open" && args == 2) {
      p.Open[std::string(f[1])] = packUnderscores(f[2]);
    } else if (d == "menu" && args == 3) {
      p.Menus[std::string(f[1])] = {std::string(f[2]), std::string(f[3])};
    } else if (d == "view" && args == 2) {
      if (packFileNameSafe(f[2])) p.Views[std::string(f[1])] = base::files::join(dir, f[2]);
    } else if (d == "buttons") {
      p.ButtonRemote = f[1] == "versioned";
    }
  }
  // A pack that names neither a bundle nor a source has nothing to be matched by and is dropped.
  if (p.Bundle.empty() && p.Source.empty()) return std::nullopt;
  return p;
}

std::vector<Pack> LoadPacks(const std::string& dir) {
  std::vector<Pack> packs;
  for (const std::string& name : packFolders(dir)) {
    std::string folder = base::files::join(dir, name);
    auto text = base::files::readBounded(base::files::join(folder, "pack.txt"), kPackFileMaxBytes);
    if (!text) continue;
    if (auto p = parsePack(*text, folder)) packs.push_back(std::move(*p));
  }
  return packs;
}

const Pack* MatchPack(const std::vector<Pack>& packs, std::string_view bundle, std::string_view version) {
  const Pack* best = nullptr;
  size_t bestWeight = 0;
  for (const Pack& p : packs) {
    if (p.Bundle != bundle) continue;
    // An unknown version accepts any pack of the bundle, leaving the choice to the weight.
    if (!version.empty() && p.Version != "*" && !base::shellMatch(p.Version, version)) continue;
    // Weight is the pattern's length without its stars, so the more specific pattern wins: 4.2
    // weighs 3, 4.* weighs 2 and * weighs 0. On a tie the earlier pack stays.
    size_t weight = base::utf8::count(p.Version) - static_cast<size_t>(std::count(p.Version.begin(), p.Version.end(), '*'));
    if (!best || weight > bestWeight) {
      best = &p;
      bestWeight = weight;
    }
  }
  return best;
}

bool hides(const Pack* pack, std::string_view name) {
  if (!pack) return false;
  return std::any_of(pack->Hide.begin(), pack->Hide.end(), [&](const std::string& h) { return base::shellMatch(h, name); });
}

std::string riskOf(const Pack* pack, std::string_view name) {
  if (!pack) return {};
  // An exact name outranks patterns; among those the first match met counts.
  if (auto it = pack->Risk.find(std::string(name)); it != pack->Risk.end()) return it->second;
  for (const auto& [key, level] : pack->Risk)
    if (packHasPatternChar(key) && base::shellMatch(key, name)) return level;
  return {};
}

std::vector<Atom> Apply(const Pack* pack, std::vector<Atom> atoms) {
  if (!pack) return exposeActs(std::move(atoms), nullptr);
  std::vector<Atom> out;
  out.reserve(atoms.size());
  for (Atom& a : atoms) {
    // Hiding sees the scanned name, before any rename.
    if (hides(pack, a.Name)) continue;
    // An exact rename shuts out the aliases, of which the first match applies.
    if (auto r = pack->Rename.find(a.Name); r != pack->Rename.end()) {
      a.Name = r->second;
    } else {
      std::string valueSlug = wire::slug(a.Value);
      auto from = a.Attrs.find("from");
      for (const auto& [role, pattern, name] : pack->Aliases) {
        // The colon keeps a role from matching a longer one that starts the same, as menu would
        // menuitem.
        if (from == a.Attrs.end() || !from->second.starts_with(role + ":")) continue;
        if (!base::shellMatch(pattern, valueSlug)) continue;
        a.Name = name;
        break;
      }
    }
    if (a.Kind == "list" && !pack->States.empty()) {
      std::vector<Item> items;
      items.reserve(a.Items.size());
      for (const Item& it : a.Items) items.push_back(packStates(*pack, it));
      a.Items = std::move(items);
    }
    if (a.Kind == "list")
      if (auto o = pack->Open.find(a.Name); o != pack->Open.end()) {
        for (Item& it : a.Items) {
          // The item opens with the named action if it has it; otherwise ref becomes -1 and lacks
          // records the action's name.
          if (auto act = it.acts.find(o->second); act != it.acts.end()) {
            it.ref = act->second;
            it.lacks.clear();
          } else {
            it.ref = -1;
            it.lacks = o->second;
          }
        }
      }
    // Uses the name after renaming, and a risk already set on the atom stays.
    if (std::string level = riskOf(pack, a.Name); !level.empty() && !a.Attrs.contains("risk")) a.Attrs["risk"] = level;
    out.push_back(std::move(a));
  }
  return exposeActs(std::move(out), pack);
}

}  // namespace capture
