// The window operations of the virtual display manager and its remembered frames.
#include <algorithm>
#include <set>

#include "menubar/core/uuid.h"
#include "menubar/core/vdisplay_ax.h"
#include "menubar/core/vdisplay_manager.h"

namespace kelvane {

namespace AX = VirtualWindowAX;
using K = VirtualDisplayErrorKind;

namespace {
// 25 polls at 120 ms make 3 seconds, the wait quoted in the newWindowTimedOut sentence, so the two
// constants and that text have to change together.
constexpr int kNewWindowPolls = 25;
constexpr int64_t kNewWindowPollMs = 120;
// A launched app gets longer to show its first window: 30 polls at 150 ms, or 4.5 seconds.
constexpr int kLaunchPolls = 30;
constexpr int64_t kLaunchPollMs = 150;
constexpr int64_t kUnhideMs = 150;

std::string nameOf(const DesktopApp& a, const std::string& bundleID) { return a.name.empty() ? bundleID : a.name; }
}  // namespace

// ---- remembered frames ----

Rect KelvaneVirtualDisplayManager::recordOriginalFrame(const Rect& f, uint32_t w, const Rect& v, const Rect& m) {
  // The first frame stored for a window number wins. A later call, made when the window already
  // sits on the virtual display, therefore can't replace its place on the main display. Number 0
  // means unknown and is never used as a key, or unrelated windows would share one entry.
  if (w != 0)
    if (auto it = savedWindowFrames_.find(w); it != savedWindowFrames_.end()) return it->second;
  // A window found on the virtual display already has no main-display frame worth keeping, so a
  // centred one of a similar size is recorded instead.
  Rect original = !v.empty() && frameIsInsideDisplay(f, v) ? mainDisplayFallbackFrame(f.size(), m) : f;
  if (w != 0) savedWindowFrames_[w] = original;
  return original;
}

std::optional<Rect> KelvaneVirtualDisplayManager::savedOriginalFrame(uint32_t w) const {
  if (w == 0) return std::nullopt;
  auto it = savedWindowFrames_.find(w);
  if (it == savedWindowFrames_.end()) return std::nullopt;
  return it->second;
}

Rect KelvaneVirtualDisplayManager::restoreTargetFrame(uint32_t w, const Rect& fallback, const Rect& m) const {
  // Clamping applies to saved and fallback frames alike, because the main display's bounds may
  // differ from those in force when the frame was recorded.
  return clampedToMainDisplay(savedOriginalFrame(w).value_or(fallback), m);
}

void KelvaneVirtualDisplayManager::removeSavedFrame(uint32_t w) {
  if (w != 0) savedWindowFrames_.erase(w);
}

// ---- applications ----

std::optional<DesktopApp> KelvaneVirtualDisplayManager::runningApp(const std::string& bundleID) {
  // A visible instance of the app is returned at once; the first hidden one is kept as second
  // choice for when no visible one turns up.
  std::optional<DesktopApp> first;
  for (auto& a : env_.apps.running()) {
    if (a.terminated || a.bundleID != bundleID) continue;
    if (!a.hidden) return a;
    if (!first) first = a;
  }
  return first;
}

std::optional<DesktopApp> KelvaneVirtualDisplayManager::appByPID(int32_t pid) {
  for (auto& a : env_.apps.running())
    if (a.pid == pid && !a.terminated) return a;
  return std::nullopt;
}

std::optional<VirtualWindowRecord> KelvaneVirtualDisplayManager::trackedRecord(const std::string& bundleID) const {
  for (const auto& r : trackedWindows_)
    if (r.bundleID == bundleID) return r;
  return std::nullopt;
}

void KelvaneVirtualDisplayManager::upsertTracked(VirtualWindowRecord k) {
  // A record is replaced in place if its id or its known window number matches, so moving a
  // numbered window again doesn't lengthen the list, whose size drives the cascade in
  // targetFrameOnVirtualDisplay. New records go to the front, which makes trackedRecord find the
  // latest addition for an app first.
  for (auto& r : trackedWindows_)
    if (r.id == k.id || (k.windowID != 0 && r.windowID == k.windowID)) {
      r = std::move(k);
      return;
    }
  trackedWindows_.insert(trackedWindows_.begin(), std::move(k));
}

VirtualWindowRecord KelvaneVirtualDisplayManager::makeRecord(const std::string& b, const DesktopApp& app, AXElem e,
                                                             uint32_t w, const Rect& original, const Rect& placed,
                                                             bool newlyCreated) {
  std::string name = nameOf(app, b);
  std::string title = AX::stringAttr(env_.ax, e, "AXTitle").value_or("");
  // An untitled window takes the app's name, for the record and the grant alike.
  if (title.empty()) title = name;
  VirtualWindowRecord r;
  // The random part keeps ids distinct when numbers are unknown; with a plain 0, two such windows
  // of one app would share an id and upsertTracked would overwrite one with the other.
  r.id = b + "#" + (w ? std::to_string(w) : randomUUID());
  r.bundleID = b;
  r.appName = name;
  r.pid = app.pid;
  r.windowID = w;
  r.title = title;
  r.originalFrame = original;
  r.virtualFrame = placed;
  r.wasNewlyCreated = newlyCreated;
  r.grant = AX::makeWindowGrant(b, app, w, title);
  return r;
}

// ---- moving ----

base::Result<VirtualWindowRecord> KelvaneVirtualDisplayManager::moveWindowToVirtualDisplay(const std::string& b) {
  // State is checked before anything is touched: an active display, then permission, then usable
  // bounds. Empty bounds are reported as notActive too, since no target could be computed from
  // them.
  if (!isActive_ || displayID_ == 0) return vdFail(K::notActive);
  if (!env_.ax.trusted()) return vdFail(K::accessibilityRequired);
  Rect v = currentBounds(), m = env_.displays.mainBounds();
  if (v.empty()) return vdFail(K::notActive);
  // Comes after those checks, so a call they refuse returns before it; a missing app or window is
  // reported after it.
  cancelGraceAndReport();
  auto app = runningApp(b);
  if (!app) return vdFail(K::appNotRunning, b);
  std::string name = nameOf(*app, b);
  if (app->hidden) {
    env_.apps.unhide(app->pid);
    // Gives the app a moment to bring its windows back before they are listed.
    env_.scheduler.sleep(kUnhideMs);
  }
  auto list = AX::standardWindows(env_.ax, app->pid);
  if (list.empty()) return vdFail(K::noMovableWindow, name);
  // Prefers the first window that is not yet on the virtual display, so repeated calls bring an
  // app's windows over one by one. If there is none, the front entry is placed again.
  AXElem e = list.front();
  for (AXElem c : list)
    if (auto f = AX::windowFrame(env_.ax, c); f && !frameIsInsideDisplay(*f, v)) {
      e = c;
      break;
    }
  // Checked before any frame is recorded or moved, so this refusal leaves the remembered frames
  // alone.
  if (AX::boolAttr(env_.ax, e, "AXFullScreen") == true) return vdFail(K::fullScreenWindow, name);
  auto f = AX::windowFrame(env_.ax, e);
  if (!f) return vdFail(K::noMovableWindow, name);
  uint32_t w = AX::windowID(env_.ax, e, app->pid);

  // The record of this window: by number, or by process only when the number is unknown, so
  // that a second window of the app keeps its own original frame.
  std::optional<Rect> original;
  for (const auto& r : trackedWindows_)
    if (r.bundleID == b && ((w != 0 && r.windowID == w) || (w == 0 && r.pid == app->pid))) {
      // For a window that is already tracked, the current frame may be the one on the virtual
      // display, so the original comes from the saved map or, failing that, from the record. The
      // map is refilled from the record if its entry is gone.
      original = savedOriginalFrame(w).value_or(r.originalFrame);
      if (w != 0 && !savedWindowFrames_.contains(w)) savedWindowFrames_[w] = *original;
      break;
    }
  // Must run before the move below, while f still describes where the window came from.
  if (!original) original = recordOriginalFrame(*f, w, v, m);

  // The count is taken before this window is added, so the first window gets shift 0.
  Rect target = targetFrameOnVirtualDisplay(preset_, v, trackedWindows_.size(), f->size());
  auto placed = AX::moveFrame(env_.ax, env_.scheduler, e, target);
  // A reported move isn't enough: the resulting frame must also lie on the display, or no record
  // is made.
  if (!placed || !frameIsInsideDisplay(*placed, v)) return vdFail(K::moveFailed, name);
  // The number is asked for once more after the move. If it is known now, the original frame is
  // filed under it, so that savedOriginalFrame can find it at restore time.
  if (w == 0) {
    w = AX::windowID(env_.ax, e, app->pid);
    if (w != 0 && !savedWindowFrames_.contains(w)) savedWindowFrames_[w] = *original;
  }
  auto rec = makeRecord(b, *app, e, w, *original, *placed, false);
  upsertTracked(rec);
  return rec;
}

base::Result<VirtualWindowRecord> KelvaneVirtualDisplayManager::placeNewWindow(AXElem e, const DesktopApp& app,
                                                                               const std::string& b) {
  Rect v = currentBounds(), m = env_.displays.mainBounds();
  std::string name = nameOf(app, b);
  auto f = AX::windowFrame(env_.ax, e);
  uint32_t w = AX::windowID(env_.ax, e, app.pid);
  Rect original;
  std::optional<Size> preferred;
  // With an unreadable frame the window gets no preferred size and so fills the free area. Its way
  // back is a centred default: on a 1512×982 main display, 960×680 lands at (276, 151).
  if (!f) {
    original = mainDisplayFallbackFrame({960, 680}, m);
  } else {
    preferred = f->size();
    // The new window may have opened on the virtual display itself; recordOriginalFrame then
    // substitutes a main-display frame.
    original = recordOriginalFrame(*f, w, v, m);
  }
  Rect target = targetFrameOnVirtualDisplay(preset_, v, trackedWindows_.size(), preferred);
  auto placed = AX::moveFrame(env_.ax, env_.scheduler, e, target);
  if (!placed || !frameIsInsideDisplay(*placed, v)) return vdFail(K::moveFailed, name);
  if (w == 0) {
    w = AX::windowID(env_.ax, e, app.pid);
    if (w != 0 && !savedWindowFrames_.contains(w)) savedWindowFrames_[w] = original;
  }
  auto rec = makeRecord(b, app, e, w, original, *placed, true);
  upsertTracked(rec);
  return rec;
}

// ---- opening a dedicated window, as steps on the main thread ----

struct KelvaneVirtualDisplayManager::OpenState {
  // What one opening request carries from poll to poll. The scheduled callbacks share ownership,
  // so it lives until the last of them is dropped.
  std::string bundleID;
  std::function<void(base::Result<VirtualWindowRecord>)> done;
  DesktopApp app;
  bool launched = false;
  std::string name;
  // The windows open before the menu item was pressed, as elements and, where known, by number.
  // Both stay empty for a launched app.
  std::vector<AXElem> before;
  std::set<uint32_t> beforeIDs;
  int polls = 0;
};

// An app that isn't running is launched; otherwise its new-window menu item is pressed. Both paths
// then hand over to openStep, which polls for the window. Early failures call done before this
// function returns, while later outcomes arrive through done from a scheduled step.
void KelvaneVirtualDisplayManager::openDedicatedWindowOnVirtualDisplay(
    const std::string& b, std::function<void(base::Result<VirtualWindowRecord>)> done) {
  if (!isActive_ || displayID_ == 0) return done(vdFail(K::notActive));
  if (!env_.ax.trusted()) return done(vdFail(K::accessibilityRequired));
  if (currentBounds().empty()) return done(vdFail(K::notActive));
  cancelGraceAndReport();
  auto st = std::make_shared<OpenState>();
  st->bundleID = b;
  st->done = std::move(done);
  if (!runningApp(b)) {
    if (!env_.apps.installed(b)) return st->done(vdFail(K::appNotInstalled, b));
    auto app = env_.apps.launch(b);
    if (!app) return st->done(std::unexpected(app.error()));
    st->app = *app;
    st->launched = true;
    st->name = nameOf(*app, b);
  } else {
    auto app = runningApp(b);
    if (!app) return st->done(vdFail(K::appNotRunning, b));
    st->app = *app;
    st->name = nameOf(*app, b);
    if (app->hidden) {
      env_.apps.unhide(app->pid);
      env_.scheduler.sleep(kUnhideMs);
    }
    // The snapshot has to precede the press, or the new window could be counted among the old ones
    // and never be recognised.
    st->before = AX::standardWindows(env_.ax, app->pid);
    for (AXElem e : st->before)
      if (uint32_t n = AX::windowID(env_.ax, e, app->pid)) st->beforeIDs.insert(n);
    auto item = AX::findNewWindowMenuItem(env_.ax, app->pid, b);
    if (!item || !env_.ax.perform(*item, "AXPress")) return st->done(vdFail(K::newWindowUnsupported, st->name));
  }
  // The callback holds the manager weakly, so a waiting poll doesn't keep it alive. If the manager
  // is gone when the timer fires, polling stops and done is not called.
  auto weak = weak_from_this();
  env_.scheduler.postAfter(st->launched ? kLaunchPollMs : kNewWindowPollMs, [weak, st] {
    if (auto self = weak.lock()) self->openStep(st);
  });
}

void KelvaneVirtualDisplayManager::openStep(std::shared_ptr<OpenState> st) {
  // Counting comes first, so the limit includes this poll: the 25th runs about 3 seconds after the
  // press and is the last. Every pass either calls done or schedules exactly one successor.
  ++st->polls;
  // The display may have gone while waiting.
  if (!isActive_ || currentBounds().empty()) return st->done(vdFail(K::notActive));
  if (st->launched) {
    // Looked up afresh by process, so an app that quit during its launch ends the wait at once
    // instead of using up the polls.
    auto app = appByPID(st->app.pid);
    if (!app) return st->done(vdFail(K::newWindowTimedOut, st->name));
    auto list = AX::standardWindows(env_.ax, app->pid);
    // The app had no running instance before, so its first standard window can be taken without
    // comparing.
    if (!list.empty()) return st->done(placeNewWindow(list.front(), *app, st->bundleID));
    if (st->polls >= kLaunchPolls) return st->done(vdFail(K::newWindowTimedOut, st->name));
  } else {
    for (AXElem e : AX::standardWindows(env_.ax, st->app.pid)) {
      uint32_t n = AX::windowID(env_.ax, e, st->app.pid);
      // A numbered window is new if its number wasn't in the snapshot: with 41 and 42 before, 43
      // qualifies. Without a number, the element itself is compared with the earlier ones.
      bool isNew = n != 0 ? !st->beforeIDs.contains(n)
                          : std::none_of(st->before.begin(), st->before.end(),
                                         [&](AXElem o) { return env_.ax.equal(o, e); });
      if (isNew) return st->done(placeNewWindow(e, st->app, st->bundleID));
    }
    if (st->polls >= kNewWindowPolls) return st->done(vdFail(K::newWindowTimedOut, st->name));
  }
  auto weak = weak_from_this();
  env_.scheduler.postAfter(st->launched ? kLaunchPollMs : kNewWindowPollMs, [weak, st] {
    if (auto self = weak.lock()) self->openStep(st);
  });
}

// ---- restoring ----

base::Result<int> KelvaneVirtualDisplayManager::restoreWindowToMainDisplay(const std::string& b) {
  if (!env_.ax.trusted()) return vdFail(K::accessibilityRequired);
  Rect v = currentBounds(), m = env_.displays.mainBounds();
  int c = 0;
  bool hadRecords = false;
  // Loops over a copy, so changes to trackedWindows_ during the loop can't invalidate the
  // iteration.
  for (const auto& r : std::vector<VirtualWindowRecord>(trackedWindows_)) {
    if (r.bundleID != b) continue;
    hadRecords = true;
    auto app = appByPID(r.pid);
    if (!app) continue;
    auto list = AX::standardWindows(env_.ax, r.pid);
    std::optional<AXElem> e;
    // The recorded number identifies the exact window. Only if that finds nothing does the next
    // loop accept the app's first window lying on the virtual display.
    if (r.windowID != 0)
      for (AXElem x : list)
        if (AX::windowID(env_.ax, x, r.pid) == r.windowID) {
          e = x;
          break;
        }
    if (!e)
      for (AXElem x : list)
        if (auto f = AX::windowFrame(env_.ax, x); f && frameIsInsideDisplay(*f, v)) {
          e = x;
          break;
        }
    if (!e) {
      removeSavedFrame(r.windowID);
      continue;
    }
    // The target is read from the saved frame, so the removal has to follow the move. Only
    // successful moves are counted.
    if (AX::moveFrame(env_.ax, env_.scheduler, *e, restoreTargetFrame(r.windowID, r.originalFrame, m))) ++c;
    removeSavedFrame(r.windowID);
  }
  if (hadRecords) {
    // All of the app's records go here, including those whose process has ended or whose window
    // wasn't found.
    std::erase_if(trackedWindows_, [&](const VirtualWindowRecord& r) { return r.bundleID == b; });
  } else if (!v.empty()) {
    // Without records, windows may still sit on the virtual display, for example dragged there by
    // hand. They have no recorded origin and go to centred frames.
    if (auto app = runningApp(b))
      for (AXElem x : AX::standardWindows(env_.ax, app->pid))
        if (auto f = AX::windowFrame(env_.ax, x); f && frameIsInsideDisplay(*f, v))
          if (AX::moveFrame(env_.ax, env_.scheduler, x, mainDisplayFallbackFrame(f->size(), m))) ++c;
  }
  if (c < 1) return vdFail(K::nothingToRestore, b);
  return c;
}

int KelvaneVirtualDisplayManager::restoreAllWindowsToMainDisplay() {
  int total = 0;
  // Without the accessibility permission no window is moved, yet the records and saved frames are
  // still cleared below.
  if (env_.ax.trusted()) {
    // The app ids are collected first because restoreWindowToMainDisplay erases from
    // trackedWindows_, which would break a loop running over it.
    std::vector<std::string> bundles;
    for (const auto& r : trackedWindows_)
      if (std::find(bundles.begin(), bundles.end(), r.bundleID) == bundles.end()) bundles.push_back(r.bundleID);
    for (const auto& b : bundles)
      if (auto n = restoreWindowToMainDisplay(b)) total += *n;
    // A second sweep catches windows of regular apps still on the display after the tracked ones
    // were handled. A saved frame is preferred over a centred one and is dropped once used.
    Rect v = currentBounds(), m = env_.displays.mainBounds();
    if (!v.empty())
      for (const auto& app : env_.apps.running()) {
        if (app.terminated || !app.regular) continue;
        for (AXElem x : AX::standardWindows(env_.ax, app.pid)) {
          auto f = AX::windowFrame(env_.ax, x);
          if (!f || !frameIsInsideDisplay(*f, v)) continue;
          uint32_t w = AX::windowID(env_.ax, x, app.pid);
          Rect target = clampedToMainDisplay(savedOriginalFrame(w).value_or(mainDisplayFallbackFrame(f->size(), m)), m);
          if (AX::moveFrame(env_.ax, env_.scheduler, x, target)) ++total;
          removeSavedFrame(w);
        }
      }
  }
  trackedWindows_.clear();
  savedWindowFrames_.clear();
  return total;
}

void KelvaneVirtualDisplayManager::pruneStaleTrackedWindows() {
  if (trackedWindows_.empty()) return;
  Rect v = currentBounds();
  // If the display is inactive or has no bounds, every record is dropped, just like those of ended
  // processes.
  bool live = isActive_ && !v.empty();
  std::erase_if(trackedWindows_, [&](const VirtualWindowRecord& r) {
    if (!appByPID(r.pid) || !live) return true;
    // Without a number the record can't be matched to a window, so it stays as long as its process
    // runs.
    if (r.windowID == 0) return false;
    for (AXElem x : AX::standardWindows(env_.ax, r.pid))
      if (AX::windowID(env_.ax, x, r.pid) == r.windowID) {
        auto f = AX::windowFrame(env_.ax, x);
        // A window that was moved off the display, or whose frame can't be read, loses its record.
        // One that is no longer listed falls through to the final return and is dropped too.
        return !(f && frameIsInsideDisplay(*f, v));
      }
    return true;
  });
}

bool KelvaneVirtualDisplayManager::hasWindowOnVirtualDisplay(const std::string& b) {
  // A record is enough for a yes, without looking at the window; the window search serves only
  // apps with no record.
  if (trackedRecord(b)) return true;
  if (!isActive_ || displayID_ == 0 || !env_.ax.trusted()) return false;
  auto app = runningApp(b);
  if (!app) return false;
  Rect v = currentBounds();
  for (AXElem x : AX::standardWindows(env_.ax, app->pid))
    if (auto f = AX::windowFrame(env_.ax, x); f && frameIsInsideDisplay(*f, v)) return true;
  return false;
}

std::vector<VirtualQuickApp> KelvaneVirtualDisplayManager::quickLaunchApps() {
  std::set<std::string> running;
  for (const auto& a : env_.apps.running())
    if (!a.terminated) running.insert(a.bundleID);
  std::vector<VirtualQuickApp> out;
  for (const auto& s : kFeaturedSpecs)
    out.push_back({std::string(s.bundleID), std::string(s.name), std::string(s.icon), s.source,
                   running.contains(std::string(s.bundleID))});
  return out;
}

std::vector<VirtualQuickApp> KelvaneVirtualDisplayManager::otherRunningGUIApps() {
  // One set does two jobs: it holds the ids to leave out from the start, and each listed app joins
  // it, so further instances of the same app are skipped.
  std::set<std::string> taken{env_.selfBundleID, "com.apple.finder"};
  for (const auto& s : kFeaturedSpecs) taken.insert(std::string(s.bundleID));
  std::vector<VirtualQuickApp> out;
  for (const auto& a : env_.apps.running()) {
    if (a.terminated || !a.regular || a.bundleID.empty() || taken.contains(a.bundleID)) continue;
    taken.insert(a.bundleID);
    out.push_back({a.bundleID, a.name.empty() ? a.bundleID : a.name, "macwindow", std::nullopt, true});
  }
  // Only A to Z are folded, which leaves the bytes of UTF-8 names intact. Without folding, "Xcode"
  // would sort before "iTerm", as capitals have lower codes.
  auto fold = [](std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  // Apps whose folded names are equal keep the order in which they were listed as running.
  std::stable_sort(out.begin(), out.end(), [&](const auto& x, const auto& y) { return fold(x.name) < fold(y.name); });
  return out;
}

}  // namespace kelvane
