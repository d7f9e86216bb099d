/*
 * Keeps a map of regular files and their modification times under one root and answers from it
 * which ones changed lately. The first request for a root walks the tree, adding inotify watches
 * as it goes; later requests for the same root only apply the events queued since. There is no
 * thread and no lock: the state moves only inside changed(), so calls on one object must not
 * overlap.
 */
#include "tools/probe/fs_feed.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace probe {

namespace {

// The last two are flags, not events: they make adding a watch fail on anything but a real folder,
// symbolic links included.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_DELETE_SELF | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr double kNanosPerHour = 3600e9;

bool skippedDir(std::string_view name) { return name == ".git" || name == "node_modules"; }

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

FsFeed::~FsFeed() {
  if (fd_ >= 0) ::close(fd_);
}

// Closing the descriptor drops its watches, so the maps keyed by them go too. fd_ is negative
// afterwards if inotify refuses, which changed() checks.
void FsFeed::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  dirs_.clear();
  files_.clear();
  walked_ = 0;
}

// A folder over the limit or refused by the kernel goes unwatched without an error; its files keep
// the times the walk saw.
void FsFeed::watch(const std::string& dir) {
  if (fd_ < 0 || dirs_.size() >= kFsMaxWatches) return;
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
  if (wd >= 0) dirs_[wd] = dir;
}

void FsFeed::note(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    files_.erase(path);
    return;
  }
  files_[path] = mtimeNanos(st);
}

// Depth-first, bounded by the number of entries looked at in all.
void FsFeed::walk(const std::string& top) {
  std::vector<std::string> stack{top};
  while (!stack.empty() && walked_ < kFsWalkMaxEntries) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // Watched before it is listed: a file created meanwhile shows up in the listing or as an
    // event, where the other order would leave a gap.
    watch(dir);
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The count runs on across the walks that drain() starts and returns to zero only in
      // reset().
      if (++walked_ > kFsWalkMaxEntries) break;
      std::string path = dir + "/" + std::string(name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!skippedDir(name)) stack.push_back(std::move(path));
      } else if (S_ISREG(st.st_mode)) {
        files_[path] = mtimeNanos(st);
      }
    }
    ::closedir(d);
  }
}

void FsFeed::drain() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    // The descriptor does not block, so an empty queue gives -1 here and ends the loop.
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: walk again from scratch.
        std::string root = root_;
        // The new instance numbers its watches afresh, so the rest of buf is dropped by the return
        // below.
        reset();
        root_ = root;
        walk(root_);
        return;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      if (ev->mask & (IN_DELETE_SELF | IN_IGNORED)) {
        dirs_.erase(it);
        continue;
      }
      if (ev->len == 0) continue;
      std::string path = it->second + "/" + ev->name;
      if (ev->mask & IN_ISDIR) {
        // Walked, not just watched: by the time the event is read the new folder may already have
        // contents that raised no event.
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && !skippedDir(ev->name)) walk(path);
        continue;
      }
      if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) files_.erase(path);
      else note(path);
    }
  }
}

base::Result<std::vector<std::string>> FsFeed::changed(const std::string& root, double hours) {
  if (root.empty() || root[0] != '/') return base::fail("root must be an absolute path");
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::fail(base::format("not a folder: %s", root));
  if (root != root_ || fd_ < 0) {
    reset();
    if (fd_ < 0) return base::fail(base::format("inotify: %s", std::strerror(errno)));
    root_ = root;
    walk(root_);
  } else {
    drain();
  }
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t since = now - static_cast<int64_t>(std::max(0.0, hours) * kNanosPerHour);
  // Points at the keys of files_, which must not change until the paths are copied out below.
  std::vector<std::pair<int64_t, const std::string*>> recent;
  for (const auto& [path, mtime] : files_)
    if (mtime >= since) recent.emplace_back(mtime, &path);
  std::sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : *a.second < *b.second;
  });
  // Cut after sorting, so the newest paths are the ones kept; equal times are ordered by path.
  if (recent.size() > kFsMaxPaths) recent.resize(kFsMaxPaths);
  std::vector<std::string> out;
  out.reserve(recent.size());
  for (const auto& r : recent) out.push_back(*r.second);
  return out;
}

}  // namespace probe
