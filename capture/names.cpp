/*
 * Keeps a map from control keys to atom names, loaded from a JSON file and written back when
 * changed. Names is what gets stored; taken is its reverse, rebuilt on load and consulted by split
 * to avoid names in use. get and split set dirty, and Save clears it once the write succeeds.
 */
#include "capture/names.h"

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"

namespace capture {

namespace {

constexpr size_t kNamesFileMaxBytes = size_t{16} << 20;
constexpr std::string_view kProgramHomeDir = ".orvik-tamrel";

// A bundle names a file directly under names/: nothing that could leave that folder.
bool bundleFileSafe(std::string_view bundle) {
  // The leading dot rules out "..", and a NUL would end the path early in C calls.
  return !bundle.empty() && bundle.front() != '.' && bundle.find('/') == std::string_view::npos &&
         bundle.find('\0') == std::string_view::npos;
}

}  // namespace

std::string programHome() {
  std::string h = base::env::get("ORVIK_HOME");
  if (!h.empty()) return h;
  std::string user = base::env::get("HOME");
  if (user.empty()) return std::string(kProgramHomeDir);
  return base::files::join(user, kProgramHomeDir);
}

Namer loadNamerFile(const std::string& path) {
  Namer nm;
  nm.path = path;
  // A missing, malformed or mistyped file just leaves Names empty; path is kept either way, so
  // Save can create it.
  if (auto data = base::files::readBounded(path, kNamesFileMaxBytes)) {
    if (auto v = base::json::parse(*data); v && v->is_object()) {
      if (auto names = base::json::getStringMap(v->get_object(), "names")) nm.Names = std::move(*names);
    }
  }
  for (const auto& [key, name] : nm.Names) nm.taken[name] = key;
  return nm;
}

Namer LoadNamer(std::string_view bundle) {
  if (!bundleFileSafe(bundle)) return Namer{};
  return loadNamerFile(programHome() + "/names/" + std::string(bundle) + ".json");
}

std::string Namer::get(const std::string& key, const std::string& wanted) {
  // A stored name wins over wanted and leaves dirty alone.
  if (auto it = Names.find(key); it != Names.end()) return it->second;
  Names[key] = wanted;
  // Keeps the first owner when two keys share a name; Names still records both.
  taken.try_emplace(wanted, key);
  dirty = true;
  return wanted;
}

std::string Namer::split(const std::string& key, const std::string& base, const std::vector<std::string>& hints,
                         const std::function<bool(const std::string&)>& inUse) {
  auto free = [&](const std::string& name) { return !taken.contains(name) && !(inUse && inUse(name)); };
  std::string chosen;
  for (const std::string& hint : hints) {
    if (hint.empty() || hint == base) continue;
    std::string candidate = base + "_" + hint;
    if (free(candidate)) {
      chosen = std::move(candidate);
      break;
    }
  }
  // Skipped when a hint won. Numbering starts at 2, the bare base counting as the first: with
  // Send_2 taken, Send_3 is chosen.
  for (int n = 2; chosen.empty(); ++n) {
    std::string candidate = base + "_" + std::to_string(n);
    if (free(candidate)) chosen = std::move(candidate);
  }
  Names[key] = chosen;
  taken[chosen] = key;
  dirty = true;
  return chosen;
}

void Namer::Save() {
  if (path.empty() || !dirty) return;
  if (!base::files::makePrivateDir(base::files::dirName(path))) return;
  base::json::Object root;
  root.emplace("names", base::json::sortedObject(Names));
  std::string text = base::json::encodeIndent(root, " ");
  if (!base::files::writeAtomic(path, text)) return;
  dirty = false;
}

}  // namespace capture
