#include "capture/project_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/shell_match.h"
#include "base/utf8.h"

namespace capture {
namespace {

namespace utf8 = base::utf8;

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

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string lowerTrimmed(std::string_view s) { return utf8::lower(utf8::trimSpace(s)); }


struct workspaceWalk {
  std::vector<gitignoreRule> rules;
  workspaceScan out;
  size_t examined = 0;

  bool full() const { return out.files.size() >= kWalkFilesMax && out.dirs.size() >= kWalkDirsMax; }

  void visit(const std::string& dir, const std::string& rel, int depth) {
    if (depth > kWalkDepthMax || examined >= kWalkEntriesMax || full()) return;
    auto entries = readDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (examined >= kWalkEntriesMax) return;
      ++examined;
      if (e.name.empty() || e.name == "." || e.name == ".." || e.link) continue;
      if (e.dir && oneOf(kSkippedDirs, utf8::lower(e.name))) continue;
      if (isSensitiveName(e.name)) continue;
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (matchesGitignore(rules, path, e.dir)) continue;
      if (e.name.starts_with('.')) continue;
      if (!e.dir) {
        if (out.files.size() < kWalkFilesMax) out.files.push_back(path);
        continue;
      }
      if (out.dirs.size() < kWalkDirsMax) out.dirs.push_back(path + "/");
      if (depth < kWalkDepthMax) visit(joinPath(dir, e.name), path, depth + 1);
    }
  }
};

}  // namespace

bool isSensitiveName(std::string_view name) {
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
  for (std::string_view raw : fileLines(*text)) {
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
      if (base::shellMatch(rule.pattern, path)) return true;
      if (path.starts_with(rule.pattern) && path.size() > rule.pattern.size() && path[rule.pattern.size()] == '/')
        return true;
      continue;
    }
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base::shellMatch(rule.pattern, last)) return true;
  }
  return false;
}

workspaceScan scanWorkspaceFiles(const std::string& root) {
  workspaceWalk walk;
  walk.rules = loadGitignoreRules(root);
  walk.visit(root, "", 0);
  std::sort(walk.out.files.begin(), walk.out.files.end());
  std::sort(walk.out.dirs.begin(), walk.out.dirs.end());
  return std::move(walk.out);
}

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

std::optional<std::string> readHead(const std::string& path, size_t maxBytes) {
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

std::vector<std::string_view> fileLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kFileLineMaxBytes) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!out.ends_with('/')) out += '/';
  out += b;
  return out;
}

std::string_view extOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') return {};
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace capture
