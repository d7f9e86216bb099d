#pragma once
// The identity of a project folder: a digest of its device, inode and birth time, which
// changes when the folder is moved away, deleted or replaced at the same path.
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace sources {

// A birth time; known false is the zero time (the file system gives none).
struct birthTime {
  bool known = false;
  int64_t sec = 0;
  uint32_t nsec = 0;
};

// The birth time of a statx record.
birthTime birth(const struct statx& st);
// The time as "2006-01-02 15:04:05.999999999 +0000 UTC" (the zero time is year 1).
std::string birthText(const birthTime& b);

// The folder's identity under label, empty when path names no folder.
std::string fileProjectAt(const std::string& path, const std::string& label);

}  // namespace sources
