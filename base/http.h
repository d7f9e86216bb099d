#pragma once
// HTTP types shared by the server, the router and the client, without Beast: header lists,
// the server's request and response writer, and a body reader that reads piece by piece,
// line by line or whole, each read bounded by a deadline.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// Server limits.
constexpr std::chrono::seconds kReadHeaderTimeout{10};
constexpr std::chrono::seconds kIdleTimeout{75};
constexpr std::chrono::seconds kTcpKeepAlive{15};  // idle time and interval of TCP keepalive probes
constexpr size_t kMaxHeaderBytes = 65536;
// Each read of a request body that sets no deadline of its own ends by then.
constexpr std::chrono::seconds kBodyReadTimeout = kIdleTimeout;
// A body read whole (readAll, readBody) arrives within this: 8 MiB, the largest such body,
// at 32 KiB/s, a slow phone's upload.
constexpr std::chrono::seconds kBodyTimeout{300};
// Read buffer of body readers.
constexpr size_t kBodyReadBufferBytes = 65536;

// Header fields in order; names compare without regard to case. The fields are kept in one
// text, so filling a cleared list again allocates nothing. Views stay valid until the next change.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // The first value, or empty.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  size_t count(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // Removes every field, keeping the room they took.
  void clear();
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  Field at(size_t i) const;

  // The fields in order, as (name, value) views.
  class Iterator {
   public:
    Iterator(const Headers* h, size_t i) : h_(h), i_(i) {}
    Field operator*() const { return h_->at(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const Headers* h_;
    size_t i_;
  };
  struct Range {
    const Headers* h;
    Iterator begin() const { return {h, 0}; }
    Iterator end() const { return {h, h->size()}; }
  };
  Range all() const { return Range{this}; }

 private:
  struct Entry {
    uint32_t name, nameLen, value, valueLen;
  };
  std::string text_;
  std::vector<Entry> entries_;
  size_t dead_ = 0;  // bytes of text_ that erased fields left behind
};

// ASCII case-insensitive.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
// True when the request's Accept-Encoding contains "gzip" anywhere.
bool acceptsGzip(const Headers& h);
// Percent-decoding; with `plus`, '+' becomes a blank (query form).
std::optional<std::string> percentDecode(std::string_view s, bool plus);
// "%XX" escapes for everything but unreserved characters (a URL path segment).
std::string escapePathSegment(std::string_view s);
// The same in the query form: a blank becomes '+'.
std::string escapeQueryValue(std::string_view s);
// A rooted path with "." and ".." segments and repeated "/" resolved ("/" when nothing is left).
std::string cleanRootedPath(std::string_view p);
// key=value pairs of a query string, decoded; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);
// Reason phrase of a status ("Not Found").
std::string_view statusText(int status);

// Bytes that bodies being read whole may hold at once, shared by their readers. A budget
// within another (one peer's share of a server-wide one) takes every byte from both. Any thread.
class BodyBudget {
 public:
  explicit BodyBudget(size_t bytes, BodyBudget* within = nullptr) : total_(bytes), left_(bytes), within_(within) {}
  // False (and nothing taken) when fewer than n bytes are left, here or in the outer budget.
  bool take(size_t n);
  void give(size_t n);
  size_t held() const { return total_ - left_.load(std::memory_order_relaxed); }

 private:
  const size_t total_;
  std::atomic<size_t> left_;
  BodyBudget* const within_;
};

// A body being received, read piece by piece. Reads end with ErrorKind::closed at the end of
// the body (and when the connection breaks), ErrorKind::timeout past the deadline. A read
// without a deadline of its own ends at the reader's per-read limit, and a body read whole
// at its whole-body limit (the server's options).
class BodyReader {
 public:
  virtual ~BodyReader();

  // Every later read ends with ErrorKind::timeout when not done by `t`.
  void setDeadline(SteadyTime t) { deadline_ = t; }
  void clearDeadline() { deadline_.reset(); }
  std::optional<SteadyTime> deadline() const { return deadline_; }

  // At least one byte, at most `max`.
  boost::asio::awaitable<Result<std::string>> readSome(size_t max = kBodyReadBufferBytes);
  // A line with its line feed. A line longer than `limit` (line feed included) fails with
  // ErrorKind::tooLarge and kLineTooLongText; a last line without line feed is not returned.
  boost::asio::awaitable<Result<std::string>> readLine(size_t limit);
  // Exactly n bytes (ErrorKind::closed when the body ends first).
  boost::asio::awaitable<Result<std::string>> readFull(size_t n);
  // The rest of the body; ErrorKind::tooLarge when it is longer than `limit`. With a budget the
  // bytes held meanwhile are taken from it (ErrorKind::busy when it runs out) and given back.
  boost::asio::awaitable<Result<std::string>> readAll(size_t limit, BodyBudget* budget = nullptr);
  // At least one byte into p, at most n, read straight into it when nothing is buffered;
  // 0 at the end of the body.
  boost::asio::awaitable<Result<size_t>> readInto(char* p, size_t n);
  // The end has been reached and everything read.
  bool finished() const { return eof_ && pos_ == buf_.size(); }
  // Bytes already read ahead, which the next read returns without waiting.
  size_t buffered() const { return buf_.size() - pos_; }
  // Moves up to n of those bytes onto the end of out; how many.
  size_t takeBuffered(std::string& out, size_t n);
  // The body bytes that have already arrived, at most max, without waiting: none when none
  // has (or the reader cannot tell). Once it has seen the body's end, finished() says so.
  std::optional<std::string> readSomeNow(size_t max);

  static constexpr std::string_view kLineTooLongText = "frame header line exceeds maximum length";
  static constexpr std::string_view kBudgetText = "request bodies over their shared budget";

 protected:
  struct Limits {
    std::optional<std::chrono::milliseconds> perRead, whole;
  };
  // Reads at least one byte into p (at most n) before `deadline`; 0 at the end of the body.
  virtual boost::asio::awaitable<Result<size_t>> fill(char* p, size_t n, std::optional<SteadyTime> deadline) = 0;
  // As fill, without waiting: what has arrived (0 when nothing has, or the reader cannot
  // tell); `ended` set when the body's end is known. Never fails: a read that would fail
  // leaves it to the next fill.
  virtual size_t fillNow(char*, size_t, bool& ended) {
    ended = false;
    return 0;
  }
  // The limits of reads without a deadline of their own; none by default.
  virtual Limits limits() const { return {}; }
  // How much one fill of the buffer asks for: readers whose every fill is costly (another
  // thread's turn, say) ask for more at once.
  virtual size_t fillBytes() const { return kBodyReadBufferBytes; }
  void resetBody() {
    buf_.clear();
    pos_ = 0;
    eof_ = false;
    deadline_.reset();
    wholeBy_.reset();
  }

 private:
  boost::asio::awaitable<Result<void>> more();
  // The deadline of the next read: the one set, else the per-read limit and the whole body's.
  std::optional<SteadyTime> readBy() const;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<SteadyTime> deadline_;
  std::optional<SteadyTime> wholeBy_;  // set while readAll runs
};

namespace detail {
// What the server gives a request: its body and the state of its client.
class RequestIo : public BodyReader {
 public:
  virtual bool gone() const = 0;            // the client went away or the request was cancelled
  virtual void cancel(uint64_t seq) = 0;    // cancels request `seq` if it is still running; any thread
};
class UpgradeHook;
// Where a response goes: raw bytes onto the connection, from any thread.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual boost::asio::awaitable<Result<void>> send(std::string bytes) = 0;
  // head, body from where it is (valid until the send is done), then tail.
  virtual boost::asio::awaitable<Result<void>> sendAround(std::string head, std::string_view body,
                                                          std::string tail) = 0;
};
}  // namespace detail

// A request as a handler sees it.
class Request {
 public:
  Request(std::string method, std::string target, Headers headers = {});

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // as sent
  const std::string& path() const { return path_; }      // escaped, without the query
  const std::string& rawQuery() const { return rawQuery_; }
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> query(std::string_view key) const;
  std::vector<std::string> queryValues(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  const Headers& headers() const { return headers_; }
  std::string_view header(std::string_view name) const { return headers_.get(name); }

  // Values of the route's {name} segments (decoded).
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);
  const std::string& pattern() const { return pattern_; }
  void setPattern(std::string p) { pattern_ = std::move(p); }

  // "ip:port" of the peer ("[v6]:port" for IPv6); remoteIp() without the port.
  const std::string& remoteAddr() const { return remoteAddr_; }
  std::string remoteIp() const;
  bool tls() const { return tls_; }
  // Content-Length, or -1 when unknown (chunked).
  int64_t contentLength() const { return contentLength_; }

  // The body, read piece by piece (an empty body for requests made by hand).
  BodyReader& body();
  // The whole body; ErrorKind::tooLarge when it is longer than `limit`; with a budget as readAll.
  boost::asio::awaitable<Result<std::string>> readBody(size_t limit, BodyBudget* budget = nullptr);

  // The client has gone away, or cancel() was called. The server also cancels the handler's
  // coroutine then (terminal cancellation) within a second; a handler that must go on
  // afterwards resets its cancellation state (asio::this_coro::reset_cancellation_state).
  bool done() const { return io_ && io_->gone(); }
  // Ends the request as if the client had gone: cancels its handler. Any thread.
  void cancel() {
    if (io_) io_->cancel(seq_);
  }

  // Used by the server.
  void attach(detail::RequestIo* io, uint64_t seq, std::string remoteAddr, bool tls, int64_t contentLength);
  detail::RequestIo* io() const { return io_; }
  Headers takeHeaders() { return std::move(headers_); }
  detail::UpgradeHook* upgradeHook = nullptr;  // the connection, for a WebSocket upgrade

 private:
  std::string method_, target_, path_, rawQuery_, pattern_, remoteAddr_;
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  detail::RequestIo* io_ = nullptr;
  std::unique_ptr<BodyReader> empty_;
  bool tls_ = false;
  int64_t contentLength_ = 0;
  uint64_t seq_ = 0;
};

class GzipWriter;

// A response. Headers and status are sent with the first flush or when the handler returns;
// written bytes are buffered until then. A response not flushed before the handler returns
// goes out whole with Content-Length; a flushed one goes out chunked, piece by piece.
// One writer at a time; flush may be awaited from any strand (a handler of another request
// may write into this response while this request's handler waits).
// Made without a sink, it records: flush keeps the bytes in recorded().
class ResponseWriter {
 public:
  ResponseWriter();
  ResponseWriter(detail::ResponseSink* sink, bool head, bool http10, bool keepAlive);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  Headers& header() { return headers_; }
  // The status; the first call wins, later ones are ignored, as are calls after the head went.
  void writeHeader(int status);
  // Appends to the body (compressed when gzip is on). Implies status 200.
  void write(std::string_view bytes);
  // As write(bytes); the first piece of a body not compressed is kept as it is, not copied.
  void writeString(std::string&& bytes);
  // Sends the head (chunked) and everything written so far.
  boost::asio::awaitable<Result<void>> flush();
  // As write(bytes), write(after) and flush(), with bytes sent from where they are rather
  // than copied (a frame shared by many responses, a read buffer).
  boost::asio::awaitable<Result<void>> flushWith(std::string_view bytes, std::string_view after = {});
  // Compresses the rest of the body at `level` with a pooled writer; sets Content-Encoding
  // and Vary. Call before the first write.
  void useGzip(int level);
  // Status, Content-Type and the whole body in one call.
  void reply(int status, std::string_view contentType, std::string_view body);

  int status() const { return status_ ? status_ : 200; }
  bool headSent() const { return headSent_; }
  bool wroteAnything() const { return status_ != 0 || !buf_.empty(); }
  const std::string& recorded() const { return recorded_; }
  std::string pending() const { return buf_; }
  bool keepAlive() const { return keepAlive_; }
  void setKeepAlive(bool k) { keepAlive_ = k; }

  // Ends the response (the server calls it when the handler returns).
  boost::asio::awaitable<Result<void>> finish();
  // Marks the response as taken over (a WebSocket upgrade): nothing more is sent.
  void hijack() { hijacked_ = true; }
  bool hijacked() const { return hijacked_; }
  // Ends a streamed answer whose body broke off: the connection closes without the body's
  // end, so the client sees the answer cut short, never complete.
  void cutOff() { cutOff_ = true; }
  bool isCutOff() const { return cutOff_; }
  // Room for the whole answer's bytes (a string the sink kept from the last one), used by finish.
  void giveRoom(std::string room) { room_ = std::move(room); }

 private:
  std::string head(bool chunked) const;
  // head, appended to out.
  void appendHead(std::string& out, bool chunked, size_t more) const;
  // The head of a streamed response with its blank line, once (empty after); chooses chunking.
  std::string streamHead();
  void releaseGzip();
  detail::ResponseSink* sink_;
  bool headReq_ = false, http10_ = false, keepAlive_ = true;
  Headers headers_;
  int status_ = 0;
  bool headSent_ = false, chunked_ = false, finished_ = false, hijacked_ = false, cutOff_ = false;
  std::string buf_, recorded_, room_;
  std::unique_ptr<GzipWriter> gz_;
};

// How a client reaches a host instead of a plain resolve and connect: for callers that may
// only reach certain addresses.
struct DialPolicy {
  // Hosts must be IP literals: no name is resolved (a name goes to `check` as it is).
  bool literalOnly = false;
  // Called on every address just before its socket connects (the IP text without brackets,
  // the port); an error refuses that address and is the dial's error.
  std::function<Result<void>(const std::string& ip, uint16_t port)> check;
  // A refused connection to 127.0.0.1 is tried once more on ::1 (a server on IPv6 only).
  bool retryIPv6 = false;
};
// The system's connection-refused error of a dial.
bool isConnectionRefused(const Error& e);

// A route handler.
using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

// A plain-text error answer: the text and a line feed, Content-Type text/plain; charset=utf-8,
// X-Content-Type-Options nosniff; a Content-Length set before is dropped.
void httpError(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found\n".
void notFound(ResponseWriter& w);

}  // namespace base
