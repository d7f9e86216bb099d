/*
 * Runs the virtual display manager and the window access helpers against a simulated display
 * server and a fake desktop written as JSON. A fixture turns the JSON into apps and windows,
 * builds the manager on top and, unless told not to, starts the display. Calls then go to the
 * manager or the helpers, and the checks compare the returned record or error with the frames left
 * on the fake desktop. One simulated scheduler supplies the time, so waits cost nothing real. The
 * manager keeps its records between calls, which makes the order of calls within a test part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include "menubar/core/testing.h"
#include "menubar/core/vdisplay_ax.h"
#include "menubar/core/vdisplay_desktop.h"
#include "menubar/core/vdisplay_manager.h"
#include "menubar/core/vdisplay_sim.h"

namespace kelvane {
namespace {

using testing::errorOf;
using K = VirtualDisplayErrorKind;
namespace AX = VirtualWindowAX;

// Member order matters here: the server is built on the scheduler and the runtime on the server.
// Destruction runs in reverse, so the manager pointer is released before the desktop and the
// simulation it refers to.
struct Desk {
  VirtualScheduler sched;
  SimDisplayServer server{sched};
  SimSelectorRuntime rt{server};
  std::unique_ptr<FakeDesktop> desk;
  KelvaneVirtualDisplayManager::Ptr m;

  // `apps` is the inside of the JSON array, so several apps are separated by commas. `extra` is
  // pasted in front of the "apps" key and has to end with its own comma, as in `"windowNumbers":
  // false, `.
  explicit Desk(std::string_view apps, bool start = true, std::string_view extra = "") {
    auto d = FakeDesktop::fromJSON(sched, std::string("{") + std::string(extra) + "\"apps\": [" + std::string(apps) + "]}");
    EXPECT_TRUE(d) << errorOf(d);
    desk = std::move(*d);
    // The same fake is passed twice because it fills two of the manager's dependencies, so a
    // change made to it by a test shows through both.
    m = KelvaneVirtualDisplayManager::make({sched, rt, server, *desk, *desk});
    if (start) {
      EXPECT_TRUE(m->start(kDefaultPreset));
    }
  }
  // The body runs before any member is destroyed, so the scheduler, server and desktop still exist
  // while the display is torn down.
  ~Desk() { KelvaneVirtualDisplayManager::teardownAllActive(); }
  Rect frame(const std::string& b, uint32_t n) { return desk->window(b, n)->frame; }
  Rect v() { return m->currentBounds(); }
  // Makes the callback interface synchronous. Draining the scheduler runs the queued waits and
  // polls, so the callback has normally filled `got` by then; a callback that was not called
  // becomes the error "no answer" instead of reading an empty optional.
  base::Result<VirtualWindowRecord> open(const std::string& b) {
    std::optional<base::Result<VirtualWindowRecord>> got;
    m->openDedicatedWindowOnVirtualDisplay(b, [&](auto r) { got = std::move(r); });
    sched.drain();
    if (!got) return base::fail("no answer");
    return *got;
  }
};

// "focused" and "main" are zero-based positions in the window list, not window numbers: 0 means
// window 11. That is why the first move of this app takes 11 and the next one 12. The launch time
// is needed for the records to carry a grant.
constexpr std::string_view kCodex = R"({"bundle": "com.openai.codex", "name": "Codex", "pid": 101, "launch": 1700000000000,
   "windows": [{"number": 11, "title": "Chat", "frame": [100, 100, 800, 600]},
               {"number": 12, "title": "Notes", "frame": [300, 200, 700, 500]}], "focused": 0, "main": 0})";

// ---- window access ----

TEST(VirtualWindowAX, StandardWindowsAndNumbers) {
  // One window for each rule: the floating panel is dropped by its subrole and "Thin" by its width
  // of 119, while a dialog and a window with no subrole at all are kept. Position 3 is the dialog,
  // both focused and main, which moves it ahead of "Main".
  Desk d(R"({"bundle": "a", "pid": 1, "windows": [
      {"number": 1, "title": "Main", "frame": [0, 0, 400, 400]},
      {"number": 2, "title": "Panel", "frame": [0, 0, 400, 400], "subrole": "AXFloatingWindow"},
      {"number": 3, "title": "Thin", "frame": [0, 0, 119, 400]},
      {"number": 4, "title": "Dialog", "frame": [500, 0, 300, 300], "subrole": "AXDialog"},
      {"number": 5, "title": "", "frame": [0, 500, 300, 300], "subrole": null}],
      "focused": 3, "main": 3})",
         false);
  auto ws = AX::standardWindows(*d.desk, 1);
  std::vector<std::string> titles;
  for (auto w : ws) titles.push_back(AX::stringAttr(*d.desk, w, "AXTitle").value_or("?"));
  EXPECT_EQ(titles, (std::vector<std::string>{"Dialog", "Main", ""}));  // focused = main, once and first
  EXPECT_EQ(AX::windowID(*d.desk, ws[0], 1), 4u);
}

TEST(VirtualWindowAX, NumbersFromTheWindowList) {
  // No private lookup and no names in the list: the first close-enough window of the process.
  Desk d(R"({"bundle": "a", "pid": 1, "windows": [
      {"number": 7, "title": "Doc", "frame": [10, 10, 500, 400], "listed": false},
      {"number": 8, "title": "Other", "frame": [12, 11, 500, 401], "listName": ""},
      {"number": 9, "title": "Third", "frame": [10, 10, 500, 400], "listName": ""}]},
      {"bundle": "b", "pid": 2, "windows": [{"number": 20, "title": "Doc", "frame": [10, 10, 500, 400]}]})",
         false, R"("windowNumbers": false, )");
  // Window 7 is missing from the window list, so its number must be inferred from frames. Entry 8
  // differs by 2 in x, 1 in y and 1 in height, a sum of 4; entry 9 matches exactly; entry 20
  // matches too but belongs to another process.
  auto ws = AX::standardWindows(*d.desk, 1);
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(AX::windowID(*d.desk, ws[0], 1), 8u);  // distance 4, untitled entry matches any title
  d.desk->apps[0].windows[0].title = "";
  EXPECT_EQ(AX::windowID(*d.desk, ws[0], 1), 9u);  // untitled element: only the closest within 12
  // Both candidates now lie too far from the element at x = 10: 20 and 30 points, against the
  // limit of 12. No match is reported as number 0.
  d.desk->apps[0].windows[1].frame = {30, 10, 500, 400};
  d.desk->apps[0].windows[2].frame = {40, 10, 500, 400};
  EXPECT_EQ(AX::windowID(*d.desk, ws[0], 1), 0u);
}

// Each case is a menu bar and the title that must be found. Together they fix the precedence: an
// exact title, compared without case or surrounding white space, beats a prefix match even from a
// later-ranked menu, and among equal matches the priority menus come first. Disabled items are
// passed over.
TEST(VirtualWindowAX, NewWindowMenuSearch) {
  struct Case {
    const char* what;
    std::string bundle;
    std::string menus;
    std::string want;  // the title of the item found, or "" for none
  } cases[] = {
      {"prefix when the exact one is disabled", "x",
       R"([{"title": "File", "items": [{"title": "New Window", "enabled": false}, {"title": "New Window…"}]}])", "New Window…"},
      {"excluded prefix", "x", R"([{"title": "File", "items": [{"title": "New Window with Profile"}]}])", ""},
      {"private window and tab only", "x",
       R"([{"title": "File", "items": [{"title": "New Private Window"}, {"title": "New Tab"}]}])", ""},
      {"an exact title later wins", "x",
       R"([{"title": "Edit", "items": [{"title": "  NEW WINDOW \n"}]}, {"title": "File", "items": [{"title": "New Window Here"}]}])",
       "  NEW WINDOW \n"},
      {"priority menus first", "x",
       R"([{"title": "View", "items": [{"title": "新建窗口"}]}, {"title": "窗口", "items": [{"title": "New Empty Window"}]}])",
       "New Empty Window"},
      {"a submenu resolves to its first enabled titled item", "x",
       R"([{"title": "Shell", "items": [{"title": "New Window", "items": [{"title": ""}, {"title": "Off", "enabled": false}, {"title": "Basic"}]}]}])",
       "Basic"},
      {"the Apple menu is skipped", "x", R"([{"title": "Apple", "items": [{"title": "New Window"}]}])", ""},
      {"Terminal's Command-N", "com.apple.Terminal",
       R"([{"title": "Shell", "items": [{"title": "Neu", "key": "n", "mods": 1}, {"title": "Neues Fenster", "key": "n", "mods": 0}]}])",
       "Neues Fenster"},
      {"Command-N elsewhere is not used", "x",
       R"([{"title": "Shell", "items": [{"title": "Neues Fenster", "key": "N", "mods": 0}]}])", ""},
  };
  for (const auto& c : cases) {
    // The bundle goes both into the JSON and into the search, because the Command-N fallback
    // depends on it: the same kind of item is found for Terminal and ignored for "x".
    Desk d(R"({"bundle": ")" + c.bundle + R"(", "pid": 5, "menus": )" + c.menus + "}", false);
    auto item = AX::findNewWindowMenuItem(*d.desk, 5, c.bundle);
    // An item found without a title reads as "?", which keeps it distinct from the empty string
    // that stands for no item.
    EXPECT_EQ(item ? AX::stringAttr(*d.desk, *item, "AXTitle").value_or("?") : "", c.want) << c.what;
  }
}

// The ID joins process, window number and launch time, so all three must be known. The title falls
// back step by step: an empty window title becomes the app name, and an empty app name the bundle,
// which gives "b · b  #9".
TEST(VirtualWindowAX, Grant) {
  DesktopApp app{"com.openai.codex", "Codex", 321, false, false, true, 1700000000123};
  auto g = AX::makeWindowGrant("com.openai.codex", app, 4242, "Chat");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->title, "Codex · Chat  #4242");
  EXPECT_EQ(g->id, "321:4242:1700000000123");
  EXPECT_EQ(AX::makeWindowGrant("b", {"b", "", 1, false, false, true, 5}, 9, "")->title, "b · b  #9");
  EXPECT_FALSE(AX::makeWindowGrant("b", app, 0, "x"));
  // Without a launch date the ID can't be formed, so there is no grant, just as with window number
  // 0 above.
  app.launchDateMs.reset();
  EXPECT_FALSE(AX::makeWindowGrant("b", app, 9, "x"));
}

// ---- moving ----

TEST(VirtualDisplayWindows, MovingRefusals) {
  {
    Desk d(kCodex, false);
    EXPECT_EQ(errorOf(d.m->moveWindowToVirtualDisplay("com.openai.codex")), errorDescription(K::notActive));
  }
  {
    Desk d(kCodex);
    // The display is running here, so the refusals come from the missing accessibility trust
    // alone. The query for windows on the display answers false instead of failing.
    d.desk->isTrusted = false;
    EXPECT_EQ(errorOf(d.m->moveWindowToVirtualDisplay("com.openai.codex")), errorDescription(K::accessibilityRequired));
    EXPECT_EQ(errorOf(d.m->restoreWindowToMainDisplay("com.openai.codex")), errorDescription(K::accessibilityRequired));
    EXPECT_EQ(errorOf(d.open("com.openai.codex")), errorDescription(K::accessibilityRequired));
    EXPECT_FALSE(d.m->hasWindowOnVirtualDisplay("com.openai.codex"));
    d.desk->isTrusted = true;
    // Trust is back, so the next check in line is reached: whether the app runs at all.
    EXPECT_EQ(errorOf(d.m->moveWindowToVirtualDisplay("com.none")), errorDescription(K::appNotRunning, "com.none"));
    // After a teardown the manager refuses as it did before its first start.
    d.m->teardown(true);
    EXPECT_EQ(errorOf(d.open("com.openai.codex")), errorDescription(K::notActive));
  }
  // Three windows that can't be moved, each with its own error: full screen, fixed in place, and
  // too narrow at 100 points to count as a standard window.
  struct Case { std::string window; K want; } cases[] = {
      {R"({"number": 1, "title": "F", "frame": [0, 40, 800, 600], "fullscreen": true})", K::fullScreenWindow},
      {R"({"number": 1, "title": "F", "frame": [0, 40, 800, 600], "fixed": true})", K::moveFailed},
      {R"({"number": 1, "title": "Small", "frame": [0, 40, 100, 600]})", K::noMovableWindow},
  };
  for (const auto& c : cases) {
    Desk d(R"({"bundle": "z", "name": "Zed", "pid": 9, "windows": [)" + c.window + "]}");
    // The error text carries the app's name "Zed", not its bundle "z". A failed move must also
    // leave no record behind, or a later restore would act on a window that never moved.
    EXPECT_EQ(errorOf(d.m->moveWindowToVirtualDisplay("z")), errorDescription(c.want, "Zed")) << c.window;
    EXPECT_TRUE(d.m->trackedWindows().empty());
  }
}

TEST(VirtualDisplayWindows, MoveCascadesAndKeepsEachOriginal) {
  Desk d(kCodex);
  auto a = d.m->moveWindowToVirtualDisplay("com.openai.codex");
  ASSERT_TRUE(a) << errorOf(a);
  EXPECT_EQ(a->id, "com.openai.codex#11");
  // The window is resized as well as moved, from 800 by 600 to 960 by 640, so a restore needs the
  // whole original frame and not just the origin.
  EXPECT_EQ(a->virtualFrame, (Rect{1528, 30, 960, 640}));
  EXPECT_EQ(a->originalFrame, (Rect{100, 100, 800, 600}));
  EXPECT_EQ(a->grant->title, "Codex · Chat  #11");
  EXPECT_FALSE(a->wasNewlyCreated);
  // The second window of the app keeps its own original frame.
  auto b = d.m->moveWindowToVirtualDisplay("com.openai.codex");
  ASSERT_TRUE(b) << errorOf(b);
  EXPECT_EQ(b->windowID, 12u);
  EXPECT_EQ(b->originalFrame, (Rect{300, 200, 700, 500}));
  // The second window is placed 20 points further right and down than the first: 1528 + 20 = 1548
  // and 30 + 20 = 50.
  EXPECT_EQ(b->virtualFrame, (Rect{1548, 50, 960, 640}));
  ASSERT_EQ(d.m->trackedWindows().size(), 2u);
  EXPECT_EQ(d.m->trackedWindows()[0].windowID, 12u);  // most recent first
  // All on the display: the first again, replaced rather than added.
  auto c = d.m->moveWindowToVirtualDisplay("com.openai.codex");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->windowID, 11u);
  // The window sat on the virtual display when it was moved again, yet its original is still the
  // frame from the main display. Taking the current frame instead would make the restore below put
  // it back where it already is.
  EXPECT_EQ(c->originalFrame, (Rect{100, 100, 800, 600}));
  EXPECT_EQ(d.m->trackedWindows().size(), 2u);
  EXPECT_EQ(d.m->hasWindowOnVirtualDisplay("com.openai.codex"), true);

  // The count is the number of windows put back. Records and saved frames are both cleared, so a
  // second restore would start from nothing.
  EXPECT_EQ(d.m->restoreAllWindowsToMainDisplay(), 2);
  EXPECT_EQ(d.frame("com.openai.codex", 11), (Rect{100, 100, 800, 600}));
  EXPECT_EQ(d.frame("com.openai.codex", 12), (Rect{300, 200, 700, 500}));
  EXPECT_TRUE(d.m->trackedWindows().empty());
  EXPECT_TRUE(d.m->savedWindowFrames().empty());
}

TEST(VirtualDisplayWindows, HandDraggedMinimisedAndUnnumbered) {
  // Already on the display without a record: the centred fallback is its original.
  Desk d(R"({"bundle": "h", "name": "H", "pid": 3, "windows": [{"number": 5, "title": "W", "frame": [1600, 100, 300, 200]}]},
            {"bundle": "m", "name": "M", "pid": 4, "windows": [{"number": 6, "title": "Min", "frame": [10, 40, 500, 400], "minimized": true}]},
            {"bundle": "u", "name": "U", "pid": 7, "launch": 5, "windows": [{"number": 0, "title": "Anon", "frame": [10, 40, 500, 400]}]})");
  auto h = d.m->moveWindowToVirtualDisplay("h");
  ASSERT_TRUE(h);
  // This frame has its centre at (756, 491): 396 + 720 / 2 and 221 + 540 / 2. It replaces the
  // window's own 300 by 200 frame, which lies on the virtual display and would be no use for a
  // restore.
  EXPECT_EQ(h->originalFrame, (Rect{396, 221, 720, 540}));
  auto m = d.m->moveWindowToVirtualDisplay("m");
  ASSERT_TRUE(m);
  // A minimised window is still a candidate and is brought back up as part of the move.
  EXPECT_FALSE(d.desk->window("m", 6)->minimized);
  auto u = d.m->moveWindowToVirtualDisplay("u");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->windowID, 0u);
  // With no window number to build on, the record's ID is "u#" followed by 36 generated
  // characters, so unnumbered windows don't share one ID. There is no grant, although the app has
  // a launch time.
  EXPECT_TRUE(u->id.starts_with("u#") && u->id.size() == 2 + 36) << u->id;
  EXPECT_FALSE(u->grant);
  EXPECT_EQ(d.m->savedWindowFrames().size(), 2u);  // nothing under 0
}

// ---- opening ----

TEST(VirtualDisplayWindows, OpenDedicatedWindows) {
  // Four ways an open can go: a menu item that creates a window after 300 ms, an app that must
  // first be launched, an app with only private window and tab items, and one whose menu item just
  // focuses an existing window.
  Desk d(R"({"bundle": "com.apple.Safari", "name": "Safari", "pid": 102, "launch": 1,
             "windows": [{"number": 21, "title": "Start", "frame": [50, 60, 1000, 700]}],
             "menus": [{"title": "File", "items": [{"title": "New Window", "delay": 300,
                        "spawns": {"title": "Blank", "frame": [40, 40, 900, 600]}}]}]},
            {"bundle": "com.example.later", "name": "Later", "pid": 104, "running": false,
             "windows": [{"number": 41, "title": "First", "frame": [200, 200, 600, 400]}]},
            {"bundle": "p", "name": "Priv", "pid": 105, "windows": [{"number": 51, "title": "x", "frame": [0, 40, 500, 500]}],
             "menus": [{"title": "File", "items": [{"title": "New Private Window"}, {"title": "New Tab"}]}]},
            {"bundle": "f", "name": "Front", "pid": 106,
             "windows": [{"number": 61, "title": "a", "frame": [0, 40, 500, 500]}, {"number": 62, "title": "b", "frame": [0, 40, 500, 500]}],
             "menus": [{"title": "File", "items": [{"title": "New Window", "focuses": 1}]}]})");
  auto s = d.open("com.apple.Safari");
  ASSERT_TRUE(s) << errorOf(s);
  EXPECT_TRUE(s->wasNewlyCreated);
  // The fake gives the spawned window the next number after 21. The manager has to wait for it,
  // since it appears only after the delay.
  EXPECT_EQ(s->windowID, 22u);
  EXPECT_EQ(s->title, "Blank");
  EXPECT_EQ(s->originalFrame, (Rect{40, 40, 900, 600}));
  EXPECT_TRUE(frameIsInsideDisplay(d.frame("com.apple.Safari", 22), d.v()));
  EXPECT_EQ(d.frame("com.apple.Safari", 21), (Rect{50, 60, 1000, 700}));  // the old one stays

  auto l = d.open("com.example.later");
  ASSERT_TRUE(l) << errorOf(l);
  EXPECT_TRUE(l->wasNewlyCreated);
  // For an app that was not running, the first window it shows after launch counts as newly
  // created, so no menu item is needed.
  EXPECT_EQ(l->windowID, 41u);
  EXPECT_TRUE(l->grant);  // launched now, so it has a launch date

  EXPECT_EQ(errorOf(d.open("p")), errorDescription(K::newWindowUnsupported, "Priv"));
  // The simulated clock measures the wait. It ends after 25 polls of 120 ms, 3000 ms in all,
  // because window 62 was known beforehand and coming to the front doesn't make it new.
  int64_t t = d.sched.nowMs();
  EXPECT_EQ(errorOf(d.open("f")), errorDescription(K::newWindowTimedOut, "Front"));  // a known window came forward
  EXPECT_EQ(d.sched.nowMs() - t, 25 * 120);
  // Opening may launch an app, so an unknown bundle is reported as not installed, where moving
  // reports it as not running.
  EXPECT_EQ(errorOf(d.open("com.none")), errorDescription(K::appNotInstalled, "com.none"));
  // Only Safari's window 22 and the launched app's window 41 are tracked; the failed attempts
  // added nothing.
  EXPECT_EQ(d.m->trackedWindows().size(), 2u);
}

// ---- restoring and pruning ----

TEST(VirtualDisplayWindows, RestoreAndPrune) {
  Desk d(std::string(kCodex) + R"(, {"bundle": "h", "name": "H", "pid": 3, "windows": [{"number": 5, "title": "W", "frame": [10, 40, 300, 200]}]},
            {"bundle": "g", "name": "G", "pid": 8, "windows": [{"number": 9, "title": "G", "frame": [10, 40, 300, 200]}]})");
  ASSERT_TRUE(d.m->moveWindowToVirtualDisplay("com.openai.codex"));
  ASSERT_TRUE(d.m->moveWindowToVirtualDisplay("h"));
  // Closed meanwhile: nothing to restore, and the records are gone all the same.
  d.desk->close("h", 5);
  EXPECT_EQ(errorOf(d.m->restoreWindowToMainDisplay("h")), errorDescription(K::nothingToRestore, "h"));
  EXPECT_FALSE(d.m->trackedRecord("h"));
  // App "g" has a window, but it is neither tracked nor on the virtual display, so there is
  // nothing to put back.
  EXPECT_EQ(errorOf(d.m->restoreWindowToMainDisplay("g")), errorDescription(K::nothingToRestore, "g"));
  // Dragged on by hand, no record: back to the fallback frame.
  d.desk->window("g", 9)->frame = {1700, 100, 300, 200};
  EXPECT_EQ(d.m->restoreWindowToMainDisplay("g"), 1);
  EXPECT_EQ(d.frame("g", 9), (Rect{396, 221, 720, 540}));

  // Prune: a quit app and a window moved off by hand go; the rest stays.
  ASSERT_TRUE(d.m->moveWindowToVirtualDisplay("com.openai.codex"));
  // Windows 11 and 12 are tracked now. The record of "h" went with its failed restore.
  ASSERT_EQ(d.m->trackedWindows().size(), 2u);
  // Changes the frame behind the manager's back, as a user dragging the window would. Pruning must
  // judge by where the window is now and not by the record.
  d.desk->window("com.openai.codex", 12)->frame = {0, 40, 700, 500};
  d.m->pruneStaleTrackedWindows();
  ASSERT_EQ(d.m->trackedWindows().size(), 1u);
  EXPECT_EQ(d.m->trackedWindows()[0].windowID, 11u);
  d.desk->quit("com.openai.codex");
  d.m->pruneStaleTrackedWindows();
  EXPECT_TRUE(d.m->trackedWindows().empty());
  EXPECT_FALSE(d.m->savedWindowFrames().empty());  // kept until a restore or teardown
}

TEST(VirtualDisplayWindows, RestoreAllWithoutAccessibilityForgets) {
  Desk d(kCodex);
  ASSERT_TRUE(d.m->moveWindowToVirtualDisplay("com.openai.codex"));
  d.desk->isTrusted = false;
  // Counting accessibility calls shows that a restore without trust stops at the check and touches
  // no window, while it still drops its records.
  int calls = d.desk->axCalls;
  EXPECT_EQ(d.m->restoreAllWindowsToMainDisplay(), 0);
  EXPECT_EQ(d.desk->axCalls, calls + 1);  // the trust check only
  EXPECT_TRUE(d.m->trackedWindows().empty());
  EXPECT_TRUE(d.m->savedWindowFrames().empty());
  EXPECT_FALSE(d.m->hasWindowOnVirtualDisplay("com.openai.codex"));
}

TEST(VirtualDisplayWindows, AppLists) {
  // Each entry tests one reason to be listed or left out: a quick launch app, the app itself,
  // Finder, an agent without a regular interface, two processes of one bundle, an empty name, and
  // an app that is not running.
  Desk d(R"({"bundle": "com.openai.codex", "name": "Codex", "pid": 1},
            {"bundle": "local.kelvane.mac", "name": "Kelvane", "pid": 2},
            {"bundle": "com.apple.finder", "name": "Finder", "pid": 3},
            {"bundle": "bg", "name": "Agent", "pid": 4, "regular": false},
            {"bundle": "z", "name": "zeta", "pid": 5}, {"bundle": "z", "name": "zeta", "pid": 6},
            {"bundle": "a", "name": "Alpha", "pid": 7}, {"bundle": "n", "name": "", "pid": 8},
            {"bundle": "q", "name": "Quit", "pid": 9, "running": false})",
         false);
  std::vector<std::string> ids;
  for (const auto& a : d.m->otherRunningGUIApps()) {
    ids.push_back(a.id + "=" + a.name);
    EXPECT_EQ(a.icon, "macwindow");
    EXPECT_TRUE(a.running);
  }
  // The two "z" processes collapse into one entry, the nameless app shows its bundle as its name,
  // and the order is by name and not by launch position.
  EXPECT_EQ(ids, (std::vector<std::string>{"a=Alpha", "n=n", "z=zeta"}));
  auto quick = d.m->quickLaunchApps();
  // The quick launch list has a fixed set of entries that stay listed when their app isn't
  // running, as the first one shows.
  ASSERT_EQ(quick.size(), 6u);
  EXPECT_EQ(quick[1], (VirtualQuickApp{"com.openai.codex", "Codex", "chevron.left.forwardslash.chevron.right", Source::codex, true}));
  EXPECT_FALSE(quick[0].running);
  EXPECT_EQ(quick[5].source, Source::browser);
}

}  // namespace
}  // namespace kelvane
