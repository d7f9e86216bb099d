#pragma once
// A walk of a project folder within firm limits, with its .gitignore rules and sensitive names
// left out, and the small file reads it is made of. The trigger catalog and the shared folder
// both use it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

inline constexpr size_t kWalkEntriesMax = 2500;  // directory entries examined in the project
inline constexpr size_t kWalkFilesMax = 250;
inline constexpr size_t kWalkDirsMax = 80;
inline constexpr int kWalkDepthMax = 5;
inline constexpr size_t kGitignoreRulesMax = 256;
inline constexpr size_t kFileLineMaxBytes = size_t{64} << 10;   // a longer line ends a file's lines
inline constexpr size_t kFileHeadMaxBytes = size_t{8} << 20;    // the most read of one small file

// Secrets and clutter: environment files, keys, credentials, system litter (case and outer
// white space ignored; an empty name counts).
bool isSensitiveName(std::string_view name);

struct gitignoreRule {
  std::string pattern;
  bool dirOnly = false;
  bool hasSlash = false;
};
// The rules of the folder's own .gitignore (negations are not supported).
std::vector<gitignoreRule> loadGitignoreRules(const std::string& folder);
bool matchesGitignore(const std::vector<gitignoreRule>& rules, std::string_view path, bool isDir);

struct workspaceScan {
  std::vector<std::string> files;  // relative, "/" separators, byte order
  std::vector<std::string> dirs;   // relative, each ending in "/"
};
// The project's files and folders: links, hidden and sensitive names, ignored paths and
// build folders left out, at most kWalkDepthMax deep and within the limits above.
workspaceScan scanWorkspaceFiles(const std::string& root);

struct dirEntry {
  std::string name;
  bool dir = false;
  bool link = false;
};
// A folder's entries sorted by name (without following links); nothing when unreadable.
std::optional<std::vector<dirEntry>> readDir(const std::string& path);
// The first bytes of a regular file (a FIFO or device in its place gives nothing, at once).
std::optional<std::string> readHead(const std::string& path, size_t maxBytes = kFileHeadMaxBytes);
// The lines of a file's text without line feeds and carriage returns; a line longer than
// kFileLineMaxBytes ends them.
std::vector<std::string_view> fileLines(std::string_view text);
// a and b joined by one "/".
std::string joinPath(std::string_view a, std::string_view b);
// The extension of a name: from the last "." of its last element, the dot included.
std::string_view extOf(std::string_view name);

}  // namespace capture
