/*
 * Serves one shared folder in two ways: Scan and Act publish recently changed files as atoms, and
 * Fetch answers requests to browse, read, search, create, save and undo. A path named in a request
 * goes through fences_ first, which yields an openedPath with device and inode, and openChecked
 * then opens from that record. Listings and child counts are cached by folder and its change time.
 * Writes hold a lock per path, store an undo record and drop the folder's cached listings. Scan,
 * Act and Fetch first check that the folder still belongs to the project found at construction.
 */
#include "sources/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <numeric>

#include "base/digest.h"
#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"
#include "capture/probe.h"
#include "capture/project_walk.h"
#include "sources/files_project.h"

namespace sources {
namespace {

namespace json = base::json;

constexpr std::string_view kFrom = "fsevents";
constexpr std::string_view kFeedDownText = "files：文件变化订阅不可用（%v），只能浏览，看不到最近改动";
constexpr std::string_view kNoItemText = "没有第 %s 项";
constexpr std::string_view kActOnlyText =
    "文件来源的原子只能点开最近改动里的一项（浏览、预览、改文件走按需取），不能 %s %s";
constexpr std::string_view kShareMovedText = "共享目录已变化，请回到原项目";
constexpr std::string_view kUnknownOpText = "文件来源没有这个操作：";
constexpr std::string_view kUnreadableHead = "（读不到：";
constexpr std::string_view kUnreadableHeadEnd = "）";

constexpr std::string_view kNoFolderText = "没有这个文件夹";
constexpr std::string_view kNotFolderText = "这不是文件夹";
constexpr std::string_view kFolderUnreadableText = "读不了这个文件夹";
constexpr std::string_view kNoFileText = "没有这个文件";
constexpr std::string_view kSecretReadText = "看名字像密钥或凭据，不读内容";
constexpr std::string_view kIsFolderText = "这是文件夹";
constexpr std::string_view kNotRegularText = "只能读普通文件";
constexpr std::string_view kTooBigText = "文件超过 256 KB，不在手机上改";
constexpr std::string_view kFileUnreadableText = "读不了这个文件";
constexpr std::string_view kBadOffsetText = "位置不对";
constexpr std::string_view kNotUtf8Text = "不是 UTF-8 文本，不在手机上改";

constexpr int kBadRequest = 400, kForbidden = 403, kNotFound = 404, kTooLarge = 413, kBadType = 415,
              kMovedStatus = 500;

// Bits combined into the second field of a row: a hidden folder reached through a link is 1 + 4 +
// 8 = 13. Search rows carry just the first three.
constexpr int kFlagDir = 1, kFlagLock = 2, kFlagLink = 4, kFlagDot = 8, kFlagRecent = 16;

int64_t nanosOf(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A missing key and a key without values both give an empty string, so callers cannot tell them
// apart.
std::string firstOf(const wire::FetchQuery& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

// Resolves every link, so the path must exist. A successful result is absolute, which leaves the
// empty string free to mean failure; err is written only then.
std::string realOf(const std::string& p, int* err = nullptr) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    if (err) *err = errno;
    return {};
  }
  return buf;
}

std::string_view baseOf(std::string_view p) {
  size_t c = p.rfind('/');
  return c == std::string_view::npos ? p : p.substr(c + 1);
}

// "a/b.txt" gives "a", and a name directly in the root gives an empty string.
std::string_view dirPartOf(std::string_view rel) {
  size_t c = rel.rfind('/');
  return c == std::string_view::npos ? std::string_view() : rel.substr(0, c);
}

wire::FetchResult jsonOut(const json::Object& o) {
  wire::FetchOut out;
  out.Type = "application/json";
  out.Body = json::jsonBytes(o);
  return out;
}

std::unexpected<wire::fetchErr> refuse(int code, std::string_view msg) {
  return std::unexpected(wire::fetchErr{code, std::string(msg)});
}

// A decimal integer with an optional sign, all of the text.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // from_chars accepts a minus but no plus, so one plus is taken off by hand; this turns down
  // "++5".
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// 0644 gives "-rw-r--r--". The leading dash is fixed and does not show a folder; fStat sends that
// as dir.
std::string modeText(mode_t m) {
  std::string s = "-";
  constexpr mode_t bits[] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  for (size_t i = 0; i < 9; ++i) s += (m & bits[i]) ? "rwx"[i % 3] : '-';
  return s;
}

// Length of the sequence a lead byte starts; 0 for a continuation or invalid byte.
size_t leadLen(unsigned char c) {
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms and bytes above F4 would pass U+10FFFF, so they
  // count as invalid.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// The last bytes of b are one whole valid character.
bool endsWithChar(std::string_view b) {
  // Steps back up to four bytes to a lead byte whose length fits the tail. For "a" and the first
  // two bytes of a three-byte character no k fits, so the answer is false, as it is for empty
  // input.
  for (size_t k = 1; k <= 4 && k <= b.size(); ++k) {
    std::string_view tail = b.substr(b.size() - k);
    if (leadLen(static_cast<unsigned char>(tail[0])) == k) return base::utf8::valid(tail);
  }
  return false;
}

// Compares a and b (already lower-cased as la, lb) in natural order: <0, 0 or >0.
int natCmp(std::string_view la, std::string_view lb, std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < la.size() && j < lb.size()) {
    if (digit(la[i]) && digit(lb[j])) {
      size_t ie = i, je = j;
      while (ie < la.size() && digit(la[ie])) ++ie;
      while (je < lb.size() && digit(lb[je])) ++je;
      // Digit runs are compared by value without converting them, so their length has no limit.
      // Once leading zeros are gone the longer run is the larger number: in file2 and file10 one
      // digit meets two, and file2 comes first.
      std::string_view ra = la.substr(i, ie - i), rb = lb.substr(j, je - j);
      while (!ra.empty() && ra.front() == '0') ra.remove_prefix(1);
      while (!rb.empty() && rb.front() == '0') rb.remove_prefix(1);
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb); c != 0) return c;
      i = ie;
      j = je;
      continue;
    }
    // Byte order of UTF-8 is code point order.
    if (la[i] != lb[j]) return static_cast<unsigned char>(la[i]) < static_cast<unsigned char>(lb[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  bool ea = i >= la.size(), eb = j >= lb.size();
  // Names that tie so far, such as "A1" and "a01", are decided by their original bytes. Only
  // identical names give 0, so the order does not depend on how a folder was read.
  if (ea && eb) return a.compare(b);
  return ea ? -1 : 1;
}

std::string lowerName(std::string_view s) {
  // Sorting and searching call this for each name, so plain ASCII names skip the Unicode routine.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return base::utf8::lower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// ---- shared helpers

int64_t num(const wire::FetchQuery& q, const std::string& key, int64_t lo, int64_t hi, int64_t def) {
  auto v = parseInt(firstOf(q, key));
  // Missing, malformed and overflowing text gives def, which is not clamped itself. A number that
  // parses is pulled into lo…hi.
  if (!v) return def;
  return std::max(lo, std::min(hi, *v));
}

// "a.tar.gz" gives "gz" and ".bashrc" gives "bashrc"; a name without a dot or with the dot at its
// end gives nothing.
std::string extOf(std::string_view name) {
  std::string_view seg = baseOf(name);
  size_t dot = seg.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == seg.size()) return {};
  return lowerName(seg.substr(dot + 1));
}

bool looksBinary(std::string_view b) {
  // A UTF-16 byte order mark counts as binary even when no NUL lies within the bytes examined
  // next.
  if (b.size() >= 2 && ((b[0] == '\xFF' && b[1] == '\xFE') || (b[0] == '\xFE' && b[1] == '\xFF'))) return true;
  return b.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos;
}

// Removes a character that a byte limit cut in half. The loop is bounded, so data that is not
// UTF-8 at its end loses a few bytes and not everything.
std::string_view utf8Cut(std::string_view b) {
  for (size_t n = 0; n < kUtf8CutMaxBytes && !b.empty() && !endsWithChar(b); ++n) b.remove_suffix(1);
  return b;
}

// 24 hex digits are 96 bits. The value also identifies a version of a file: fRead sends it as h,
// fSave compares it with the client's base, and an undo record keeps it as after.
std::string shortHash(std::string_view b) {
  constexpr size_t kHexDigits = 24;
  return base::sha256Hex(b).substr(0, kHexDigits);
}

std::string hhmm2(base::SysTime t, base::SysTime now) {
  if (t == base::SysTime{}) return {};
  time_t tt = std::chrono::system_clock::to_time_t(t), nn = std::chrono::system_clock::to_time_t(now);
  struct tm a {}, b {};
  ::localtime_r(&tt, &a);
  ::localtime_r(&nn, &b);
  std::string hm = base::format("%02d:%02d", a.tm_hour, a.tm_min);
  // The date is left out only when both times fall on the same local day. Otherwise the text is
  // like "3月5日 09:07"; tm_mon counts from 0, hence the + 1.
  if (a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday) return hm;
  return base::format("%d月%d日 %s", a.tm_mon + 1, a.tm_mday, hm);
}

bool natLess(std::string_view a, std::string_view b) { return natCmp(lowerName(a), lowerName(b), a, b) < 0; }

void sortEntries(std::vector<lsEntry>& ents, std::string_view sort, bool reverse) {
  // Keys are computed once per entry and sorted in place of the entries, so the names are not
  // lowered again in each comparison.
  struct keyed {
    size_t i;
    std::string low;
    std::string ext;
  };
  std::vector<keyed> ks;
  ks.reserve(ents.size());
  bool byKind = sort == "k";
  for (size_t i = 0; i < ents.size(); ++i) ks.push_back({i, lowerName(ents[i].name), byKind ? extOf(ents[i].name) : ""});
  auto nat = [&](const keyed& x, const keyed& y) { return natCmp(x.low, y.low, ents[x.i].name, ents[y.i].name) < 0; };
  auto cmp = [&](const keyed& x, const keyed& y) -> bool {
    const lsEntry &a = ents[x.i], &b = ents[y.i];
    if (sort == "t") {
      if (a.mtime != b.mtime) return a.mtime > b.mtime;
      return nat(x, y);
    }
    if (sort == "s") {
      if (a.size != b.size) return a.size > b.size;
      return nat(x, y);
    }
    if (byKind) {
      if (x.ext != y.ext) return x.ext < y.ext;
      return nat(x, y);
    }
    // Any other sort value, the empty one included, means name order.
    return nat(x, y);
  };
  std::stable_sort(ks.begin(), ks.end(), [&](const keyed& x, const keyed& y) {
    bool dx = ents[x.i].dir, dy = ents[y.i].dir;
    // Decided before reverse is looked at, so folders stay ahead of files in both directions.
    if (dx != dy) return dx;
    // Swapping the arguments keeps a strict order. Negating cmp would make two equal entries each
    // less than the other, which stable_sort does not allow.
    return reverse ? cmp(y, x) : cmp(x, y);
  });
  std::vector<lsEntry> out;
  out.reserve(ents.size());
  // The comparators read ents by index, so entries are moved out only after the sort has finished.
  for (auto& k : ks) out.push_back(std::move(ents[k.i]));
  ents = std::move(out);
}

// ---- caches

lsCache::listing lsCache::get(const std::string& key, int64_t folderTimeNs, const filler& fill) {
  {
    std::lock_guard lk(mu_);
    auto it = table_.find(key);
    // The folder's time shows names added or removed. Writing inside a file does not move that
    // time, so the age limit bounds how long an old size can be shown.
    if (it != table_.end() && it->second.mt == folderTimeNs && clock_.steady() - it->second.at < kLsCacheTTL)
      return it->second.list;
  }
  // Runs without the lock, so a slow folder does not hold up other keys. Two callers may fill the
  // same key, and the later result stays. A failed fill is not stored and is tried again on the
  // next call.
  std::optional<lsListing> got = fill();
  if (!got) return nullptr;
  // Shared and const, so a reader can go on using its listing after the entry is dropped or
  // replaced.
  auto list = std::make_shared<const lsListing>(std::move(*got));
  std::lock_guard lk(mu_);
  // The test comes before the insert, so the table can hold kLsCacheKeysMax + 1 entries before it
  // is emptied as a whole.
  if (table_.size() > kLsCacheKeysMax) table_.clear();
  table_[key] = cached{list, folderTimeNs, clock_.steady()};
  return list;
}

void lsCache::drop(const std::string& key) {
  std::lock_guard lk(mu_);
  table_.erase(key);
}

void lsCache::dropDir(const std::string& folder) {
  // Keys start with the folder and a bar, so one prefix reaches every hidden, sort and reverse
  // variant. The bar keeps /a from matching /ab.
  std::string prefix = folder + "|";
  std::lock_guard lk(mu_);
  for (auto it = table_.lower_bound(prefix); it != table_.end() && it->first.starts_with(prefix);)
    it = table_.erase(it);
}

// Returns the number of entries, or -1 when the folder cannot be examined or opened. A stored
// count holds for as long as the folder's change time is the same.
int64_t kidCache::count(const std::string& folder, bool hidden) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return -1;
  std::string key = folder + (hidden ? "|true" : "|false");
  int64_t stamp = nanosOf(st.st_mtim);
  {
    std::lock_guard lk(mu_);
    if (auto it = table_.find(key); it != table_.end() && it->second.first == stamp) return it->second.second;
  }
  DIR* d = ::opendir(folder.c_str());
  if (!d) return -1;
  int64_t names = 0, shown = 0;
  while (names < kKidCountMax) {
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Hidden names count towards the limit even when they are not shown, which bounds the reading
    // itself.
    ++names;
    if (hidden || !n.starts_with('.')) ++shown;
  }
  ::closedir(d);
  // A folder that reaches the limit reports the limit, whatever share of its names is hidden,
  // because the rest was not read.
  int64_t count = names == kKidCountMax ? kKidCountMax : shown;
  std::lock_guard lk(mu_);
  if (table_.size() > kKidCacheKeysMax) table_.clear();
  table_[key] = {stamp, count};
  return count;
}

// ---- the source

std::string userHome() {
  if (std::string h = base::env::get("HOME"); !h.empty()) return h;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when there is no such user and then leaves out null, hence both
  // tests. pw_dir points into buf, so it is copied before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return {};
}

// Gives the folder as named and the same folder with links resolved. "~/work" with home /h becomes
// /h/work, and other relative paths start at the current directory.
std::pair<std::string, std::string> filesRoots(const std::string& dirIn, const std::string& home) {
  std::string dir = dirIn;
  if (dir == "~") {
    dir = home;
  } else if (dir.starts_with("~/")) {
    dir = base::files::join(home, dir.substr(2));
  }
  if (!dir.starts_with('/')) {
    char cwd[PATH_MAX];
    std::string wd = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    dir = base::files::join(wd, dir);
  }
  std::string root = "/" + cleanSlash(dir);
  std::string real = realOf(root);
  // A folder that does not exist still gets a pair, with the unresolved path in both places.
  if (real.empty()) real = root;
  return {root, real};
}

programRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit, size_t outMax,
                      const base::SpawnOptions& opt) {
  programRun out;
  auto r = base::run(argv, limit, {}, outMax, opt);
  if (!r) {
    // A timeout counts as a program that started and failed, without output. Any other error
    // leaves started unset, which callers read as no program to ask.
    if (r.error().kind() != base::ErrorKind::timeout) return out;
    out.started = true;
    out.failed = true;
    return out;
  }
  // 127: the program was not found.
  out.started = r->status.code != 127;
  out.out = std::move(r->out);
  out.failed = !r->status.ok();
  return out;
}

namespace {

// Works out home, both roots and the project before the delegated constructor runs, so its members
// start from finished values. The project found here is what sameRoot compares with later.
filesInit initRoots(const std::string& dir, const filesOptions& o) {
  filesInit r;
  r.home = o.home ? *o.home : userHome();
  auto [root, real] = filesRoots(dir, r.home);
  r.Root = root;
  r.real = real;
  r.project = fileProjectAt(r.real, r.real);
  return r;
}

changeFeed probeFeed(std::string probe, std::string real) {
  // The closure owns both strings, so it can outlive the caller's. An error in the call, the JSON
  // or the shape of the answer goes back to Scan, which treats them all as a feed that is down.
  return [probe = std::move(probe), real = std::move(real)]() -> base::Result<std::vector<std::string>> {
    json::Object req;
    req["op"] = "fs";
    req["root"] = real;
    req["hours"] = kFsHours;
    auto line = capture::probeAt(probe, "fs:" + real).call(req);
    if (!line) return base::fail(line.error().err);
    auto v = json::parse(*line);
    if (!v) return base::fail(v.error());
    auto obj = json::asObject(*v, "fs");
    if (!obj) return base::fail(obj.error());
    return json::getStrings(**obj, "Paths");
  };
}

}  // namespace

FilesDriver::FilesDriver(const std::string& dir, const std::string& probe, filesOptions o)
    : FilesDriver(initRoots(dir, o), probe, std::move(o)) {}

// An option left empty falls back to the system clock, the probe's feed, runProgram or the default
// tools. The undo shelf is named by the hash of the real root, so folders that share one undo
// directory keep their records apart.
FilesDriver::FilesDriver(filesInit r, const std::string& probe, filesOptions&& o)
    : project(r.project),
      Root(r.Root),
      Probe(probe),
      clock_(o.clock ? *o.clock : base::Clock::system()),
      changes_(o.changes ? std::move(o.changes) : probeFeed(probe, r.real)),
      index_(o.index ? std::move(o.index)
                     : programRunner([](const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                        size_t outMax) { return runProgram(argv, limit, outMax); })),
      fences_(r.Root, r.real, r.home),
      lists(clock_),
      undos(clock_, o.undoDir, o.undoDir.empty() ? std::string() : shortHash(r.real)),
      tools_(o.tools ? std::move(o.tools) : besideProgramTools()) {}

bool FilesDriver::sameRoot() const {
  // Worked out anew on each call, so a folder replaced while the program runs is noticed. An empty
  // project does not match anything.
  return !project.empty() && fileProjectAt(Root, fences_.realRoot()) == project;
}

capture::sharedFolderInfo FilesDriver::sharedFolderNow() {
  return {Root, fences_.realRoot(), project, fences_.homeDir(), sameRoot()};
}

std::expected<capture::projectFile, std::string> FilesDriver::openProjectFile(std::string_view rel) {
  auto o = fences_.open(rel);
  if (!o) return std::unexpected(o.error().Msg);
  capture::projectFile f;
  f.rel = o->rel;
  f.real = o->real;
  f.secret = fences_.secretFileHardened(o->rel, o->real);
  struct stat st {};
  // Kind and size are filled in only when the path still leads to the device and inode that open
  // recorded.
  if (::stat(o->real.c_str(), &st) == 0 && st.st_dev == o->dev && st.st_ino == o->ino) {
    f.examined = true;
    f.dir = S_ISDIR(st.st_mode);
    f.size = static_cast<int64_t>(st.st_size);
  }
  return f;
}

base::Result<std::string> FilesDriver::readProjectFile(const capture::projectFile& f, size_t maxBytes) {
  auto o = fences_.open(f.rel);
  // The path is opened again by its relative name and must resolve to the same place as before, so
  // a link turned elsewhere in between fails.
  if (!o || o->real != f.real) return base::fail(std::string(kCannotOpenText));
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the file's place.
  auto fd = openChecked(*o, O_RDONLY | O_NONBLOCK);
  // An err of 0 marks a refusal with its own message; another value is the errno of a failed call.
  if (!fd) return base::fail(fd.error().err == 0 ? fd.error().fetch.Msg : std::string(kCannotOpenText));
  std::string out;
  char buf[65536];
  // Reads at an explicit offset until maxBytes or the end. A longer file is cut there without an
  // error.
  for (off_t at = 0; out.size() < maxBytes;) {
    size_t want = std::min(sizeof buf, maxBytes - out.size());
    ssize_t got = ::pread(fd->get(), buf, want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(std::strerror(errno));
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
    at += got;
  }
  return out;
}

base::Result<std::vector<capture::Atom>> FilesDriver::Scan() {
  // Comes before the stored atoms are looked at, so a moved folder shows at once and not after the
  // poll interval.
  if (!sameRoot()) {
    capture::Atom root;
    root.Name = "root";
    root.Kind = "text";
    root.Value = std::string(baseOf(Root));
    root.Attrs = {{"disabled", "1"}, {"context", project}};
    root.ref = -1;
    capture::Atom status;
    status.Name = "status";
    status.Kind = "text";
    status.Value = std::string(kMovedStatusText);
    status.Attrs = {{"state", "offline"}, {"reason", "projectMissing"}};
    status.ref = -1;
    return std::vector<capture::Atom>{std::move(root), std::move(status)};
  }
  std::lock_guard lk(mu);
  base::SteadyTime t = clock_.steady();
  if (atoms && lastPoll && t - *lastPoll < kFsPollMin) return *atoms;
  // Set before the feed is asked, so a failing feed also waits out the interval.
  lastPoll = t;
  base::SysTime now = clock_.now();
  auto paths = changes_();
  if (!paths) {
    // Logged when the text differs from the last one, so a feed that stays down with one error
    // writes one line and not one for each poll.
    if (paths.error().text() != fsErr) {
      fsErr = paths.error().text();
      base::log::printf(kFeedDownText, fsErr);
    }
  } else {
    for (const auto& p : *paths) note(p, now);
  }
  if (seen.size() > kSeenMax) trim(kSeenKeep);
  // dirty is set when seen changes. A quiet poll reuses the atoms and does not read the open
  // file's head again.
  if (dirty || !atoms) {
    atoms = build();
    dirty = false;
  }
  return *atoms;
}

// A path reported twice with the same time changes nothing, so it causes no rebuild. Called with
// mu held, like the other methods that touch seen.
void FilesDriver::admit(const std::string& f, int64_t mtimeNs) {
  auto it = seen.find(f);
  if (it == seen.end() || it->second != mtimeNs) {
    seen[f] = mtimeNs;
    dirty = true;
  }
}

// Takes one path from the feed. A file is admitted as it is; for a folder its direct entries are
// examined, since the report does not say which of them changed.
void FilesDriver::note(const std::string& p, base::SysTime now) {
  auto [rel, in] = fences_.relOf(p);
  if (!in || rel.empty() || junkPath(rel)) return;
  struct stat st {};
  // Only what resolves inside the folder enters the list: a link may lead out.
  std::string r;
  if (::stat(p.c_str(), &st) == 0) r = realOf(p);
  if (r.empty() || !fences_.inside(r)) {
    // A listed path that has vanished or now leads out is taken off the list. dirty is set only
    // when it was there.
    if (seen.erase(p)) dirty = true;
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (fences_.listable(rel, p)) admit(p, nanosOf(st.st_mtim));
    return;
  }
  auto ents = capture::readDir(p);
  if (!ents) return;
  // Entries at or before this time are skipped, so one change in an old folder does not bring in
  // everything it holds.
  int64_t oldest = std::chrono::duration_cast<std::chrono::nanoseconds>((now - kRecentAge).time_since_epoch()).count();
  size_t n = std::min(ents->size(), kChangedDirEntriesMax);
  for (size_t i = 0; i < n; ++i) {
    const auto& e = (*ents)[i];
    std::string f = base::files::join(p, e.name);
    struct stat es {};
    // lstat gives a link's own time and does not take a link for a folder. Where the link leads is
    // checked below with realOf.
    if (::lstat(f.c_str(), &es) != 0 || S_ISDIR(es.st_mode)) continue;
    int64_t mt = nanosOf(es.st_mtim);
    if (mt <= oldest) continue;
    if (!fences_.listable(fences_.relOf(f).first, f)) continue;
    if (std::string fr = realOf(f); fr.empty() || !fences_.inside(fr)) continue;
    admit(f, mt);
  }
}

// Newest first, with ties in path order. The fixed order matters because Act looks the position it
// was given up in a new call of this method.
std::vector<std::string> FilesDriver::recent() {
  // Holds pointers to the keys of seen, which stay valid because seen does not change before the
  // paths are copied out.
  std::vector<std::pair<int64_t, const std::string*>> v;
  v.reserve(seen.size());
  for (const auto& [p, t] : seen) v.emplace_back(t, &p);
  size_t n = std::min(v.size(), kRecentShown);
  auto newer = [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : *a.second < *b.second; };
  std::partial_sort(v.begin(), v.begin() + static_cast<ptrdiff_t>(n), v.end(), newer);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(*v[i].second);
  return out;
}

void FilesDriver::trim(size_t n) {
  std::vector<std::pair<int64_t, std::string>> v;
  v.reserve(seen.size());
  for (auto& [p, t] : seen) v.emplace_back(t, p);
  if (v.size() <= n) return;
  // Moves the n newest to the front without sorting them; the map built next orders them by path
  // anyway.
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(n), v.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::map<std::string, int64_t> kept;
  for (size_t i = 0; i < n; ++i) kept.emplace(std::move(v[i].second), v[i].first);
  seen = std::move(kept);
  dirty = true;
}

// Makes the root and recent atoms and, once Act has opened a file, path and file as well. The
// items follow the order of recent(), which gives each one the index that Act expects.
std::vector<capture::Atom> FilesDriver::build() {
  std::vector<capture::Atom> out;
  capture::Atom root;
  root.Name = "root";
  root.Kind = "text";
  root.Value = std::string(baseOf(Root));
  root.Attrs = {{"from", std::string(kFrom)}, {"context", project}};
  root.ref = -1;
  out.push_back(std::move(root));
  capture::Atom list;
  list.Name = "recent";
  list.Kind = "list";
  list.Attrs = {{"from", std::string(kFrom)}};
  list.ref = -1;
  base::SysTime now = clock_.now();
  for (const auto& p : recent()) {
    std::string rel = fences_.relOf(p).first;
    capture::Item it;
    it.Text = std::string(baseOf(rel));
    it.Group = std::string(dirPartOf(rel));
    it.Attrs = {{"time", hhmm2(base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
                                   std::chrono::nanoseconds(seen[p]))),
                               now)}};
    it.ref = -1;
    list.Items.push_back(std::move(it));
  }
  out.push_back(std::move(list));
  if (!cur.empty()) {
    capture::Atom path;
    path.Name = "path";
    path.Kind = "text";
    path.Value = fences_.relOf(cur).first;
    path.Attrs = {{"from", std::string(kFrom)}};
    path.ref = -1;
    out.push_back(std::move(path));
    capture::Atom file;
    file.Name = "file";
    file.Kind = "text";
    // Read from disk at each build, so a reported change to the open file shows up in the next
    // atoms.
    file.Value = readHead(cur);
    file.Attrs = {{"from", std::string(kFrom)}};
    file.ref = -1;
    out.push_back(std::move(file));
  }
  return out;
}

// Returns text to show in every case: the start of the file, a fixed text for secret or binary
// content, or the reason in brackets.
std::string FilesDriver::readHead(const std::string& path) {
  // Judged by name alone, before anything is opened.
  if (secretFileName(path)) return std::string(kSecretHeadText);
  auto unreadable = [](std::string_view why) {
    return std::string(kUnreadableHead) + std::string(why) + std::string(kUnreadableHeadEnd);
  };
  int err = 0;
  std::string r = realOf(path, &err);
  if (r.empty()) return unreadable(base::format("open %s: %s", path, std::strerror(err)));
  if (!fences_.inside(r)) return unreadable(kLinkOutText);
  struct stat st {};
  // r is fully resolved, so lstat describes the file itself. Its device and inode become the
  // identity that openChecked receives.
  if (::lstat(r.c_str(), &st) != 0) return unreadable(base::format("open %s: %s", path, std::strerror(errno)));
  auto fd = openChecked(openedPath{"", r, st.st_dev, st.st_ino}, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().err == 0) return unreadable(fd.error().fetch.Msg);
    return unreadable(base::format("open %s: %s", path, std::strerror(fd.error().err)));
  }
  std::string buf(kHeadReadBytes, '\0');
  ssize_t got = ::read(fd->get(), buf.data(), buf.size());
  if (got < 0) return unreadable(base::format("read %s: %s", path, std::strerror(errno)));
  buf.resize(static_cast<size_t>(got));
  if (looksBinary(buf)) return std::string(kBinaryHeadText);
  // The byte limit may fall inside a character, so half of one is taken off before the text is
  // split.
  std::string_view text = utf8Cut(buf);
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t c = text.find('\n');
    // When no newline is left, c is npos and substr takes the rest. "a\nb" gives two pieces, and
    // "a\n" gives "a" and an empty one.
    pieces.push_back(text.substr(0, c));
    if (c == std::string_view::npos) break;
    text.remove_prefix(c + 1);
  }
  bool cut = false;
  if (pieces.size() > kHeadLinesMax) {
    pieces.resize(kHeadLinesMax);
    cut = true;
  } else if (static_cast<size_t>(got) == kHeadReadBytes) {
    cut = true;
  }
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  if (cut) out += "\n…";
  return out;
}

base::Result<void> FilesDriver::Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) {
  if (!sameRoot()) return base::fail(base::movedError());
  if (atom.Name == "recent" && verb == "open") {
    std::lock_guard lk(mu);
    std::vector<std::string> list = recent();
    auto n = parseInt(arg);
    // The sign is tested before the cast, which would turn a negative number into a huge index.
    if (!n || *n < 0 || static_cast<uint64_t>(*n) >= list.size()) return base::fail(base::format(kNoItemText, arg));
    cur = list[static_cast<size_t>(*n)];
    // Rebuilt at once, so the next Scan shows the chosen file even within the poll interval.
    atoms = build();
    return {};
  }
  return base::fail(base::refused(base::format(kActOnlyText, verb, atom.Name)));
}

wire::FetchResult FilesDriver::Fetch(const std::string& op, const wire::FetchQuery& query, const std::string& body) {
  auto pq = query.find("project");
  // A request may name the project it was meant for, and another name is refused like a moved
  // folder. A request without the key passes; a key without a value does not match.
  if (!sameRoot() || (pq != query.end() && (pq->second.empty() ? std::string() : pq->second.front()) != project))
    return refuse(kMovedStatus, base::moved(kShareMovedText).text());
  if (op == "ls") return fLs(query);
  if (op == "stat") return fStat(query);
  if (op == "read") return fRead(query);
  if (op == "thumbs") return fThumbs(query);
  if (op == "img") return fImg(query);
  if (op == "pdf") return fPdf(query);
  if (op == "find") return fFind(query);
  // The three writing operations take their input from the JSON body. The query serves them only
  // for the project check above.
  if (op == "new") return fNew(body);
  if (op == "save") return fSave(body);
  if (op == "undo") return fUndo(body);
  return refuse(kNotFound, std::string(kUnknownOpText) + op);
}

std::set<std::string> FilesDriver::recentNames(const std::string& rel) {
  std::set<std::string> out;
  std::lock_guard lk(mu);
  for (const auto& [p, t] : seen) {
    auto [r, in] = fences_.relOf(p);
    if (!in) continue;
    std::string_view rest = r;
    if (!rel.empty()) {
      // The slash test keeps "a" from matching "ab/x".
      if (!(rest.size() > rel.size() && rest.starts_with(rel) && rest[rel.size()] == '/')) continue;
      rest.remove_prefix(rel.size() + 1);
    }
    out.emplace(rest.substr(0, rest.find('/')));
  }
  return out;
}

// ---- ls

std::optional<lsListing> FilesDriver::readDir(const openedPath& folder, bool hidden, std::string_view sort,
                                              bool reverse) {
  auto fd = openChecked(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::nullopt;
  DIR* d = ::fdopendir(fd->get());
  if (!d) return std::nullopt;
  // fdopendir has taken over the descriptor and closedir will close it. Without release it would
  // be closed twice.
  fd->release();
  int dfd = ::dirfd(d);
  lsListing out;
  for (;;) {
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!hidden && name.starts_with('.')) continue;
    // Tested when one more visible name turns up, so a folder with exactly kLsEntriesMax of them
    // is not marked as cut.
    if (out.ents.size() >= kLsEntriesMax) {
      out.trunc = true;
      break;
    }
    struct stat st {};
    // Looks the name up in the open folder and not by path, so the result belongs to the folder
    // that was checked. An entry that vanished meanwhile is left out.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    lsEntry en;
    en.name = std::string(name);
    en.mtime = st.st_mtim.tv_sec;
    std::string path = base::files::join(folder.real, name);
    if (S_ISLNK(st.st_mode)) {
      en.link = true;
      // A link starts out locked, with its own time and path. It is unlocked and takes over its
      // target's details only when the target exists inside the shared folder.
      en.lock = true;
      struct stat ts {};
      std::string target = realOf(path);
      en.real = path;
      if (!target.empty() && ::stat(target.c_str(), &ts) == 0 && fences_.inside(target)) {
        en.dir = S_ISDIR(ts.st_mode);
        en.size = ts.st_size;
        en.mtime = ts.st_mtim.tv_sec;
        en.real = std::move(target);
        en.lock = false;
      }
    } else {
      en.dir = S_ISDIR(st.st_mode);
      en.size = st.st_size;
      en.real = std::move(path);
    }
    // A link that leads nowhere or outside stays locked. The others are judged by their resolved
    // path too, so a link with a plain name to a secret file is tested as that file.
    if (!(en.link && en.lock)) {
      if (en.dir) {
        en.lock = !blockedSeg(en.name).empty() || !fences_.blockedHardened(en.real).empty();
        // With equal sizes, a sort by size puts folders in name order. fLs sends the child count
        // in place of this number.
        en.size = 0;
      } else {
        en.lock = fences_.secretFileHardened(en.name, en.real);
      }
    }
    out.ents.push_back(std::move(en));
  }
  ::closedir(d);
  sortEntries(out.ents, sort, reverse);
  return out;
}

wire::FetchResult FilesDriver::fLs(const wire::FetchQuery& q) {
  auto o = fences_.open(firstOf(q, "p"));
  if (!o) return std::unexpected(o.error());
  struct stat st {};
  if (::stat(o->real.c_str(), &st) != 0) return refuse(kNotFound, kNoFolderText);
  if (!S_ISDIR(st.st_mode)) return refuse(kBadRequest, kNotFolderText);
  bool hidden = firstOf(q, "h") == "1";
  std::string sort = firstOf(q, "s");
  bool reverse = firstOf(q, "r") == "1";
  int64_t off = num(q, "o", 0, kLsOffsetMax, 0);
  int64_t l = num(q, "l", kLsPageMin, kLsPageMax, kLsPageDefault);
  // Starts with the real path and a bar, the form lsCache::dropDir searches for. Each mix of the
  // options gets a listing of its own.
  std::string key = o->real + "|" + (hidden ? "true" : "false") + "|" + sort + "|" + (reverse ? "true" : "false");
  if (firstOf(q, "fresh") == "1") lists.drop(key);
  const openedPath& folder = *o;
  // The lambda runs inside get, so its references to locals are still valid.
  auto list = lists.get(key, nanosOf(st.st_mtim), [&] { return readDir(folder, hidden, sort, reverse); });
  if (!list) return refuse(kForbidden, kFolderUnreadableText);
  auto total = static_cast<int64_t>(list->ents.size());
  // An offset past the end gives an empty page: with off 50, l 20 and total 30, both end and start
  // are 30.
  int64_t end = std::min(off + l, total), start = std::min(off, end);
  std::set<std::string> names = recentNames(o->rel);
  base::SteadyTime started = clock_.steady();
  json::Array rows;
  rows.reserve(static_cast<size_t>(end - start));
  for (int64_t i = start; i < end; ++i) {
    const lsEntry& e = list->ents[static_cast<size_t>(i)];
    int64_t flags = (e.dir ? kFlagDir : 0) | (e.lock ? kFlagLock : 0) | (e.link ? kFlagLink : 0) |
                    (e.name.starts_with('.') ? kFlagDot : 0) | (names.contains(e.name) ? kFlagRecent : 0);
    int64_t n = e.size;
    // Counting opens each folder, so it stops once the time budget is spent. Later folders and
    // locked ones report -1, which stands for unknown.
    if (e.dir) n = !e.lock && clock_.steady() - started < kKidCountBudget ? kids.count(e.real, hidden) : -1;
    json::Array row;
    // Rows are bare arrays whose meaning lies in the position: name, flags, size or child count,
    // time in seconds.
    row.emplace_back(e.name);
    row.emplace_back(flags);
    row.emplace_back(n);
    row.emplace_back(e.mtime);
    rows.emplace_back(std::move(row));
  }
  json::Object out;
  out["p"] = o->rel;
  out["t"] = static_cast<int64_t>(st.st_mtim.tv_sec);
  out["total"] = total;
  out["o"] = off;
  out["e"] = std::move(rows);
  out["more"] = end < total;
  if (list->trunc) out["trunc"] = static_cast<int64_t>(kLsEntriesMax);
  // The same on every page, so the first one carries them alone.
  if (off == 0) {
    out["root"] = Root;
    out["name"] = std::string(baseOf(Root));
  }
  return jsonOut(out);
}

// ---- stat and read

wire::FetchResult FilesDriver::fStat(const wire::FetchQuery& q) {
  auto o = fences_.open(firstOf(q, "p"));
  if (!o) return std::unexpected(o.error());
  std::string abs = o->rel.empty() ? Root : base::files::join(Root, o->rel);
  struct stat ls {};
  // lstat on the path as named tells whether the name itself is a link; the descriptor opened next
  // describes what it leads to.
  if (::lstat(abs.c_str(), &ls) != 0) return refuse(kNotFound, kNoFileText);
  // O_PATH needs no read permission on the file, so one that cannot be read still shows its
  // details.
  auto fd = openChecked(*o, O_PATH);
  if (!fd) {
    if (fd.error().err == 0) return std::unexpected(fd.error().fetch);
    return refuse(kNotFound, kNoFileText);
  }
  struct statx sx {};
  // With an empty name and AT_EMPTY_PATH, statx describes the descriptor, so the details belong to
  // the file that was opened even if the path changes.
  if (::statx(fd->get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return refuse(kNotFound, kNoFileText);
  bool dir = S_ISDIR(sx.stx_mode);
  json::Object out;
  out["p"] = o->rel;
  out["name"] = std::string(baseOf(o->real));
  out["abs"] = abs;
  out["dir"] = dir;
  out["size"] = static_cast<int64_t>(sx.stx_size);
  out["t"] = static_cast<int64_t>(sx.stx_mtime.tv_sec);
  out["mode"] = modeText(sx.stx_mode);
  out["lock"] = !dir && fences_.secretFileHardened(o->rel, o->real);
  out["link"] = S_ISLNK(ls.st_mode);
  // Left out when the file system does not report a creation time.
  if (birthTime b = birth(sx); b.known) out["birth"] = b.sec;
  if (dir) out["kids"] = kids.count(o->real, true);
  return jsonOut(out);
}

int64_t countLines(int fd, int64_t size) {
  if (size == 0) return 0;
  std::string buf(kLineCountPiece, '\0');
  int64_t lines = 0, at = 0;
  // Starts as a newline so that data ending in one adds nothing more: "a\n" counts 1, and "a\nb"
  // counts 1 plus 1 for the open last line.
  char last = '\n';
  while (at < size) {
    // pread leaves the descriptor's own position alone.
    ssize_t got = ::pread(fd, buf.data(), buf.size(), at);
    if (got <= 0) break;
    lines += std::count(buf.data(), buf.data() + got, '\n');
    last = buf[static_cast<size_t>(got - 1)];
    at += got;
  }
  if (last != '\n') ++lines;
  return lines;
}

// Sends a piece of a file and, in next, the offset for the following request. With full=1 it sends
// a small file whole, together with the hash that fSave later asks for as base.
wire::FetchResult FilesDriver::fRead(const wire::FetchQuery& q) {
  auto o = fences_.open(firstOf(q, "p"));
  if (!o) return std::unexpected(o.error());
  // Both the name asked for and the resolved path are tested, before the file is opened.
  if (fences_.secretFileHardened(o->rel, o->real)) return refuse(kForbidden, kSecretReadText);
  struct stat st {};
  if (::stat(o->real.c_str(), &st) != 0) return refuse(kNotFound, kNoFileText);
  if (S_ISDIR(st.st_mode)) return refuse(kBadRequest, kIsFolderText);
  if (!S_ISREG(st.st_mode)) return refuse(kForbidden, kNotRegularText);
  bool full = firstOf(q, "full") == "1";
  int64_t off = num(q, "o", 0, kReadOffsetMax, 0);
  int64_t n = num(q, "n", kReadChunkMin, kReadChunkMax, kReadChunkDefault);
  int64_t size = st.st_size;
  if (full) {
    if (size > kFullReadMaxBytes) return refuse(kTooLarge, kTooBigText);
    // In full mode the requested range is ignored.
    n = size;
    off = 0;
  }
  auto fd = openChecked(*o, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().err == 0) return std::unexpected(fd.error().fetch);
    return refuse(kForbidden, kFileUnreadableText);
  }
  if (::lseek(fd->get(), static_cast<off_t>(off), SEEK_SET) < 0) return refuse(kBadRequest, kBadOffsetText);
  std::string chunk(static_cast<size_t>(n), '\0');
  size_t have = 0;
  bool atEnd = false;
  // A read may return less than asked, so the loop goes on until the chunk is full or nothing more
  // comes.
  while (have < chunk.size()) {
    ssize_t got = ::read(fd->get(), chunk.data() + have, chunk.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      atEnd = true;
      break;
    }
    have += static_cast<size_t>(got);
  }
  chunk.resize(have);
  // A chunk that ends exactly at the file's size fills up before any read returns 0, so the end is
  // worked out from the offset too.
  if (off + static_cast<int64_t>(have) >= size) atEnd = true;
  json::Object out;
  out["p"] = o->rel;
  out["size"] = size;
  out["t"] = static_cast<int64_t>(st.st_mtim.tv_sec);
  out["o"] = off;
  // Judged on the first chunk only. next 0 with eof set tells the client not to ask for more.
  if (off == 0 && looksBinary(chunk)) {
    out["bin"] = true;
    out["next"] = 0;
    out["eof"] = true;
    return jsonOut(out);
  }
  bool partial = false;
  std::string hash;
  std::string_view part = chunk;
  if (!atEnd) {
    if (size_t nl = part.rfind('\n'); nl != std::string_view::npos) {
      // The piece ends after its last newline, so the next one starts on a new line: "ab\ncd" read
      // at offset 100 sends "ab\n" and next 103.
      part = part.substr(0, nl + 1);
    } else {
      // A line longer than the chunk is cut at a whole character. partial says that the next piece
      // continues the same line.
      part = utf8Cut(part);
      partial = true;
    }
  } else if (full) {
    // This text may come back as a save, and replaced characters would then be written into the
    // file, so invalid bytes are refused here and not repaired.
    if (!base::utf8::valid(part)) return refuse(kBadType, kNotUtf8Text);
    hash = shortHash(part);
  }
  bool lossy = !base::utf8::valid(part);
  // Counts the raw bytes of part. toValid may change the length, and next has to stay a position
  // in the file.
  int64_t next = off + static_cast<int64_t>(part.size());
  out["text"] = lossy ? base::utf8::toValid(part) : std::string(part);
  out["next"] = next;
  out["eof"] = next >= size;
  if (partial) out["partial"] = true;
  if (!hash.empty()) out["h"] = hash;
  if (lossy) out["lossy"] = true;
  if (off == 0 && size <= kLineCountMaxBytes) out["lines"] = countLines(fd->get(), size);
  return jsonOut(out);
}

namespace {

constexpr std::string_view kWriteBodyText = "写文件要用 POST，带上 JSON";
constexpr std::string_view kConfirmText = "要在手机上确认之后才写";
constexpr std::string_view kTextTooBigText = "超过 256 KB，不在手机上写";
constexpr std::string_view kTextNotUtf8Text = "只能写 UTF-8 文本";
constexpr std::string_view kBadNameText = "文件名不对";
constexpr std::string_view kSecretNameText = "这个名字像密钥文件，不在手机上建";
constexpr std::string_view kNeedFolderText = "要放进一个文件夹里";
constexpr std::string_view kNewFencedText = "这个路径不允许新建文件";
constexpr std::string_view kExistsText = "这里已经有叫「";
constexpr std::string_view kExistsEndText = "」的了，换个名字";
constexpr std::string_view kCannotCreateText = "建不了这个文件";
constexpr std::string_view kSecretWriteText = "看名字像密钥或凭据，不读也不写";
constexpr std::string_view kNotTextText = "不是文本文件，不在手机上改";
constexpr std::string_view kChangedText = "Mac 上的这个文件在你打开之后又被改过了，没有存。重新打开再改";
constexpr std::string_view kSameText = "内容没有变化，没有写";
constexpr std::string_view kCannotWriteText = "写不进去";
constexpr std::string_view kUndoneText = "这次修改已经撤销过了，或者已经超过 24 小时";
constexpr std::string_view kOutsideText = "不在这个目录里了";
constexpr std::string_view kFileGoneText = "文件已经不在了";
constexpr std::string_view kEditedAfterText = "在那之后它又被改过了，没有撤销（不碰别人的改动）";
constexpr std::string_view kCannotRemoveText = "删不掉刚建的文件";
constexpr std::string_view kStillThereText = "文件还在";
constexpr std::string_view kCannotRestoreText = "写不回去";
constexpr std::string_view kMismatchText = "写完读回来的内容和发来的不一样";

constexpr int kConflict = 409, kGoneStatus = 410;
constexpr mode_t kNewFileMode = 0644;

// Reads from offset 0 whatever the descriptor's position, so a writer can read back through the
// same descriptor what it has just written.
base::Result<std::string> readAllFd(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t got = ::pread(fd, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(std::strerror(errno));
    if (got == 0) return out;
    out.append(buf, static_cast<size_t>(got));
    at += got;
  }
}

std::string_view folderOf(std::string_view p) {
  size_t c = p.rfind('/');
  if (c == std::string_view::npos) return {};
  // "/x" gives "/", which can still be opened as a folder; an empty result would not.
  return c == 0 ? std::string_view("/") : p.substr(0, c);
}

// The answer of a write: confirmed or mismatch, the read-back's token, size and time.
json::Object outcome(const std::string& rel, std::string_view got, std::string_view sent, const std::string& token,
                     const std::string& path) {
  json::Object o;
  bool same = got == sent;
  o["outcome"] = same ? "confirmed" : "mismatch";
  o["p"] = rel;
  // Taken from what was read back, so the client can use it as the base of its next save.
  o["h"] = shortHash(got);
  o["n"] = static_cast<int64_t>(got.size());
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) o["t"] = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (!same) o["detail"] = std::string(kMismatchText);
  // The answer to an undo has no token, because an undo is not recorded as a write of its own.
  if (!token.empty()) o["undo"] = token;
  return o;
}

}  // namespace

// Without a directory the records live in memory alone. Otherwise the shelf is this book's folder
// below it, and sweep loads what an earlier run left there.
undoBook::undoBook(base::Clock& clock, std::string dir, std::string shelf) : clock_(clock) {
  if (dir.empty()) return;
  dir_ = base::files::join(dir, shelf);
  std::lock_guard lk(mu_);
  sweep(dir, shelf);
}

namespace {

constexpr std::string_view kUndoFileEnd = ".json";
constexpr std::string_view kUndoTempPrefix = ".tmp-";
// base64 makes the old content a third longer, so twice the write limit leaves room for it and the
// other fields.
constexpr size_t kUndoFileMaxBytes = 2 * kWriteMaxBytes + 4096;

// Length and alphabet both have to fit, so sweep does not take some other file in the folder for a
// record.
bool undoTokenName(std::string_view t) {
  return t.size() == kUndoTokenChars && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::string encodeUndo(const undoRec& r) {
  json::Object o;
  o["kind"] = r.kind;
  o["path"] = r.path;
  o["rel"] = r.rel;
  // base64 carries any bytes through JSON unchanged.
  o["before"] = base::base64Encode(r.before);
  o["after"] = r.after;
  o["at"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(r.at.time_since_epoch()).count());
  return json::jsonBytes(o);
}

// A text that does not decode, names another kind or has an empty path gives no record, and sweep
// then deletes its file.
std::optional<undoRec> decodeUndo(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Object& o = v->as_object();
  auto kind = json::getString(o, "kind");
  auto path = json::getString(o, "path");
  auto rel = json::getString(o, "rel");
  auto before = json::getString(o, "before");
  auto after = json::getString(o, "after");
  auto at = json::getInt(o, "at");
  if (!kind || !path || !rel || !before || !after || !at || (*kind != "new" && *kind != "save") || path->empty())
    return std::nullopt;
  auto bytes = base::base64Decode(*before);
  if (!bytes) return std::nullopt;
  return undoRec{*kind, *path, *rel, std::move(*bytes), *after, base::SysTime(std::chrono::nanoseconds(*at))};
}

// The names in a folder; none when it cannot be read.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

void undoBook::sweep(const std::string& dir, const std::string& shelf) {
  // Every shelf loses what is past its age and what a crash left half written; this book's
  // shelf is read into the table.
  base::SysTime now = clock_.now();
  for (const std::string& s : namesIn(dir)) {
    std::string folder = base::files::join(dir, s);
    if (!base::files::isDir(folder)) continue;
    bool own = s == shelf;
    for (const std::string& n : namesIn(folder)) {
      std::string file = base::files::join(folder, n);
      std::string_view token = n;
      bool record = token.ends_with(kUndoFileEnd) && undoTokenName(token.substr(0, token.size() - kUndoFileEnd.size()));
      // Among names that are not records, just leftover temporary files are deleted; anything else
      // stays.
      if (!record) {
        if (token.starts_with(kUndoTempPrefix)) ::unlink(file.c_str());
        continue;
      }
      token.remove_suffix(kUndoFileEnd.size());
      auto text = base::files::readPrivate(file, kUndoFileMaxBytes);
      auto rec = text ? decodeUndo(*text) : std::nullopt;
      if (!rec || now - rec->at > kUndoAge) {
        ::unlink(file.c_str());
        continue;
      }
      if (own) table_[std::string(token)] = std::move(*rec);
    }
    if (!own) ::rmdir(folder.c_str());  // only when empty
  }
  // Removes the oldest from the table and the disk until the limit is met.
  while (table_.size() > kUndoMax) {
    auto oldest = std::min_element(table_.begin(), table_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    // Comes before the erase, which destroys the key that names the file.
    unstore(oldest->first);
    table_.erase(oldest);
  }
}

// A failure here is logged and not returned: the record still works from memory until the program
// ends.
void undoBook::store(const std::string& token, const undoRec& rec) {
  if (dir_.empty()) return;
  if (auto made = base::files::makePrivateDir(dir_); !made) {
    base::log::printf("files：撤销记录存不下来（%v），重启之后就不能撤销了", made.error());
    return;
  }
  base::files::WriteOptions w;
  // sweep looks for this same prefix, which is how a file left half written by a crash gets
  // removed at the next start.
  w.tempPrefix = kUndoTempPrefix;
  if (auto r = base::files::writeAtomic(base::files::join(dir_, token + std::string(kUndoFileEnd)), encodeUndo(rec), w); !r)
    base::log::printf("files：撤销记录存不下来（%v），重启之后就不能撤销了", r.error());
}

void undoBook::unstore(const std::string& token) {
  if (dir_.empty()) return;
  ::unlink(base::files::join(dir_, token + std::string(kUndoFileEnd)).c_str());
}

std::string undoBook::add(undoRec rec) {
  std::lock_guard lk(mu_);
  base::SysTime now = clock_.now();
  auto earliest = table_.end();
  for (auto it = table_.begin(); it != table_.end();) {
    if (now - it->second.at > kUndoAge) {
      unstore(it->first);
      it = table_.erase(it);
      continue;
    }
    // Set only to entries that stay, so the erase above does not take the one it points at.
    if (earliest == table_.end() || it->second.at < earliest->second.at) earliest = it;
    ++it;
  }
  // When the table is full, the oldest record gives way to the new one.
  if (table_.size() >= kUndoMax && earliest != table_.end()) {
    unstore(earliest->first);
    table_.erase(earliest);
  }
  // Stamped here, so the age counts from this call and callers can leave at empty.
  rec.at = now;
  std::string token = base::randomToken().substr(0, kUndoTokenChars);
  // Written out before the next line moves rec away.
  store(token, rec);
  table_[token] = std::move(rec);
  return token;
}

std::optional<undoRec> undoBook::get(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = table_.find(token);
  // An expired record is treated as absent, although its entry stays until add or a later start
  // removes it.
  if (it == table_.end() || clock_.now() - it->second.at > kUndoAge) return std::nullopt;
  return it->second;
}

void undoBook::drop(const std::string& token) {
  std::lock_guard lk(mu_);
  // The file is removed only when the token was in the table, so a string from a request does not
  // reach unlink by itself.
  if (table_.erase(token)) unstore(token);
}

pathLocks::held::held(pathLocks& locks, std::string path) : locks_(locks), path_(std::move(path)) {
  entry* e;
  {
    std::lock_guard lk(locks_.mu_);
    auto& slot = locks_.table_[path_];
    if (!slot) slot = std::make_unique<entry>();
    // Counted under the table's lock and before waiting, so the entry cannot be erased while a
    // thread waits for it.
    ++slot->users;
    e = slot.get();
  }
  // Taken after the table's lock is released; otherwise a wait for one path would block writers of
  // all the others.
  lock_ = std::unique_lock(e->mu);
}

pathLocks::held::~held() {
  // Unlocked before the count drops: at zero the entry is erased with its mutex, and destroying a
  // locked mutex is undefined.
  if (lock_) lock_.unlock();
  std::lock_guard lk(locks_.mu_);
  auto it = locks_.table_.find(path_);
  if (it != locks_.table_.end() && --it->second->users == 0) locks_.table_.erase(it);
}

// Shared by new, save and undo, each of which uses just the fields it needs. The size and encoding
// of the text are left to checkText.
std::expected<writeReq, wire::fetchErr> parseWrite(std::string_view body) {
  auto bad = [] { return refuse(kBadRequest, kWriteBodyText); };
  if (body.empty()) return bad();
  auto v = json::parse(body);
  if (!v || !v->is_object()) return bad();
  const json::Object& o = v->as_object();
  writeReq r;
  auto p = json::getString(o, "p");
  auto name = json::getString(o, "name");
  auto text = json::getString(o, "text");
  auto base = json::getString(o, "base");
  auto undo = json::getString(o, "undo");
  auto ok = json::getBool(o, "ok");
  if (!p || !name || !text || !base || !undo || !ok) return bad();
  // A well-formed request without the confirmation gets its own message, so the client can tell it
  // from a broken body.
  if (!*ok) return refuse(kBadRequest, kConfirmText);
  r.p = *p;
  r.name = *name;
  r.text = *text;
  r.base = *base;
  r.undo = *undo;
  r.ok = true;
  return r;
}

std::optional<wire::fetchErr> checkText(std::string_view text) {
  if (text.size() > kWriteMaxBytes) return wire::fetchErr{kTooLarge, std::string(kTextTooBigText)};
  // NUL is valid UTF-8, so it needs its own test; a file that contains one can look binary to
  // looksBinary and then not be opened for editing.
  if (!base::utf8::valid(text) || text.find('\0') != std::string_view::npos)
    return wire::fetchErr{kBadRequest, std::string(kTextNotUtf8Text)};
  return std::nullopt;
}

// Empties the file, writes and syncs it, and returns what it then reads back. A crash halfway
// leaves it short, which is why it serves a file just created, while existing ones go through
// replaceFile.
base::Result<std::string> writeInPlace(int fd, std::string_view bytes) {
  if (::ftruncate(fd, 0) != 0) return base::fail(std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return base::fail(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return base::fail(std::strerror(errno));
  return readAllFd(fd);
}

namespace {

constexpr std::string_view kSaveTempPrefix = ".orvik-save-";

// Gives the unnamed file fd the name tmp in dfd.
bool linkUnnamed(int fd, int dfd, const std::string& tmp) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is itself a link, so AT_SYMLINK_FOLLOW is needed to reach the file. The second
  // way does without /proc but can need a privilege. Both fail when tmp already exists, so the
  // caller removes it first.
  if (::linkat(AT_FDCWD, proc.c_str(), dfd, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  return ::linkat(fd, "", dfd, tmp.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

// Writes the bytes to a new file and renames it over name, so another program sees the old content
// or the new and not a mixture. old is the state of the file being replaced; its mode is copied
// over.
base::Result<std::string> replaceFile(int dfd, const std::string& name, std::string_view bytes, const struct stat& old) {
  auto sysFail = [](int e) { return base::fail(std::strerror(e)); };
  // An unnamed file where the folder allows one: a crash before it is named leaves nothing
  // behind. The name it takes before the rename is the same for every save of the file, so a
  // crash in between leaves one such file, which the next save of the file removes.
  const std::string tmpName = std::string(kSaveTempPrefix) + shortHash(name);
  std::string tmp;
  int fd = ::openat(dfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  bool unnamed = fd >= 0;
  // Where O_TMPFILE does not work, a named file takes its place. A leftover is removed first
  // because O_EXCL refuses a name that exists.
  if (!unnamed) {
    ::unlinkat(dfd, tmpName.c_str(), 0);
    fd = ::openat(dfd, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return sysFail(errno);
    tmp = tmpName;
  }
  fileFd f(fd);
  // The error number comes in as an argument, before unlinkat can overwrite errno.
  auto failed = [&](int e) {
    if (!tmp.empty()) ::unlinkat(dfd, tmp.c_str(), 0);
    return sysFail(e);
  };
  // The owner first: changing it clears the set-id bits that the mode then puts back.
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)!::fchown(fd, old.st_uid, old.st_gid);
  // The new file was made with 0600, so giving up here is better than a save that quietly changes
  // who may read the file.
  if (::fchmod(fd, old.st_mode & 07777) != 0) return failed(errno);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that after a crash the name does not lead to content that never
  // reached the disk.
  if (::fsync(fd) != 0) return failed(errno);
  auto back = readAllFd(fd);
  if (!back) {
    if (!tmp.empty()) ::unlinkat(dfd, tmp.c_str(), 0);
    return back;
  }
  struct stat now {};
  if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  // A last look before the rename. If another program has put its own file under the name, ESTALE
  // ends the save and that file stays.
  if (now.st_dev != old.st_dev || now.st_ino != old.st_ino) return failed(ESTALE);
  if (unnamed) {
    ::unlinkat(dfd, tmpName.c_str(), 0);
    // No cleanup is needed on failure: an unnamed file disappears with its descriptor.
    if (!linkUnnamed(fd, dfd, tmpName)) return sysFail(errno);
    tmp = tmpName;
  }
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) return failed(errno);
  (void)::fsync(dfd);  // the new file is in place either way
  return back;
}

namespace {

// Replaces the file that open gave with bytes, when it is still that file and may be written;
// the refusal otherwise.
std::expected<std::string, wire::fetchErr> rewriteChecked(const openedPath& o, std::string_view bytes,
                                                          std::string_view failText) {
  // Opened to check identity and permission; no byte of it changes.
  auto wfd = openChecked(o, O_RDWR);
  if (!wfd) {
    if (wfd.error().err == 0) return std::unexpected(wfd.error().fetch);
    return refuse(kForbidden, failText);
  }
  struct stat st {};
  // Taken from the open descriptor, so mode, owner and inode all belong to the file whose identity
  // was just checked.
  if (::fstat(wfd->get(), &st) != 0) return refuse(kForbidden, failText);
  // replaceFile does its linking and renaming relative to this descriptor, so the new file lands
  // in the same folder as the old one.
  fileFd dir(::open(std::string(folderOf(o.real)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return refuse(kForbidden, failText);
  auto got = replaceFile(dir.get(), base::files::baseName(o.real), bytes, st);
  if (!got) return refuse(kForbidden, failText);
  return std::move(*got);
}

}  // namespace

// Checks the name, the text and the folder, then the full path, and only then takes the lock and
// creates the file. A refusal up to that point leaves the disk untouched.
wire::FetchResult FilesDriver::fNew(const std::string& body) {
  auto req = parseWrite(body);
  if (!req) return std::unexpected(req.error());
  std::string name(base::utf8::trimSpace(req->name));
  if (name.empty() || name == "." || name == ".." || name.size() >= kNameMaxBytes ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return refuse(kBadRequest, kBadNameText);
  if (secretFileName(lowerName(name)) || !blockedSeg(name).empty()) return refuse(kForbidden, kSecretNameText);
  if (auto e = checkText(req->text)) return std::unexpected(*e);
  auto dir = fences_.open(req->p);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::stat(dir->real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(kBadRequest, kNeedFolderText);
  std::string target = base::files::join(dir->real, name);
  std::string rel = dir->rel.empty() ? name : dir->rel + "/" + name;
  // The name alone passed above; the full path is tested too, because a rule may depend on the
  // folder around it.
  if (!fences_.blockedHardened(target).empty() || fences_.secretFileHardened(rel, target))
    return refuse(kForbidden, kNewFencedText);
  pathLocks::held one(writes_, target);
  // The folder is opened checked, and the file made relative to it, never through a link.
  auto dfd = openChecked(*dir, O_RDONLY | O_DIRECTORY);
  if (!dfd) {
    if (dfd.error().err == 0) return std::unexpected(dfd.error().fetch);
    return refuse(kForbidden, kCannotCreateText);
  }
  // O_EXCL makes the test for an existing name and the creation one step, so an existing file is
  // not overwritten and of two requests for one name a single one succeeds.
  int fd = ::openat(dfd->get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return refuse(kConflict, std::string(kExistsText) + name + std::string(kExistsEndText));
    return refuse(kForbidden, kCannotCreateText);
  }
  fileFd f(fd);
  auto got = writeInPlace(f.get(), req->text);
  if (!got) return refuse(kForbidden, kCannotCreateText);
  // before is empty as there was no file. The hash lets fUndo delete the file only while it still
  // holds this content.
  std::string token = undos.add(undoRec{"new", target, rel, "", shortHash(*got), {}});
  // Two changes within one tick of the file system's clock can leave the folder's time equal, so
  // the cached listings are dropped by hand.
  lists.dropDir(dir->real);
  return jsonOut(outcome(rel, *got, req->text, token, target));
}

// Writes only when the client's base matches what is on disk now, so a change made since the
// client read the file is not lost.
wire::FetchResult FilesDriver::fSave(const std::string& body) {
  auto req = parseWrite(body);
  if (!req) return std::unexpected(req.error());
  if (auto e = checkText(req->text)) return std::unexpected(*e);
  // From the check of the base to the undo record, no other write of this file. The path is
  // opened again once that holds: a write just before put a new file in its place.
  auto o = fences_.open(req->p);
  std::optional<pathLocks::held> one;
  // Locks the path that open resolved, then opens again. Normally the second result matches and
  // the loop ends; if a link has moved meanwhile, the new path is locked in its turn.
  for (std::string locked; o && o->real != locked; o = fences_.open(req->p)) {
    // The old lock goes before the next is taken. Holding two could deadlock with a save that
    // takes them in the other order.
    one.reset();
    locked = o->real;
    one.emplace(writes_, locked);
  }
  if (!o) return std::unexpected(o.error());
  if (fences_.secretFileHardened(o->rel, o->real)) return refuse(kForbidden, kSecretWriteText);
  struct stat st {};
  if (::stat(o->real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(kNotFound, kNoFileText);
  if (st.st_size > kFullReadMaxBytes) return refuse(kTooLarge, kTooBigText);
  auto rfd = openChecked(*o, O_RDONLY | O_NONBLOCK);
  if (!rfd) {
    if (rfd.error().err == 0) return std::unexpected(rfd.error().fetch);
    return refuse(kForbidden, kFileUnreadableText);
  }
  auto current = readAllFd(rfd->get());
  if (!current) return refuse(kForbidden, kFileUnreadableText);
  // The file may have grown since stat, so the bytes really read are measured as well.
  if (current->size() > kWriteMaxBytes) return refuse(kTooLarge, kTooBigText);
  if (looksBinary(*current) || !base::utf8::valid(*current)) return refuse(kBadType, kNotTextText);
  // An empty base is refused too, so a client has to have read the file before it can write it.
  if (req->base.empty() || req->base != shortHash(*current)) return refuse(kConflict, kChangedText);
  // The same text writes nothing, so the file keeps its time and no undo record is used up.
  if (req->text == *current) {
    json::Object out;
    out["outcome"] = "noop";
    out["detail"] = std::string(kSameText);
    out["p"] = o->rel;
    out["h"] = req->base;
    return jsonOut(out);
  }
  auto got = rewriteChecked(*o, req->text, kCannotWriteText);
  if (!got) return std::unexpected(got.error());
  // Keeps the whole old content and the hash of what was read back, which is what fUndo will find
  // on disk if nobody else has written.
  std::string token = undos.add(undoRec{"save", o->real, o->rel, std::move(*current), shortHash(*got), {}});
  lists.dropDir(std::string(folderOf(o->real)));
  return jsonOut(outcome(o->rel, *got, req->text, token, o->real));
}

// Reverses one recorded write: a new file is deleted, a saved one gets its old bytes back. Either
// happens only while the file still holds what that write left.
wire::FetchResult FilesDriver::fUndo(const std::string& body) {
  auto req = parseWrite(body);
  if (!req) return std::unexpected(req.error());
  auto rec = undos.get(req->undo);
  if (!rec) return refuse(kGoneStatus, kUndoneText);
  int rerr = 0;
  // Writers lock real paths, so the recorded one is resolved to get the same key. One that does
  // not resolve is locked as recorded.
  std::string resolved = realOf(rec->path, &rerr);
  // From the check of the content to the write, no other write of this file; the record is
  // looked up again once that holds (an undo of it may have finished meanwhile).
  pathLocks::held one(writes_, resolved.empty() ? rec->path : resolved);
  rec = undos.get(req->undo);
  if (!rec) return refuse(kGoneStatus, kUndoneText);
  // The fences are asked again for both the resolved and the recorded path, since folders and
  // links may have changed after the write.
  if (!resolved.empty() && (!fences_.inside(resolved) || !fences_.blockedHardened(resolved).empty()))
    return refuse(kForbidden, kOutsideText);
  if (!fences_.inside(rec->path) || !fences_.blockedHardened(rec->path).empty())
    return refuse(kForbidden, kOutsideText);
  // Nothing is left to undo, so the record is dropped and the answer is a noop and not an error.
  auto gone = [&] {
    undos.drop(req->undo);
    json::Object out;
    out["outcome"] = "noop";
    out["detail"] = std::string(kFileGoneText);
    out["p"] = rec->rel;
    return jsonOut(out);
  };
  struct stat st {};
  if (resolved.empty() || ::stat(resolved.c_str(), &st) != 0) return gone();
  openedPath at{rec->rel, resolved, st.st_dev, st.st_ino};
  auto rfd = openChecked(at, O_RDONLY | O_NONBLOCK);
  if (!rfd) {
    if (rfd.error().err == 0) return std::unexpected(rfd.error().fetch);
    return gone();
  }
  auto now = readAllFd(rfd->get());
  if (!now) return gone();
  // The record stays here, so the undo works again if the content returns to that state.
  if (shortHash(*now) != rec->after) return refuse(kConflict, kEditedAfterText);
  // Its destructor drops the cached listings on every way out from here, including a removal or
  // write that fails.
  struct dropper {
    lsCache& lists;
    std::string folder;
    ~dropper() { lists.dropDir(folder); }
  } drop{lists, std::string(folderOf(rec->path))};
  if (rec->kind == "new") {
    if (::unlink(rec->path.c_str()) != 0) return refuse(kForbidden, kCannotRemoveText);
    undos.drop(req->undo);
    json::Object out;
    struct stat ls {};
    // Looks again after unlink, so the answer tells what is on disk: another program may have put
    // a new file under the name.
    if (::lstat(rec->path.c_str(), &ls) != 0) {
      out["outcome"] = "confirmed";
      out["p"] = rec->rel;
      out["gone"] = true;
    } else {
      out["outcome"] = "mismatch";
      out["detail"] = std::string(kStillThereText);
      out["p"] = rec->rel;
    }
    return jsonOut(out);
  }
  auto got = rewriteChecked(at, rec->before, kCannotRestoreText);
  if (!got) return std::unexpected(got.error());
  // Dropped only after the write succeeded, so a failed undo can be tried again.
  undos.drop(req->undo);
  return jsonOut(outcome(rec->rel, *got, rec->before, "", rec->path));
}

namespace {

constexpr std::string_view kBadQueryText = "搜什么？";

// Lower is better. For "log": "log" gives 0, "login" 1, "blog" 2. An index may also return a name
// without the text in it, which gives 3. lower has to be in lower case already.
int scoreOf(const std::string& name, const std::string& lower) {
  std::string n = lowerName(name);
  if (n == lower) return 0;
  if (n.starts_with(lower)) return 1;
  if (n.find(lower) != std::string::npos) return 2;
  return 3;
}

}  // namespace

std::pair<std::vector<std::string>, bool> FilesDriver::spotlight(const std::string& folder, const std::string& q) {
  programRun r = index_({"mdfind", "-onlyin", folder, "-name", q},
                        std::chrono::duration_cast<std::chrono::milliseconds>(kSpotlightLimit), kSpotlightOutMax);
  if (!r.started) return {{}, false};
  std::string_view out(r.out);
  // The cut may leave half a path at the end; fFind skips it when it does not resolve.
  if (out.size() > kSpotlightOutMax) out = out.substr(0, kSpotlightOutMax);
  std::vector<std::string> lines;
  while (!out.empty() && lines.size() < kSpotlightLinesMax) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  // A failed run that still printed paths is used, and so is a good run with none. Failed and
  // empty together mean the index cannot answer.
  bool usable = !lines.empty() || !r.failed;
  return {std::move(lines), usable};
}

bool FilesDriver::walkFind(const std::string& folder, const std::string& lower, bool hidden,
                           const std::function<void(const std::string&)>& add) {
  // One deadline and one counter cover the whole walk, not each folder. The result is true when
  // either limit ended it early.
  base::SteadyTime deadline = clock_.steady() + kWalkBudget;
  int64_t visited = 0;
  // Depth first, names in lexical order; a link is reported but never entered.
  // The entry's kind comes from the folder listing; only a file system that does not give it
  // costs a look-up.
  std::function<bool(const std::string&)> walk = [&](const std::string& dir) -> bool {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    std::vector<std::pair<std::string, unsigned char>> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Links and special files count as DT_REG here; what matters is that they are not DT_DIR
        // and so are not entered.
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      names.emplace_back(n, type);
    }
    ::closedir(d);
    // The folder is closed by now, so the recursion holds one open folder at a time, however deep
    // it goes.
    std::sort(names.begin(), names.end());
    for (const auto& [name, type] : names) {
      if (++visited > kWalkEntriesMax || clock_.steady() > deadline) return true;
      bool match = lowerName(name).find(lower) != std::string::npos;
      if (!match && type != DT_DIR) continue;
      std::string path = base::files::join(dir, name);
      // A match does not end the work on a folder: its contents are searched next, unless the
      // rules below keep the walk out.
      if (match) add(path);
      if (type != DT_DIR) continue;
      if (junkPath(name) || (name.starts_with('.') && !hidden) || !blockedSeg(name).empty() ||
          !fences_.blockedHardened(path).empty())
        continue;
      // Passes a reached limit up through every level at once.
      if (walk(path)) return true;
    }
    return false;
  };
  if (++visited > kWalkEntriesMax) return true;
  return walk(folder);
}

wire::FetchResult FilesDriver::fFind(const wire::FetchQuery& query) {
  std::string q(base::utf8::trimSpace(firstOf(query, "q")));
  // The view has an explicit length of 3, because its first character is a NUL and would end a
  // plain C string.
  if (q.empty() || q.size() > kFindQueryMaxBytes || q.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    return refuse(kBadRequest, kBadQueryText);
  auto o = fences_.open(firstOf(query, "p"));
  if (!o) return std::unexpected(o.error());
  int64_t l = num(query, "l", kFindRowsMin, kFindRowsMax, kFindRowsDefault);
  bool hidden = firstOf(query, "h") == "1";
  std::string lower = lowerName(q);
  std::vector<findHit> hits;
  std::set<std::string> taken;
  // One gate for the index and the walk, so both obey the same rules. taken keeps a path from
  // appearing twice.
  auto addHit = [&](const std::string& path) {
    auto [r, in] = fences_.relOf(path);
    if (!in || r.empty() || taken.contains(r) || junkPath(r)) return;
    if (!fences_.blockedHardened(path).empty()) return;
    // A dot at the start of any part hides the path: ".a/b" and "a/.b/c" are both left out.
    if (!hidden && (r.starts_with('.') || r.find("/.") != std::string::npos)) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    taken.insert(r);
    findHit h;
    h.rel = r;
    h.e.name = std::string(baseOf(r));
    h.e.dir = S_ISDIR(st.st_mode);
    h.e.size = h.e.dir ? 0 : static_cast<int64_t>(st.st_size);
    h.e.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    h.e.link = S_ISLNK(st.st_mode);
    h.e.lock = h.e.dir ? blockedSeg(h.e.name) == kSecretDirText : fences_.secretFileHardened(r, path);
    h.score = scoreOf(h.e.name, lower);
    hits.push_back(std::move(h));
  };
  auto [paths, usable] = spotlight(o->real, q);
  if (usable) {
    // An index path counts only once cleaned and resolved inside; the row shows the path itself.
    for (const std::string& p : paths) {
      std::string clean = "/" + cleanSlash(p);
      std::string resolved = realOf(clean);
      if (resolved.empty() || !fences_.inside(resolved)) continue;
      addHit(clean);
    }
  }
  std::string via = "spotlight";
  bool partial = false;
  // Also reached when the index gave paths but the gate turned them all down. via tells the client
  // where the rows came from.
  if (hits.empty()) {
    partial = walkFind(o->real, lower, hidden, addHit);
    via = "walk";
  }
  std::stable_sort(hits.begin(), hits.end(), [](const findHit& a, const findHit& b) {
    if (a.score != b.score) return a.score < b.score;
    // Among equal scores the path with fewer slashes wins, then the newer one: log.txt comes
    // before a/log.txt.
    auto da = std::count(a.rel.begin(), a.rel.end(), '/'), db = std::count(b.rel.begin(), b.rel.end(), '/');
    if (da != db) return da < db;
    return a.e.mtime > b.e.mtime;
  });
  // more means rows were cut off at l; partial means the walk itself stopped early and matches may
  // be missing.
  bool more = hits.size() > static_cast<size_t>(l);
  if (more) hits.resize(static_cast<size_t>(l));
  json::Array rows;
  for (const findHit& h : hits) {
    int flags = (h.e.dir ? kFlagDir : 0) | (h.e.lock ? kFlagLock : 0) | (h.e.link ? kFlagLink : 0);
    // Children are not counted here, so a folder's size field is -1, which fLs also uses for an
    // unknown count.
    rows.push_back(json::Array{json::Value(h.rel), json::Value(flags), json::Value(h.e.dir ? int64_t{-1} : h.e.size),
                               json::Value(h.e.mtime)});
  }
  json::Object out;
  out["q"] = q;
  out["p"] = o->rel;
  out["via"] = via;
  out["partial"] = partial;
  out["more"] = more;
  out["e"] = std::move(rows);
  return jsonOut(out);
}

}  // namespace sources
