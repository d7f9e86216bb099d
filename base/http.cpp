/*
 * Holds the parts of HTTP/1.x that a handler works with: header fields, URL escaping, query
 * parsing, body reading and response writing. A BodyReader subclass supplies bytes through fill,
 * and the read methods serve what is left in buf_ from pos_ on before asking for more. Request
 * splits its target into path and raw query. ResponseWriter collects output in buf_: finish sends
 * it whole with a Content-Length, while an earlier flush sends the head and turns the answer into
 * a stream. Status and fields must therefore be settled before the first flush.
 */
#include "base/http.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/gzip.h"

namespace base {

namespace asio = boost::asio;

namespace {

// Gives -1 for a character that is no hex digit, which makes percentDecode fail.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses an empty name, control bytes, spaces, colons and everything from 0x7f up. appendHead
// leaves out a field whose name fails here.
bool validFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  return true;
}

// A CR or LF in a value would end the header line early and begin another one, so such a value is
// refused, as is one with a NUL.
bool validFieldValue(std::string_view s) {
  return s.find('\r') == std::string_view::npos && s.find('\n') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Answers with 1xx, 204 or 304 end after their head. A body or chunk marker sent with them would
// be taken for the start of the next response.
bool statusHasBody(int s) { return !(s < 200 || s == 204 || s == 304); }

class EmptyBody final : public BodyReader {
 protected:
  // A fill of 0 bytes means the end of the body, so the first read finds EOF without waiting.
  asio::awaitable<Result<size_t>> fill(char*, size_t, std::optional<SteadyTime>) override { co_return 0; }
};

}  // namespace

Headers::Field Headers::at(size_t i) const {
  // The views point into text_, so they hold only until the next call that changes the fields.
  const Entry& e = entries_[i];
  std::string_view t = text_;
  return {t.substr(e.name, e.nameLen), t.substr(e.value, e.valueLen)};
}

std::string_view Headers::get(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto [k, v] = at(i);
    if (equalFold(k, name)) return v;
  }
  // A missing field looks the same as one with an empty value; has() tells them apart.
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto [k, v] = at(i);
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (equalFold(at(i).first, name)) return true;
  return false;
}

size_t Headers::count(std::string_view name) const {
  size_t n = 0;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (equalFold(at(i).first, name)) ++n;
  return n;
}

void Headers::set(std::string_view name, std::string_view value) {
  // All fields of this name go and the new one lands at the end. erase may replace text_, so name
  // and value must not be views into this same object.
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (entries_.empty()) {
    constexpr size_t kFirstFields = 8, kFirstBytes = 256;
    entries_.reserve(kFirstFields);
    text_.reserve(kFirstBytes);
  }
  // Entries hold offsets, not pointers, so text_ may reallocate as it grows. Adding Host with
  // value "a" to empty text stores name 0, length 4 and value 4, length 1; the next name starts at
  // 5.
  Entry e{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(name.size()),
          static_cast<uint32_t>(text_.size() + name.size()), static_cast<uint32_t>(value.size())};
  text_.append(name);
  text_.append(value);
  entries_.push_back(e);
}

void Headers::erase(std::string_view name) {
  size_t before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) {
    if (!equalFold(std::string_view(text_).substr(e.name, e.nameLen), name)) return false;
    // Only the entry is removed. Its bytes stay in text_ and are counted here, so the offsets of
    // the other entries remain right.
    dead_ += e.nameLen + e.valueLen;
    return true;
  });
  // Packing waits until at least half of text_ is dead: of 100 bytes, 49 dead ones are left alone
  // and 50 cause a rebuild. This spares a copy on most small erases.
  if (entries_.size() == before || dead_ * 2 < text_.size()) return;
  // Mostly left-behind bytes: pack the live fields.
  std::string packed;
  packed.reserve(text_.size() - dead_);
  // t looks at the old text_, which has to stay whole until the loop has copied the last live
  // field.
  std::string_view t = text_;
  for (Entry& e : entries_) {
    std::string_view k = t.substr(e.name, e.nameLen), v = t.substr(e.value, e.valueLen);
    e.name = static_cast<uint32_t>(packed.size());
    packed.append(k);
    e.value = static_cast<uint32_t>(packed.size());
    packed.append(v);
  }
  text_ = std::move(packed);
  dead_ = 0;
}

void Headers::clear() {
  entries_.clear();
  text_.clear();
  dead_ = 0;
}

bool acceptsGzip(const Headers& h) {
  for (auto v : h.values("Accept-Encoding"))
    if (v.find("gzip") != std::string_view::npos) return true;
  return false;
}

// One malformed escape fails the whole string. For "%2F" hi is 2 and lo is 15, so the byte is 2 *
// 16 + 15 = 47, a slash.
std::optional<std::string> percentDecode(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: in "a%4" i is 1, and 3 >= 3 fails before s[3] is
      // read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isConnectionRefused(const Error& e) {
  // Goes by the wording of the message and not by the error's kind, so the phrase is also found
  // inside a longer text.
  std::string_view t = e.text();
  return t.find("Connection refused") != std::string_view::npos ||
         t.find("connection refused") != std::string_view::npos;
}

namespace {

// Works byte by byte, so a UTF-8 character becomes several escapes. A slash is 47: 47 >> 4 is 2
// and 47 & 15 is 15, giving %2F. The unsigned type keeps both indexes into hex between 0 and 15
// for bytes above 127.
std::string percentEscape(std::string_view s, bool plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// A slash inside s is escaped too, so the result stays a single segment; a space becomes %20.
std::string escapePathSegment(std::string_view s) { return percentEscape(s, false); }

// A space becomes + and a real plus sign %2B, which percentDecode turns back when its plus
// argument is true.
std::string escapeQueryValue(std::string_view s) { return percentEscape(s, true); }

// For "/a/./b//../c" the parts are a and b, then .. drops b and c follows, giving "/a/c". A ..
// with nothing left to drop is ignored, so the result cannot climb above the root. A trailing
// slash is lost.
std::string cleanRootedPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    // At the last segment j is p.size(), so i passes the end and the loop stops.
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

// Order and duplicates are kept. "a=1&b&c=%zz" gives a with "1" and b with an empty value, while c
// is dropped for its bad escape without stopping the rest. A part with a semicolon is dropped as
// well.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = percentDecode(part.substr(0, eq), true);
    auto v = percentDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// An empty result marks a code that has no text here; appendHead then writes "status code" as the
// reason.
std::string_view statusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 423: return "Locked";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// ---- BodyBudget

bool BodyBudget::take(size_t n) {
  // When another thread changes left_ first, compare_exchange_weak reloads left and the test
  // against n runs again on the new value, so the count cannot wrap below zero.
  size_t left = left_.load(std::memory_order_relaxed);
  do {
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
  // The outer budget is asked second. If it refuses, the amount taken here goes back, so a failed
  // take leaves both counts as they were.
  if (within_ && !within_->take(n)) {
    left_.fetch_add(n, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void BodyBudget::give(size_t n) {
  // n must be an amount that take granted earlier, or the budget grows beyond its starting size.
  left_.fetch_add(n, std::memory_order_relaxed);
  if (within_) within_->give(n);
}

// ---- BodyReader

// What a readAll holds of a body budget, given back however it ends.
struct BodyBudgetHold {
  BodyBudget* budget;
  // The sum of granted amounts, which the destructor returns. A refused take adds nothing to it.
  size_t held = 0;
  ~BodyBudgetHold() {
    if (budget) budget->give(held);
  }
  bool hold(size_t n) {
    if (!budget || n == 0) return true;
    if (!budget->take(n)) return false;
    held += n;
    return true;
  }
};

// Clears the whole-body deadline when a readAll ends. (Not in the anonymous namespace: the
// frame of a member coroutine holds them.)
struct WholeBodyDeadline {
  std::optional<SteadyTime>* t;
  ~WholeBodyDeadline() { t->reset(); }
};

BodyReader::~BodyReader() = default;

asio::awaitable<Result<void>> BodyReader::more() {
  // Appends one fill to buf_. The end of the body is reported as a closed error with eof_ set; a
  // closed error without eof_ came from fill. buf_ and pos_ may shift, so callers must not keep
  // offsets across this call.
  if (eof_) co_return fail("EOF", ErrorKind::closed);
  const size_t room = fillBytes();
  // Consumed bytes are dropped for free when nothing unread follows them. Otherwise they go only
  // once they exceed one fill, so that short reads do not move the rest of the buffer each time.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > room) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  // Room for the read, left as it is: fill writes what is kept.
  buf_.resize_and_overwrite(old + room, [](char*, size_t n) { return n; });
  auto r = co_await fill(buf_.data() + old, room, readBy());
  if (!r) {
    // Cuts off the unused room again; unread bytes from earlier fills stay available.
    buf_.resize(old);
    co_return fail(r.error());
  }
  buf_.resize(old + *r);
  if (*r == 0) {
    eof_ = true;
    co_return fail("EOF", ErrorKind::closed);
  }
  co_return Result<void>{};
}

std::optional<SteadyTime> BodyReader::readBy() const {
  // An explicit deadline_ overrides the limits. Otherwise perRead starts anew with each call while
  // wholeBy_ stays fixed, and the earlier one wins: with 10 s per read and 30 s in all, a read
  // begun at second 25 must end by 30, not 35.
  std::optional<SteadyTime> by = deadline_;
  if (!by) {
    if (auto per = limits().perRead) by = std::chrono::steady_clock::now() + *per;
    if (wholeBy_ && (!by || *wholeBy_ < *by)) by = wholeBy_;
  }
  return by;
}

asio::awaitable<Result<size_t>> BodyReader::readInto(char* p, size_t n) {
  // fill must not be asked for 0 bytes, because its answer of 0 would be taken for the end of the
  // body.
  if (n == 0) co_return size_t{0};
  if (pos_ < buf_.size()) {
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(p, buf_.data() + pos_, k);
    pos_ += k;
    co_return k;
  }
  if (eof_) co_return size_t{0};
  // With buf_ used up, bytes go straight into the caller's memory, which must stay valid until the
  // read completes. The end is a plain 0 here, not the error that more() gives.
  auto r = co_await fill(p, n, readBy());
  if (!r) co_return fail(r.error());
  if (*r == 0) eof_ = true;
  co_return *r;
}

size_t BodyReader::takeBuffered(std::string& out, size_t n) {
  size_t k = std::min(n, buf_.size() - pos_);
  out.append(buf_, pos_, k);
  pos_ += k;
  return k;
}

std::optional<std::string> BodyReader::readSomeNow(size_t max) {
  if (max == 0) max = 1;
  if (pos_ < buf_.size()) {
    std::string out;
    takeBuffered(out, max);
    return out;
  }
  if (eof_) return std::nullopt;
  std::string out;
  out.resize_and_overwrite(max, [](char*, size_t n) { return n; });
  bool ended = false;
  // ended can come together with the last bytes, so eof_ is set even when a piece is returned. An
  // empty optional stands both for nothing at present and for the end.
  size_t k = fillNow(out.data(), max, ended);
  out.resize(k);
  if (ended) eof_ = true;
  if (k == 0) return std::nullopt;
  if (k < max / 4) out.shrink_to_fit();
  return out;
}

asio::awaitable<Result<std::string>> BodyReader::readSome(size_t max) {
  if (max == 0) max = 1;
  // Reading past buf_ saves a copy, but is right only when buf_ is used up, or new bytes would
  // overtake older ones.
  if (pos_ == buf_.size() && !eof_ && max >= fillBytes()) {
    // Nothing buffered and a piece at least a fill long: read straight into it.
    std::string out;
    out.resize_and_overwrite(max, [](char*, size_t n) { return n; });
    auto r = co_await fill(out.data(), max, readBy());
    if (!r) co_return fail(r.error());
    if (*r == 0) {
      eof_ = true;
      co_return fail("EOF", ErrorKind::closed);
    }
    out.resize(*r);
    if (*r < max / 4) out.shrink_to_fit();  // a small piece keeps no large room
    co_return out;
  }
  if (pos_ == buf_.size()) {
    auto r = co_await more();
    if (!r) co_return fail(r.error());
  }
  size_t n = std::min(max, buf_.size() - pos_);
  std::string out = buf_.substr(pos_, n);
  pos_ += n;
  co_return out;
}

asio::awaitable<Result<std::string>> BodyReader::readLine(size_t limit) {
  if (limit == 0) co_return fail(std::string(kLineTooLongText), ErrorKind::tooLarge);
  // Where the newline search resumes, so that bytes already looked at are not scanned again after
  // each fill.
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t len = nl + 1 - pos_;
      if (len > limit) co_return fail(std::string(kLineTooLongText), ErrorKind::tooLarge);
      std::string out = buf_.substr(pos_, len);
      pos_ += len;
      co_return out;
    }
    // The limit includes the newline: with a limit of 5, "abcd\n" passes, while five bytes without
    // a newline fail at once since the line can only be longer.
    if (buf_.size() - pos_ >= limit) co_return fail(std::string(kLineTooLongText), ErrorKind::tooLarge);
    // more() may move pos_ back to 0, so the place is kept as a distance from pos_ and made an
    // offset again afterwards.
    size_t have = buf_.size() - pos_;
    auto r = co_await more();
    if (!r) co_return fail(r.error());
    scanned = pos_ + have;
  }
}

asio::awaitable<Result<std::string>> BodyReader::readFull(size_t n) {
  while (buf_.size() - pos_ < n) {
    auto r = co_await more();
    if (!r) {
      // Only the real end of the body gets this text; other errors pass through as they are. The
      // bytes that did arrive remain in buf_.
      if (r.error().is(ErrorKind::closed) && eof_) co_return fail("unexpected EOF", ErrorKind::closed);
      co_return fail(r.error());
    }
  }
  std::string out = buf_.substr(pos_, n);
  pos_ += n;
  co_return out;
}

asio::awaitable<Result<std::string>> BodyReader::readAll(size_t limit, BodyBudget* budget) {
  BodyBudgetHold held{budget};
  WholeBodyDeadline clearAfter{&wholeBy_};
  if (auto whole = limits().whole) wholeBy_ = std::chrono::steady_clock::now() + *whole;
  // Bytes that earlier reads left in the buffer count against the budget too.
  if (!held.hold(buf_.size() - pos_)) co_return fail(std::string(kBudgetText), ErrorKind::busy);
  while (!eof_) {
    size_t had = buf_.size() - pos_;
    // A body of exactly limit bytes passes. Testing before each fill means at most one more fill
    // is buffered after the limit is reached.
    if (had > limit) co_return fail("http: request body too large", ErrorKind::tooLarge);
    auto r = co_await more();
    // Charges only what this fill added: 100 unread bytes before and 600 after take 500. A failed
    // or final fill adds nothing, and holding 0 succeeds.
    if (!held.hold(buf_.size() - pos_ - had)) co_return fail(std::string(kBudgetText), ErrorKind::busy);
    // The end of the body also comes back as an error, but here it is the normal way out of the
    // loop.
    if (!r && !eof_) co_return fail(r.error());
  }
  if (buf_.size() - pos_ > limit) co_return fail("http: request body too large", ErrorKind::tooLarge);
  std::string out;
  if (pos_ == 0) {
    out = std::move(buf_);
    // A moved-from string has unspecified content, and pos_ is set from its size below, so it is
    // emptied first.
    buf_.clear();
  } else {
    out = buf_.substr(pos_);
  }
  pos_ = buf_.size();
  co_return out;
}

// ---- Request

Request::Request(std::string method, std::string target, Headers headers)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)) {
  std::string_view t = target_;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() > scheme.size() && equalFold(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
      break;
    }
  }
  size_t q = t.find('?');
  // Path and query are stored still percent-encoded; query values are decoded by parseQuery at
  // each lookup.
  path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  if (path_.empty() || path_[0] != '/') path_.insert(path_.begin(), '/');
}

// Parses the whole query again on each call and returns the first match; queryValues gives them
// all.
std::optional<std::string> Request::query(std::string_view key) const {
  for (auto& [k, v] : parseQuery(rawQuery_))
    if (k == key) return v;
  return std::nullopt;
}

std::vector<std::string> Request::queryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : parseQuery(rawQuery_))
    if (k == key) out.push_back(v);
  return out;
}

bool Request::hasQuery(std::string_view key) const { return query(key).has_value(); }

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  // Replacing in place keeps one entry per name, so pathValue can stop at the first match.
  for (auto& [k, v] : pathValues_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

std::string Request::remoteIp() const {
  std::string_view a = remoteAddr_;
  // An IPv6 address has colons of its own, so brackets are handled first: in "[::1]:80" e is 4,
  // and 3 characters from position 1 give "::1".
  if (!a.empty() && a[0] == '[') {
    size_t e = a.find(']');
    return std::string(a.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  size_t c = a.rfind(':');
  return std::string(a.substr(0, c));
}

BodyReader& Request::body() {
  // Until a connection's body is attached, one EmptyBody is made on first use and kept, so callers
  // can read without a null check.
  if (io_) return *io_;
  if (!empty_) empty_ = std::make_unique<EmptyBody>();
  return *empty_;
}

asio::awaitable<Result<std::string>> Request::readBody(size_t limit, BodyBudget* budget) {
  return body().readAll(limit, budget);
}

void Request::attach(detail::RequestIo* io, uint64_t seq, std::string remoteAddr, bool tls, int64_t contentLength) {
  io_ = io;
  seq_ = seq;
  remoteAddr_ = std::move(remoteAddr);
  tls_ = tls;
  contentLength_ = contentLength;
}

// ---- ResponseWriter

ResponseWriter::ResponseWriter() : sink_(nullptr) {}

ResponseWriter::ResponseWriter(detail::ResponseSink* sink, bool head, bool http10, bool keepAlive)
    : sink_(sink), headReq_(head), http10_(http10), keepAlive_(keepAlive) {}

// A writer dropped before finish still hands its compressor back to the pool.
ResponseWriter::~ResponseWriter() { releaseGzip(); }

void ResponseWriter::writeHeader(int status) {
  // The first status wins and later calls have no effect. write() settles it at 200 when none was
  // set.
  if (status_ == 0 && !headSent_) status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  if (gz_) {
    gz_->write(bytes, buf_);
  } else {
    buf_.append(bytes);
  }
}

void ResponseWriter::writeString(std::string&& bytes) {
  // The string can be taken over whole only while buf_ is empty and nothing has to be compressed.
  if (gz_ || !buf_.empty()) {
    write(std::string_view(bytes));
    return;
  }
  if (status_ == 0) status_ = 200;
  buf_ = std::move(bytes);
}

void ResponseWriter::useGzip(int level) {
  if (gz_ || headSent_) return;
  gz_ = GzipPool::of(level).take();
  headers_.set("Content-Encoding", "gzip");
  headers_.set("Vary", "Accept-Encoding");
  // A length set for the plain body would be wrong for the compressed one. finish() fills in the
  // real count if no flush came before it.
  headers_.erase("Content-Length");
}

void ResponseWriter::releaseGzip() {
  if (gz_) {
    // Read before the move empties gz_. The writer has to return to the pool of its own level.
    int level = gz_->level();
    GzipPool::of(level).give(std::move(gz_));
  }
}

void ResponseWriter::reply(int status, std::string_view contentType, std::string_view body) {
  if (!contentType.empty()) headers_.set("Content-Type", contentType);
  writeHeader(status);
  write(body);
}

std::string ResponseWriter::head(bool chunked) const {
  std::string out;
  // The 2 is room for the blank line that the caller appends.
  appendHead(out, chunked, 2 + buf_.size());
  return out;
}

void ResponseWriter::appendHead(std::string& out, bool chunked, size_t more) const {
  using namespace std::string_view_literals;
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n", kClose = "Connection: close\r\n";
  int s = status();
  std::string_view reason = statusText(s);
  if (reason.empty()) reason = "status code";
  char code[16];
  std::string_view codeText(code, static_cast<size_t>(std::to_chars(code, code + sizeof code, s).ptr - code));
  // At most this long; room as well for the blank line and the body that usually follow.
  size_t bound = 9 + codeText.size() + 1 + reason.size() + 2 + kChunked.size() + kClose.size();
  // The 4 covers the colon, the space and the CRLF. Fields skipped below are counted too, which
  // only makes the bound larger. Anything newly written below must be added here, or put would run
  // past the buffer.
  for (auto [k, v] : headers_.all()) bound += k.size() + v.size() + 4;
  size_t at = out.size();
  out.reserve(at + bound + more);
  out.resize_and_overwrite(at + bound, [&](char* p, size_t) {
    // The first at bytes of out are kept and writing starts behind them. The length returned at
    // the end cuts off the room that was not needed.
    char* q = p + at;
    auto put = [&q](std::string_view t) {
      std::memcpy(q, t.data(), t.size());
      q += t.size();
    };
    put(http10_ ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
    put(codeText);
    put(" "sv);
    put(reason);
    put("\r\n"sv);
    for (auto [k, v] : headers_.all()) {
      if (!validFieldName(k) || !validFieldValue(v)) continue;
      // Framing is decided by chunked and keepAlive_ alone, so a handler's own fields of these
      // names are left out and cannot contradict it.
      if (equalFold(k, "Transfer-Encoding") || equalFold(k, "Connection")) continue;
      if (equalFold(k, "Content-Length") && (chunked || !statusHasBody(s))) continue;
      put(k);
      put(": "sv);
      put(v);
      put("\r\n"sv);
    }
    if (chunked) put(kChunked);
    if (!keepAlive_) put(kClose);
    return static_cast<size_t>(q - p);
  });
}

std::string ResponseWriter::streamHead() {
  if (headSent_) return {};
  // A streamed body needs a visible end: a Content-Length if the handler set one, otherwise chunks
  // on HTTP/1.1 and closing the connection on HTTP/1.0. keepAlive_ has to change before head()
  // writes the Connection line.
  bool body = statusHasBody(status()) && !headReq_;
  chunked_ = body && !http10_ && !headers_.has("Content-Length");
  if (http10_ && body && !headers_.has("Content-Length")) keepAlive_ = false;
  std::string out = head(chunked_);
  out += "\r\n";
  headSent_ = true;
  // The fields are on the wire, and a stream may stay open long; a writer without a
  // connection keeps them for whoever reads what it recorded.
  if (sink_) headers_ = Headers();
  return out;
}

asio::awaitable<Result<void>> ResponseWriter::flush() {
  if (finished_ || hijacked_) co_return Result<void>{};
  room_ = std::string();  // a streamed answer has no use for it, and may last
  if (status_ == 0) status_ = 200;
  if (gz_) gz_->flush(buf_);
  std::string out = streamHead();
  // An empty buf_ must not be framed, since a chunk of size 0 ends a chunked body.
  if (!headReq_ && statusHasBody(status()) && !buf_.empty()) {
    if (chunked_) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
      out += size;
      out += buf_;
      out += "\r\n";
    } else {
      out += buf_;
    }
  }
  // Without a connection the wire text in out is dropped, and the body is recorded without chunk
  // sizes.
  if (!sink_) {
    if (!headReq_) recorded_ += buf_;
    buf_.clear();
    co_return Result<void>{};
  }
  buf_.clear();
  co_return co_await sink_->send(std::move(out));
}

asio::awaitable<Result<void>> ResponseWriter::flushWith(std::string_view bytes, std::string_view after) {
  if (finished_ || hijacked_) co_return Result<void>{};
  // Here the bytes have to pass through write(), for example to be compressed. Otherwise they are
  // handed to the sink as a view, so the caller must keep them valid until this call completes.
  if (gz_ || !sink_ || headReq_ || bytes.empty()) {
    write(bytes);
    write(after);
    co_return co_await flush();
  }
  if (status_ == 0) status_ = 200;
  // With such a status flush() sends just the head, and both pieces are dropped.
  if (!statusHasBody(status())) co_return co_await flush();
  std::string out = streamHead();
  if (chunked_) {
    char line[24];
    // One chunk spans all three parts: 3 buffered bytes, 10 in bytes and 2 in after make 15,
    // written as "f".
    std::snprintf(line, sizeof line, "%zx\r\n", buf_.size() + bytes.size() + after.size());
    out += line;
  }
  out += buf_;
  buf_.clear();
  std::string tail(after);
  if (chunked_) tail += "\r\n";
  co_return co_await sink_->sendAround(std::move(out), bytes, std::move(tail));
}

asio::awaitable<Result<void>> ResponseWriter::finish() {
  if (finished_ || hijacked_) co_return Result<void>{};
  if (gz_) {
    if (status_ == 0) status_ = 200;
    // The gzip trailer has to be in buf_ before its size is used as the Content-Length below.
    gz_->finish(buf_);
    releaseGzip();
  }
  // Taken for its capacity; the old content is cleared.
  std::string out = std::move(room_);
  out.clear();
  if (!headSent_) {
    bool body = statusHasBody(status());
    // Nothing was sent yet, so buf_ is the whole body and its size is the length, unless the
    // handler set one. A HEAD request gets the length but not the bytes.
    if (body && !headers_.has("Content-Length")) headers_.set("Content-Length", std::to_string(buf_.size()));
    appendHead(out, false, 2 + (body && !headReq_ ? buf_.size() : 0));
    out += "\r\n";
    if (body && !headReq_) out += buf_;
    headSent_ = true;
  } else if (!headReq_ && statusHasBody(status())) {
    if (chunked_) {
      if (!buf_.empty()) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
        out += size;
        out += buf_;
        out += "\r\n";
      }
      // The chunk of size 0 marks the end; without it the client would wait for more.
      out += "0\r\n\r\n";
    } else {
      out += buf_;
    }
  }
  if (!sink_ && !headReq_) recorded_ += buf_;
  buf_.clear();
  // Set before the send can suspend, so a second finish or a late flush returns at once, even if
  // the send fails.
  finished_ = true;
  if (!sink_) co_return Result<void>{};
  co_return co_await sink_->send(std::move(out));
}

void httpError(ResponseWriter& w, std::string_view text, int status) {
  // A length meant for another body would not fit this text; finish() counts anew. The status
  // below applies only if none was set before.
  w.header().erase("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body += '\n';
  w.write(body);
}

void notFound(ResponseWriter& w) { httpError(w, "404 page not found", 404); }

}  // namespace base
