#pragma once
// Files written whole, private files and folders, bounded reads.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base::files {

struct WriteOptions {
  mode_t mode = 0600;
  // The temporary file is "<dir>/<tempPrefix>XXXXXX.tmp" beside the target.
  std::string_view tempPrefix = ".tmp-";
};

// Writes through a temporary file in the same folder, fsyncs it, renames it over path and
// fsyncs the folder. On failure the old file is left as it was and the temporary removed.
Result<void> writeAtomic(const std::string& path, std::string_view data, const WriteOptions& opt = {});
// Removes the temporaries that writeAtomic (or a writer of the same "<prefix>XXXXXX.tmp" form)
// left in dir when its process was killed: regular files of exactly that form, nothing else.
// Only for a folder whose writers are known to be gone (its owner's lock is held); a missing
// folder is nothing to do.
void removeTempLeftovers(const std::string& dir, std::string_view tempPrefix);
// Rewrites path in place (truncate and write), creating it with createMode.
Result<void> writeInPlace(const std::string& path, std::string_view data, mode_t createMode = 0600);

// Creates path and its parents as needed (new folders 0700); an existing path must be a folder.
Result<void> makePrivateDir(const std::string& path);
// Refuses a file (or folder) that is not owned by this user, is a link or the wrong type,
// or can be read or written by group or others.
Result<void> checkPrivate(const std::string& path, bool dir = false);

// Reads the whole file; more than maxBytes is an error of kind tooLarge; a missing file is notFound.
Result<std::string> readBounded(const std::string& path, size_t maxBytes);
// checkPrivate and readBounded on one open file (no link followed).
Result<std::string> readPrivate(const std::string& path, size_t maxBytes);

// The path of a private folder that this process made for its own use: the folder and all it
// holds are removed when this goes. Set once, then read as the path.
class OwnedFolder {
 public:
  OwnedFolder() = default;
  ~OwnedFolder();
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  OwnedFolder& operator=(std::string path) {
    path_ = std::move(path);
    return *this;
  }
  operator const std::string&() const { return path_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool exists(const std::string& path);
bool isDir(const std::string& path);
std::string join(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

}  // namespace base::files
