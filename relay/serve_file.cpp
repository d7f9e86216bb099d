/*
 * Serves files from disk over HTTP, with conditional requests and single byte ranges.
 * serveDiskFile opens the file once and works on that descriptor throughout: it settles 304, 416
 * or the part to send, then reads with readPiece, whole for a small part and piece by piece for a
 * large one. httpDate writes the modification time that parseHttpDate later reads back from the
 * client. Content types come from a table that registerFileType fills under a lock, with the
 * built-in types as fallback.
 */
#include "relay/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "base/assets.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using base::Request;
using base::ResponseWriter;

std::mutex typesMu;
// The map is created on the first call, so a registration made during static initialisation finds
// it ready. Hold typesMu while using the reference.
std::map<std::string, std::string>& registered() {
  static std::map<std::string, std::string> m;
  return m;
}

// Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January). HTTP dates must
// not follow the locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct FileRange {
  int64_t start = 0, length = 0;
};

// One range of "bytes=…" over a file of size bytes; nullopt: serve the whole file;
// length -1: not satisfiable.
std::optional<FileRange> parseRange(std::string_view h, int64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole file
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Accepts a number only if it fills the whole text: "5x", an empty text and a value too large
  // for 64 bits all fail.
  auto num = [](std::string_view s, int64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && v >= 0;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  int64_t x = 0, y = 0;
  // With size 100, "bytes=-30" gives start 70 and length 30, and "bytes=-500" is cut to the whole
  // 100 bytes.
  if (a.empty()) {  // the last y bytes
    if (!num(b, y)) return std::nullopt;
    if (y == 0 || size == 0) return FileRange{0, -1};
    if (y > size) y = size;
    return FileRange{size - y, y};
  }
  if (!num(a, x)) return std::nullopt;
  // Tested before the end is parsed, so a start at or past the end of the file is unsatisfiable
  // whatever follows the dash. An empty file satisfies no range.
  if (x >= size) return FileRange{0, -1};
  if (b.empty()) return FileRange{x, size - x};
  if (!num(b, y) || y < x) return std::nullopt;
  // The end is inclusive. With size 100, "bytes=90-200" is cut to 90-99, which gives start 90 and
  // length 10.
  if (y >= size) y = size - 1;
  return FileRange{x, y - x + 1};
}

// Returns exactly n bytes or an error, looping because pread may deliver less than asked. Reaching
// the end of the file early, as when it shrinks during the transfer, counts as an error.
base::Result<std::string> readPiece(int fd, int64_t at, size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, buf.data() + got, n - got, at + static_cast<int64_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return base::fail("read failed");
    got += static_cast<size_t>(k);
  }
  return buf;
}

// Closes the descriptor on every way out of serveDiskFile, including destruction of the coroutine
// while it waits for a send.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ext includes its dot, because fileType looks up the text from the last dot on: "a.PNG" is found
// as ".png". A later registration replaces an earlier one.
void registerFileType(std::string_view ext, std::string_view type) {
  std::lock_guard lk(typesMu);
  registered()[lowerAscii(ext)] = std::string(type);
}

std::string fileType(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // The dot must come after the last slash; in "v1.2/readme" it belongs to the directory and the
  // file has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::lock_guard lk(typesMu);
    auto it = registered().find(lowerAscii(path.substr(dot)));
    if (it != registered().end()) return it->second;
  }
  return std::string(base::assets::contentType(path));
}

// Always UTC. For example, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool parseHttpDate(std::string_view text, std::time_t& out) {
  std::string s(text);
  char day[4] = {}, mon[4] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0, used = 0;
  // The %n is not counted among the seven conversions. It is reached only if "GMT" matched, so
  // used stays 0 otherwise, and comparing it with the length also refuses trailing text.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT%n", day, &d, mon, &y, &hh, &mm, &ss, &used) != 7 ||
      static_cast<size_t>(used) != s.size() || s.size() < 4 || s[3] != ',')
    return false;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mon) == kMonths[i]) m = i;
  if (m < 0) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  out = timegm(&tm);
  return true;
}

asio::awaitable<void> serveDiskFile(Request& req, ResponseWriter& w, const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // A directory or other non-regular file gets the same 404 as a missing one.
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    base::notFound(w);
    co_return;
  }
  const int64_t size = st.st_size;
  const std::string modified = httpDate(st.st_mtim.tv_sec);
  w.header().set("Last-Modified", modified);
  w.header().set("Accept-Ranges", "bytes");
  std::time_t since = 0;
  std::string_view ims = req.header("If-Modified-Since");
  // Both sides are whole seconds, so a client that sends back the Last-Modified it received gets a
  // 304. A date that does not parse is ignored and the file is served.
  if (!ims.empty() && parseHttpDate(ims, since) && st.st_mtim.tv_sec <= since) {
    w.header().erase("Content-Type");
    w.writeHeader(304);
    co_return;
  }
  // A type set by the caller beforehand wins over the one from the extension.
  if (!w.header().has("Content-Type")) w.header().set("Content-Type", fileType(path));
  FileRange part{0, size};
  int status = 200;
  std::string_view range = req.header("Range");
  std::string_view ifRange = req.header("If-Range");
  // If-Range must equal our Last-Modified text exactly. With another value the range is dropped
  // and the whole file is sent, so the client does not join parts of two versions.
  if (!range.empty() && (ifRange.empty() || ifRange == modified)) {
    if (auto r = parseRange(range, size)) {
      if (r->length < 0) {
        w.header().set("Content-Range", "bytes */" + std::to_string(size));
        base::httpError(w, "invalid range: failed to overlap", 416);
        co_return;
      }
      part = *r;
      status = 206;
      // The header names the last byte, hence the minus one: start 90 and length 10 of 100 give
      // "bytes 90-99/100".
      w.header().set("Content-Range", "bytes " + std::to_string(part.start) + "-" +
                                          std::to_string(part.start + part.length - 1) + "/" + std::to_string(size));
    }
  }
  if (req.method() == "HEAD") {
    w.header().set("Content-Length", std::to_string(part.length));
    w.writeHeader(status);
    co_return;
  }
  if (static_cast<size_t>(part.length) <= kFileWholeMaxBytes) {
    // Read before the status is written, so a failed read can still become a 500. Content-Range
    // has to go then, because it describes a part that is not sent.
    auto bytes = readPiece(f.fd, part.start, static_cast<size_t>(part.length));
    if (!bytes) {
      w.header().erase("Content-Range");
      base::httpError(w, "500 Internal Server Error", 500);
      co_return;
    }
    w.writeHeader(status);
    w.write(*bytes);
    co_return;
  }
  w.writeHeader(status);
  w.header().set("Content-Length", std::to_string(part.length));
  int64_t at = part.start, left = part.length;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, kFilePieceBytes));
    auto bytes = readPiece(f.fd, at, n);
    if (!bytes) co_return;  // the connection ends short of its length
    // Waiting for each send keeps one piece in memory at a time, however large the file is.
    auto sent = co_await w.flushWith(*bytes);
    if (!sent) co_return;
    at += static_cast<int64_t>(n);
    left -= static_cast<int64_t>(n);
  }
}

}  // namespace relay
