#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/format.h"

namespace base::files {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::notFound : ErrorKind::none;
  return Error(format("%s %s: %s", op, path, std::strerror(err)), kind);
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readFd(int fd, const std::string& path, size_t maxBytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes)
      return fail(Error(format("%s: file larger than %d bytes", path, maxBytes), ErrorKind::tooLarge));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> checkStat(const struct stat& st, const std::string& path, bool dir) {
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return fail(format("%s: not a %s", path, dir ? "folder" : "regular file"));
  if (st.st_uid != ::geteuid()) return fail(format("%s: owned by another user", path));
  if (st.st_mode & 077) return fail(format("%s: mode %04o lets others in", path, static_cast<unsigned>(st.st_mode & 07777)));
  return {};
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string dirName(std::string_view path) {
  size_t k = path.rfind('/');
  if (k == std::string_view::npos) return ".";
  if (k == 0) return "/";
  return std::string(path.substr(0, k));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t k = path.rfind('/');
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

OwnedFolder::~OwnedFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> writeAtomic(const std::string& path, std::string_view data, const WriteOptions& opt) {
  std::string dir = dirName(path);
  std::string tmpl = join(dir, std::string(opt.tempPrefix) + "XXXXXX.tmp");
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return fail(sysError("create", tmpl, errno));
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd, opt.mode) != 0) return cleanup(sysError("chmod", tmpl, errno));
  if (auto w = writeAll(fd, data, tmpl); !w) return cleanup(w.error());
  if (::fsync(fd) != 0) return cleanup(sysError("fsync", tmpl, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail(sysError("close", tmpl, e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail(sysError("rename", path, e));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void removeTempLeftovers(const std::string& dir, std::string_view tempPrefix) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kRandomChars = 6;  // mkstemps' XXXXXX
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> gone;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() != tempPrefix.size() + kRandomChars + kSuffix.size() || !name.starts_with(tempPrefix) ||
        !name.ends_with(kSuffix))
      continue;
    std::string_view random = name.substr(tempPrefix.size(), kRandomChars);
    if (!std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      continue;
    struct stat st;
    std::string full = join(dir, name);
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      gone.push_back(std::move(full));
  }
  ::closedir(d);
  for (const std::string& f : gone) ::unlink(f.c_str());
}

Result<void> writeInPlace(const std::string& path, std::string_view data, mode_t createMode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
  if (fd < 0) return fail(sysError("open", path, errno));
  auto w = writeAll(fd, data, path);
  if (::close(fd) != 0 && w) return fail(sysError("close", path, errno));
  return w;
}

Result<void> makePrivateDir(const std::string& path) {
  if (path.empty()) return fail("empty folder name");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(format("%s: not a folder", path));
    return {};
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = makePrivateDir(parent); !r) return r;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
  return {};
}

Result<void> checkPrivate(const std::string& path, bool dir) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  return checkStat(st, path, dir);
}

Result<std::string> readBounded(const std::string& path, size_t maxBytes) {
  // Non-blocking open, so a FIFO in the file's place cannot hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(format("%s: not a regular file", path));
  }
  auto r = readFd(fd, path, maxBytes);
  ::close(fd);
  return r;
}

Result<std::string> readPrivate(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return fail(format("%s: is a link", path));
    return fail(sysError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("stat", path, e));
  }
  if (auto c = checkStat(st, path, false); !c) {
    ::close(fd);
    return fail(c.error());
  }
  auto r = readFd(fd, path, maxBytes);
  ::close(fd);
  return r;
}

}  // namespace base::files
