// The X11 desktop on a private Xvfb server with openbox and test windows of our own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>

#include "base/e2e.h"
#include "base/process.h"
#include "base/testing.h"
#include "menubar/core/apps.h"
#include "menubar/core/testing.h"
#include "menubar/core/x11_apps.h"

extern char** environ;

namespace kelvane {
namespace {

using base::e2e::eventually;

using base::testing::kHang;
constexpr std::string_view kReady = "openbox-ready";

// One Xvfb server on a display it picks itself, with openbox managing it.
class XServer {
 public:
  XServer() {
    base::SpawnOptions o;
    o.pipeStdout = true;
    o.stderrToNull = true;
    auto x = base::spawn({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"}, o);
    if (!x) return;
    xvfb_ = std::move(*x);
    auto n = xvfb_.readLine(kHang, 16);
    if (!n) return;
    display = ":" + *n;
    // The manager announces itself before it takes windows; it runs its start-up command once
    // it does.
    base::SpawnOptions w;
    w.env = env();
    w.stderrToNull = true;
    w.pipeStdout = true;
    auto ob = base::spawn({"openbox", "--sm-disable", "--startup", "echo " + std::string(kReady)}, w);
    if (!ob) return;
    wm_ = std::move(*ob);
    for (;;) {
      auto line = wm_.readLine(kHang, 4096);
      if (!line) return;
      if (*line == kReady) break;
    }
    auto d = X11Desktop::connect(display);
    if (!d) return;
    desk = std::move(*d);
    if (!desk->managed()) desk.reset();
  }
  std::vector<std::string> env() const {
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p)
      if (std::string_view(*p).substr(0, 8) != "DISPLAY=") e.emplace_back(*p);
    e.push_back("DISPLAY=" + display);
    return e;
  }
  // A test window; its window id once the window manager lists it. Closing it waits until the
  // manager has let it go: the server hands a freed id to the next window, and a manager that
  // still holds the old one would treat the new window as the old.
  struct Window {
    XServer* server = nullptr;
    base::Child child;
    uint32_t id = 0;
    int32_t pid() const { return child.pid(); }
    ~Window() {
      child = {};
      if (server && server->desk) eventually([&] { return !server->find(id); }, kHang);
    }
  };
  std::unique_ptr<Window> open(std::vector<std::string> args) {
    args.insert(args.begin(), KELVANE_TESTWIN);
    base::SpawnOptions o;
    o.env = env();
    o.pipeStdin = true;
    o.pipeStdout = true;
    auto c = base::spawn(args, o);
    if (!c) return nullptr;
    auto w = std::make_unique<Window>();
    w->child = std::move(*c);
    auto line = w->child.readLine(kHang, 64);
    if (!line || !line->starts_with("window ")) return nullptr;
    w->id = static_cast<uint32_t>(std::stoul(line->substr(7)));
    w->server = this;
    if (!eventually([&] { return find(w->id).has_value(); }, kHang)) return nullptr;
    return w;
  }
  std::optional<X11Window> find(uint32_t id) {
    for (auto& x : desk->clients())
      if (x.id == id) return x;
    return std::nullopt;
  }

  std::string display;
  std::unique_ptr<X11Desktop> desk;

 private:
  base::Child xvfb_, wm_;
};

class X11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new XServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->desk) << "Xvfb with openbox did not start"; }
  X11Desktop& desk() { return *server->desk; }
  static XServer* server;
};
XServer* X11::server = nullptr;

TEST_F(X11, RunningAppsWithActiveAndHiddenWindows) {
  auto codex = server->open({"--class", "Codex", "--title", "Chat", "--pos", "40,40"});
  auto slack = server->open({"--class", "Slack", "--instance", "slack", "--title", "general", "--iconic"});
  ASSERT_TRUE(codex);
  ASSERT_TRUE(slack);
  // Minimised, and past the window manager's animation.
  ASSERT_TRUE(eventually([&] { return server->find(slack->id)->hidden && !server->find(slack->id)->viewable; }, kHang));

  X11RunningApps apps(desk());
  apps.activate(codex->pid());
  ASSERT_TRUE(eventually([&] { return desk().activeWindow() == codex->id; }, kHang));
  Selection sel;
  auto snap = RunningAppInspector::snapshot(apps, sel);
  EXPECT_EQ(snap[Source::codex], (AppRuntimeStatus{true, true, false, codex->pid(), "com.openai.codex"}));
  EXPECT_EQ(snap[Source::slack], (AppRuntimeStatus{true, false, true, slack->pid(), "com.tinyspeck.slackmacgap"}));
  EXPECT_FALSE(snap[Source::claude].running);
  EXPECT_EQ(snap[Source::claude].pid, std::nullopt);

  // Unhiding restores the minimised window.
  apps.unhide(slack->pid());
  EXPECT_TRUE(eventually([&] { return !server->find(slack->id)->hidden; }, kHang));
}

TEST_F(X11, ShareableWindowsAndTheirGrants) {
  auto chat = server->open({"--class", "Codex", "--title", "Chat", "--size", "500x400", "--pos", "100,80"});
  auto notes = server->open({"--class", "Codex", "--title", "Notes", "--size", "300x200", "--pos", "700,80"});
  auto hidden = server->open({"--class", "Codex", "--title", "Away", "--iconic"});
  auto dock = server->open({"--class", "Codex", "--title", "Panel", "--type", "dock", "--size", "200x30"});
  auto other = server->open({"--class", "Slack", "--title", "general"});
  ASSERT_TRUE(chat && notes && hidden && dock && other);
  ASSERT_TRUE(eventually([&] { return server->find(hidden->id)->hidden; }, kHang));

  X11ScreenCapture cap(desk());
  auto windows = cap.shareableWindows();
  ASSERT_TRUE(windows);
  std::map<uint32_t, WindowGrant> grants;
  for (const auto& w : *windows)
    if (auto g = shareableGrant(w, {"com.openai.codex"}, cap)) grants[w.number] = *g;
  ASSERT_EQ(grants.size(), 2u);  // not the minimised one, not the dock, not Slack's
  auto launched = processLaunchDateMs("/proc", chat->pid());
  ASSERT_TRUE(launched);
  EXPECT_EQ(grants[chat->id].id, windowGrantID(chat->pid(), chat->id, *launched));
  EXPECT_EQ(grants[chat->id].title, "Codex · Chat  #" + std::to_string(chat->id));
  EXPECT_EQ(grants[notes->id].title, "Codex · Notes  #" + std::to_string(notes->id));
  EXPECT_EQ(grants[chat->id].bundle, "com.openai.codex");
  for (const auto& w : *windows) {
    if (w.number != chat->id) continue;
    EXPECT_EQ(w.frame.width, 500);
    EXPECT_EQ(w.frame.height, 400);
  }
}

TEST_F(X11, TheWindowsPictureScaled) {
  auto red = server->open({"--class", "Codex", "--title", "Red", "--size", "300x200", "--color", "ff0000"});
  ASSERT_TRUE(red);
  X11ScreenCapture cap(desk());
  auto windows = cap.shareableWindows();
  ASSERT_TRUE(windows);
  const ShareableWindow* w = nullptr;
  for (const auto& x : *windows)
    if (x.number == red->id) w = &x;
  ASSERT_TRUE(w);
  PixelSize px = snapshotPixels(w->frame.width, w->frame.height);
  EXPECT_EQ(px, (PixelSize{600, 400}));
  std::optional<RgbaImage> img;
  ASSERT_TRUE(eventually([&] {
    auto r = cap.capture(*w, px.width, px.height);
    if (!r) return false;
    img = std::move(*r);
    return img->pixels[0] == 255;  // painted once the server drew it
  }, kHang));
  EXPECT_EQ(img->width, 600);
  EXPECT_EQ(img->height, 400);
  size_t mid = (200 * 600 + 300) * 4;
  EXPECT_EQ(std::vector<uint8_t>(img->pixels.begin() + mid, img->pixels.begin() + mid + 4),
            (std::vector<uint8_t>{255, 0, 0, 255}));
  auto png = encodePNG(*img);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

TEST_F(X11, TheDeveloperToolListsTheGrants) {
  auto chat = server->open({"--class", "Codex", "--title", "Tool chat", "--pos", "60,60"});
  auto notes = server->open({"--class", "Codex", "--title", "Tool notes", "--pos", "600,60"});
  ASSERT_TRUE(chat && notes);
  base::testing::TempDir tmp;
  base::SpawnOptions o;
  o.env = server->env();
  o.env->push_back("XDG_DATA_HOME=" + tmp.path());
  auto r = base::run({KELVANE_DEV, "choose-window", "--codex"}, kHang, {}, 1 << 20, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.ok()) << r->err;
  for (const auto* w : {chat.get(), notes.get()}) {
    std::string id = std::to_string(w->pid()) + ":" + std::to_string(w->id) + ":";
    EXPECT_NE(r->out.find(id), std::string::npos) << r->out;
  }
  EXPECT_NE(r->out.find("Codex · Tool notes  #" + std::to_string(notes->id)), std::string::npos) << r->out;
}

}  // namespace
}  // namespace kelvane
