/*
 * Makes preview pictures of files in the shared folder and answers the requests for batches of
 * thumbnails, single images and PDF covers. A path passes the fences, the secret-name test and the
 * checked open; picture then looks in thumbs_ and, on a miss, gives a private copy of the open
 * file to sips or qlmanage, with sem_ limiting how many run at once. fThumbs sends its conversions
 * through pool_ and streams them as they finish, while fImg may send the file's own bytes.
 * Requests share thumbs_, pages_, pool_ and sem_, so each is used under a lock.
 */
#include "sources/files_previews.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <filesystem>

#include "base/digest.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "sources/files.h"

namespace sources {
namespace {
namespace pics {

constexpr std::string_view kBatchText = "一次要 1–48 张";
constexpr std::string_view kNotPdfText = "不是 PDF";
constexpr std::string_view kSecretText = "看名字像密钥或凭据，不读内容";
constexpr std::string_view kNoFileText = "没有这个文件";
constexpr std::string_view kNoPreviewText = "这种文件没有预览图";
constexpr std::string_view kNoPictureText = "转不出预览图";
constexpr std::string_view kNoQuickLookText = "系统出不了这个文件的预览";
constexpr std::string_view kNoTmpText = "临时目录建不了";
constexpr std::string_view kUnreadableText = "读不了这个文件";

constexpr int kBadRequest = 400, kForbidden = 403, kNotFound = 404, kBadType = 415, kInternal = 500;

// The count has to match the list: a larger one would leave empty entries at the end, which equal
// an empty extension.
constexpr std::array<std::string_view, 22> kImageExts = {"jpg", "jpeg", "png", "gif", "heic", "heif", "webp", "tif",
                                                         "tiff", "bmp", "ico", "icns", "jp2", "psd", "dng", "cr2",
                                                         "cr3", "nef", "arw", "raf", "orf", "rw2"};
constexpr std::array<std::string_view, 15> kQuickLookExts = {"svg", "mov", "mp4", "m4v", "docx", "doc", "xlsx", "xls",
                                                             "pptx", "ppt", "pages", "numbers", "key", "rtf", "epub"};

std::unexpected<wire::fetchErr> refuse(int code, std::string_view msg) {
  return std::unexpected(wire::fetchErr{code, std::string(msg)});
}

// A missing key and a key without values look the same to the caller. For p, the empty text stands
// for the shared folder itself.
std::string firstValue(const wire::FetchQuery& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

// The seconds are widened before multiplying; 64 bits hold nanoseconds since 1970 until the year
// 2262.
int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Fills all n bytes or fails. pread may give less than asked, so the loop goes on from have; the
// end of the file counts as failure. The file position stays where it was, so header reads do not
// disturb later ones.
bool readAt(int fd, off_t at, unsigned char* into, size_t n) {
  size_t have = 0;
  while (have < n) {
    ssize_t got = ::pread(fd, into + have, n - have, at + static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

// The bytes 01 00 give 256 in be16 and 1 in le16.
uint32_t be16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
uint32_t le16(const unsigned char* p) { return static_cast<uint32_t>(p[1]) << 8 | p[0]; }

// A PNG begins with 8 signature bytes, then the length and type of the IHDR chunk, so width stands
// at 16 and height at 20. The longer side is returned, and 0 stands for unknown.
int64_t pngSide(int fd) {
  unsigned char h[24];
  if (!readAt(fd, 0, h, sizeof h)) return 0;
  if (std::string_view(reinterpret_cast<char*>(h), 8) != "\x89PNG\r\n\x1a\n" ||
      std::string_view(reinterpret_cast<char*>(h + 12), 4) != "IHDR")
    return 0;
  return std::max(be32(h + 16), be32(h + 20));
}

int64_t gifSide(int fd) {
  unsigned char h[10];
  if (!readAt(fd, 0, h, sizeof h)) return 0;
  std::string_view sig(reinterpret_cast<char*>(h), 6);
  if (sig != "GIF87a" && sig != "GIF89a") return 0;
  // Width and height follow the signature, low byte first: 40 01 is 320.
  return std::max(le16(h + 6), le16(h + 8));
}

// The frame header of a JPEG, walking the segments before it.
int64_t jpegSide(int fd) {
  unsigned char h[4];
  if (!readAt(fd, 0, h, 2) || h[0] != 0xFF || h[1] != 0xD8) return 0;
  off_t at = 2;
  // The count bounds the walk through a file made of fill bytes or tiny segments.
  for (int seg = 0; seg < 4096; ++seg) {
    if (!readAt(fd, at, h, 2) || h[0] != 0xFF) return 0;
    unsigned char m = h[1];
    if (m == 0xFF) {  // fill byte
      // One byte and not two, since the FF just read may be the start of the real marker.
      ++at;
      continue;
    }
    // These markers stand alone, without a length field, so there is nothing more to skip.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      at += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return 0;  // end or scan before any frame
    if (!readAt(fd, at + 2, h, 2)) return 0;
    uint32_t len = be16(h);
    // The length counts its own two bytes, so a smaller one is malformed.
    if (len < 2) return 0;
    // C4, C8 and CC lie in the range of the frame headers but are Huffman tables, a reserved
    // marker and arithmetic coding settings.
    bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      // One byte of precision, then height and width: 08 04 38 07 80 means 1080 by 1920 and gives
      // 1920.
      unsigned char f[5];
      if (!readAt(fd, at + 4, f, sizeof f)) return 0;
      return std::max(be16(f + 1), be16(f + 3));
    }
    // The marker's two bytes are not part of the length: a segment at 2 with length 16 leads to
    // 20.
    at += 2 + static_cast<off_t>(len);
  }
  return 0;
}

// The whole content of an open file, at most max bytes; nullopt when it cannot be read or is
// longer.
std::optional<std::string> readAllOf(int fd, size_t max) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t got = ::pread(fd, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return out;
    // Tested before appending, so out stays within max. A file of exactly max bytes passes,
    // because the next read gives 0.
    if (out.size() + static_cast<size_t>(got) > max) return std::nullopt;
    out.append(buf, static_cast<size_t>(got));
    at += got;
  }
}

// A converter's output: our own file, never a link; removed with the object.
struct outFile {
  std::string path;
  // Runs on each way out of the caller, so what a failed converter left behind goes too.
  ~outFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Empty stands for each kind of failure, an output longer than kPictureReadMax included; callers
// take it as no picture.
std::string readOutput(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  fileFd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return readAllOf(fd, kPictureReadMax).value_or(std::string());
}

// A folder of its own inside dir, removed with its contents with the object.
struct ownFolder {
  std::string path;
  ownFolder() = default;
  // Two owners of one path would both remove the folder.
  ownFolder(const ownFolder&) = delete;
  ownFolder& operator=(const ownFolder&) = delete;
  ~ownFolder() {
    if (path.empty()) return;
    std::error_code ec;
    // The error code form is used because a destructor must not throw.
    std::filesystem::remove_all(path, ec);
  }
  bool make(const std::string& dir, std::string_view prefix) {
    if (dir.empty()) return false;
    // mkdtemp writes the final name over the six X, so it needs a writable string. path is set
    // after success only, and a failed make leaves nothing to remove.
    std::string tmpl = base::files::join(dir, std::string(prefix) + "XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    path = std::move(tmpl);
    return true;
  }
};

// Writes all of b to fd.
bool writeAll(int fd, const char* b, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, b, n);
    if (put < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure; otherwise the loop might not end.
    if (put <= 0) return false;
    b += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Copies the open file from into the new file at path (mode 0600, never through a link): at
// most max bytes, else false. The kernel copies where it can.
bool copyOut(int from, const std::string& path, int64_t max) {
  struct stat st {};
  // Turns a large file away before a new one is made. The loop counts as well, since the source
  // may grow during the copy.
  if (::fstat(from, &st) != 0 || st.st_size > max) return false;
  // O_EXCL makes the call fail when the name is already there, even as a link.
  int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) return false;
  fileFd guard(to);
  constexpr size_t kPiece = 1 << 20;
  off_t at = 0;
  bool kernel = true;
  char buf[65536];
  for (;;) {
    if (at > max) return false;
    // Asks for one byte beyond the limit so that an overrun shows: with max 10 and at 10, one more
    // byte makes at 11 and the next round fails, while the end of the file succeeds.
    size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, max + 1 - at));
    ssize_t got;
    if (kernel) {
      got = ::copy_file_range(from, &at, to, nullptr, want, 0);
      // The kernel cannot copy between these two files. at and the position of to have moved by
      // what was copied so far, so the plain loop goes on from there.
      if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      got = ::pread(from, buf, std::min(want, sizeof buf), at);
      if (got > 0 && !writeAll(to, buf, static_cast<size_t>(got))) return false;
      if (got > 0) at += got;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
  }
}

// The bytes of an open file under its name, alone in a new folder inside dir: what a converter
// is given, so that it reads those bytes and nothing beside them (a reference it follows by a
// relative name finds an empty folder; the shared folder is never its base).
struct privateCopy {
  ownFolder folder;
  std::string path;
  // Kept apart because quicklook answers 500 when no folder could be made and 415 when the bytes
  // could not be copied.
  enum class fault { none, folder, bytes } failed = fault::none;
  // name must be a single segment, as picture passes it. The folder is a member, so a half-made
  // copy is removed with the object.
  privateCopy(const std::string& dir, int fd, std::string_view name) {
    if (!folder.make(dir, "in-")) {
      failed = fault::folder;
      return;
    }
    path = base::files::join(folder.path, std::string(name));
    if (!copyOut(fd, path, kPreviewCopyMaxBytes)) failed = fault::bytes;
  }
};

// After a failed checked open: whether a file (not a folder) is there all the same.
bool presentFile(const std::string& real) {
  struct stat st {};
  return ::stat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no closing NUL, hence the length below.
  if (n <= 0) return {};
  return base::files::dirName(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace pics
}  // namespace

// The kind picks the converter in picture: ql goes to qlmanage, image and pdf go to sips.
std::string previewKind(std::string_view name) {
  std::string e = extOf(name);
  if (std::find(pics::kImageExts.begin(), pics::kImageExts.end(), e) != pics::kImageExts.end()) return "image";
  if (e == "pdf") return "pdf";
  if (std::find(pics::kQuickLookExts.begin(), pics::kQuickLookExts.end(), e) != pics::kQuickLookExts.end()) return "ql";
  return {};
}

std::string_view plainImageType(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return {};
}

// 0 means that the size is unknown, not that the file is bad: webp, for one, has no header reader
// here.
int64_t pixelsOf(int fd, std::string_view name) {
  std::string e = extOf(name);
  if (e == "png") return pics::pngSide(fd);
  if (e == "gif") return pics::gifSide(fd);
  if (e == "jpg" || e == "jpeg") return pics::jpegSide(fd);
  return 0;
}

bool sendsOwnBytes(std::string_view ext, int64_t w, int64_t size, int64_t px) {
  if (plainImageType(ext).empty()) return false;
  if (w == 0 && size <= kOwnBytesAnySide) return true;
  if (size <= kOwnBytesSmall) return true;
  // Up to 15 percent over the asked side still fits: 1150 pixels for w 1000. Multiplying comes
  // first because 115 / 100 alone would be 1 in integers. An unknown px fails here.
  return px > 0 && px <= w * 115 / 100 && size <= kOwnBytesFitting;
}

std::optional<std::pair<std::string, std::string>> byteLRU::get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  // The tick serves as a clock: the entry with the smallest one was used longest ago and is the
  // first that put drops.
  it->second.used = ++tick_;
  // A copy, so the picture outlives both the lock and the entry.
  return std::pair{it->second.b, it->second.t};
}

void byteLRU::put(const std::string& key, std::string bytes, std::string type) {
  std::lock_guard lk(mu_);
  // A picture above a quarter of the store is not kept, as it would push out too many others.
  if (bytes.size() > max_ / 4) return;
  if (auto it = m_.find(key); it != m_.end()) {
    // Taken off first, or a replaced entry would be counted twice.
    size_ -= it->second.b.size();
    m_.erase(it);
  }
  // With max_ 100, size_ 90 and 20 new bytes, entries go until size_ is 80 or less.
  while (size_ + bytes.size() > max_ && !m_.empty()) {
    auto old = std::min_element(m_.begin(), m_.end(),
                                [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    size_ -= old->second.b.size();
    m_.erase(old);
  }
  // Counted before the move below, after which bytes no longer tells its length.
  size_ += bytes.size();
  m_[key] = ent{std::move(bytes), std::move(type), ++tick_};
}

size_t byteLRU::size() {
  std::lock_guard lk(mu_);
  return size_;
}

bool slotGate::take() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return free_ > 0 || closed_; });
  // Tested before a slot is taken, so nobody starts work after closing even when one is free.
  if (closed_) return false;
  --free_;
  return true;
}

void slotGate::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Each waiter has to give up, so all are woken; give wakes one, since it frees one slot.
  cv_.notify_all();
}

void slotGate::give() {
  {
    std::lock_guard lk(mu_);
    ++free_;
  }
  cv_.notify_one();
}

// ---- the driver's picture operations

namespace {
namespace pics {

programRun runTool(const std::string& dir, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                   size_t outMax) {
  if (argv.empty()) return {};
  std::vector<std::string> a = argv;
  // A program of that name in dir goes before the plain name; an empty dir skips the look.
  if (std::string beside = base::files::join(dir, argv[0]); !dir.empty() && ::access(beside.c_str(), X_OK) == 0)
    a[0] = beside;
  base::SpawnOptions opt;
  // A process group of its own lets the tool and its children be signalled together.
  opt.newProcessGroup = true;
  opt.stderrToNull = true;
  return runProgram(a, limit, outMax, opt);
}

}  // namespace pics
}  // namespace

programRunner toolsIn(std::string dir) {
  return [dir = std::move(dir)](const std::vector<std::string>& argv, std::chrono::milliseconds limit, size_t outMax) {
    return pics::runTool(dir, argv, limit, outMax);
  };
}

programRunner besideProgramTools() { return toolsIn(pics::selfDir()); }

FilesDriver::~FilesDriver() {
  // Pictures still waiting for a converter are given up; the running ones end within their limit.
  sem_.close();
  // Comes after sem_, because it joins the workers and one of them may still be waiting there for
  // a slot.
  pool_.close();
}

std::string FilesDriver::tmpDir() {
  // Several workers may ask at once, so one of them makes the folder and the others wait. A
  // failure is final: tmp_ stays empty and later calls do not try again.
  std::call_once(tmpOnce_, [this] {
    std::error_code ec;
    std::filesystem::path sys = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string tmpl = (sys / "orvik-files-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) tmp_ = tmpl;
  });
  return tmp_;
}

std::expected<std::string, wire::fetchErr> FilesDriver::sips(int fd, std::string_view name, int64_t side,
                                                             std::string_view quality, int64_t px) {
  // A picture smaller than side is not enlarged: px 300 with side 512 drops the -Z option. An
  // unknown px of 0 keeps it.
  if (px > 0 && px < side) side = 0;
  // Taken before the copy is made, so waiting calls have no copies lying on the disk.
  slotGate::held slot(sem_);
  std::string dir = tmpDir();
  if (!slot.ok() || dir.empty()) return pics::refuse(pics::kBadType, pics::kNoPictureText);
  pics::privateCopy in(dir, fd, name);
  if (in.failed != pics::privateCopy::fault::none) return pics::refuse(pics::kBadType, pics::kNoPictureText);
  // Conversions running side by side share dir, hence the random name.
  pics::outFile out{base::files::join(dir, base::randomToken() + ".jpg")};
  std::vector<std::string> argv{"sips", "-s", "format", "jpeg", "-s", "formatOptions", std::string(quality)};
  if (side > 0) {
    argv.push_back("-Z");
    argv.push_back(std::to_string(side));
  }
  argv.push_back(in.path);
  argv.push_back("--out");
  argv.push_back(out.path);
  programRun r = tools_(argv, std::chrono::duration_cast<std::chrono::milliseconds>(kSipsLimit), kToolOutMax);
  if (!r.started || r.failed) return pics::refuse(pics::kBadType, pics::kNoPictureText);
  std::string b = pics::readOutput(out.path);
  if (b.empty()) return pics::refuse(pics::kBadType, pics::kNoPictureText);
  return b;
}

std::expected<std::string, wire::fetchErr> FilesDriver::quicklook(int fd, std::string_view name, int64_t size) {
  slotGate::held slot(sem_);
  if (!slot.ok()) return pics::refuse(pics::kBadType, pics::kNoQuickLookText);
  std::string dir = tmpDir();
  if (dir.empty()) return pics::refuse(pics::kInternal, pics::kNoTmpText);
  pics::privateCopy in(dir, fd, name);
  if (in.failed == pics::privateCopy::fault::folder) return pics::refuse(pics::kInternal, pics::kNoTmpText);
  if (in.failed != pics::privateCopy::fault::none) return pics::refuse(pics::kBadType, pics::kNoQuickLookText);
  pics::ownFolder folder;
  if (!folder.make(dir, "ql-")) return pics::refuse(pics::kInternal, pics::kNoTmpText);
  (void)tools_({"qlmanage", "-t", "-s", std::to_string(size), "-o", folder.path, in.path},
               std::chrono::duration_cast<std::chrono::milliseconds>(kQuickLookLimit), kToolOutMax);
  // The output is looked for under the input's name plus .png, as in a.docx.png. The outcome of
  // the run is not asked; a picture that can be read is what counts.
  std::string b = pics::readOutput(base::files::join(folder.path, std::string(name) + ".png"));
  if (b.empty()) return pics::refuse(pics::kBadType, pics::kNoQuickLookText);
  return b;
}

std::expected<filePicture, wire::fetchErr> FilesDriver::picture(const std::string& p, int64_t side,
                                                                std::string_view quality) {
  // With convert true the other form does not return nullopt, so its result can be taken out
  // directly.
  return *picture(p, side, quality, true);
}

std::optional<std::expected<filePicture, wire::fetchErr>> FilesDriver::picture(const std::string& p, int64_t side,
                                                                               std::string_view quality,
                                                                               bool convert) {
  auto o = fences_.open(p);
  if (!o) return std::unexpected(o.error());
  // Comes after open because the name of the link's target is tested too.
  if (fences_.secretFileHardened(o->rel, o->real)) return pics::refuse(pics::kForbidden, pics::kSecretText);
  // O_NONBLOCK keeps the open from waiting at a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the process's own. The S_ISREG test below then refuses both.
  auto fd = openChecked(*o, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().err == 0) return std::unexpected(fd.error().fetch);
    // There but unreadable: what the converter would have made of it.
    if (!pics::presentFile(o->real)) return pics::refuse(pics::kNotFound, pics::kNoFileText);
    return pics::refuse(pics::kBadType, previewKind(o->real).empty() ? pics::kNoPreviewText : pics::kNoPictureText);
  }
  filePicture out;
  if (::fstat(fd->get(), &out.info) != 0 || !S_ISREG(out.info.st_mode))
    return pics::refuse(pics::kNotFound, pics::kNoFileText);
  std::string kind = previewKind(o->real);
  if (kind.empty()) return pics::refuse(pics::kBadType, pics::kNoPreviewText);
  // A new time or size gives a new key, so the picture of an older state is no longer found and
  // ages out of the store. Side and quality are in it because one file may be kept in several
  // forms.
  std::string key = base::format("%s|%d|%d|%d|%s", o->real, pics::nanos(out.info.st_mtim),
                                 static_cast<int64_t>(out.info.st_size), side, quality);
  if (auto hit = thumbs_.get(key)) {
    out.b = std::move(hit->first);
    out.t = std::move(hit->second);
    return out;
  }
  // Hits and refusals have returned by now, so nullopt means one thing: a conversion is needed.
  if (!convert) return std::nullopt;
  std::string name = base::files::baseName(o->real);
  std::expected<std::string, wire::fetchErr> made;
  if (kind == "ql") {
    made = quicklook(fd->get(), name, side);
    out.t = "image/png";
  } else {
    // A PDF passes 0, so it is converted with the asked side whatever its own size.
    made = sips(fd->get(), name, side, quality, kind == "image" ? pixelsOf(fd->get(), o->real) : 0);
    out.t = "image/jpeg";
  }
  // Failures are not stored, so the next request tries again.
  if (!made) return std::unexpected(made.error());
  out.b = std::move(*made);
  thumbs_.put(key, out.b, out.t);
  return out;
}

int64_t FilesDriver::pdfPages(const std::string& path, const struct stat& info) {
  std::string key = base::format("%s|%d", path, pics::nanos(info.st_mtim));
  {
    std::lock_guard lk(pagesMu_);
    if (auto it = pages_.find(key); it != pages_.end()) return it->second;
  }
  // Runs without the lock, so a slow mdls does not hold up other requests. Two callers may both
  // ask for one file; they write to the same key.
  programRun r = tools_({"mdls", "-raw", "-name", "kMDItemNumberOfPages", path},
                        std::chrono::duration_cast<std::chrono::milliseconds>(kMdlsLimit), kToolOutMax);
  std::string_view t = base::utf8::trimSpace(r.out);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The number must fill the whole text: 12 gives 12, while (null) and 12x give 0. The 0 is
  // remembered too, until the file's time changes.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) n = 0;
  std::lock_guard lk(pagesMu_);
  pages_[key] = n;
  return n;
}

namespace {
namespace pics {

// One finished thumbnail: its request index, and its bytes and type unless it failed.
struct shot {
  size_t i = 0;
  std::optional<std::string> b;
  std::string t;
};

// The code and message of a refusal are dropped here; the reader learns just that this index
// failed.
shot shotOf(size_t i, std::expected<filePicture, wire::fetchErr> pic) {
  shot s;
  s.i = i;
  if (pic) {
    s.b = std::move(pic->b);
    s.t = std::move(pic->t);
  }
  return s;
}

// Shot 3 with 5 bytes becomes the line "3 image/jpeg 5" and then the bytes; a failed one is "3 -
// 0". The length is needed because the bytes may contain newlines, and the index because shots
// arrive in the order they finish.
std::string frameOf(const shot& s) {
  if (!s.b) return base::format("%d - 0\n", static_cast<int64_t>(s.i));
  return base::format("%d %s %d\n", static_cast<int64_t>(s.i), s.t, static_cast<int64_t>(s.b->size())) + *s.b;
}

// The shots of one thumbs answer, taken in the order they finish.
struct shotQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<shot> q;
  bool dropped = false;  // the reader has gone: later shots are let go
};

}  // namespace pics
}  // namespace

uint64_t thumbPool::batch() {
  std::lock_guard lk(mu_);
  return ++next_;
}

// Each task is called once: with true on a worker, or with false when it is dropped or the pool is
// closed. Callers that wait for a result can count on this.
void thumbPool::run(uint64_t b, task fn) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      q_.emplace_back(b, std::move(fn));
      // The threads start with the first task, not with the pool.
      while (threads_.size() < static_cast<size_t>(workers_))
        threads_.emplace_back([this](std::stop_token st) { work(st); });
      cv_.notify_one();
      return;
    }
  }
  fn(false);
}

void thumbPool::drop(uint64_t b) {
  std::vector<task> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = q_.begin(); it != q_.end();) {
      if (it->first == b) {
        gone.push_back(std::move(it->second));
        it = q_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Called after the lock is released, so a task may take other locks or use the pool. One that a
  // worker has already taken is not affected.
  for (auto& fn : gone) fn(false);
}

void thumbPool::close() {
  std::deque<std::pair<uint64_t, task>> gone;
  std::vector<std::jthread> ts;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    gone.swap(q_);
    ts.swap(threads_);
  }
  for (auto& [b, fn] : gone) fn(false);
  // Every thread is asked to stop before the first is joined, so they end side by side. mu_ is
  // free here, since a waiting worker needs it to leave its wait.
  for (auto& t : ts) t.request_stop();
  for (auto& t : ts) t.join();
}

size_t thumbPool::waiting() {
  std::lock_guard lk(mu_);
  return q_.size();
}

size_t thumbPool::threads() {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void thumbPool::work(std::stop_token st) {
  for (;;) {
    task fn;
    {
      std::unique_lock lk(mu_);
      // False comes only with a stop request and an empty queue. close empties the queue first, so
      // a worker ends after the task it has in hand.
      if (!cv_.wait(lk, st, [this] { return !q_.empty(); })) return;
      fn = std::move(q_.front().second);
      q_.pop_front();
    }
    fn(true);
  }
}

wire::FetchResult FilesDriver::fThumbs(const wire::FetchQuery& q) {
  std::vector<std::string> paths;
  if (auto it = q.find("p"); it != q.end()) paths = it->second;
  if (paths.empty() || paths.size() > kThumbsMax) return pics::refuse(pics::kBadRequest, pics::kBatchText);
  int64_t w = num(q, "w", kThumbSideMin, kThumbSideMax, kThumbSideDefault);
  wire::FetchOut out;
  out.Type = "application/octet-stream";
  // Stream may run after fThumbs has returned, so it owns paths and w; the driver itself must
  // still be there.
  out.Stream = [this, paths = std::move(paths), w](const wire::FetchOut::Writer& write) -> base::Result<void> {
    // Shared with the tasks, since one may finish after the reader has gone and this function has
    // returned.
    auto sq = std::make_shared<pics::shotQueue>();
    uint64_t batch = pool_.batch();
    // Cached pictures and refusals are answered here; conversions go to the pool.
    std::vector<pics::shot> ready;
    size_t queued = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (auto now = picture(paths[i], w, kThumbQuality, false)) {
        ready.push_back(pics::shotOf(i, std::move(*now)));
        continue;
      }
      // The loop below waits for exactly this many shots, so a task must push one even when it is
      // called with false; otherwise the answer would hang.
      ++queued;
      pool_.run(batch, [this, sq, i, p = paths[i], w](bool run) {
        pics::shot s;
        s.i = i;
        if (run) s = pics::shotOf(i, picture(p, w, kThumbQuality));
        std::lock_guard lk(sq->mu);
        if (sq->dropped) return;
        sq->q.push_back(std::move(s));
        sq->cv.notify_one();
      });
    }
    // The reader has gone: what this batch still has waiting is let go.
    auto gone = [&](base::Result<void> wr) {
      {
        std::lock_guard lk(sq->mu);
        sq->dropped = true;
        sq->q.clear();
      }
      // sq->mu must be free here, as the dropped tasks lock it themselves. dropped is set before,
      // so they leave without pushing.
      pool_.drop(batch);
      return wr;
    };
    // Written after the conversions are queued, so the pool works while these go out.
    for (const auto& s : ready)
      if (auto wr = write(pics::frameOf(s)); !wr) return gone(std::move(wr));
    for (size_t got = 0; got < queued; ++got) {
      pics::shot s;
      {
        std::unique_lock lk(sq->mu);
        sq->cv.wait(lk, [&] { return !sq->q.empty(); });
        s = std::move(sq->q.front());
        sq->q.pop_front();
      }
      // Written without the lock, so a slow reader does not hold up workers with finished shots.
      if (auto wr = write(pics::frameOf(s)); !wr) return gone(std::move(wr));
    }
    return {};
  };
  return out;
}

wire::FetchResult FilesDriver::fImg(const wire::FetchQuery& q) {
  auto o = fences_.open(pics::firstValue(q, "p"));
  if (!o) return std::unexpected(o.error());
  if (fences_.secretFileHardened(o->rel, o->real)) return pics::refuse(pics::kForbidden, pics::kSecretText);
  auto fd = openChecked(*o, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().err == 0) return std::unexpected(fd.error().fetch);
    if (!pics::presentFile(o->real)) return pics::refuse(pics::kNotFound, pics::kNoFileText);
    return pics::refuse(pics::kForbidden, pics::kUnreadableText);
  }
  struct stat st {};
  // Other things that are not regular files pass this test and are refused in picture.
  if (::fstat(fd->get(), &st) != 0 || S_ISDIR(st.st_mode)) return pics::refuse(pics::kNotFound, pics::kNoFileText);
  int64_t w = num(q, "w", 0, kImgSideMax, 0);
  int64_t size = st.st_size;
  wire::FetchOut out;
  out.Meta = base::json::Object{};
  (*out.Meta)["size"] = size;
  std::string ext = extOf(o->real);
  int64_t px = 0;
  // Measuring reads the file, so it is done only where the byte limits alone do not settle what
  // sendsOwnBytes says.
  if (!plainImageType(ext).empty() && !(w == 0 && size <= kOwnBytesAnySide) && size > kOwnBytesSmall &&
      size <= kOwnBytesFitting)
    px = pixelsOf(fd->get(), o->real);
  if (S_ISREG(st.st_mode) && sendsOwnBytes(ext, w, size, px)) {
    // The limit is counted again while reading, since the file may have grown after fstat.
    auto b = pics::readAllOf(fd->get(), kOwnBytesAnySide);
    if (!b) return pics::refuse(pics::kForbidden, pics::kUnreadableText);
    (*out.Meta)["orig"] = true;
    out.Type = std::string(plainImageType(ext));
    out.Body = std::move(*b);
    return out;
  }
  // Passes the fences again, from the cleaned relative path. A w of 0 asked for no size, and the
  // converter needs one.
  auto pic = picture(o->rel, w == 0 ? kImgSideConverted : w, kImgQuality);
  if (!pic) return std::unexpected(pic.error());
  out.Type = std::move(pic->t);
  out.Body = std::move(pic->b);
  return out;
}

wire::FetchResult FilesDriver::fPdf(const wire::FetchQuery& q) {
  std::string p = pics::firstValue(q, "p");
  // The ending of the requested name decides, before the fences or the disk are asked.
  if (extOf(p) != "pdf") return pics::refuse(pics::kBadRequest, pics::kNotPdfText);
  int64_t w = num(q, "w", kPdfSideMin, kPdfSideMax, kPdfSideDefault);
  auto pic = picture(p, w, kPdfQuality);
  if (!pic) return std::unexpected(pic.error());
  wire::FetchOut out;
  out.Meta = base::json::Object{};
  (*out.Meta)["size"] = static_cast<int64_t>(pic->info.st_size);
  // Asked again for the resolved path, which filePicture does not carry here. When this fails or
  // the count is unknown, pages is left out and the picture still goes out.
  if (auto o = fences_.open(p)) {
    if (int64_t n = pdfPages(o->real, pic->info); n > 0) (*out.Meta)["pages"] = n;
  }
  out.Type = "image/jpeg";
  out.Body = std::move(pic->b);
  return out;
}

}  // namespace sources
