// Load driver of live window video through the relay: a relay on loopback with the video
// routes, a phone reading its stream and a fake Mac uploading pictures. Prints the delivered
// picture rate and the latency the relay adds (Mac write → phone read) against a direct
// loopback copy of the same pictures measured in the same run, the process's CPU time, and
// the memory that 50 open sessions take.
//
//   video_load [--seconds S] [--fps N] [--kib K] [--sessions N]
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "media/video.h"
#include "relay/link_testing.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;
using relay::testing::LiveRelay;

// The defaults send 60 × 30 = 1800 pictures of 150 KiB, close to 4.4 MiB each second.
struct Options {
  double seconds = 60;
  int fps = 30;
  size_t kib = 150;
  int sessions = 50;
};

// Steady time, so a clock change cannot bend a latency. Sender and reader share this process, so
// their readings can be subtracted directly.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count(); }

// A key-frame picture message whose payload carries its send time.
std::string picture(size_t bytes) {
  std::string p(bytes, 'j');
  p[0] = 0x42;
  p[1] = 1;
  return media::vFrame(media::kPicture, p);
}
// Writes eight bytes in place, at offsets 11 to 18, so one message buffer serves a whole run. The
// length in the first four bytes stays as it was. memcpy is used because offset 11 is not aligned
// for an int64_t.
void stamp(std::string& m) {
  int64_t t = nowNs();
  std::memcpy(&m[11], &t, sizeof t);
}
// Must use the same offset as stamp(), and needs the message with its length prefix still on, at
// least 19 bytes long.
int64_t stampOf(std::string_view m) {
  int64_t t = 0;
  std::memcpy(&t, m.data() + 11, sizeof t);
  return t;
}

// User plus system time of all threads of the process. Only the difference of two readings is of
// use, as main() takes it.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// strtol skips the blanks after the six characters of the label and stops at the unit. The result
// is 0 where no such line can be read.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The caller must have at least four bytes. Reading from the highest byte down, 00 58 02 00 gives
// 0x00025800 = 153600, which is 150 KiB. The cast to uint8_t keeps a byte above 0x7F from being
// sign-extended into the sum.
uint32_t le32(std::string_view b) {
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(b[i]);
  return n;
}

// One session: the phone's stream and the Mac's two streams.
struct Session {
  // Declared before the streams, so it is destroyed after them.
  base::Client client;
  std::unique_ptr<base::ClientStream> phone, down;
  std::unique_ptr<base::ClientUpload> up;

  // The phone's stream has to come first: its first message carries the sid that both of the Mac's
  // requests name. A failure at any step returns false and leaves the streams opened so far in
  // their members, where close() can cancel them.
  bool open(LiveRelay& r) {
    auto s = client.openBlocking(r.request("GET", "/api/video/mac/codex", r.session));
    if (!s || (*s)->status() != 200) return false;
    phone = std::move(*s);
    auto first = next();
    if (!first) return false;
    // Skips the four length bytes and the one byte after them. The search text below is seven
    // characters long, hence at + 7 for the start of the 32-character id.
    std::string text = first->substr(5);
    size_t at = text.find("\"sid\":\"");
    if (at == std::string::npos) return false;
    std::string sid = text.substr(at + 7, 32);
    auto d = client.openBlocking(r.request("GET", "/api/agent/video/down?sid=" + sid, r.mac));
    if (!d || (*d)->status() != 200) return false;
    down = std::move(*d);
    base::ClientRequest q = r.request("POST", "/api/agent/video/up?sid=" + sid, r.mac);
    auto u = client.uploadBlocking(q);
    if (!u) return false;
    up = std::move(*u);
    return true;
  }
  // Returns the message with its length prefix, so the offsets of stampOf() hold. The bound
  // applies to each of the two reads, so a call can take up to twice as long. A timeout and the
  // end of the stream both give nullopt.
  std::optional<std::string> next(std::chrono::milliseconds bound = 10s) {
    auto head = phone->readFullBlocking(4, bound);
    if (!head) return std::nullopt;
    auto rest = phone->readFullBlocking(le32(*head), bound);
    if (!rest) return std::nullopt;
    return *head + *rest;
  }
  void close() {
    if (up) up->cancel();
    if (down) down->cancel();
    if (phone) phone->cancel();
  }
};

struct Run {
  long delivered = 0;
  std::vector<double> latMs;
  double seconds = 0;  // while sending
};

// Pictures at the set rate through send, read back by recv (the send time of each, none at
// the end), until finish() ends the reading side.
template <class Send, class Recv, class Finish>
Run paced(const Options& opt, Send send, Recv recv, Finish finish) {
  Run out;
  // Only this thread touches latMs and delivered until the join; the sending thread sets seconds.
  // The caller may read the Run because paced() joins before it returns.
  std::thread reader([&] {
    while (auto t = recv()) {
      out.latMs.push_back(static_cast<double>(nowNs() - *t) / 1e6);
      ++out.delivered;
    }
  });
  std::string m = picture(opt.kib << 10);
  auto start = clk::now();
  // 30 pictures a second gives a step of 33,333,333 ns.
  auto every = std::chrono::nanoseconds(1000000000LL / opt.fps);
  auto next = start;
  long frames = static_cast<long>(opt.seconds * opt.fps);
  for (long i = 0; i < frames; ++i) {
    stamp(m);
    if (!send(m)) break;
    // The schedule advances from the start time, not from the end of the last send. After a slow
    // send, sleep_until returns at once and the next pictures follow without a pause until the
    // schedule is met again.
    next += every;
    std::this_thread::sleep_until(next);
  }
  // Includes the wait after the last picture, so 1800 pictures at 30 a second count as 60 s; the
  // 300 ms of draining below are left out.
  out.seconds = std::chrono::duration<double>(clk::now() - start).count();
  std::this_thread::sleep_for(300ms);  // the last pictures arrive
  // Has to come before the join, because the reader stays in recv() until that returns nothing.
  finish();
  reader.join();
  return out;
}

// The same pictures over a plain loopback socket pair.
Run directCopy(const Options& opt) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  auto send = [&](std::string_view m) {
    load::sendAll(sv[0], m);
    return true;
  };
  std::string buf;
  // A stream socket keeps no message borders: a picture of 150 KiB takes several reads, and one
  // read may end inside the next picture. Complete messages are therefore taken from buf before
  // more is read.
  auto recv = [&]() -> std::optional<int64_t> {
    char tmp[65536];
    for (;;) {
      if (buf.size() >= 4 && buf.size() >= 4 + le32(buf)) {
        size_t n = 4 + le32(buf);
        int64_t t = stampOf(buf);
        buf.erase(0, n);
        return t;
      }
      ssize_t got = ::recv(sv[1], tmp, sizeof tmp, 0);
      if (got <= 0) return std::nullopt;
      buf.append(tmp, static_cast<size_t>(got));
    }
  };
  // Shutting down only the writing side lets the reader take what is still in the socket and then
  // see the end. Both descriptors are closed after paced() has joined the reader.
  Run r = paced(opt, send, recv, [&] { ::shutdown(sv[0], SHUT_WR); });
  ::close(sv[0]);
  ::close(sv[1]);
  return r;
}

Run throughRelay(LiveRelay& relay, const Options& opt) {
  Session s;
  if (!s.open(relay)) {
    std::fprintf(stderr, "the session did not open\n");
    std::exit(1);
  }
  auto send = [&](std::string_view m) { return s.up->writeBlocking(m, 10s).has_value(); };
  // Messages that are not pictures are skipped, so they do not count as delivered. Five seconds
  // without a message also ends the reading.
  auto recv = [&]() -> std::optional<int64_t> {
    for (;;) {
      auto m = s.next(5s);
      if (!m) return std::nullopt;
      if (media::vIsPicture(*m)) return stampOf(*m);
    }
  };
  Run r = paced(opt, send, recv, [&] { s.phone->cancel(); });
  s.close();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Arguments are taken as name and value pairs. An unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--seconds") opt.seconds = std::atof(argv[i + 1]);
    else if (k == "--fps") opt.fps = std::atoi(argv[i + 1]);
    else if (k == "--kib") opt.kib = static_cast<size_t>(std::atol(argv[i + 1]));
    else if (k == "--sessions") opt.sessions = std::atoi(argv[i + 1]);
  }
  LiveRelay relay;
  if (!relay.ok) return 1;
  media::videoRoutes(*relay.r, relay.mux);
  relay.online("mac");

  // Runs before the first CPU reading, so the direct copy's work is not charged to the relay run.
  Run direct = directCopy(opt);
  double cpu0 = cpuSeconds();
  Run viaRelay = throughRelay(relay, opt);
  double cpu = cpuSeconds() - cpu0;

  double fps = viaRelay.seconds > 0 ? viaRelay.delivered / viaRelay.seconds : 0;
  double p50 = load::pct(viaRelay.latMs, 0.5), p99 = load::pct(viaRelay.latMs, 0.99);
  // The added latency below is a difference of percentiles, not a percentile of differences, since
  // the pictures of the two runs are not matched. A p50 of 1.2 ms against 0.3 ms direct would
  // print as 0.9 ms.
  double d50 = load::pct(direct.latMs, 0.5), d99 = load::pct(direct.latMs, 0.99);
  std::printf("one session, %d fps × %zu KiB for %.0f s: %.1f pictures/s delivered (%ld of %ld)\n", opt.fps, opt.kib,
              opt.seconds, fps, viaRelay.delivered, static_cast<long>(opt.seconds * opt.fps));
  std::printf("latency Mac → phone p50 %.2f ms p99 %.2f ms; direct loopback copy p50 %.2f ms p99 %.2f ms\n", p50, p99,
              d50, d99);
  std::printf("process CPU (relay, phone and Mac in one process) %.1f%% of one core\n",
              viaRelay.seconds > 0 ? 100 * cpu / viaRelay.seconds : 0);
  load::summary("video: pictures delivered", load::text("%.1f/s", fps), load::text("%d/s sent", opt.fps),
                load::text("%.2f", fps / opt.fps));
  load::summary("video: added latency p50", load::text("%.2f ms", p50 - d50), load::text("%.2f ms direct", d50));
  load::summary("video: added latency p99", load::text("%.2f ms", p99 - d99), load::text("%.2f ms direct", d99), "-",
                load::verdict("< 5 ms", p99 - d99 < 5));
  load::summary("video: process CPU, one session", load::text("%.1f%%", 100 * cpu / std::max(0.001, viaRelay.seconds)));

  // Memory of open sessions, each having carried a few pictures.
  long rss0 = rssKiB();
  std::vector<std::unique_ptr<Session>> open;
  std::string m = picture(opt.kib << 10);
  for (int i = 0; i < opt.sessions; ++i) {
    auto s = std::make_unique<Session>();
    // One failed open ends the loop; the figures below use the number of sessions really held, not
    // the number asked for.
    if (!s->open(relay)) break;
    for (int k = 0; k < 3; ++k) {
      stamp(m);
      if (!s->up->writeBlocking(m, 10s)) break;
      (void)s->next(5s);
    }
    open.push_back(std::move(s));
  }
  // Read while all the sessions are still open; they are closed only after the figures are
  // printed.
  long rss = rssKiB();
  std::printf("%zu sessions open: RSS %ld KiB, %ld KiB more than before them\n", open.size(), rss, rss - rss0);
  load::summary(load::text("video: RSS at %zu sessions", open.size()), load::text("%ld KiB", rss),
                load::text("%ld KiB before", rss0));
  for (auto& s : open) s->close();
  return 0;
}
