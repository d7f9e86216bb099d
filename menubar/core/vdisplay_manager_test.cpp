/*
 * Runs the display manager, the runtime calls beneath it and the countdown timer against a
 * simulated display server and a desktop read from JSON. Time is virtual: it moves when the
 * scheduler is turned, so the tests can demand exact milliseconds. A fixture builds the whole set
 * for each test, records the manager's callbacks in order, and empties the process-wide registry
 * at the end so that instance counts start from zero again. Scripts queued on the server before a
 * start decide when that display is listed, loses its mode or ends. One test forks a real child,
 * since the exit hook can only be seen in a process that exits.
 */
#include "menubar/core/vdisplay_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "menubar/core/testing.h"
#include "menubar/core/vdisplay_ax.h"
#include "menubar/core/vdisplay_desktop.h"
#include "menubar/core/vdisplay_sim.h"

namespace kelvane {
namespace {

using testing::errorOf;
using P = VirtualDisplayPreset;
using K = VirtualDisplayErrorKind;

// The expected frames in the tests are read off this scene: window 11 must come back to 100, 100,
// 800×600 and window 21 to 50, 60, 1000×700. A change here has to be followed there.
constexpr std::string_view kScene = R"({"apps": [
  {"bundle": "com.openai.codex", "name": "Codex", "pid": 101, "launch": 1700000000000,
   "windows": [{"number": 11, "title": "Chat", "frame": [100, 100, 800, 600]},
               {"number": 12, "title": "Notes", "frame": [300, 200, 700, 500]}],
   "focused": 0, "main": 0},
  {"bundle": "com.apple.Safari", "name": "Safari", "pid": 102, "launch": 1700000001000,
   "windows": [{"number": 21, "title": "Start", "frame": [50, 60, 1000, 700]}],
   "menus": [{"title": "File", "items": [{"title": "New Private Window"}, {"title": "New Tab"},
             {"title": "New Window", "spawns": {"title": "Blank", "frame": [40, 40, 900, 600]}, "delay": 300}]}]},
  {"bundle": "com.example.still", "name": "Still", "pid": 103,
   "windows": [{"number": 31, "title": "Fixed", "frame": [10, 40, 500, 400], "fixed": true}]},
  {"bundle": "com.example.later", "name": "Later", "pid": 104, "running": false,
   "windows": [{"number": 41, "title": "First", "frame": [200, 200, 600, 400]}]}
]})";

// Member order matters: the server is built on the scheduler and the runtime on the server.
// Destruction runs the other way, so the manager's handle goes before the things it works on.
struct Sim {
  VirtualScheduler sched;
  SimDisplayServer server{sched};
  SimSelectorRuntime rt{server};
  std::unique_ptr<FakeDesktop> desk;
  KelvaneVirtualDisplayManager::Ptr m;
  std::vector<std::string> events;

  explicit Sim(std::string_view scene = kScene) {
    auto d = FakeDesktop::fromJSON(sched, scene);
    EXPECT_TRUE(d) << errorOf(d);
    desk = std::move(*d);
    // The desktop is passed twice because it plays two parts, the accessibility calls and the
    // registry of applications.
    m = KelvaneVirtualDisplayManager::make({sched, rt, server, *desk, *desk}, 15, 1);
    m->onGraceStateChange = [this](std::optional<int> n) {
      // Events read "<seconds>@<ms>" while counting and "none@<ms>" when the countdown ends, so
      // one list checks both the order and the time.
      events.push_back(n ? std::to_string(*n) + "@" + std::to_string(sched.nowMs()) : "none@" + std::to_string(sched.nowMs()));
    };
    m->onGraceAutoTeardown = [this] { events.push_back("auto@" + std::to_string(sched.nowMs())); };
    m->onUnexpectedTermination = [this] { events.push_back("ended"); };
  }
  // The registry holds a strong reference to a manager with a live display. Without this call the
  // manager would outlive the fixture's scheduler and server, and be counted in the next test.
  ~Sim() { KelvaneVirtualDisplayManager::teardownAllActive(); }

  void start(P p = P::desktopCompact1440) {
    auto r = m->start(p);
    // A fatal assertion leaves this helper but not the test that called it, which goes on with the
    // failure recorded.
    ASSERT_TRUE(r) << errorOf(r);
  }
  // Dereferences without a check, so the window must be in the scene.
  Rect frame(const std::string& b, uint32_t n) { return desk->window(b, n)->frame; }
};

// ---- runtime ----

TEST(VirtualDisplayRuntime, SendsInOrderForThePhonePreset) {
  Sim s;
  // The counter belongs to the process, not to the fixture. Setting it makes the serial 42
  // whatever tests ran before.
  VirtualDisplayRuntime::setSerialCounter(41);
  auto r = VirtualDisplayRuntime::createDisplay(s.rt, P::iPhonePortrait, "Kelvane Virtual", "q", [] {});
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(r->serialNum, 42u);
  // The full sequence in order, with objects numbered as they are allocated. The descriptor's
  // limits are in pixels and the mode is in points: 430×932 at scale 2 gives 860×1864.
  std::vector<std::string> want = {
      "alloc CGVirtualDisplayDescriptor #1",
      "CGVirtualDisplayDescriptor#1 init",
      "CGVirtualDisplayDescriptor#1 setQueue: \"q\"",
      "CGVirtualDisplayDescriptor#1 setName: \"Kelvane Virtual\"",
      "CGVirtualDisplayDescriptor#1 setMaxPixelsWide: 860",
      "CGVirtualDisplayDescriptor#1 setMaxPixelsHigh: 1864",
      "CGVirtualDisplayDescriptor#1 setSizeInMillimeters: 71×154",
      "CGVirtualDisplayDescriptor#1 setVendorID: 19286",
      "CGVirtualDisplayDescriptor#1 setProductID: 1",
      "CGVirtualDisplayDescriptor#1 setSerialNum: 42",
      "CGVirtualDisplayDescriptor#1 setRedPrimary: (0.64,0.33)",
      "CGVirtualDisplayDescriptor#1 setGreenPrimary: (0.3,0.6)",
      "CGVirtualDisplayDescriptor#1 setBluePrimary: (0.15,0.06)",
      "CGVirtualDisplayDescriptor#1 setWhitePoint: (0.3127,0.329)",
      "CGVirtualDisplayDescriptor#1 setTerminationHandler: <block>",
      "alloc CGVirtualDisplay #2",
      "CGVirtualDisplay#2 initWithDescriptor: #1",
      "alloc CGVirtualDisplaySettings #3",
      "CGVirtualDisplaySettings#3 init",
      "alloc CGVirtualDisplayMode #4",
      "CGVirtualDisplayMode#4 initWithWidth:height:refreshRate: 430×932@60",
      "CGVirtualDisplaySettings#3 setHiDPI: 1",
      "CGVirtualDisplaySettings#3 setModes: [#4]",
      "CGVirtualDisplay#2 applySettings: #3",
      "CGVirtualDisplay#2 displayID",
  };
  // Compares just the first calls, as many as are expected; whatever the runtime is sent
  // afterwards is left out.
  std::vector<std::string> got(s.rt.calls.begin(), s.rt.calls.begin() + static_cast<long>(want.size()));
  EXPECT_EQ(got, want);
  // Only the display stays; the helpers are released.
  EXPECT_EQ(s.rt.liveObjects(), 1u);
  // The result owns the display, so dropping it must take the display off the server.
  r->display.reset();
  EXPECT_TRUE(s.server.live().empty());
}

TEST(VirtualDisplayRuntime, FailuresAndSerials) {
  // Each case spoils one thing in the simulated runtime. `allocates` tells the two groups apart: a
  // missing class or selector must be noticed before anything is allocated, while a nil object,
  // refused settings or a zero identifier shows up in the middle of the work.
  struct Case {
    const char* what;
    std::function<void(SimSelectorRuntime&)> knob;
    K want;
    bool allocates;
  } cases[] = {
      {"descriptor selector missing", [](auto& rt) { rt.missing.insert("CGVirtualDisplayDescriptor setWhitePoint:"); }, K::runtimeUnavailable, false},
      {"class missing", [](auto& rt) { rt.missing.insert("CGVirtualDisplayMode"); }, K::runtimeUnavailable, false},
      {"display nil", [](auto& rt) { rt.nilAlloc.insert("CGVirtualDisplay"); }, K::creationFailed, true},
      {"descriptor init nil", [](auto& rt) { rt.nilInit.insert("CGVirtualDisplayDescriptor init"); }, K::creationFailed, true},
      {"mode init nil", [](auto& rt) { rt.nilInit.insert("CGVirtualDisplayMode initWithWidth:height:refreshRate:"); }, K::settingsFailed, true},
      {"apply refused", [](auto& rt) { rt.applySettingsFails = true; }, K::settingsFailed, true},
      {"identifier 0", [](auto& rt) { rt.zeroDisplayID = true; }, K::creationFailed, true},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so the allocation and live counts belong to that case alone.
    Sim s;
    c.knob(s.rt);
    auto r = VirtualDisplayRuntime::createDisplay(s.rt, kDefaultPreset, "n", "q", [] {});
    EXPECT_EQ(errorOf(r), errorDescription(c.want)) << c.what;
    EXPECT_EQ(s.rt.allocations() > 0, c.allocates) << c.what;
    EXPECT_EQ(s.rt.liveObjects(), 0u) << c.what;   // nothing left behind
    EXPECT_TRUE(s.server.live().empty()) << c.what;  // a display made for a moment is gone
  }
  Sim s;
  VirtualDisplayRuntime::setSerialCounter(7);
  s.rt.applySettingsFails = true;
  EXPECT_FALSE(VirtualDisplayRuntime::createDisplay(s.rt, kDefaultPreset, "n", "q", [] {}));
  s.rt.applySettingsFails = false;
  auto ok = VirtualDisplayRuntime::createDisplay(s.rt, kDefaultPreset, "n", "q", [] {});
  EXPECT_EQ(ok->serialNum, 9u);  // the failed call used up 8
  // The serial after the largest 32-bit value must be 1: the wrap skips 0.
  VirtualDisplayRuntime::setSerialCounter(UINT32_MAX);
  EXPECT_EQ(VirtualDisplayRuntime::createDisplay(s.rt, kDefaultPreset, "n", "q", [] {})->serialNum, 1u);
}

// ---- life cycle ----

TEST(VirtualDisplayManager, StartWaitsForTheListingAndDescribesTheMode) {
  Sim s;
  EXPECT_EQ(s.m->currentModeDescription(), "未开启");
  // Listed at 200 ms, so the polls at 0, 40, 80, 120 and 160 ms fail and the sixth one succeeds,
  // exactly at 200.
  s.server.scripts.push_back({.listAfterMs = 200});
  auto r = s.m->start(P::desktopCompact1440);
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(s.sched.nowMs(), 200);
  EXPECT_EQ(r->bounds, (Rect{1512, 0, 1440, 900}));
  EXPECT_TRUE(s.m->isActive());
  // Points first, then pixels. 2880 is more than 1440, which brings in the HiDPI mark.
  EXPECT_EQ(s.m->currentModeDescription(), "1440×900 HiDPI (2880×1800px)");
  EXPECT_EQ(KelvaneVirtualDisplayManager::activeInstanceCount(), 1u);

  // The same preset again: nothing made, a countdown still cancelled.
  s.m->handleSessionDisconnected();
  // Read after the first start, so that equality below shows that the second one built nothing.
  size_t allocs = s.rt.allocations();
  auto again = s.m->start(P::desktopCompact1440);
  EXPECT_EQ(again->displayID, r->displayID);
  EXPECT_EQ(s.rt.allocations(), allocs);
  // The countdown reports 15 at once and the repeated start cancels it in the same millisecond; no
  // virtual time passes between them.
  EXPECT_EQ(s.events, (std::vector<std::string>{"15@200", "none@200"}));

  s.m->teardown(true);
  EXPECT_FALSE(s.m->isActive());
  EXPECT_EQ(s.m->currentBounds(), Rect{});
  EXPECT_EQ(KelvaneVirtualDisplayManager::activeInstanceCount(), 0u);
  EXPECT_TRUE(s.server.live().empty());
}

TEST(VirtualDisplayManager, ReadinessEdges) {
  {  // Never listed: 100 waits of 40 ms.
    Sim s;
    s.server.scripts.push_back({.neverList = true});
    EXPECT_EQ(errorOf(s.m->start(kDefaultPreset)), errorDescription(K::activationTimedOut));
    EXPECT_EQ(s.sched.nowMs(), 4000);
    EXPECT_FALSE(s.m->isActive());
    EXPECT_EQ(KelvaneVirtualDisplayManager::activeInstanceCount(), 0u);
    // The display that timed out was owned by the start's local result and must be gone from the
    // server as well.
    EXPECT_TRUE(s.server.live().empty());
  }
  {  // The same bound on steps.
    Sim s;
    s.server.scripts.push_back({.neverList = true});
    std::optional<base::Result<StartedDisplay>> got;
    s.m->startAsync(kDefaultPreset, [&](auto r) { got = std::move(r); });
    // Runs every scheduled step; without it the steps would stay queued and `got` empty.
    s.sched.drain();
    ASSERT_TRUE(got);
    EXPECT_EQ(errorOf(*got), errorDescription(K::activationTimedOut));
    EXPECT_EQ(s.sched.nowMs(), 4000);
    // Each poll reads the online list once, so 100 reads prove that no poll follows the last
    // sleep.
    EXPECT_EQ(s.server.onlineReads, 100);
    EXPECT_TRUE(s.server.live().empty());
  }
  {  // Without a mode: ready at the third good check.
    Sim s;
    s.server.scripts.push_back({.noMode = true});
    ASSERT_TRUE(s.m->start(kDefaultPreset));
    // Good polls at 0, 40 and 80 ms: the third one is accepted though the mode is missing.
    EXPECT_EQ(s.sched.nowMs(), 80);
    // With no mode to read, the text is the preset's label and has no pixel figures.
    EXPECT_EQ(s.m->currentModeDescription(), "1440×900 HiDPI");
  }
  {  // Too small never counts.
    Sim s;
    // Below the 320×240 minimum, so the good count stays at 0 and the start runs into its time
    // limit.
    s.server.scripts.push_back({.size = Size{300, 200}});
    EXPECT_FALSE(s.m->start(kDefaultPreset));
  }
  {  // The asynchronous start on steps.
    Sim s;
    s.server.scripts.push_back({.listAfterMs = 120});
    std::optional<base::Result<StartedDisplay>> got;
    s.m->startAsync(P::iPhonePortrait, [&](auto r) { got = std::move(r); });
    // The first poll happens inside the call and fails, so the result can only come from a later
    // step.
    EXPECT_FALSE(got);
    s.sched.drain();
    ASSERT_TRUE(got && *got) << (got ? errorOf(*got) : "none");
    EXPECT_EQ((*got)->bounds, (Rect{1512, 0, 430, 932}));
    EXPECT_EQ(s.sched.nowMs(), 120);
    // The asynchronous teardown waits for the display to leave the lists.
    bool off = false;
    auto id = s.m->displayID();
    s.server.find(id)->script.unlistAfterMs = 100;
    s.m->teardownAsync(true, [&] { off = true; });
    EXPECT_FALSE(off);
    // The state is cleared at once; just the report waits for the server.
    EXPECT_FALSE(s.m->isActive());
    s.sched.drain();
    EXPECT_TRUE(off);
    // The teardown began at 120 ms. The display leaves the lists 100 ms later, between two polls,
    // so the one at 120 + 3 × 40 = 240 ms is the first to miss it.
    EXPECT_EQ(s.sched.nowMs(), 240);
  }
}

TEST(VirtualDisplayManager, ASwitchCarriesTheWindowsAndTheirFirstFrames) {
  Sim s;
  s.start();
  ASSERT_TRUE(s.m->moveWindowToVirtualDisplay("com.openai.codex"));
  // The second move of the same application takes its other window, so both 11 and 12 end up
  // tracked.
  ASSERT_TRUE(s.m->moveWindowToVirtualDisplay("com.openai.codex"));
  ASSERT_EQ(s.m->trackedWindows().size(), 2u);
  uint32_t old = s.m->displayID();
  auto r = s.m->switchPreset(P::desktopHD1920);
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_NE(r->displayID, old);
  EXPECT_EQ(r->bounds, (Rect{1512, 0, 1920, 1080}));
  ASSERT_EQ(s.m->trackedWindows().size(), 2u);
  // The switch sent the windows home and then placed them again, so they must fit the new display
  // and not just the old one.
  for (uint32_t n : {11u, 12u}) EXPECT_TRUE(frameIsInsideDisplay(s.frame("com.openai.codex", n), r->bounds)) << n;
  // Both windows return to their places from before the first move. This fails if the remembered
  // frames are lost when the old display is forgotten.
  EXPECT_EQ(s.m->restoreWindowToMainDisplay("com.openai.codex"), 2);
  EXPECT_EQ(s.frame("com.openai.codex", 11), (Rect{100, 100, 800, 600}));
  EXPECT_EQ(s.frame("com.openai.codex", 12), (Rect{300, 200, 700, 500}));
}

TEST(VirtualDisplayManager, AnAsynchronousSwitchCarriesTheWindows) {
  Sim s;
  s.start();
  ASSERT_TRUE(s.m->moveWindowToVirtualDisplay("com.openai.codex"));
  ASSERT_TRUE(s.m->moveWindowToVirtualDisplay("com.apple.Safari"));
  s.server.defaults.unlistAfterMs = 100;
  std::optional<base::Result<StartedDisplay>> got;
  s.m->switchPresetAsync(P::iPadMiniLandscape, [&](auto r) { got = std::move(r); });
  // Carries the switch through all its steps: waiting for the old display to leave, creating the
  // new one, polling it and moving the windows.
  s.sched.drain();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->bounds, (Rect{1512, 0, 1133, 744}));
  // Exactly one live display: the old one was released and the new one was made once.
  EXPECT_EQ(s.server.live().size(), 1u);
  EXPECT_EQ(s.m->trackedWindows().size(), 2u);
  for (auto [b, n] : {std::pair{"com.openai.codex", 11u}, std::pair{"com.apple.Safari", 21u}})
    EXPECT_TRUE(frameIsInsideDisplay(s.frame(b, n), (*got)->bounds)) << b;
  // Two windows, one from each application.
  EXPECT_EQ(s.m->restoreAllWindowsToMainDisplay(), 2);
  EXPECT_EQ(s.frame("com.apple.Safari", 21), (Rect{50, 60, 1000, 700}));
}

TEST(VirtualDisplayManager, TheSystemEndingTheDisplay) {
  Sim s;
  // Ends the display from the server's side at 500 ms, while a window is tracked and a countdown
  // is running.
  s.server.scripts.push_back({.endAfterMs = 500});
  s.start();
  ASSERT_TRUE(s.m->moveWindowToVirtualDisplay("com.apple.Safari"));
  s.m->handleSessionDisconnected();
  // Taken after the move, so any later difference would come from handling the end.
  int calls = s.desk->axCalls;
  s.sched.runUntil(600);
  EXPECT_FALSE(s.m->isActive());
  EXPECT_EQ(s.m->displayID(), 0u);
  EXPECT_TRUE(s.m->trackedWindows().empty());
  EXPECT_TRUE(s.m->savedWindowFrames().empty());
  EXPECT_EQ(KelvaneVirtualDisplayManager::activeInstanceCount(), 0u);
  EXPECT_EQ(s.desk->axCalls, calls);  // nothing moved back
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "ended"), 1);
  EXPECT_EQ(s.events.back(), "ended");
  // The cancelled countdown is reported first, at the moment of the end, and the end itself after
  // it.
  EXPECT_EQ(s.events[s.events.size() - 2], "none@500");
}

TEST(VirtualDisplayManager, ADisplayEndingWhileStarting) {
  Sim s;
  // The display ends at 100 ms, before its listing at 400, so no poll can succeed and the start
  // takes its full 4000 ms.
  s.server.scripts.push_back({.listAfterMs = 400, .endAfterMs = 100});
  EXPECT_EQ(errorOf(s.m->start(kDefaultPreset)), errorDescription(K::activationTimedOut));
  // The end report kept posting itself again while the start was busy. Draining lets it run once
  // more, and it finds no adopted display with its token.
  s.sched.drain();
  EXPECT_EQ(s.events, std::vector<std::string>{});  // it never was the manager's display
  EXPECT_FALSE(s.m->isActive());
  ASSERT_TRUE(s.m->start(kDefaultPreset));  // and the next one is unaffected
  // Gives any leftover report the chance to hit the new display, whose token is different.
  s.sched.drain();
  EXPECT_TRUE(s.m->isActive());
}

TEST(VirtualDisplayManager, AWaitRefusesReentry) {
  Sim s;
  s.server.scripts.push_back({.listAfterMs = 400});
  std::string inner;
  // Both tasks run inside the wait of the start below, which needs 400 ms. The first must get the
  // busy error and the second must change nothing.
  s.sched.postAfter(100, [&] { inner = errorOf(s.m->start(P::iPhonePortrait)); });
  s.sched.postAfter(200, [&] { s.m->teardown(true); });
  ASSERT_TRUE(s.m->start(kDefaultPreset));
  EXPECT_EQ(inner, kVirtualDisplayBusyText);
  EXPECT_TRUE(s.m->isActive());
  EXPECT_EQ(s.m->preset(), kDefaultPreset);
  // One display: the refused start made none, and the refused teardown did not release the one
  // being started.
  EXPECT_EQ(s.server.live().size(), 1u);
}

TEST(VirtualDisplayManager, AChildExitingWithALiveDisplay) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Plain static values have no destructor, so the journal can still use them while the process
    // is exiting.
    static int out;
    static FakeDesktop* desk;
    out = fds[1];
    // Destroying the fixture would release the display itself and leave the exit hook nothing to
    // do.
    auto* s = new Sim;  // left alive for the exit hooks
    desk = s->desk.get();
    // The exit hook's release is reported with the accessibility calls made since the countdown.
    s->server.journal = [](const std::string& line) {
      // Only release lines carry the number of accessibility calls; other lines pass through as
      // they are.
      std::string l = line + (line.starts_with("release") ? " ax " + std::to_string(desk->axCalls) : "") + "\n";
      (void)!::write(out, l.data(), l.size());
    };
    // _exit skips the exit hooks, so a failed preparation writes no release line. The codes 3, 4
    // and 5 tell the parent which step went wrong.
    if (!s->m->start(kDefaultPreset)) ::_exit(3);
    if (!s->m->moveWindowToVirtualDisplay("com.openai.codex")) ::_exit(4);
    s->m->handleSessionDisconnected();
    // Set back after the preparation, so the count in the release line covers the exit alone.
    desk->axCalls = 0;
    // Exiting with a countdown running must not call back; if it does, the child ends with code 5.
    s->m->onGraceStateChange = [](std::optional<int>) { ::_exit(5); };
    // std::exit runs the registered hooks, which is what this test is after.
    std::exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reads until end of file, which comes when the last write end is closed. The parent has closed
  // its own copy, so the child's exit ends the loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The same display is created and released, with no accessibility call at exit although a window
  // had been moved.
  EXPECT_EQ(got, "create 2\nrelease 2 ax 0\n");
}

// ---- countdown ----

TEST(VirtualDisplayGrace, CountsDownThenTearsDown) {
  Sim s;
  s.start();
  ASSERT_TRUE(s.m->moveWindowToVirtualDisplay("com.openai.codex"));
  EXPECT_TRUE(s.events.empty());  // no countdown ran, so the move reported nothing
  int64_t t0 = s.sched.nowMs();
  s.m->handleSessionDisconnected();
  EXPECT_EQ(s.events, std::vector<std::string>{"15@" + std::to_string(t0)});
  // If this restarted the countdown, a second 15 would show up in the events.
  s.m->handleSessionDisconnected();  // not restarted
  s.sched.drain();
  std::vector<std::string> want;
  // 15 at t0, 14 at t0 + 1000, down to 1 at t0 + 14000. The expiry follows at t0 + 15000.
  for (int n = 15; n >= 1; --n) want.push_back(std::to_string(n) + "@" + std::to_string(t0 + (15 - n) * 1000));
  // The end is reported after the teardown, not at the expiry, hence the 80 ms on top.
  want.push_back("none@" + std::to_string(t0 + 15080));  // after the restore's pause
  want.push_back("auto@" + std::to_string(t0 + 15080));
  EXPECT_EQ(s.events, want);
  EXPECT_FALSE(s.m->isActive());
  EXPECT_EQ(s.m->graceRemainingSeconds(), std::nullopt);
  EXPECT_EQ(s.frame("com.openai.codex", 11), (Rect{100, 100, 800, 600}));
}

TEST(VirtualDisplayGrace, ReconnectCancelAndMoves) {
  Sim s;
  s.m->handleSessionDisconnected();  // display off: nothing
  EXPECT_FALSE(s.m->isGraceTimerActive());
  s.start();
  s.m->handleSessionDisconnected();
  // Three ticks have passed by 3000 ms, so 12 seconds are left.
  s.sched.runUntil(3000);
  EXPECT_EQ(s.m->graceRemainingSeconds(), 12);
  EXPECT_TRUE(s.m->handleSessionReconnected());
  // The second call finds no countdown and adds no second "none" to the events.
  EXPECT_FALSE(s.m->handleSessionReconnected());
  // Goes past the time at which the old countdown would have expired; the display must still be
  // there.
  s.sched.drain();
  EXPECT_TRUE(s.m->isActive());
  EXPECT_EQ(s.events, (std::vector<std::string>{"15@0", "14@1000", "13@2000", "12@3000", "none@3000"}));

  s.events.clear();
  s.m->handleSessionDisconnected();
  // Moving a window ends the countdown by itself, without a reconnect, and the listener is told at
  // the same moment.
  ASSERT_TRUE(s.m->moveWindowToVirtualDisplay("com.apple.Safari"));
  EXPECT_FALSE(s.m->isGraceTimerActive());
  EXPECT_EQ(s.events, (std::vector<std::string>{"15@3000", "none@3000"}));
}

TEST(VirtualDisplayGrace, TimerRounding) {
  VirtualScheduler sched;
  // 2.5 s at a tick of 1 rounds up to three ticks and expires at 3000 ms. A duration of 0 is
  // raised to 0.05 s, which still takes one whole tick of 1000 ms.
  struct Case { double d, t; std::vector<int> ticks; int64_t expiry; } cases[] = {
      {2.5, 1, {3, 2, 1}, 3000},
      {0, 1, {1}, 1000},
      {0.1, 0, {1}, 100},  // a tick of 0 is 20 ms: five ticks
  };
  for (const auto& c : cases) {
    VirtualDisplayGraceTimer t(sched, c.d, c.t);
    std::vector<int> ticks;
    int64_t start = sched.nowMs(), expiry = -1;
    t.start([&](int n) { ticks.push_back(n); }, [&] { expiry = sched.nowMs() - start; });
    sched.drain();
    // With 20 ms ticks the time left rounds up to 1 on each delivery, so equal values are folded
    // into one before the comparison.
    if (c.t == 0) ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    EXPECT_EQ(ticks, c.ticks) << c.d;
    EXPECT_EQ(expiry, c.expiry) << c.d;
    EXPECT_FALSE(t.isActive());
  }
  // A cancel after a tick was posted wins over it.
  VirtualDisplayGraceTimer t(sched, 3, 1);
  int ticks = 0;
  t.start([&](int) { ++ticks; }, [] { FAIL() << "expired"; });
  // Falls on the same millisecond as the first tick, and is scheduled after it.
  sched.postAfter(1000, [&] { EXPECT_TRUE(t.cancel()); });
  sched.drain();
  // The one call is the starting value, which start() delivers at once.
  EXPECT_EQ(ticks, 1);
}

}  // namespace
}  // namespace kelvane
