#include "media/window_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "agent/privacy.h"
#include "agent/status.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/scoped_env.h"
#include "capture/ax_driver.h"
#include "capture/capture_slot.h"
#include "capture/window_picture.h"
#include "media/video.h"
#include "relay/link_testing.h"

namespace media {
namespace {

using namespace std::chrono_literals;
using relay::testing::LiveRelay;

std::string recordHead(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}
// The head of a baseline JPEG of w×h, padded to n bytes.
std::string fakeJPEG(int w, int h, size_t n = 64) {
  std::string j = "\xFF\xD8\xFF\xE0";
  j += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  j += std::string("\xFF\xC0\x00\x11\x08", 5);
  j += static_cast<char>(h >> 8), j += static_cast<char>(h & 0xff);
  j += static_cast<char>(w >> 8), j += static_cast<char>(w & 0xff);
  j += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  if (j.size() < n) j += std::string(n - j.size(), '\0');
  return j;
}

// Reads records written into a temporary file.
base::Result<std::string> fromBytes(const std::string& bytes) {
  char path[] = "/tmp/orvik-record-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  ::unlink(path);
  auto m = tarnJPEG(fd);
  ::close(fd);
  return m;
}

TEST(TarnJPEG, RecordLimits) {
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"size 3", recordHead(3) + "abc", "bad JPEG size"},
      {"size over the limit", recordHead(kRecordMaxBytes + 1), "bad JPEG size"},
      {"junk", recordHead(100) + std::string(100, 'z'), "invalid JPEG"},
      {"too wide", recordHead(64) + fakeJPEG(1281, 720), "invalid JPEG"},
      {"no height", recordHead(64) + fakeJPEG(100, 0), "invalid JPEG"},
      {"largest", recordHead(64) + fakeJPEG(1280, 1280), ""},
  };
  for (const Case& c : cases) {
    auto m = fromBytes(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << c.name;
    } else {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_EQ(m.error().text(), c.error) << c.name;
    }
  }
  // 10,000 bytes make a message of 10,011 whose length field reads 10,007.
  auto m = fromBytes(recordHead(10000) + fakeJPEG(640, 400, 10000));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 10011u);
  EXPECT_EQ(m->substr(0, 11), recordHead(10007) + "\x01\x42\x01" + std::string("\x80\x02\x90\x01", 4));
  EXPECT_EQ(m->substr(11), fakeJPEG(640, 400, 10000));
  EXPECT_FALSE(fromBytes(recordHead(10) + "short").has_value());
}

// A relay with the video routes, a phone, and an agent-side stream run by hand.
class WindowStreamTest : public ::testing::Test {
 protected:
  static constexpr const char* kBundle = "com.openai.codex";
  void SetUp() override {
    ASSERT_TRUE(relay.ok);
    videoWaits w;
    w.macUp = 3s;
    videoRoutesWith(*relay.r, relay.mux, w);
    relay.online("mac");
    pidfile = base::files::join(::testing::TempDir(), "window-" + std::to_string(getpid()) + ".pid");
    std::remove(pidfile.c_str());
  }
  std::unique_ptr<capture::AXDriver> source(bool granted) {
    capture::AXOptions opt;
    opt.env = [granted](std::string_view k) -> std::string {
      if (!granted) return "";
      if (k == "KELVANE_WINDOW_APP") return kBundle;
      if (k == "KELVANE_WINDOW_ID") return "12:34:56";
      return "";
    };
    return std::make_unique<capture::AXDriver>(kBundle, "/nonexistent/probe", std::vector<capture::Pack>{}, opt);
  }
  streamHost host(capture::Driver* d, std::vector<std::string> env = {}) {
    streamHost h;
    h.relay = relay.url("");
    h.token = relay.mac;
    if (d) h.drivers.push_back(d);
    env.push_back("ORVIK_WINDOW_FPS=50");
    env.push_back("ORVIK_WINDOW_PIDFILE=" + pidfile);
    h.windowEnv = env;
    return h;
  }
  // Opens the phone's stream and takes the job it queued.
  wire::Job openPhone(const std::string& query = "") {
    auto s = client.openBlocking(relay.request("GET", "/api/video/mac/codex" + query, relay.session));
    EXPECT_TRUE(s && (*s)->status() == 200);
    phone = std::move(*s);
    EXPECT_NE(next().find("\"sid\""), std::string::npos);
    std::lock_guard lk(relay.r->mu);
    auto j = relay::jobQueue(*relay.r, relay.r->hubOf("bob"), "mac")->tryPop();
    EXPECT_TRUE(j);
    return j.value_or(wire::Job{});
  }
  // The next message: a control message's JSON, or "picture <w>x<h>".
  std::string next(std::chrono::milliseconds bound = base::testing::kHang) {
    auto head = phone->readFullBlocking(4, bound);
    if (!head) return "(end)";
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>((*head)[i]);
    auto rest = phone->readFullBlocking(n, bound);
    if (!rest) return "(end)";
    if ((*rest)[0] == kControl) return rest->substr(1);
    auto u16 = [&](size_t i) { return static_cast<uint8_t>((*rest)[i]) | (static_cast<uint8_t>((*rest)[i + 1]) << 8); };
    if (static_cast<uint8_t>((*rest)[1]) != kPictureMark || (*rest)[2] != 1) return "(bad picture)";
    return "picture " + std::to_string(u16(3)) + "x" + std::to_string(u16(5));
  }
  // The gone message with that reason.
  static std::string gone(std::string_view why) {
    return "{\"t\":\"state\",\"state\":\"gone\",\"why\":\"" + std::string(why) + "\"}";
  }
  pid_t windowPid() {
    std::ifstream in(pidfile);
    int pid = 0;
    in >> pid;
    return pid;
  }
  static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  LiveRelay relay;
  base::Client client;
  std::unique_ptr<base::ClientStream> phone;
  std::string pidfile;
};

TEST_F(WindowStreamTest, StreamsTheTestPictureUntilThePhoneLeaves) {
  auto src = source(true);
  streamHost h = host(src.get());
  wire::Job job = openPhone();
  auto run = std::async(std::launch::async, [&] { tarnWindowStream(h, ORVIK_WINDOW_BIN, job); });
  EXPECT_EQ(next(), "picture 640x400");
  EXPECT_EQ(next(), "picture 640x400");
  pid_t pid = windowPid();
  EXPECT_TRUE(alive(pid));
  auto t0 = std::chrono::steady_clock::now();
  phone->cancel();
  ASSERT_EQ(run.wait_for(base::testing::kHang), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kDownWatchdog / 2);  // the phone's leaving, not the watchdog
  EXPECT_FALSE(alive(pid));  // killed and reaped
}

TEST_F(WindowStreamTest, EveryRefusalSendsOneGoneAndEndsTheStream) {
  auto granted = source(true);
  auto refused = source(false);
  struct Case {
    std::string name;
    capture::Driver* src;
    std::string query;
    std::vector<std::string> env;
    std::string why;
    int pictures = 0;
  } cases[] = {
      {"window not granted", refused.get(), "", {}, std::string(kVideoNotGrantedText)},
      {"no source for the app", nullptr, "", {}, std::string(kVideoNotGrantedText)},
      {"a window number", granted.get(), "?win=5", {}, std::string(kVideoNotGrantedText)},
      {"bad size", granted.get(), "", {"ORVIK_WINDOW_FAULT=badsize"}, std::string(kVideoLostText)},
      {"oversized", granted.get(), "", {"ORVIK_WINDOW_FAULT=oversize", "ORVIK_WINDOW_FAULT_AFTER=2"},
       std::string(kVideoLostText), 2},
      {"junk", granted.get(), "", {"ORVIK_WINDOW_FAULT=junk", "ORVIK_WINDOW_FAULT_AFTER=1"}, std::string(kVideoLostText),
       1},
      {"window exits", granted.get(), "", {"ORVIK_WINDOW_FAULT=exit", "ORVIK_WINDOW_FAULT_AFTER=1"},
       std::string(kVideoLostText), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamHost h = host(c.src, c.env);
    wire::Job job = openPhone(c.query);
    tarnWindowStream(h, ORVIK_WINDOW_BIN, job);
    for (int i = 0; i < c.pictures; ++i) EXPECT_EQ(next(), "picture 640x400");
    EXPECT_EQ(next(), gone(c.why));
    EXPECT_EQ(next(), gone(kVideoMacGoneText));
    EXPECT_EQ(next(), "(end)");
  }
  // A window executable that cannot start.
  streamHost h = host(granted.get());
  wire::Job job = openPhone();
  tarnWindowStream(h, "/nonexistent/window", job);
  EXPECT_EQ(next(), gone(kVideoNoStartText));
}

TEST_F(WindowStreamTest, OneCaptureAtATime) {
  auto src = source(true);
  streamHost h = host(src.get());
  capture::captureSlot other;
  ASSERT_TRUE(other.held());
  wire::Job job = openPhone();
  tarnWindowStream(h, ORVIK_WINDOW_BIN, job);
  EXPECT_EQ(next(), gone(kVideoSlotBusyText));
  // The window-picture fetch of a granted source is busy while a capture runs.
  auto fetched = src->Fetch("screen", {}, "");
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().Code, 429);
  EXPECT_EQ(fetched.error().Msg, "正在获取画面");
}

TEST_F(WindowStreamTest, PrivacyPauseRefusesAndEndsAStream) {
  auto src = source(true);
  std::vector<std::string> lines;
  std::mutex linesMu;
  base::testing::ScopedEnv on("KELVANE_SOURCE_STATE", "1");
  agent::setDesktopPipeSink([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  std::atomic<bool> paused{true};
  streamHost h = host(src.get());
  h.paused = [&] { return paused.load(); };
  wire::Job job = openPhone();
  tarnWindowStream(h, ORVIK_WINDOW_BIN, job);
  EXPECT_EQ(next(), gone(agent::kPrivacyPausedText));
  // A running stream ends at the next picture.
  paused = false;
  job = openPhone();
  auto run = std::async(std::launch::async, [&] { tarnWindowStream(h, ORVIK_WINDOW_BIN, job); });
  EXPECT_EQ(next(), "picture 640x400");
  paused = true;
  std::string m;
  do m = next();
  while (m == "picture 640x400");
  EXPECT_EQ(m, gone(agent::kPrivacyPausedText));
  ASSERT_EQ(run.wait_for(base::testing::kHang), std::future_status::ready);
  agent::setDesktopPipeSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"audit codex screen paused", "audit codex screen paused"}));
}

TEST_F(WindowStreamTest, LateJobsAndSilentRelaysEndWithoutAPicture) {
  auto src = source(true);
  streamHost h = host(src.get());
  wire::Job job = openPhone();
  wire::Job late = job;
  late.Deadline = base::Clock::system().now() - 1s;
  auto t0 = std::chrono::steady_clock::now();
  tarnWindowStream(h, ORVIK_WINDOW_BIN, late);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kDownWatchdog / 2);  // no stream was begun
  EXPECT_EQ(relay.queued("mac"), 0u);
  EXPECT_EQ(next(), gone(kVideoNoMacText));  // the relay's own message: the Mac never came
  // The down stream's watchdog: a relay that stays silent cuts the stream.
  h.downWatchdog = 2s;  // past the first picture on a loaded machine
  job = openPhone();
  auto run = std::async(std::launch::async, [&] { tarnWindowStream(h, ORVIK_WINDOW_BIN, job); });
  EXPECT_EQ(next(), "picture 640x400");
  ASSERT_EQ(run.wait_for(base::testing::kHang), std::future_status::ready);
  EXPECT_FALSE(alive(windowPid()));
}

// The window picture: the window executable without arguments, its JSON passed through.
TEST(WindowPicture, AnswersAndRefusals) {
  const std::string bundle = "com.openai.codex";
  base::testing::ScopedEnv app("KELVANE_WINDOW_APP", bundle.c_str());
  base::testing::ScopedEnv grant("KELVANE_WINDOW_ID", "12:34:56");
  auto source = [&](bool granted, std::string window = ORVIK_WINDOW_BIN) {
    capture::AXOptions opt;
    opt.env = [granted](std::string_view k) { return granted ? base::env::get(k) : std::string(); };
    opt.window = [window] { return window; };
    return std::make_unique<capture::AXDriver>(bundle, "/nonexistent/probe", std::vector<capture::Pack>{}, opt);
  };
  auto granted = source(true);
  auto ok = granted->Fetch("screen", {}, "");
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->Type, "application/json");
  auto v = base::json::parse((*ok)->Body);
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(v->at("id").as_string(), "12:34:56");
  EXPECT_EQ(v->at("w").as_int64(), 640);
  EXPECT_GT(v->at("image").as_string().size(), 100u);

  struct Case {
    std::string name;
    bool granted;
    wire::FetchQuery query;
    std::string body, window, fault;
    int code;
    std::string_view msg;
  } cases[] = {
      {"a query key, not granted", false, {{"w", {"1"}}}, "", ORVIK_WINDOW_BIN, "", 400, capture::kScreenOnlyText},
      {"a body", true, {}, "x", ORVIK_WINDOW_BIN, "", 400, capture::kScreenOnlyText},
      {"not granted", false, {}, "", ORVIK_WINDOW_BIN, "", 403, capture::kWindowNotGrantedText},
      {"no window executable", true, {}, "", "", "", 500, capture::kNoWindowProgramText},
      {"cannot start", true, {}, "", "/nonexistent/window", "", 409, capture::kWindowPictureFailedText},
      {"fails", true, {}, "", ORVIK_WINDOW_BIN, "exit", 409, capture::kWindowPictureFailedText},
      {"JSON then garbage", true, {}, "", ORVIK_WINDOW_BIN, "junk", 409, capture::kWindowPictureFailedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedEnv fault("ORVIK_WINDOW_FAULT", c.fault.empty() ? nullptr : c.fault.c_str());
    auto r = source(c.granted, c.window)->Fetch("screen", c.query, c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Code, c.code);
    EXPECT_EQ(r.error().Msg, c.msg);
  }

  // A window that says nothing is killed at the limit; a second fetch meanwhile is busy at once.
  std::string pidfile = base::files::join(::testing::TempDir(), "still-" + std::to_string(getpid()) + ".pid");
  std::remove(pidfile.c_str());
  base::testing::ScopedEnv silent("ORVIK_WINDOW_FAULT", "silence");
  base::testing::ScopedEnv pid("ORVIK_WINDOW_PIDFILE", pidfile.c_str());
  auto t0 = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] { return granted->Fetch("screen", {}, ""); });
  while (!base::files::exists(pidfile) && std::chrono::steady_clock::now() - t0 < base::testing::kHang) std::this_thread::sleep_for(10ms);
  auto busy = source(true)->Fetch("screen", {}, "");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Code, 429);
  EXPECT_EQ(busy.error().Msg, capture::kCaptureBusyText);
  ASSERT_EQ(slow.wait_for(base::testing::kHang), std::future_status::ready);
  auto r = slow.get();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, capture::kWindowPictureLimit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, 409);
  std::ifstream in(pidfile);
  int child = 0;
  in >> child;
  EXPECT_GT(child, 0);
  EXPECT_NE(::kill(child, 0), 0);  // killed and reaped
  // The slot is free again.
  EXPECT_TRUE(capture::captureSlot().held());
}

}  // namespace
}  // namespace media
