// The three client streams: the event-stream text and the snapshots, then each protocol on a
// real server, where a device pushes and clients follow.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/gzip.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/e2e.h"
#include "base/lines.h"
#include "base/net_test_util.h"
#include "relay/hub.h"
#include "relay/ingest.h"
#include "relay/stream.h"
#include "relay/stream2.h"
#include "relay/delta.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

// One streamed response read as it comes: the head, then the body with chunking (and gzip)
// taken off.
class Follower {
 public:
  // Connects and sends the request but reads nothing; the reading methods pull data when called,
  // so a Follower that is left alone acts as a client that stopped reading.
  Follower(uint16_t port, const std::string& target, const std::string& token,
           std::vector<std::pair<std::string, std::string>> headers = {}, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, because the receive buffer bounds the window that TCP agrees on
    // during the handshake.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~Follower() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor does not close the same number again after an
    // explicit close().
    fd_ = -1;
  }

  // Reads until the body (from the cursor on) holds marker; returns the text up to and
  // including it and moves the cursor past it. nullopt when the bound passes first.
  std::optional<std::string> until(std::string_view marker, std::chrono::milliseconds bound = base::testing::kHang) {
    // One deadline for the whole call: data that keeps coming without the marker cannot stretch
    // the wait.
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // The search starts at the cursor, so a marker that an earlier call consumed is not found
      // twice.
      size_t at = body_.find(marker, cursor_);
      if (at != std::string::npos) {
        std::string out = body_.substr(cursor_, at + marker.size() - cursor_);
        cursor_ = at + marker.size();
        return out;
      }
      if (!readMore(end)) return std::nullopt;
    }
  }
  // Reads until the response has ended (true) or the bound passes.
  bool toEnd(std::chrono::milliseconds bound = 10s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!ended_)
      if (!readMore(end)) return ended_;
    return true;
  }
  // The body not yet taken by until().
  std::string rest() const { return body_.substr(cursor_); }
  const base::Headers& headers() const { return headers_; }
  int status() const { return status_; }
  bool ended() const { return ended_; }

 private:
  // Does at most one receive. False means the response had already ended or the time ran out; true
  // means something changed, so the caller should look again.
  bool readMore(std::chrono::steady_clock::time_point end) {
    if (ended_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A closed connection and a receive error both count as the end. True is returned so that
      // until() searches the body once more before the next call gives false.
      ended_ = true;
      return true;
    }
    raw_.append(buf, static_cast<size_t>(n));
    parse();
    return true;
  }
  // Takes what is complete out of raw_ and leaves the rest for the next receive, since a head or a
  // chunk may arrive in pieces.
  void parse() {
    // A status of 0 means the head has not been parsed yet.
    if (status_ == 0) {
      size_t he = raw_.find("\r\n\r\n");
      if (he == std::string::npos) return;
      // The three digits follow the nine characters of "HTTP/1.1 ".
      status_ = std::atoi(raw_.substr(9, 3).c_str());
      std::string_view head(raw_.data(), he);
      // Each round first drops the line before, starting with the status line. The last header has
      // no line end inside head, so find gives npos, substr takes the remainder and the loop
      // stops.
      for (size_t line = head.find("\r\n"); line != std::string_view::npos;) {
        head.remove_prefix(line + 2);
        line = head.find("\r\n");
        std::string_view h = head.substr(0, line);
        size_t colon = h.find(':');
        if (colon != std::string_view::npos) headers_.add(h.substr(0, colon), h.substr(colon + 2));
      }
      raw_.erase(0, he + 4);
      chunked_ = headers_.get("Transfer-Encoding") == "chunked";
      if (headers_.get("Content-Encoding") == "gzip") gz_ = std::make_unique<base::GzipReader>();
      // Without chunking the body's length comes from Content-Length, and a length of 0 ends the
      // response straight away.
      if (!chunked_) left_ = std::strtoul(std::string(headers_.get("Content-Length")).c_str(), nullptr, 10);
    }
    for (;;) {
      if (!chunked_) {
        size_t n = std::min(left_, raw_.size());
        take(raw_.substr(0, n));
        raw_.erase(0, n);
        left_ -= n;
        if (left_ == 0) ended_ = true;
        return;
      }
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      // Chunk sizes are hexadecimal.
      size_t n = std::strtoul(raw_.substr(0, eol).c_str(), nullptr, 16);
      if (n == 0) {
        ended_ = true;
        return;
      }
      // Waits for the size line, the data and the closing line end together. For "5\r\nhello\r\n",
      // eol is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed.
      if (raw_.size() < eol + 2 + n + 2) return;
      take(raw_.substr(eol + 2, n));
      raw_.erase(0, eol + 2 + n + 2);
    }
  }
  // The one reader lives as long as the response, because the gzip stream runs on across chunks
  // and cannot be unpacked chunk by chunk.
  void take(std::string_view bytes) {
    if (gz_) {
      ASSERT_TRUE(gz_->write(bytes, body_));
    } else {
      body_.append(bytes);
    }
  }

  int fd_ = -1;
  std::string raw_, body_;
  size_t cursor_ = 0;
  int status_ = 0;
  base::Headers headers_;
  bool chunked_ = false, ended_ = false;
  size_t left_ = 0;
  std::unique_ptr<base::GzipReader> gz_;
};

// Stream2 text without its batch end lines.
std::string framesOnly(std::string_view text) {
  std::string out;
  for (std::string_view line : base::splitLines(text)) {
    // Matches a dot, digits and the line feed: in ".12\n" the first non-digit is at index 3, the
    // last one. The heartbeat ".\n" matches as well, while content that starts with a dot arrives
    // with a backslash in front.
    bool end = line.size() >= 2 && line[0] == '.' && line.find_first_not_of("0123456789", 1) == line.size() - 1;
    if (!end) out += line;
  }
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  // Sets up one user with a session for the clients and a device for pushing, then serves on a
  // free port. The default keepalive of 30 seconds keeps pings out of the exact text comparisons.
  void start(StreamTiming t = {std::chrono::seconds(30), kStream2Batch}) {
    r = std::move(*NewRelay("", clock, false));
    session = r->NewSession("bob");
    device = r->NewDevice("bob", "mac");
    streamRoutes(*r, mux, t);
    io.emplace(2);
    server.emplace(*io, mux.handler());
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    port = server->port();
  }
  void TearDown() override {
    // The server stops while its threads still run, and the threads stop after it. Both may be
    // unset when start() was not reached.
    if (server) server->stop();
    if (io) io->stop();
  }
  // An empty token stands for the fixture's own device; tests pass another to push as a second
  // device or to be refused.
  base::e2e::HttpReply push(const std::string& text, const std::string& token = "") {
    return base::e2e::http(port, "POST", "/api/agent/push", text, base::e2e::bearerHeader(token.empty() ? device : token));
  }
  uint64_t seq() {
    // The server's threads change the hub at the same time, so even reading a number takes mu.
    std::lock_guard lk(r->mu);
    return r->hubOf("bob").stream2().seq;
  }
  uint64_t rev() {
    std::lock_guard lk(r->mu);
    return r->hubOf("bob").deltas().rev;
  }
  // Waits (bounded) until the user has n subscribers of each stream.
  bool subscribers(size_t events, size_t v2, size_t deltas) {
    auto end = std::chrono::steady_clock::now() + base::testing::kHang;
    while (std::chrono::steady_clock::now() < end) {
      {
        // Locked per look and released before the sleep, or the handlers could not take mu to add
        // or remove their queues.
        std::lock_guard lk(r->mu);
        hub& h = r->hubOf("bob");
        if (h.subs.size() == events && h.stream2().subs.size() == v2 && h.deltas().subs.size() == deltas) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  base::FakeClock clock;
  // Declared before mux, io and server, so it is destroyed after them; the route handlers hold
  // references to the relay.
  std::unique_ptr<Relay> r;
  std::string session, device;
  base::Router mux;
  std::optional<base::IoThreads> io;
  std::optional<base::HttpServer> server;
  uint16_t port = 0;
};

// A stream request that carries a body (here one stray byte) is released once its client has
// gone: its next keepalive cannot be written.
TEST_F(StreamTest, StreamsWithABodyAreReleasedWhenTheirClientsLeave) {
  start({std::chrono::milliseconds(100), kStream2Batch});
  std::vector<std::unique_ptr<base::nettest::RawClient>> clients;
  for (const char* target : {"/api/stream2", "/api/stream", "/api/stream?delta=1"}) {
    clients.push_back(std::make_unique<base::nettest::RawClient>(port));
    clients.back()->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + session +
                         "\r\nContent-Length: 1\r\n\r\nx");
  }
  // Waits for the three subscriptions first, otherwise the check for zero could pass before any
  // handler had subscribed.
  ASSERT_TRUE(subscribers(1, 1, 1));
  clients.clear();
  EXPECT_TRUE(subscribers(0, 0, 0));
}

// Frames that come within one batch period of the previous write go out together, with one
// end line carrying the last frame's number.
TEST_F(StreamTest, Stream2BatchesFramesOfOnePeriod) {
  // A period long enough to hold the three pushes below on a loaded machine.
  start({std::chrono::seconds(30), std::chrono::milliseconds(2000)});
  ASSERT_EQ(push("@chat/n text 0\n").status, 200);
  uint64_t at = seq();
  Follower s2(port, "/api/stream2?since=" + std::to_string(at), session);
  // The end line shows that the backlog has been written, so the frames below come through the
  // live queue.
  ASSERT_TRUE(s2.until("." + std::to_string(at) + "\n"));
  ASSERT_TRUE(subscribers(0, 1, 0));
  ASSERT_EQ(push("@chat/n text 1\n").status, 200);  // the first write after a pause goes at once
  auto first = s2.until("." + std::to_string(at + 1) + "\n");
  ASSERT_TRUE(first);
  for (int i = 2; i <= 4; ++i) ASSERT_EQ(push("@chat/n text " + std::to_string(i) + "\n").status, 200);
  // Waiting for the last number alone lets an early end line land inside the returned text, where
  // the final check would find it.
  auto batch = s2.until("." + std::to_string(at + 4) + "\n");
  ASSERT_TRUE(batch);
  // The title has id 2 because the device's own status block took id 1 on the first push.
  EXPECT_EQ(framesOnly(*batch), "=2 2\n=2 3\n=2 4\n");
  EXPECT_EQ(batch->find("\n." + std::to_string(at + 2) + "\n"), std::string::npos) << *batch;
}

// The timer that waits out a batch's period is the keepalive's too: after a batch the
// heartbeat still comes.
TEST_F(StreamTest, Stream2HeartbeatAfterABatch) {
  // The heartbeat is due at 300 ms and the batch wait is 100 ms, so a timer left on the batch's
  // deadline would show as a missing heartbeat.
  start({std::chrono::milliseconds(300), std::chrono::milliseconds(100)});
  ASSERT_EQ(push("@chat/n text 0\n").status, 200);
  uint64_t at = seq();
  Follower s2(port, "/api/stream2?since=" + std::to_string(at), session);
  ASSERT_TRUE(s2.until("." + std::to_string(at) + "\n"));
  ASSERT_TRUE(subscribers(0, 1, 0));
  ASSERT_EQ(push("@chat/n text 1\n").status, 200);
  ASSERT_TRUE(s2.until("." + std::to_string(at + 1) + "\n", 5s));
  ASSERT_EQ(push("@chat/n text 2\n").status, 200);  // within the period: waits it out
  ASSERT_TRUE(s2.until("." + std::to_string(at + 2) + "\n", 5s));
  // A heartbeat is a dot without a number, so this marker cannot match a numbered end line such as
  // ".3".
  EXPECT_TRUE(s2.until(".\n", 5s));
}

TEST_F(StreamTest, EachProtocolCarriesEachChange) {
  start();
  // Two blocks are applied, yet the snapshot below stands at $3: the device's first push also
  // stores its status block.
  ASSERT_EQ(push("@chat/title text Downloading: 12 of 40 files\n@chat/list list\nhello\n").body, "{\"applied\":2}\n");
  auto snap = base::e2e::http(port, "GET", "/api/atoms2", "", base::e2e::bearerHeader(session));
  EXPECT_EQ(snap.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(snap.body,
            "$3\n!1 mac/_/status\n@mac/_/status text online\n!2 mac/chat/title\n@mac/chat/title text Downloading: 12 of 40 "
            "files\n!3 mac/chat/list\n@mac/chat/list list\nhello\n");
  // All three clients start at the current state: stream2 resumes at 3 with no frames to catch up,
  // the event stream begins with a full snapshot, and the delta stream gets a sync comment for
  // position 3.
  Follower s2(port, "/api/stream2?since=3", session);
  Follower ev(port, "/api/stream", session);
  Follower de(port, "/api/stream?delta=1", session, {{"Last-Event-ID", "3"}});
  ASSERT_TRUE(s2.until(".3\n"));
  ASSERT_TRUE(ev.until("\n\n"));
  ASSERT_EQ(de.until("\n\n"), ": sync 3\n\n");
  EXPECT_EQ(s2.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ev.headers().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(de.headers().get("X-Accel-Buffering"), "no");

  struct Step {
    const char* name;
    const char* push;
    const char* stream2;  // frames, batch ends taken out
    const char* events;
    const char* delta;  // data of the delta events
  };
  // The steps build on each other: each one edits the state the step before left, so their order
  // and the rev numbers in the delta column belong together.
  const Step steps[] = {
      {"value edit", "@chat/title text Downloading: 13 of 40 files\n", "~2 13 2 13\n",
       "event: atoms\ndata: @mac/chat/title text Downloading: 13 of 40 files\n\n",
       R"({"rev":4,"prevRev":3,"updated":[{"addr":"mac/chat/title","op":"set","raw":"@mac/chat/title text Downloading: 13 of 40 files\n"}]})"},
      {"item appended", "@+chat/list\n-world\n", "+3\n\\-world\n", "event: atoms\ndata: @+mac/chat/list\ndata: -world\n\n",
       R"({"rev":5,"prevRev":4,"updated":[{"addr":"mac/chat/list","op":"append","raw":"-world\n"}]})"},
      {"last item grows", "@>chat/list 1 !\n\tmore\n", ">3 1 !\n\tmore\n",
       "event: atoms\ndata: @mac/chat/list list\ndata: hello\ndata: -world!\ndata: \tmore\n\n",
       R"({"rev":6,"prevRev":5,"updated":[{"addr":"mac/chat/list","op":"tail","item":1,"delta":"!\nmore"}]})"},
      {"item removed", "@~chat/list 1\n", "^3 1\n", "event: atoms\ndata: @~mac/chat/list 1\n\n",
       R"({"rev":7,"prevRev":6,"updated":[{"addr":"mac/chat/list","op":"splice","from":1}]})"},
      {"app emptied", "@=chat\n", "-2\n-3\n",
       "event: atoms\ndata: @-mac/chat/title\n\nevent: atoms\ndata: @-mac/chat/list\n\n",
       R"({"rev":8,"prevRev":7,"removed":["mac/chat/title"]})"
       "\n"
       R"({"rev":9,"prevRev":8,"removed":["mac/chat/list"]})"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // The difference between before and after is the number of frames the push made; emptying the
    // app makes two, one per block.
    uint64_t before = seq();
    ASSERT_EQ(push(st.push).status, 200);
    uint64_t after = seq();
    auto got2 = s2.until("." + std::to_string(after) + "\n");
    ASSERT_TRUE(got2);
    EXPECT_EQ(framesOnly(*got2), st.stream2);
    std::string wantEvents = st.events;
    // Waits for the last 20 bytes of the expected text, then compares everything received since
    // the previous step, so an extra event in between fails the test.
    auto gotEv = ev.until(wantEvents.substr(wantEvents.size() - 20));
    ASSERT_TRUE(gotEv);
    EXPECT_EQ(*gotEv, wantEvents);
    std::string wantDelta;
    // The id of the step's first delta, given that both streams count up alike. For the emptied
    // app the rev is 9 after two changes, so the ids start at 9 - 2 + 1 = 8.
    uint64_t id = rev() - (after - before) + 1;
    for (std::string_view data : base::splitLines(st.delta))
      wantDelta += "id: " + std::to_string(id++) + "\nevent: delta\ndata: " + std::string(base::withoutNewline(data)) + "\n\n";
    auto gotDe = de.until(wantDelta.substr(wantDelta.size() - 10));
    ASSERT_TRUE(gotDe);
    EXPECT_EQ(*gotDe, wantDelta);
  }
  // The atom snapshot: the status block only.
  auto atoms = base::e2e::http(port, "GET", "/api/atoms", "", base::e2e::bearerHeader(session));
  EXPECT_EQ(atoms.body, "@mac/_/status text online\n");
}

// Checks both edges of resuming on stream2 and on the delta stream: the oldest position the log
// can still serve, the one before it, and positions ahead of the present.
TEST_F(StreamTest, ResumeInsideTheLogAndOutsideIt) {
  start();
  std::string many;
  // With the status block this makes 4201 stream2 frames, enough to pass the log's limit of 4096
  // and have it cut.
  for (int i = 0; i < 4200; ++i) many += "@big/b" + std::to_string(i) + " text " + std::to_string(i) + "\n";
  ASSERT_EQ(push(many).body, "{\"applied\":4200}\n");
  uint64_t first2, first;
  {
    std::lock_guard lk(r->mu);
    hub& h = r->hubOf("bob");
    first2 = h.stream2().log.front().seq;
    first = h.deltas().log.front().rev;
  }
  uint64_t last2 = seq(), last = rev();
  // The position two below the oldest entry must stay above 0, or the cases below would test
  // position 0 instead of the log's edge.
  ASSERT_GT(first2, 2u);
  ASSERT_GT(first, 2u);
  {
    // One below the oldest frame resumes with the whole log; two below resets.
    Follower in(port, "/api/stream2?since=" + std::to_string(first2 - 1), session);
    auto got = in.until("." + std::to_string(last2) + "\n");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("!" + std::to_string(first2) + " mac/big/"));
    // Each block is new, so each frame is a whole block with a single "!". The log runs from 2050
    // to 4201, which makes 2152 of them.
    EXPECT_EQ(std::count(got->begin(), got->end(), '!'), static_cast<long>(last2 - first2 + 1));
    // The last value does not fit in 64 bits; it is taken as the largest number, which lies ahead
    // of the stream and so resets.
    for (std::string since : {std::to_string(first2 - 2), std::to_string(last2 + 1), std::string("99999999999999999999")}) {
      Follower out(port, "/api/stream2?since=" + since, session);
      // After a reset the server ends the response, and the client has to fetch a snapshot and
      // connect again.
      ASSERT_TRUE(out.toEnd()) << since;
      EXPECT_EQ(out.rest(), "!reset\n") << since;
    }
  }
  {
    // The query's since wins over the header: position 1 alone would be too old and give a reset.
    Follower in(port, "/api/stream?delta=1&since=" + std::to_string(first - 1), session, {{"Last-Event-ID", "1"}});
    auto got = in.until("id: " + std::to_string(last) + "\n");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("id: " + std::to_string(first) + "\nevent: delta\n"));
    // Too old, zero, not a number and ahead of the stream: each is answered with a full reset
    // carrying the current rev, not with an error.
    for (std::string pos : {std::to_string(first - 2), std::string("0"), std::string("x"), std::to_string(last + 1)}) {
      Follower out(port, "/api/stream?delta=1", session, {{"Last-Event-ID", pos}});
      auto reset = out.until("\n\n");
      ASSERT_TRUE(reset);
      EXPECT_TRUE(reset->starts_with("id: " + std::to_string(last) +
                                     "\nevent: reset\ndata: @mac/_/status text online\ndata: @mac/big/b0 text 0\n"))
          << pos;
    }
  }
  // A resumed stream2 client gets later frames after its backlog.
  Follower again(port, "/api/stream2?since=" + std::to_string(last2), session);
  ASSERT_TRUE(again.until("." + std::to_string(last2) + "\n"));
  push("@big/b0 text changed\n");
  auto next = again.until("." + std::to_string(last2 + 1) + "\n");
  ASSERT_TRUE(next);
  // Block b0 still has id 2, although the frame that introduced it was cut from the log long
  // before.
  EXPECT_EQ(*next, "=2 changed\n." + std::to_string(last2 + 1) + "\n");
}

TEST_F(StreamTest, FreshHubAndResets) {
  start();
  Follower s2(port, "/api/stream2", session);
  // Without since the position is 0, which equals the fresh hub's seq, so the client is in step
  // and gets no reset.
  EXPECT_EQ(s2.until("\n"), ".0\n");
  Follower ev(port, "/api/stream", session);
  // Even an empty snapshot has one empty data line.
  EXPECT_EQ(ev.until("\n\n"), "event: reset\ndata: \n\n");
  Follower de(port, "/api/stream?delta=1", session);
  EXPECT_EQ(de.until("\n\n"), "id: 0\nevent: reset\ndata: \n\n");
  EXPECT_EQ(base::e2e::http(port, "GET", "/api/atoms2", "", base::e2e::bearerHeader(session)).body, "$0\n");
  auto atoms = base::e2e::http(port, "GET", "/api/atoms", "", {{"Authorization", "Bearer " + session}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(atoms.status, 200);
  EXPECT_EQ(atoms.headers.get("Content-Encoding"), "gzip");
  // The compressed body of an empty snapshot is not itself empty, so it is unpacked before the
  // comparison.
  EXPECT_EQ(base::gunzip(atoms.body, 1 << 20), std::string());
  // delta other than "1" is the event stream.
  Follower other(port, "/api/stream?delta=true", session);
  EXPECT_EQ(other.until("\n\n"), "event: reset\ndata: \n\n");
  EXPECT_EQ(base::e2e::http(port, "GET", "/api/stream2").status, 401);
}

// Covers the order of the snapshot across two devices, then pushes that are refused for their size
// or their token.
TEST_F(StreamTest, PushLimitsAndSnapshotOrder) {
  start();
  // "d0" sorts before "mac" although it pushes later, so the snapshot must group by device instead
  // of following arrival.
  std::string other = r->NewDevice("bob", "d0");
  push("@a/x text 1\n");
  push("@a/y text 2\n", other);
  push("@a/z text 3\n");
  auto atoms = base::e2e::http(port, "GET", "/api/atoms", "", base::e2e::bearerHeader(session));
  EXPECT_EQ(atoms.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(atoms.body, "@d0/_/status text online\n@d0/a/y text 2\n@mac/_/status text online\n@mac/a/x text 1\n@mac/a/z text 3\n");
  // The text in front of the filler takes the body just past the limit.
  auto big = push("@a/x text " + std::string(kPushBodyMaxBytes, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"太大\"}\n");
  // A session token reads streams but may not push.
  EXPECT_EQ(push("@a/x text 1\n", session).status, 401);
  std::lock_guard lk(r->mu);
  // Neither refused push changed the stored block.
  EXPECT_EQ(r->hubOf("bob").blocks.at("mac/a/x"), "@mac/a/x text 1\n");
}

TEST_F(StreamTest, KeepalivesAndGzipAndTheClientGoing) {
  // A 40 ms keepalive lets each stream show its idle signal right after its opening text.
  start({std::chrono::milliseconds(40), kStream2Batch});
  auto ev = std::make_unique<Follower>(port, "/api/stream", session, std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding", "gzip"}});
  auto s2 = std::make_unique<Follower>(port, "/api/stream2", session);
  auto de = std::make_unique<Follower>(port, "/api/stream?delta=1&since=0", session);
  // The ping arrives readable through gzip while the response is still open, so compressed output
  // is flushed with each write.
  EXPECT_EQ(ev->until(": ping\n\n"), "event: reset\ndata: \n\n: ping\n\n");
  EXPECT_EQ(ev->headers().get("Content-Encoding"), "gzip");
  EXPECT_EQ(s2->until(".\n"), ".0\n.\n");
  EXPECT_EQ(de->until(": ping\n\n"), "id: 0\nevent: reset\ndata: \n\n: ping\n\n");
  push("@a/x text 1\n");
  auto got = ev->until("data: @mac/a/x text 1\n\n");
  ASSERT_TRUE(got);
  // Makes sure the three are still subscribed after the push, so the zero below comes from their
  // leaving.
  ASSERT_TRUE(subscribers(1, 1, 1));
  ev.reset();
  s2.reset();
  de.reset();
  EXPECT_TRUE(subscribers(0, 0, 0));
}

// A client that stops reading is dropped when its queue fills; the others get everything.
TEST_F(StreamTest, SlowSubscriberIsDroppedWhileOthersKeepUp) {
  start();
  struct Case {
    const char* target;
    int blocks;
  };
  // Enough to fill the socket buffers, the batch in hand and the queue.
  const Case cases[] = {{"/api/stream", 4000}, {"/api/stream2", 5000}, {"/api/stream?delta=1", 4000}};
  // At 4 KiB a block, 4000 blocks are about 16 MB per client.
  const std::string fill(4 << 10, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string target = c.target;
    // Starts at the present: the earlier case has already cut the log, so a start from 0 would be
    // answered with a reset and no stream.
    if (target == "/api/stream2") target += "?since=" + std::to_string(seq());
    Follower slow(port, target, session, {}, 4096);
    Follower fast(port, target, session);
    // The first line shows that the fast client's opening text has arrived, before the
    // subscriptions are counted.
    ASSERT_TRUE(fast.until("\n"));
    std::string_view t(c.target);
    ASSERT_TRUE(subscribers(t == "/api/stream" ? 2 : 0, t == "/api/stream2" ? 2 : 0, t.ends_with("delta=1") ? 2 : 0));
    // The fast one reads each batch before the next is pushed: however slowly a loaded machine
    // runs it, it keeps up, while the slow one reads nothing.
    std::string text;
    for (int i = 0; i < c.blocks; ++i) {
      text += "@slow/b" + std::to_string(i) + " text " + fill + "\n";
      // Pushes about 1 MiB at a time, to split the blocks over several requests.
      if (text.size() > (1 << 20)) {
        ASSERT_EQ(push(text).status, 200);
        text.clear();
        // The blank after the number keeps "b12" from matching "b120".
        ASSERT_TRUE(fast.until("mac/slow/b" + std::to_string(i) + " ")) << i;
      }
    }
    text += "@slow/last text end\n";
    ASSERT_EQ(push(text).status, 200);
    EXPECT_TRUE(fast.until("mac/slow/last"));
    // The slow one's response ends once it reads what was sent before the drop.
    EXPECT_TRUE(slow.toEnd(base::testing::kHang));
    // The final block was pushed after the drop, so it must be absent from what the slow client
    // had been sent.
    EXPECT_EQ(slow.rest().find("mac/slow/last"), std::string::npos);
    fast.close();
    EXPECT_TRUE(subscribers(0, 0, 0));
    // Empties the app, so the next case's clients do not start with these blocks in their
    // snapshot.
    push("@=slow\n");
  }
}

TEST(EventStream, SseAndSnapshotOrder) {
  EXPECT_EQ(sse("reset", ""), "event: reset\ndata: \n\n");
  EXPECT_EQ(sse("atoms", "@d/a/x text\n"), "event: atoms\ndata: @d/a/x text\n\n");
  // An empty line inside the data keeps its own data line, while a missing final line feed makes
  // no difference.
  EXPECT_EQ(sse("atoms", "a\n\nb"), "event: atoms\ndata: a\ndata: \ndata: b\n\n");
  hub h;
  // The two devices are interleaved on purpose, to tell the orders of the two snapshots apart.
  for (const char* k : {"d2/a/x", "d1/a/y", "d2/a/z", "d1/a/w"}) {
    h.order.push_back(k);
    h.blocks[k] = std::string("@") + k + " text\n";
  }
  EXPECT_EQ(snapshot(h), "@d1/a/y text\n@d1/a/w text\n@d2/a/x text\n@d2/a/z text\n");
  // snapshot2 keeps the stored order and does not group by device. It hands out ids as it goes,
  // but makes no frames, so the sequence number stays 0.
  EXPECT_EQ(snapshot2(h), "$0\n!1 d2/a/x\n@d2/a/x text\n!2 d1/a/y\n@d1/a/y text\n!3 d2/a/z\n@d2/a/z text\n"
                          "!4 d1/a/w\n@d1/a/w text\n");
}

}  // namespace
}  // namespace relay
