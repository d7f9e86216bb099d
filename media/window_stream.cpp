#include "media/window_stream.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/home.h"
#include "agent/privacy.h"
#include "agent/status.h"
#include "base/files.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/process.h"
#include "capture/ax_driver.h"
#include "capture/capture_slot.h"
#include "capture/chat_hooks.h"
#include "media/video.h"

namespace media {
namespace {

using namespace std::chrono_literals;

// Reads exactly n bytes; a short read is the error of a closed stream.
base::Result<void> readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::fail("read: " + std::string(std::strerror(errno)));
    if (k == 0) return base::fail("EOF", base::ErrorKind::closed);
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

void putU16(char* p, int v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>((v >> 8) & 0xff);
}

// The stream's cancellation: fired once, from any thread; callbacks run then.
class cancelScope {
 public:
  void cancel() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(m_);
      if (done_) return;
      done_ = true;
      fns.swap(fns_);
    }
    for (auto& f : fns) f();
    cv_.notify_all();
  }
  bool cancelled() {
    std::lock_guard lk(m_);
    return done_;
  }
  // Runs f at cancellation (at once when already cancelled).
  void onCancel(std::function<void()> f) {
    {
      std::lock_guard lk(m_);
      if (!done_) {
        fns_.push_back(std::move(f));
        return;
      }
    }
    f();
  }
  // Waits until cancelled, pred holds, or d has passed.
  template <class P>
  void waitFor(std::chrono::milliseconds d, P pred) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, d, [&] { return done_ || pred(); });
  }
  void poke() { cv_.notify_all(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::function<void()>> fns_;
};

// The window process, killable from the cancellation until it is reaped.
struct windowChild {
  std::mutex m;
  std::optional<base::Child> child;
  void kill() {
    std::lock_guard lk(m);
    if (child) child->kill();
  }
  void reap() {
    std::lock_guard lk(m);
    if (!child) return;
    child->kill();
    (void)child->wait(5s);
    child.reset();
  }
};

base::ClientRequest relayRequest(const streamHost& h, std::string method, std::string_view which,
                                 const std::string& sid) {
  base::ClientRequest q;
  q.method = std::move(method);
  std::string esc;
  for (unsigned char c : sid) {
    static const char* hex = "0123456789ABCDEF";
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      esc.push_back(static_cast<char>(c));
    } else {
      esc += '%';
      esc += hex[c >> 4];
      esc += hex[c & 15];
    }
  }
  q.url = h.relay + "/api/agent/video/" + std::string(which) + "?sid=" + esc;
  q.headers.set("Authorization", "Bearer " + h.token);
  q.headers.set("Content-Type", "application/octet-stream");
  return q;
}

// The accessibility source of the app whose window the phone may see.
bool streamAllowed(const streamHost& h, const std::string& app, const std::string& win) {
  if (!win.empty()) return false;
  for (capture::Driver* d : h.drivers) {
    if (d->App() != app) continue;
    auto* ax = dynamic_cast<capture::AXDriver*>(d);
    if (!ax) return false;
    std::unique_lock<std::timed_mutex> held;
    if (h.lock) held = h.lock(app);
    return ax->chat().windowAllowed(*ax);
  }
  return false;
}

}  // namespace

std::optional<std::pair<int, int>> jpegSize(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (at(i) != 0xFF) return std::nullopt;
    uint8_t marker = at(i + 1);
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the data
    size_t len = (static_cast<size_t>(at(i + 2)) << 8) | at(i + 3);
    if (len < 2 || i + 2 + len > b.size()) return std::nullopt;
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (len < 7) return std::nullopt;
      int h = (at(i + 5) << 8) | at(i + 6);
      int w = (at(i + 7) << 8) | at(i + 8);
      return std::make_pair(w, h);
    }
    i += 2 + len;
  }
  return std::nullopt;
}

base::Result<std::string> tarnJPEG(int fd) {
  char head[4];
  if (auto r = readFull(fd, head, 4); !r) return std::unexpected(r.error());
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(head[i]);
  if (n < kRecordMinBytes || n > kRecordMaxBytes) return base::fail(std::string(kBadJPEGSizeText));
  // The message head, the picture head, then the JPEG as read.
  std::string m(kMsgHeadBytes + kPictureHeadBytes + n, '\0');
  char* jpeg = m.data() + kMsgHeadBytes + kPictureHeadBytes;
  if (auto r = readFull(fd, jpeg, n); !r) return std::unexpected(r.error());
  auto size = jpegSize(std::string_view(jpeg, n));
  if (!size || size->first <= 0 || size->second <= 0 || std::max(size->first, size->second) > kPictureSideMax)
    return base::fail(std::string(kInvalidJPEGText));
  uint32_t length = n + kPictureHeadBytes + 1;
  for (int i = 0; i < 4; ++i) m[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  m[4] = static_cast<char>(kPicture);
  m[5] = static_cast<char>(kPictureMark);
  m[6] = 0x01;
  putU16(&m[7], size->first);
  putU16(&m[9], size->second);
  return m;
}

void tarnWindowStream(const streamHost& h, const std::string& windowPath, const wire::Job& job) {
  base::Clock& clock = h.clock ? *h.clock : base::Clock::system();
  std::string sid, win;
  bool sawSid = false;
  for (auto& [k, v] : base::parseQuery(job.Arg)) {
    if (k == "sid" && !sawSid) sid = v, sawSid = true;
    if (k == "win" && win.empty()) win = v;
  }
  if (sid.empty() || job.Verb != "video" || clock.now() > job.Deadline) return;
  size_t slash = job.Addr.find('/');
  if (slash == std::string::npos || job.Addr.substr(slash + 1) != "画面") return;
  std::string app = job.Addr.substr(0, slash);

  cancelScope scope;
  base::Client client;
  auto downReq = relayRequest(h, "GET", "down", sid);
  downReq.openBy = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(job.Deadline - clock.now());
  auto down = client.openBlocking(downReq);
  if (!down) return;
  if ((*down)->status() != 200) {
    (*down)->cancel();
    return;
  }
  std::shared_ptr<base::ClientStream> downStream = std::move(*down);
  scope.onCancel([downStream] { downStream->cancel(); });
  std::jthread downReader([&scope, downStream, watchdog = h.downWatchdog] {
    // Heartbeats, key-frame requests and the phone's input: read and dropped.
    while (downStream->readSomeBlocking(watchdog)) {
    }
    scope.cancel();
  });

  auto upReq = relayRequest(h, "POST", "up", sid);
  auto uploaded = client.uploadBlocking(upReq);
  if (!uploaded) {
    scope.cancel();
    return;
  }
  std::shared_ptr<base::ClientUpload> up = std::move(*uploaded);
  std::atomic<bool> upDone{false};
  std::jthread upTask([&scope, &upDone, up] {
    (void)up->responseBlocking(0ms);
    scope.cancel();
    upDone = true;
    scope.poke();
  });
  scope.onCancel([up] { up->cancel(); });
  auto write = [&](std::string_view m) { return !scope.cancelled() && up->writeBlocking(m, kUpWriteLimit).has_value(); };

  windowChild child;
  std::optional<capture::captureSlot> slot;
  auto gone = [&](std::string_view why) { (void)write(vGone(why)); };
  [&] {
    if (!streamAllowed(h, app, win)) return gone(kVideoNotGrantedText);
    if (h.paused && h.paused()) {
      agent::emitDesktopAudit(app, "screen", "paused");
      return gone(agent::kPrivacyPausedText);
    }
    slot.emplace();
    if (!slot->held()) return gone(kVideoSlotBusyText);
    base::SpawnOptions opt;
    opt.pipeStdout = true;
    opt.stderrToNull = true;
    opt.env = h.windowEnv;
    auto started = base::spawn({windowPath, "--live"}, opt);
    if (!started) return gone(kVideoNoStartText);
    int fd = started->stdoutFd();
    {
      std::lock_guard lk(child.m);
      child.child = std::move(*started);
    }
    scope.onCancel([&child] { child.kill(); });
    for (;;) {
      auto m = tarnJPEG(fd);
      if (!m) return gone(kVideoLostText);
      if (h.paused && h.paused()) {
        agent::emitDesktopAudit(app, "screen", "paused");
        return gone(agent::kPrivacyPausedText);
      }
      if (!write(*m)) return;
    }
  }();
  // The way out: the window process, the slot, the end of the up body, then the rest.
  child.reap();
  slot.reset();
  if (!scope.cancelled()) (void)up->finishBlocking(kUpEndWait);
  scope.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kUpEndWait), [&] { return upDone.load(); });
  scope.cancel();
}

void tarnVideo(agent::Agent& a, const wire::Job& job) {
  std::string window = agent::programWindow();
  if (window.empty()) return;
  streamHost h;
  h.relay = a.Relay;
  h.token = a.Token;
  for (auto& d : a.Drivers) h.drivers.push_back(d.get());
  h.paused = [] { return agent::desktopPrivacyPaused(); };
  h.lock = [&a](const std::string& app) { return a.lock(app); };
  tarnWindowStream(h, window, job);
}

}  // namespace media
