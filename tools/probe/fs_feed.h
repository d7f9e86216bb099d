#pragma once
// The file-change feed: paths under a root changed within a number of hours, kept current
// with inotify after one bounded walk.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace probe {

inline constexpr size_t kFsWalkMaxEntries = 50000;
inline constexpr size_t kFsMaxWatches = 8192;
inline constexpr size_t kFsMaxPaths = 2000;

class FsFeed {
 public:
  FsFeed() = default;
  FsFeed(const FsFeed&) = delete;
  FsFeed& operator=(const FsFeed&) = delete;
  ~FsFeed();

  // Absolute paths of regular files under root modified within the last hours, newest first.
  base::Result<std::vector<std::string>> changed(const std::string& root, double hours);

 private:
  void reset();
  void walk(const std::string& dir);
  void watch(const std::string& dir);
  void drain();
  void note(const std::string& path);

  std::string root_;
  int fd_ = -1;
  std::map<int, std::string> dirs_;      // watch descriptor -> folder
  std::map<std::string, int64_t> files_;  // path -> modification time (ns since the epoch)
  size_t walked_ = 0;
};

}  // namespace probe
