#include "relay/fetch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <mutex>

#include "base/format.h"
#include "base/gzip.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/relay.h"
#include "wire/blocks.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using namespace boost::asio::experimental::awaitable_operators;
using base::Request;
using base::ResponseWriter;

enum pipeState : int32_t { pipeWaiting = 0, pipeStarted = 1, pipeAbandoned = 2 };

// One pending fetch: the browser's response waiting for the device's answer.
struct fetchPipe {
  std::string user;
  std::string dev;
  ResponseWriter* w = nullptr;
  bool gz = false;
  std::atomic<int32_t> state{pipeWaiting};
  base::BoundedQueue<int> started{1};  // closed when the answer begins
  base::BoundedQueue<int> done{1};     // closed when the answer has been piped (or failed)
};

// The pending fetches of the process by job id.
struct pipeTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<fetchPipe>> pipes;
};

pipeTable& pendingFetches() {
  static pipeTable* t = new pipeTable;  // never destroyed: handlers may still reach it at exit
  return *t;
}

// Keeps a pipe in the table while the browser's handler runs.
struct pipeEntry {
  std::string id;
  pipeEntry(std::string jobId, std::shared_ptr<fetchPipe> p) : id(std::move(jobId)) {
    auto& t = pendingFetches();
    std::lock_guard lk(t.mu);
    t.pipes[id] = std::move(p);
  }
  ~pipeEntry() {
    auto& t = pendingFetches();
    std::lock_guard lk(t.mu);
    t.pipes.erase(id);
  }
  pipeEntry(const pipeEntry&) = delete;
  pipeEntry& operator=(const pipeEntry&) = delete;
};

std::shared_ptr<fetchPipe> findPipe(const std::string& id) {
  auto& t = pendingFetches();
  std::lock_guard lk(t.mu);
  auto it = t.pipes.find(id);
  return it == t.pipes.end() ? nullptr : it->second;
}

// Closes the pipe's done signal however the upload's handler ends.
struct doneSignal {
  std::shared_ptr<fetchPipe> p;
  ~doneSignal() { p->done.close(); }
};

// Waits for the answer being piped into this request's response to end. The response writer
// is in use by the upload's handler until then, so neither the browser going away nor a
// cancellation ends this wait; the upload's handler closes done on every way out.
asio::awaitable<void> awaitPiped(fetchPipe& p) {
  while (!p.done.closed()) {
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await p.done.pop();
  }
}

bool lowerLetters(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

constexpr size_t kFetchOpMaxChars = 16;

// A leading "+" dropped, the decimal int s (a "-" allowed); 0 when it is not one or does not fit.
int decimalOrZero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

bool tokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool mediaToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Writes piece into w and flushes; a failure is marked as the browser's.
asio::awaitable<base::Result<void>> pipePiece(ResponseWriter& w, std::string_view piece, pumped& out) {
  if (piece.empty()) co_return base::Result<void>{};
  w.write(piece);
  auto f = co_await w.flush();
  if (!f) {
    out.writeFailed = true;
    co_return f;
  }
  out.bytes += piece.size();
  co_return base::Result<void>{};
}

// Reads and drops the rest of the upload while it is short: its sender can then read the
// answer instead of finding the connection reset.
asio::awaitable<void> drainUpload(base::BodyReader& in) {
  for (size_t dropped = 0; dropped <= kFetchDrainMaxBytes;) {
    auto piece = co_await in.readSome(kPumpPieceBytes);
    if (!piece) co_return;
    dropped += piece->size();
  }
}

// pump with the upload's gzip decoded on the way; before the first decoded byte, bytes that do
// not decode as gzip are passed on as they are.
asio::awaitable<pumped> pumpDecoded(ResponseWriter& w, base::BodyReader& in) {
  pumped out;
  base::GzipReader gz;
  bool raw = false, decoding = false;
  std::string held;  // upload bytes not yet known to be gzip
  for (;;) {
    auto piece = co_await in.readSome(kPumpPieceBytes);
    if (!piece) {
      if (!in.finished()) {
        out.status = std::unexpected(piece.error());
      } else if (!held.empty() && !gz.done()) {
        out.status = co_await pipePiece(w, held, out);  // never decoded: passed on as it is
      }
      co_return out;
    }
    if (raw) {
      out.status = co_await pipePiece(w, *piece, out);
      if (!out.status) co_return out;
      continue;
    }
    std::string decoded;
    auto d = gz.write(*piece, decoded);
    if (!d) {
      if (decoding) {
        out.status = std::unexpected(d.error());
        co_return out;
      }
      raw = true;
      held += *piece;
      out.status = co_await pipePiece(w, held, out);
      if (!out.status) co_return out;
      held.clear();
      continue;
    }
    if (!decoding) {
      if (decoded.empty()) {
        held += *piece;
        continue;
      }
      decoding = true;
      held.clear();
    }
    for (size_t at = 0; at < decoded.size(); at += kPumpPieceBytes) {
      out.status = co_await pipePiece(w, std::string_view(decoded).substr(at, kPumpPieceBytes), out);
      if (!out.status) co_return out;
    }
  }
}

}  // namespace

std::string fetchType(std::string_view ct) {
  std::string_view base = ct.substr(0, ct.find(';'));
  while (!base.empty() && (base.front() == ' ' || base.front() == '\t')) base.remove_prefix(1);
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
  std::string mt;
  for (char c : base) mt += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  size_t slash = mt.find('/');
  bool parsed = slash == std::string::npos ? mediaToken(mt) : mediaToken(std::string_view(mt).substr(0, slash)) &&
                                                             mediaToken(std::string_view(mt).substr(slash + 1));
  if (!parsed) return "application/octet-stream";
  if (mt == "image/gif" || mt == "image/png" || mt == "image/jpeg" || mt == "image/webp" ||
      mt == "application/octet-stream")
    return mt;
  if (mt == "text/plain" || mt == "application/json") return mt + "; charset=utf-8";
  return "application/octet-stream";
}

std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& q) {
  std::string out;
  for (const auto& [k, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += queryEscape(k);
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

// A piece for the browser: written straight from the read buffer.
asio::awaitable<base::Result<void>> sendPiece(ResponseWriter& w, const char* p, size_t n) {
  co_return co_await w.flushWith(std::string_view(p, n));
}

asio::awaitable<base::Result<size_t>> readPiece(base::BodyReader& in, char* p, size_t n) {
  co_return co_await in.readInto(p, n);
}

asio::awaitable<pumped> pump(ResponseWriter& w, base::BodyReader& in) {
  // Two buffers: the next piece is read while the last one is written, so the upload and the
  // download move at once; a slow browser holds back the reads, never more than a piece.
  pumped out;
  std::vector<char> bufs[2] = {std::vector<char>(kPumpPieceBytes), std::vector<char>(kPumpPieceBytes)};
  int cur = 0;
  auto got = co_await in.readInto(bufs[cur].data(), kPumpPieceBytes);
  for (;;) {
    if (!got) {
      if (!in.finished()) out.status = std::unexpected(got.error());
      co_return out;
    }
    if (*got == 0) co_return out;
    size_t n = *got;
    auto [wrote, next] = co_await (sendPiece(w, bufs[cur].data(), n) &&
                                   readPiece(in, bufs[1 - cur].data(), kPumpPieceBytes));
    if (!wrote) {
      out.writeFailed = true;
      out.status = std::unexpected(wrote.error());
      co_return out;
    }
    out.bytes += n;
    got = std::move(next);
    cur = 1 - cur;
  }
}

asio::awaitable<void> relayFetch(Relay& r, Request& req, ResponseWriter& w, const std::string& user,
                                 const std::string& dev, Job job, std::chrono::nanoseconds wait,
                                 const fetchTexts& texts) {
  auto pipe = std::make_shared<fetchPipe>();
  pipe->user = user;
  pipe->dev = dev;
  pipe->w = &w;
  pipe->gz = base::acceptsGzip(req.headers());
  std::shared_ptr<JobQueue> q;
  {
    std::lock_guard lk(r.mu);
    hub& h = r.hubOf(user);
    auto on = h.online.find(dev);
    if (on == h.online.end() || !on->second) {
      fail(w, 503, base::format(texts.offline, dev));
      co_return;
    }
    q = jobQueue(r, h, dev);
  }
  pipeEntry entry(job.ID, pipe);
  bool queued = q->tryPush(std::move(job));
  if (queued) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(wait);
    (void)co_await (pipe->started.pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  int32_t waiting = pipeWaiting;
  if (pipe->state.compare_exchange_strong(waiting, pipeAbandoned)) {
    if (!queued) {
      fail(w, 503, texts.busy);
    } else if (!req.done()) {
      fail(w, 504, texts.timeout);
    }
    co_return;
  }
  // The answer has begun: a cancellation that came meanwhile must not end this handler at the
  // next co_await while the upload's handler writes into w.
  co_await asio::this_coro::reset_cancellation_state();
  co_await awaitPiped(*pipe);
}

asio::awaitable<void> hFetch(Relay& r, Request& req, ResponseWriter& w, const std::string& user,
                             std::chrono::nanoseconds wait) {
  std::string dev(req.pathValue("dev")), app(req.pathValue("app")), op(req.pathValue("op"));
  if (!wire::validSegment(dev) || !wire::validSegment(app) || app == "_" || !lowerLetters(op, kFetchOpMaxChars)) {
    fail(w, 400, kFetchAddressText);
    co_return;
  }
  Job job;
  if (req.method() == "POST") {
    auto b = co_await req.readBody(kFetchBodyMaxBytes);
    if (!b) {
      fail(w, 413, kFetchBodyTooLargeText);
      co_return;
    }
    job.Item = std::move(*b);
  }
  std::map<std::string, std::vector<std::string>> query;
  for (auto& [k, v] : base::parseQuery(req.rawQuery()))
    if (k != "token") query[k].push_back(std::move(v));
  job.ID = newToken();
  job.Addr = app + "/" + op;
  job.Verb = "fetch";
  job.Arg = encodeQuery(query);
  job.Deadline = r.clock().now() + kFetchJobValid;
  co_await relayFetch(r, req, w, user, dev, std::move(job), wait, fetchTexts{});
}

asio::awaitable<void> hFetchResult(Relay&, Request& req, ResponseWriter& w, const Device& dev) {
  std::string id = req.query("id").value_or("");
  auto p = findPipe(id);
  int32_t waiting = pipeWaiting;
  if (!p || p->user != dev.User || p->dev != dev.Name || !p->state.compare_exchange_strong(waiting, pipeStarted)) {
    fail(w, 410, kFetchGoneText);
    co_return;
  }
  p->started.close();
  doneSignal finished{p};
  base::BodyReader& in = req.body();
  in.setDeadline(std::chrono::steady_clock::now() + kFetchUploadWindow);
  int status = decimalOrZero(req.header("X-Fetch-Status"));

  ResponseWriter& out = *p->w;
  out.header().set("Content-Type", fetchType(req.header("Content-Type")));
  out.header().set("Cache-Control", "no-store");
  out.header().set("X-Content-Type-Options", "nosniff");
  out.header().set("Content-Security-Policy", kFetchSandboxCSP);
  for (std::string_view name : {"X-Meta", "X-Fetch-Ms"}) {
    if (!req.headers().has(name)) continue;
    std::string_view v = req.header(name);
    if (v.size() <= kFetchPassHeaderMaxBytes) out.header().set(name, v);
  }
  bool upGzip = req.header("Content-Encoding") == "gzip";
  if (upGzip && p->gz) {
    out.header().set("Content-Encoding", "gzip");
    out.header().set("Vary", "Accept-Encoding");
  }
  out.writeHeader(status >= 200 && status <= 599 ? status : 200);
  // No co_await inside a conditional expression: g++ 12 destroys its result twice.
  pumped copied;
  if (upGzip && !p->gz) {
    copied = co_await pumpDecoded(out, in);
  } else {
    copied = co_await pump(out, in);
  }
  if (copied.writeFailed) co_await drainUpload(in);

  json::Object answer;
  answer.emplace("ok", copied.status.has_value());
  answer.emplace("bytes", static_cast<uint64_t>(copied.bytes));
  reply(w, 200, answer);
}

void fetchRoutes(Relay& r, base::Router& mux, std::chrono::nanoseconds wait) {
  auto browser = [&r, wait](Request& req, ResponseWriter& w, const std::string& u) { return hFetch(r, req, w, u, wait); };
  mux.handle("GET /api/fetch/{dev}/{app}/{op}", user(r, browser));
  mux.handle("POST /api/fetch/{dev}/{app}/{op}", user(r, browser));
  mux.handle("POST /api/agent/fetch", device(r, [&r](Request& req, ResponseWriter& w, const Device& d) {
               return hFetchResult(r, req, w, d);
             }));
}

}  // namespace relay
