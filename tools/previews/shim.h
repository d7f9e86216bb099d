#pragma once
// Shared pieces of the picture tool stand-ins: strict argument checks and a direct exec of the
// real program (no shell, the program by its full path).
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace shim {

inline bool digits(std::string_view s) {
  if (s.empty() || s.size() > 6) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// An absolute path: never read as an option or a coder by the programs below.
inline bool absolute(std::string_view s) { return s.size() > 1 && s[0] == '/' && s.find('\0') == std::string_view::npos; }

inline std::string extLower(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == base.size()) return {};
  std::string e(base.substr(dot + 1));
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

inline std::string_view baseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The folder part of an absolute path.
inline std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

// Works in the folder of the input, so that a name a reader resolves against the working folder
// is looked up beside the input only (the source hands over a private copy, alone in its folder).
inline bool enterDirOf(std::string_view path) {
  if (::chdir(dirOf(path).c_str()) == 0) return true;
  std::perror("chdir");
  return false;
}

// Replaces this process with prog; returns 1 when that fails.
inline int execTool(const std::string& prog, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(prog.c_str(), argv.data());
  std::perror(prog.c_str());
  return 1;
}

inline int usage(const char* line) {
  std::fprintf(stderr, "usage: %s\n", line);
  return 2;
}

}  // namespace shim
