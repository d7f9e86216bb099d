#include "relay/fetch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/gzip.h"
#include "base/http.h"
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

// What an upload's copy came to: a read error ends it with that status, a browser that takes
// no more with writeFailed.
struct pumped {
  base::Result<void> status;
  bool writeFailed = false;
};

// A piece of the answer on its way from the upload to the browser.
struct piece {
  std::unique_ptr<char[]> buf;
  size_t n = 0;
};

// Pieces in flight at once per fetch: the upload reads ahead of the browser's writes by at
// most this many, and a slow browser holds the upload back.
constexpr size_t kPipePieces = 4;

// One pending fetch: the browser's response waiting for the device's answer. The upload's
// handler reads the answer into pieces; the browser's handler writes them into its own
// response, on its own thread, and hands each piece back to be read into again.
struct fetchPipe {
  std::string user;
  std::string dev;
  bool gz = false;
  std::atomic<int32_t> state{pipeWaiting};
  base::BoundedQueue<int> started{1};  // closed when the answer begins, its head set below
  int status = 200;
  base::Headers head;
  base::BoundedQueue<piece> full{kPipePieces};  // read, to be written; closed at the answer's end
  base::BoundedQueue<piece> empty{kPipePieces};  // written; closed when the browser takes no more
  size_t made = 0;  // pieces allocated so far (the upload's)
  // Set by the browser's side before it closes done.
  size_t bytes = 0;
  bool writeFailed = false;
  base::BoundedQueue<int> done{1};  // closed when the browser's side has finished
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

// Ends the answer however the upload's handler ends: the browser writes what is queued, then
// finishes.
struct answerEnd {
  std::shared_ptr<fetchPipe> p;
  ~answerEnd() { p->full.close(); }
};

// Waits until q is closed, whatever cancellations come meanwhile. A cancelled coroutine throws
// at its next co_await of a coroutine: reset its cancellation before awaiting this, as this
// does before it returns.
asio::awaitable<void> awaitClosed(base::BoundedQueue<int>& q) {
  while (!q.closed()) {
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await q.pop();
  }
  co_await asio::this_coro::reset_cancellation_state();
}

// The browser's side of a begun answer: its head, then every piece as it comes, each handed
// back once written. A failed write ends it; the upload then finds no piece to read into.
asio::awaitable<void> writeAnswer(fetchPipe& p, ResponseWriter& w) {
  for (size_t i = 0; i < p.head.size(); ++i) {
    auto [name, value] = p.head.at(i);
    w.header().set(name, value);
  }
  w.writeHeader(p.status);
  size_t bytes = 0;
  bool failed = false;
  for (;;) {
    co_await asio::this_coro::reset_cancellation_state();
    auto pc = co_await p.full.pop();
    if (!pc) {
      if (p.full.closed() && p.full.size() == 0) break;
      continue;  // a cancellation: the response is written on until a write fails
    }
    co_await asio::this_coro::reset_cancellation_state();
    auto f = co_await w.flushWith(std::string_view(pc->buf.get(), pc->n));
    if (!f) {
      failed = true;
      break;
    }
    bytes += pc->n;
    (void)p.empty.tryPush(std::move(*pc));
  }
  p.bytes = bytes;
  p.writeFailed = failed;
  p.empty.close();
  p.full.close();
  p.done.close();
}

// The upload's side: a piece to read into, a new one while fewer than kPipePieces exist;
// nothing once the browser takes no more.
asio::awaitable<std::optional<piece>> takeEmpty(fetchPipe& p) {
  if (auto pc = p.empty.tryPop()) co_return pc;
  if (p.made < kPipePieces && !p.empty.closed()) {
    ++p.made;
    co_return piece{std::unique_ptr<char[]>(new char[kPumpPieceBytes]), 0};
  }
  auto pc = co_await p.empty.pop();
  if (!pc) co_return std::nullopt;
  co_return std::move(*pc);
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

// Bytes for the browser, copied into pieces (what the upload's reads did not land in one).
asio::awaitable<base::Result<void>> sendCopy(fetchPipe& p, std::string_view bytes, pumped& out) {
  while (!bytes.empty()) {
    auto pc = co_await takeEmpty(p);
    if (!pc) {
      out.writeFailed = true;
      co_return base::fail("the browser left");
    }
    pc->n = std::min(bytes.size(), kPumpPieceBytes);
    std::memcpy(pc->buf.get(), bytes.data(), pc->n);
    bytes.remove_prefix(pc->n);
    if (!p.full.tryPush(std::move(*pc))) {
      out.writeFailed = true;
      co_return base::fail("the browser left");
    }
  }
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
asio::awaitable<pumped> pumpDecoded(fetchPipe& p, base::BodyReader& in) {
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
        out.status = co_await sendCopy(p, held, out);  // never decoded: passed on as it is
      }
      co_return out;
    }
    if (raw) {
      out.status = co_await sendCopy(p, *piece, out);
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
      out.status = co_await sendCopy(p, held, out);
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
    out.status = co_await sendCopy(p, decoded, out);
    if (!out.status) co_return out;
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
      out += base::escapeQueryValue(k);
      out += '=';
      out += base::escapeQueryValue(v);
    }
  }
  return out;
}

namespace {

// The upload into pieces as its bytes come, each read straight into its piece and queued for
// the browser; the next read starts at once, while the browser writes.
asio::awaitable<pumped> pump(fetchPipe& p, base::BodyReader& in) {
  pumped out;
  for (;;) {
    auto pc = co_await takeEmpty(p);
    if (!pc) {
      out.writeFailed = true;
      co_return out;
    }
    auto got = co_await in.readInto(pc->buf.get(), kPumpPieceBytes);
    if (!got) {
      if (!in.finished()) out.status = std::unexpected(got.error());
      co_return out;
    }
    if (*got == 0) co_return out;
    pc->n = *got;
    if (!p.full.tryPush(std::move(*pc))) {
      out.writeFailed = true;
      co_return out;
    }
  }
}

}  // namespace

asio::awaitable<void> relayFetch(Relay& r, Request& req, ResponseWriter& w, const std::string& user,
                                 const std::string& dev, Job job, std::chrono::nanoseconds wait,
                                 const fetchTexts& texts) {
  auto pipe = std::make_shared<fetchPipe>();
  pipe->user = user;
  pipe->dev = dev;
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
  bool gone = false;  // the device went offline meanwhile (its link ended)
  if (queued) {
    // Waits in slices, so that a device whose link ends meanwhile is told at once.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + wait;
    while (!gone) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      timer.expires_after(std::min<std::chrono::nanoseconds>(left, kFetchPresenceEvery));
      auto got = co_await (pipe->started.pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 0 || req.done()) break;
      std::lock_guard lk(r.mu);
      auto& online = r.hubOf(user).online;
      auto on = online.find(dev);
      gone = on == online.end() || !on->second;
    }
  }
  int32_t waiting = pipeWaiting;
  if (pipe->state.compare_exchange_strong(waiting, pipeAbandoned)) {
    if (!queued) {
      fail(w, 503, texts.busy);
    } else if (gone && !req.done()) {
      fail(w, 503, base::format(texts.offline, dev));
    } else if (!req.done()) {
      fail(w, 504, texts.timeout);
    }
    co_return;
  }
  // The answer has begun: a cancellation that came meanwhile does not end it; a failed write
  // does.
  co_await asio::this_coro::reset_cancellation_state();
  co_await awaitClosed(pipe->started);
  co_await writeAnswer(*pipe, w);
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
  answerEnd ends{p};
  base::BodyReader& in = req.body();
  in.setDeadline(std::chrono::steady_clock::now() + kFetchUploadWindow);
  int status = decimalOrZero(req.header("X-Fetch-Status"));
  p->status = status >= 200 && status <= 599 ? status : 200;
  base::Headers& out = p->head;
  out.set("Content-Type", fetchType(req.header("Content-Type")));
  out.set("Cache-Control", "no-store");
  out.set("X-Content-Type-Options", "nosniff");
  out.set("Content-Security-Policy", kFetchSandboxCSP);
  for (std::string_view name : {"X-Meta", "X-Fetch-Ms"}) {
    if (!req.headers().has(name)) continue;
    std::string_view v = req.header(name);
    if (v.size() <= kFetchPassHeaderMaxBytes) out.set(name, v);
  }
  bool upGzip = req.header("Content-Encoding") == "gzip";
  if (upGzip && p->gz) {
    out.set("Content-Encoding", "gzip");
    out.set("Vary", "Accept-Encoding");
  }
  p->started.close();  // the browser's handler takes the head and writes what comes
  // No co_await inside a conditional expression: g++ 12 destroys its result twice.
  pumped copied;
  if (upGzip && !p->gz) {
    copied = co_await pumpDecoded(*p, in);
  } else {
    copied = co_await pump(*p, in);
  }
  p->full.close();
  co_await asio::this_coro::reset_cancellation_state();
  co_await awaitClosed(p->done);
  if (copied.writeFailed || p->writeFailed) co_await drainUpload(in);

  json::Object answer;
  answer.emplace("ok", copied.status.has_value() && !p->writeFailed);
  answer.emplace("bytes", static_cast<uint64_t>(p->bytes));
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
