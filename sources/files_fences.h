#pragma once
// The fences of the shared folder: paths kept inside the folder (also through links), out of
// the home folder's key stores and secret folders, secret-looking files kept closed, build
// clutter kept out of the recent list. Plus the checked open of a resolved path.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/fetch.h"

namespace sources {

inline constexpr size_t kRelPathMaxBytes = 4096;

inline constexpr std::string_view kGitSegText = "版本库内部（.git）不打开：里面的配置可能带着令牌";
inline constexpr std::string_view kSecretDirText = "看名字像放密钥的文件夹，不打开";
inline constexpr std::string_view kDenyText = " 默认不进：里面多是钥匙串、密钥和登录信息";
inline constexpr std::string_view kBadPathText = "路径不对";
inline constexpr std::string_view kGoneText = "没有这个文件或文件夹（可能刚被移走或删掉了）";
inline constexpr std::string_view kCannotOpenText = "打不开这个路径";
inline constexpr std::string_view kLinkOutText = "它指到这个目录外面去了（符号链接），不打开";

// Build, cache and tool folders as whole segments of a relative path.
bool junkPath(std::string_view rel);
// A key or credential file name as the last segment of a path.
bool secretFileName(std::string_view path);
// The fence message of one path segment; empty when not fenced.
std::string blockedSeg(std::string_view segment);
// a lies in b, by lexically clean segments compared without regard to letter case.
bool withinFold(std::string_view a, std::string_view b);
// "/" + p cleaned lexically (dot segments resolved, never above "/"), without the leading "/".
std::string cleanSlash(std::string_view p);
// The home folders refused by default: each entry, then its resolved form when that differs.
std::vector<std::string> denyDirs(const std::string& home);

// A path that open gave: relative and resolved, with the identity of the resolved file.
struct openedPath {
  std::string rel;
  std::string real;
  dev_t dev = 0;
  ino_t ino = 0;
};

// An owned file descriptor.
class fileFd {
 public:
  fileFd() = default;
  explicit fileFd(int fd) : fd_(fd) {}
  fileFd(fileFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fileFd& operator=(fileFd&& o) noexcept;
  ~fileFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens the resolved path of open again without following a final link, and refuses a file
// that is not the one open resolved (a swap in between) as a link leading out (403). Other
// failures carry errno for the caller's own message.
struct checkedOpenErr {
  int err = 0;          // errno of the open; 0 for a swap
  wire::fetchErr fetch;  // 403 link-out for a swap or a link in place
};
std::expected<fileFd, checkedOpenErr> openChecked(const openedPath& p, int flags);

// The fences of one shared folder. Root, real, home and deny never change after construction.
class fileFences {
 public:
  fileFences(std::string root, std::string real, std::string home);
  fileFences(std::string root, std::string real, std::string home, std::vector<std::string> deny);

  const std::string& root() const { return Root; }
  const std::string& realRoot() const { return real; }
  const std::string& homeDir() const { return home; }
  const std::vector<std::string>& denyList() const { return deny; }

  // Relative path against real, then Root; inside false for anything else.
  std::pair<std::string, bool> relOf(std::string_view path) const;
  // path is real or below it (exact bytes).
  bool inside(std::string_view path) const;
  // relOf, then the same ignoring letter case.
  std::pair<std::string, bool> relOfFold(std::string_view path) const;
  std::string blockedInput(std::string_view rel) const;
  std::string blockedHardened(std::string_view path) const;
  std::string tilde(std::string_view d) const;
  bool secretFileHardened(std::string_view rel, std::string_view path) const;
  bool listable(std::string_view rel, std::string_view path) const;
  std::expected<std::string, wire::fetchErr> cleanRel(std::string_view p) const;
  std::expected<openedPath, wire::fetchErr> open(std::string_view p) const;

 private:
  std::string denied(std::string_view x) const;

  std::string Root;
  std::string real;
  std::string home;
  std::vector<std::string> deny;
};

}  // namespace sources
