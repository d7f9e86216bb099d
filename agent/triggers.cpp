#include "agent/triggers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "base/utf8.h"
#include "capture/project_walk.h"

namespace agent {
namespace {

namespace json = base::json;
namespace utf8 = base::utf8;

constexpr std::array<std::string_view, 5> kNameFileExts = {".md", ".txt", ".toml", ".yaml", ".yml"};
constexpr std::array<std::string_view, 4> kReservedNames = {"readme", "license", "skill", "index"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[a-zA-Z0-9][a-zA-Z0-9._:@/-]{0,63}$
bool catalogName(std::string_view s) {
  constexpr size_t kCatalogNameMaxChars = 64;
  if (s.empty() || s.size() > kCatalogNameMaxChars || !alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return alnum(c) || std::string_view("._:@/-").find(c) != std::string_view::npos; });
}

// The path with dot segments resolved and no trailing slash ("." for an empty one).
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s.empty() ? "." : s;
}

std::string baseName(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = p;
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  if (s == "/") return "/";
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool isDirFollow(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lowerTrimmed(std::string_view s) { return utf8::lower(utf8::trimSpace(s)); }

json::Value stringArray(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(json::String(s));
  return a;
}

// --- branches

struct branchSet {
  std::vector<std::string> names;
  std::set<std::string> seen;
  size_t examined = 0;

  bool full() const { return names.size() >= kBranchesMax; }
  void add(const std::string& n) {
    if (!full() && seen.insert(n).second) names.push_back(n);
  }

  // Walks refs/heads; false once the walk is to stop.
  bool walk(const std::string& dir, const std::string& rel, int depth) {
    if (depth > kBranchDepthMax) return true;
    auto entries = capture::readDir(dir);
    if (!entries) return true;
    for (const auto& e : *entries) {
      ++examined;
      if (examined > kBranchEntriesMax || full()) return false;
      if (e.name.starts_with('.')) continue;
      if (e.dir) {
        if (!walk(capture::joinPath(dir, e.name), rel + e.name + "/", depth + 1)) return false;
        continue;
      }
      std::string name = rel + e.name;
      if (catalogName(name)) add(name);
    }
    return true;
  }
};

// Reads one folder's names into a collection.
void collectNames(const std::string& dir, std::set<std::string>& into, size_t limit) {
  if (into.size() >= limit) return;
  auto entries = capture::readDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (into.size() >= limit) return;
    if (e.name.empty() || e.name.starts_with('.') || capture::isSensitiveName(e.name)) continue;
    std::string name;
    if (e.dir) {
      name = e.name;
    } else {
      std::string_view ext = capture::extOf(e.name);
      if (!oneOf(kNameFileExts, utf8::lower(ext))) continue;
      name = e.name.substr(0, e.name.size() - ext.size());
    }
    std::string trimmed(utf8::trimSpace(name));
    if (trimmed.empty() || trimmed.starts_with('.') || capture::isSensitiveName(trimmed)) continue;
    if (oneOf(kReservedNames, utf8::lower(trimmed)) || !catalogName(trimmed)) continue;
    into.insert(std::move(trimmed));
  }
}

}  // namespace

json::Value triggerCatalogValue(const TriggerCatalog& c) {
  json::Object o;
  if (!c.RootName.empty()) o.emplace("rootName", json::String(c.RootName));
  o.emplace("files", stringArray(c.Files));
  o.emplace("dirs", stringArray(c.Dirs));
  o.emplace("skills", stringArray(c.Skills));
  o.emplace("workflows", stringArray(c.Workflows));
  o.emplace("branches", stringArray(c.Branches));
  o.emplace("projects", stringArray(c.Projects));
  o.emplace("agents", stringArray(c.Agents));
  if (!c.App.empty()) o.emplace("app", json::String(c.App));
  o.emplace("scannedAt", c.ScannedAt);
  return o;
}

std::vector<std::string> scanGitBranches(const std::string& root) {
  std::string entry = capture::joinPath(root, ".git");
  struct stat st;
  if (::stat(entry.c_str(), &st) != 0) return {};
  std::string gitDir, common;
  if (S_ISDIR(st.st_mode)) {
    gitDir = common = entry;
  } else {
    auto text = capture::readHead(entry);
    if (!text) return {};
    std::string_view t = utf8::trimSpace(*text);
    if (!t.starts_with("gitdir:")) return {};
    std::string dir(utf8::trimSpace(t.substr(7)));
    gitDir = cleanPath(dir.starts_with('/') ? dir : capture::joinPath(root, dir));
    common = gitDir;
    if (auto c = capture::readHead(capture::joinPath(gitDir, "commondir"))) {
      std::string cd(utf8::trimSpace(*c));
      if (!cd.empty()) common = cleanPath(cd.starts_with('/') ? cd : capture::joinPath(gitDir, cd));
    }
  }
  branchSet set;
  std::string current;
  if (auto head = capture::readHead(capture::joinPath(gitDir, "HEAD"))) {
    std::string_view h = utf8::trimSpace(*head);
    constexpr std::string_view kRef = "ref: refs/heads/";
    if (h.starts_with(kRef)) {
      std::string name(utf8::trimSpace(h.substr(kRef.size())));
      if (catalogName(name)) {
        current = name;
        set.add(name);
      }
    }
  }
  set.walk(capture::joinPath(common, "refs/heads"), "", 0);
  if (!set.full()) {
    if (auto packed = capture::readHead(capture::joinPath(common, "packed-refs"))) {
      for (std::string_view raw : capture::fileLines(*packed)) {
        if (set.full()) break;
        std::string_view line = utf8::trimSpace(raw);
        if (line.empty() || line.starts_with('#') || line.starts_with('^')) continue;
        size_t sp = line.find_first_of(" \t");
        if (sp == std::string_view::npos) continue;
        std::string_view ref = utf8::trimSpace(line.substr(sp));
        ref = ref.substr(0, ref.find_first_of(" \t"));
        constexpr std::string_view kHeads = "refs/heads/";
        if (!ref.starts_with(kHeads)) continue;
        std::string name(ref.substr(kHeads.size()));
        if (catalogName(name)) set.add(name);
      }
    }
  }
  std::vector<std::string> names = std::move(set.names);
  std::sort(names.begin(), names.end());
  if (!current.empty() && names.size() > 1) {
    std::erase(names, current);
    names.insert(names.begin(), current);
  }
  return names;
}

installedScan scanInstalledSkillsAndWorkflows(const std::string& project, const std::string& home) {
  struct table {
    std::set<std::string>* into;
    size_t limit;
    std::vector<std::string_view> projectDirs, homeDirs;
  };
  std::set<std::string> skills, workflows, agents;
  const table tables[] = {
      {&skills,
       kSkillsMax,
       {".agents/skills", ".claude/skills", ".codex/skills", ".gemini/skills"},
       {".gemini/antigravity/skills", ".gemini/antigravity/builtin/skills", ".gemini/config/skills", ".gemini/skills",
        ".codex/skills", ".agents/skills", ".claude/skills"}},
      {&workflows,
       kWorkflowsMax,
       {".agents/workflows", ".agent/workflows", ".gemini/workflows", ".claude/commands"},
       {".gemini/antigravity/workflows", ".gemini/workflows", ".claude/commands"}},
      {&agents, kAgentsMax, {".claude/agents", ".agents/agents"}, {".claude/agents", ".agents/agents"}},
  };
  for (const auto& t : tables) {
    if (!project.empty())
      for (auto d : t.projectDirs) collectNames(capture::joinPath(project, d), *t.into, t.limit);
    if (!home.empty())
      for (auto d : t.homeDirs) collectNames(capture::joinPath(home, d), *t.into, t.limit);
  }
  installedScan out;
  out.skills.assign(skills.begin(), skills.end());
  out.workflows.assign(workflows.begin(), workflows.end());
  out.agents.assign(agents.begin(), agents.end());
  return out;
}

TriggerCatalog scanTriggerCatalog(std::string_view project, std::string_view home, std::string_view app,
                                  base::Clock* clock) {
  TriggerCatalog c;
  c.App = lowerTrimmed(app);
  c.ScannedAt = base::unixMillis((clock ? *clock : base::Clock::system()).now());
  std::string p(utf8::trimSpace(project));
  if (!p.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (!ec) p = cleanPath(abs.string());
  }
  if (!p.empty() && isDirFollow(p)) {
    std::string name = baseName(p);
    if (!name.empty() && name != "." && name != "/" && !capture::isSensitiveName(name)) {
      c.RootName = name;
      c.Projects.push_back(name);
    }
    auto ws = capture::scanWorkspaceFiles(p);
    c.Files = std::move(ws.files);
    c.Dirs = std::move(ws.dirs);
    c.Branches = scanGitBranches(p);
  } else {
    p.clear();
  }
  auto installed = scanInstalledSkillsAndWorkflows(p, std::string(utf8::trimSpace(home)));
  c.Skills = std::move(installed.skills);
  c.Workflows = std::move(installed.workflows);
  c.Agents = std::move(installed.agents);
  return c;
}

TriggerCatalog triggerCache::getOrScan(const std::string& project, const std::string& home, std::string_view app,
                                       base::Clock* clock) {
  base::Clock& c = clock ? *clock : now_;
  base::SysTime t = c.now();
  std::string key = project + '\0' + home + '\0' + lowerTrimmed(app);
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && t - it->second.at < kTriggerCacheTTL)
      return it->second.catalog;
  }
  TriggerCatalog fresh = scanTriggerCatalog(project, home, app, &c);
  std::lock_guard lk(mu_);
  if (entries_.size() > kTriggerCacheEntriesMax) entries_.clear();
  entries_[key] = entry{fresh, t};
  return fresh;
}

std::expected<wire::FetchOut, wire::fetchErr> fetchTriggers(triggerCache& cache, std::string_view op,
                                                              const std::map<std::string, std::vector<std::string>>& query,
                                                              const std::string& project, const std::string& home) {
  constexpr int kNotFound = 404;
  if (op != "index") return std::unexpected(wire::fetchErr{kNotFound, std::string(kTriggerOpText) + std::string(op)});
  std::string app;
  if (auto it = query.find("app"); it != query.end() && !it->second.empty()) app = lowerTrimmed(it->second.front());
  TriggerCatalog catalog = cache.getOrScan(project, home, app);
  wire::FetchOut out;
  out.Type = "application/json";
  out.Body = base::json::jsonBytes(triggerCatalogValue(catalog));
  return out;
}

}  // namespace agent
