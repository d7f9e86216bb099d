#include "agent/triggers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "base/utf8.h"

namespace agent {
namespace {

namespace json = base::json;
namespace utf8 = base::utf8;

// The most read from one file of the catalog (.gitignore, HEAD, packed-refs …).
constexpr size_t kTriggerFileMaxBytes = size_t{8} << 20;

constexpr std::array<std::string_view, 27> kSkippedDirs = {
    ".git",   "node_modules", "build",       "dist",        "out",          "target",      "vendor",
    ".next",  ".nuxt",        ".expo",       ".gradle",     "pods",         "deriveddata", "__pycache__",
    ".venv",  "venv",         ".tox",        ".cache",      ".terraform",   ".idea",       "coverage",
    ".turbo", ".parcel-cache", ".pnpm-store", ".aws",       ".ssh",         ".gnupg"};

constexpr std::array<std::string_view, 20> kSensitiveNames = {
    ".env",       ".npmrc",     ".pypirc",          ".netrc",        ".htpasswd",    ".pgpass",       ".ds_store",
    "thumbs.db",  "id_rsa",     "id_ed25519",       "id_ecdsa",      "id_dsa",       "credentials.json",
    "secrets.json", "secrets.yaml", "secrets.yml",  "secrets.toml",  "master.key",   "credentials.yml",
    "credentials.yaml"};

constexpr std::array<std::string_view, 9> kSensitiveExts = {".pem",      ".key",     ".p12",     ".pfx",  ".jks",
                                                             ".keystore", ".secret", ".secrets", ".env"};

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

// filepath.Ext: from the last "." of the last element, the dot included.
std::string_view extOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') return {};
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!out.ends_with('/')) out += '/';
  out += b;
  return out;
}

// filepath.Clean.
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

// The first bytes of a regular file (a FIFO or device in its place gives nothing, at once).
std::optional<std::string> readHead(const std::string& path, size_t maxBytes = kTriggerFileMaxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (out.size() < maxBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The lines of a file in the manner of a line scanner: a line longer than 64 KiB ends them.
std::vector<std::string_view> scanLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kTriggerLineMaxBytes) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct dirEntry {
  std::string name;
  bool dir = false;
  bool link = false;
};

// A folder's entries sorted by name (without following links); nothing when unreadable.
std::optional<std::vector<dirEntry>> readDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<dirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    dirEntry de{std::string(name)};
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      de.dir = S_ISDIR(st.st_mode);
      de.link = S_ISLNK(st.st_mode);
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

std::string lowerTrimmed(std::string_view s) { return utf8::lower(utf8::trimSpace(s)); }

json::Value stringArray(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(json::String(s));
  return a;
}

// --- path.Match

bool getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  utf8::Decoded d = utf8::decode(chunk, 0);
  r = d.cp;
  chunk.remove_prefix(static_cast<size_t>(d.len));
  return d.valid && !chunk.empty();
}

// Matches one chunk at the start of s; bad is set for a malformed chunk.
bool matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest, bool& bad) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          utf8::Decoded d = utf8::decode(s, 0);
          r = d.cp;
          s.remove_prefix(static_cast<size_t>(d.len));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int nrange = 0;; ++nrange) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!getEsc(chunk, lo)) {
            bad = true;
            return false;
          }
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, hi)) {
              bad = true;
              return false;
            }
          }
          if (lo <= r && r <= hi) match = true;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(static_cast<size_t>(utf8::decode(s, 0).len));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          bad = true;
          return false;
        }
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// --- the workspace walk

struct workspaceWalk {
  std::vector<gitignoreRule> rules;
  workspaceScan out;
  size_t examined = 0;

  bool full() const { return out.files.size() >= kTriggerFilesMax && out.dirs.size() >= kTriggerDirsMax; }

  void visit(const std::string& dir, const std::string& rel, int depth) {
    if (depth > kTriggerDepthMax || examined >= kTriggerEntriesMax || full()) return;
    auto entries = readDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (examined >= kTriggerEntriesMax) return;
      ++examined;
      if (e.name.empty() || e.name == "." || e.name == ".." || e.link) continue;
      if (e.dir && oneOf(kSkippedDirs, utf8::lower(e.name))) continue;
      if (isSensitiveTriggerName(e.name)) continue;
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (matchesGitignore(rules, path, e.dir)) continue;
      if (e.name.starts_with('.')) continue;
      if (!e.dir) {
        if (out.files.size() < kTriggerFilesMax) out.files.push_back(path);
        continue;
      }
      if (out.dirs.size() < kTriggerDirsMax) out.dirs.push_back(path + "/");
      if (depth < kTriggerDepthMax) visit(joinPath(dir, e.name), path, depth + 1);
    }
  }
};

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
    auto entries = readDir(dir);
    if (!entries) return true;
    for (const auto& e : *entries) {
      ++examined;
      if (examined > kBranchEntriesMax || full()) return false;
      if (e.name.starts_with('.')) continue;
      if (e.dir) {
        if (!walk(joinPath(dir, e.name), rel + e.name + "/", depth + 1)) return false;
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
  auto entries = readDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (into.size() >= limit) return;
    if (e.name.empty() || e.name.starts_with('.') || isSensitiveTriggerName(e.name)) continue;
    std::string name;
    if (e.dir) {
      name = e.name;
    } else {
      std::string_view ext = extOf(e.name);
      if (!oneOf(kNameFileExts, utf8::lower(ext))) continue;
      name = e.name.substr(0, e.name.size() - ext.size());
    }
    std::string trimmed(utf8::trimSpace(name));
    if (trimmed.empty() || trimmed.starts_with('.') || isSensitiveTriggerName(trimmed)) continue;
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

bool isSensitiveTriggerName(std::string_view name) {
  std::string n = lowerTrimmed(name);
  if (n.empty() || oneOf(kSensitiveNames, n)) return true;
  if (n == ".env" || (n.starts_with(".env") && n.size() > 4 && std::string_view(".-_").find(n[4]) != std::string_view::npos))
    return true;
  if (n.starts_with("service-account") && n.ends_with(".json")) return true;
  for (std::string_view part : {"private_key", "private-key", "id_rsa", "id_ed25519"})
    if (n.find(part) != std::string::npos) return true;
  return oneOf(kSensitiveExts, extOf(n));
}

std::vector<gitignoreRule> loadGitignoreRules(const std::string& folder) {
  std::vector<gitignoreRule> rules;
  if (folder.empty()) return rules;
  auto text = readHead(joinPath(folder, ".gitignore"));
  if (!text) return rules;
  for (std::string_view raw : scanLines(*text)) {
    if (rules.size() >= kGitignoreRulesMax) break;
    std::string_view line = utf8::trimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with('!')) continue;
    gitignoreRule rule;
    if (line.ends_with('/')) {
      rule.dirOnly = true;
      line.remove_suffix(1);
    }
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;
    rule.pattern = std::string(line);
    rule.hasSlash = line.find('/') != std::string_view::npos;
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool matchesGitignore(const std::vector<gitignoreRule>& rules, std::string_view path, bool isDir) {
  for (const auto& rule : rules) {
    if (rule.dirOnly && !isDir) continue;
    if (rule.hasSlash) {
      if (shellMatch(rule.pattern, path)) return true;
      if (path.starts_with(rule.pattern) && path.size() > rule.pattern.size() && path[rule.pattern.size()] == '/')
        return true;
      continue;
    }
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (shellMatch(rule.pattern, last)) return true;
  }
  return false;
}

bool shellMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool bad = false;
    bool ok = matchChunk(chunk, name, t, bad);
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (bad) return false;
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t2;
        bool bad2 = false;
        if (matchChunk(chunk, name.substr(i + 1), t2, bad2)) {
          if (pattern.empty() && !t2.empty()) continue;
          name = t2;
          advanced = true;
          break;
        }
        if (bad2) return false;
      }
    }
    if (advanced) continue;
    return false;  // a malformed rest cannot match either
  }
  return name.empty();
}

workspaceScan scanWorkspaceFiles(const std::string& root) {
  workspaceWalk walk;
  walk.rules = loadGitignoreRules(root);
  walk.visit(root, "", 0);
  std::sort(walk.out.files.begin(), walk.out.files.end());
  std::sort(walk.out.dirs.begin(), walk.out.dirs.end());
  return std::move(walk.out);
}

std::vector<std::string> scanGitBranches(const std::string& root) {
  std::string entry = joinPath(root, ".git");
  struct stat st;
  if (::stat(entry.c_str(), &st) != 0) return {};
  std::string gitDir, common;
  if (S_ISDIR(st.st_mode)) {
    gitDir = common = entry;
  } else {
    auto text = readHead(entry);
    if (!text) return {};
    std::string_view t = utf8::trimSpace(*text);
    if (!t.starts_with("gitdir:")) return {};
    std::string dir(utf8::trimSpace(t.substr(7)));
    gitDir = cleanPath(dir.starts_with('/') ? dir : joinPath(root, dir));
    common = gitDir;
    if (auto c = readHead(joinPath(gitDir, "commondir"))) {
      std::string cd(utf8::trimSpace(*c));
      if (!cd.empty()) common = cleanPath(cd.starts_with('/') ? cd : joinPath(gitDir, cd));
    }
  }
  branchSet set;
  std::string current;
  if (auto head = readHead(joinPath(gitDir, "HEAD"))) {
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
  set.walk(joinPath(common, "refs/heads"), "", 0);
  if (!set.full()) {
    if (auto packed = readHead(joinPath(common, "packed-refs"))) {
      for (std::string_view raw : scanLines(*packed)) {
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
      for (auto d : t.projectDirs) collectNames(joinPath(project, d), *t.into, t.limit);
    if (!home.empty())
      for (auto d : t.homeDirs) collectNames(joinPath(home, d), *t.into, t.limit);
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
    if (!name.empty() && name != "." && name != "/" && !isSensitiveTriggerName(name)) {
      c.RootName = name;
      c.Projects.push_back(name);
    }
    auto ws = scanWorkspaceFiles(p);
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
