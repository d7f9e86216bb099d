/*
 * Creates a virtual display, polls until the server reports it usable, adopts it, and later
 * releases it and polls until it has left the server's lists. The work exists in two forms: one
 * that waits by turning the scheduler, and one cut into posted steps; both share the same checks,
 * the same adoption and the same release. A busy flag spans each wait, because other tasks run
 * meanwhile and may ask for another change. Numbered tokens tell a report about the present
 * display from a late one. While a display is adopted, a process-wide registry owns its manager,
 * so that the exit hook can release it. The disconnect countdown runs on a timer whose generation
 * number voids deliveries already posted.
 */
#include "menubar/core/vdisplay_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kelvane {

namespace {

// With 40 ms steps a start gives up after 100 × 40 = 4000 ms, and a teardown stops waiting after
// 50 × 40 = 2000 ms.
constexpr int64_t kStepMs = 40;
constexpr int kStartSteps = 100;
constexpr int kTeardownSteps = 50;

struct Registry {
  std::mutex lock;
  // Strong references: a manager entered here stays alive without any other owner until
  // unregister() or teardownAllActive() takes it out.
  std::map<const void*, std::shared_ptr<KelvaneVirtualDisplayManager>> active;
  bool atExitRegistered = false;
};
// Never destroyed, so the exit hook finds it whatever the order of static destructors.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void exitHook() { KelvaneVirtualDisplayManager::teardownAllActive(); }

}  // namespace

// ---- countdown ----

VirtualDisplayGraceTimer::VirtualDisplayGraceTimer(Scheduler& s, double d, double t)
    : sched_(s), duration_(std::max(d, 0.05)), tick_(std::max(t, 0.02)) {}

bool VirtualDisplayGraceTimer::isActive() const {
  std::lock_guard l(lock_);
  return active_;
}

int VirtualDisplayGraceTimer::remainingSeconds() const {
  std::lock_guard l(lock_);
  return remaining_;
}

// A second start replaces the running countdown: the old timer is cancelled and the new generation
// voids its posted deliveries.
void VirtualDisplayGraceTimer::start(std::function<void(int)> onTick, std::function<void()> onExpire) {
  int r;
  {
    std::lock_guard l(lock_);
    if (timer_) sched_.cancel(*timer_);
    timer_.reset();
    // The small subtraction keeps rounding noise from adding a tick: a quotient a hair above 5
    // still gives 5. A duration of 2.5 with a tick of 1 gives 3 ticks, so the expiry comes at 3 s,
    // not 2.5 s.
    ticksLeft_ = std::max(1, static_cast<int>(std::ceil(duration_ / tick_ - 1e-9)));
    // Reported in whole seconds whatever the tick length: 2.5 starts at 3, and a very short
    // duration starts at 1.
    r = std::max(1, static_cast<int>(std::ceil(duration_ - 1e-9)));
    active_ = true;
    remaining_ = r;
    intervalMs_ = std::max<int64_t>(static_cast<int64_t>(tick_ * 1e9) / 1'000'000, 20);
    onTick_ = std::move(onTick);
    onExpire_ = std::move(onExpire);
    uint64_t gen = ++generation_;
    timer_ = sched_.postAfter(intervalMs_, [this, gen] { fire(gen); });
  }
  // Called with the lock released, since the callback may call back into the timer and the mutex
  // is not recursive.
  if (onTick_) onTick_(r);
}

void VirtualDisplayGraceTimer::fire(uint64_t gen) {
  bool expired;
  int value = 0;
  {
    std::lock_guard l(lock_);
    // A timer task that was already running when cancel() or start() took the lock ends here.
    if (!active_ || gen != generation_) return;
    --ticksLeft_;
    expired = ticksLeft_ <= 0;
    if (expired) {
      timer_.reset();
      active_ = false;
      remaining_ = 0;
    } else {
      // Derived from the ticks left, not from a clock, and kept at 1 or more until the expiry.
      // With a duration of 2 and a tick of 0.5 the reported values are 2, 2, 1, 1: the same number
      // can come twice.
      remaining_ = std::max(1, static_cast<int>(std::ceil(tick_ * ticksLeft_ - 1e-9)));
      value = remaining_;
      timer_ = sched_.postAfter(intervalMs_, [this, gen] { fire(gen); });
    }
  }
  // Delivered on the main thread; a cancel in between wins.
  if (expired) {
    sched_.post([this, gen] {
      bool current;
      {
        std::lock_guard l(lock_);
        // active_ is already false by now, so the generation is the one thing that can tell
        // whether a cancel or a new start came after the post.
        current = gen == generation_;
      }
      if (current && onExpire_) onExpire_();
    });
  } else {
    sched_.post([this, gen, value] {
      bool current;
      {
        std::lock_guard l(lock_);
        current = active_ && gen == generation_;
      }
      if (current && onTick_) onTick_(value);
    });
  }
}

// Returns whether ticks were still running. Once the expiry has been posted it returns false, yet
// the new generation still stops that expiry.
bool VirtualDisplayGraceTimer::cancel() {
  std::lock_guard l(lock_);
  bool was = active_;
  if (timer_) sched_.cancel(*timer_);
  timer_.reset();
  active_ = false;
  remaining_ = 0;
  ++generation_;
  return was;
}

// ---- manager ----

KelvaneVirtualDisplayManager::KelvaneVirtualDisplayManager(VirtualDisplayEnv env, double grace, double tick)
    : env_(env), graceTimer_(env.scheduler, grace, tick), reconnectGraceSeconds_(grace) {}

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required:
// the callbacks use weak_from_this() and the registry shared_from_this().
KelvaneVirtualDisplayManager::Ptr KelvaneVirtualDisplayManager::make(VirtualDisplayEnv env, double grace, double tick) {
  return Ptr(new KelvaneVirtualDisplayManager(env, grace, tick));
}

// No wait here: turning the scheduler inside a destructor could re-enter the owner.
KelvaneVirtualDisplayManager::~KelvaneVirtualDisplayManager() {
  graceTimer_.cancel();
  displayObject_.reset();
}

Rect KelvaneVirtualDisplayManager::currentBounds() {
  if (!isActive_ || displayID_ == 0) return {};
  return env_.displays.bounds(displayID_);
}

std::string KelvaneVirtualDisplayManager::currentModeDescription() {
  if (!isActive_ || displayID_ == 0) return "未开启";
  auto m = env_.displays.mode(displayID_);
  // A display accepted without a mode is described by its preset's label, not by figures that the
  // server did not give.
  if (!m) return std::string(info(preset_).shortLabel);
  std::string s = std::to_string(m->width) + "×" + std::to_string(m->height);
  // More pixels than points across means a scaled mode: 1440 points on 2880 pixels gets the mark.
  if (m->pixelWidth > m->width) s += " HiDPI";
  return s + " (" + std::to_string(m->pixelWidth) + "×" + std::to_string(m->pixelHeight) + "px)";
}

void KelvaneVirtualDisplayManager::cancelGraceAndReport() {
  bool was = graceTimer_.cancel();
  // The remembered seconds are tested too, because a countdown whose expiry is posted but not
  // delivered no longer counts as active, and its listener still has to hear that it ended. With
  // neither, nothing is reported.
  if (was || graceRemainingSeconds_) {
    graceRemainingSeconds_.reset();
    if (onGraceStateChange) onGraceStateChange(std::nullopt);
  }
}

bool KelvaneVirtualDisplayManager::cancelDisconnectGrace() {
  bool was = graceTimer_.isActive();
  cancelGraceAndReport();
  return was;
}

void KelvaneVirtualDisplayManager::handleSessionDisconnected() {
  // A repeated disconnect leaves the running countdown alone, so it cannot push the expiry further
  // away.
  if (!isActive_ || graceTimer_.isActive()) return;
  // The timer is a member and keeps these callbacks, so a strong pointer in them would make the
  // manager own itself.
  std::weak_ptr<KelvaneVirtualDisplayManager> weak = weak_from_this();
  graceTimer_.start(
      [weak](int n) {
        auto self = weak.lock();
        if (!self) return;
        self->graceRemainingSeconds_ = n;
        if (self->onGraceStateChange) self->onGraceStateChange(n);
      },
      [weak] {
        // The locked pointer also keeps the manager alive through teardown(), which drops the
        // registry's reference.
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the teardown so that its own cancelGraceAndReport() finds nothing to
        // report. The listener then hears the end once, after the windows are back and the display
        // is gone.
        self->graceRemainingSeconds_.reset();
        self->teardown(true);
        if (self->onGraceStateChange) self->onGraceStateChange(std::nullopt);
        if (self->onGraceAutoTeardown) self->onGraceAutoTeardown();
      });
}

bool KelvaneVirtualDisplayManager::listed(uint32_t id) {
  auto has = [id](const std::vector<uint32_t>& v) { return std::find(v.begin(), v.end(), id) != v.end(); };
  return has(env_.displays.activeDisplayIDs()) || has(env_.displays.onlineDisplayIDs());
}

// One poll of a new display. The caller keeps the counter between polls of the same display and
// starts it at 0 for the next one.
bool KelvaneVirtualDisplayManager::readyCheck(uint32_t id, int& good) {
  if (id == 0) return false;
  auto active = env_.displays.activeDisplayIDs();
  auto online = env_.displays.onlineDisplayIDs();
  bool present = std::find(active.begin(), active.end(), id) != active.end() ||
                 (std::find(online.begin(), online.end(), id) != online.end() && env_.displays.isOnline(id));
  if (!present) return false;
  Rect b = env_.displays.bounds(id);
  // Written as a negated conjunction with finiteness tests, so NaN or infinite sizes are refused
  // as well. A 300×200 display fails here and does not raise the counter.
  if (!(std::isfinite(b.width) && std::isfinite(b.height) && b.width >= 320 && b.height >= 240)) return false;
  ++good;
  // A missing mode is tolerated from the third good poll on. If the size is right from the
  // beginning, that is the poll at 80 ms, after those at 0 and 40 ms.
  return env_.displays.mode(id).has_value() || good > 2;
}

base::Result<CreatedDisplay> KelvaneVirtualDisplayManager::create(VirtualDisplayPreset preset) {
  // Taken before the runtime is called, so an end reported during creation already carries this
  // attempt's number. A failed attempt uses up its token too.
  uint64_t token = ++nextToken_;
  // The end handler holds a weak pointer, so a live display does not keep its manager alive. The
  // scheduler is held by plain address and must outlive every call of the handler.
  std::weak_ptr<KelvaneVirtualDisplayManager> weak = weak_from_this();
  Scheduler* sched = &env_.scheduler;
  // The system's end may arrive on any thread: only post it.
  auto onEnd = [weak, sched, token] {
    sched->post([weak, token] {
      if (auto self = weak.lock()) self->handleUnexpectedTermination(token);
    });
  };
  return VirtualDisplayRuntime::createDisplay(env_.runtime, preset, std::string(kVirtualDisplayName),
                                              std::string(kVirtualDisplayQueue), onEnd);
}

StartedDisplay KelvaneVirtualDisplayManager::finishStart(CreatedDisplay created, VirtualDisplayPreset preset,
                                                         const std::vector<VirtualWindowRecord>& oldWindows,
                                                         const std::map<uint32_t, Rect>& oldFrames) {
  displayObject_ = std::move(created.display);
  // Still the token of this display's create(): busy_ kept any other start from taking a newer one
  // during the wait.
  displayToken_ = nextToken_;
  displayID_ = created.displayID;
  lastSerialNum_ = created.serialNum;
  preset_ = preset;
  isActive_ = true;
  registerForCleanup();
  if (!oldWindows.empty() && env_.ax.trusted()) {
    for (const auto& r : oldWindows) {
      // The frames remembered before the switch go back in ahead of the move, so a later restore
      // returns the window to its first place on the main display. A window number of 0 has no
      // remembered frame to look up.
      if (r.windowID != 0)
        if (auto it = oldFrames.find(r.windowID); it != oldFrames.end()) savedWindowFrames_[r.windowID] = it->second;
      (void)moveWindowToVirtualDisplay(r.bundleID);
    }
  }
  return {displayID_, env_.displays.bounds(displayID_)};
}

base::Result<StartedDisplay> KelvaneVirtualDisplayManager::start(VirtualDisplayPreset preset) {
  // Comes before every early return, so asking for the preset already in use still ends a
  // countdown.
  cancelGraceAndReport();
  if (isActive_ && displayID_ != 0 && preset_ == preset) return StartedDisplay{displayID_, currentBounds()};
  if (busy_) return base::fail(std::string(kVirtualDisplayBusyText), base::ErrorKind::busy);
  // wait() runs other scheduled tasks, and one of them may call start() or teardown(). Each exit
  // path below has to clear the flag, or all later changes are refused.
  busy_ = true;
  // Copied now because the teardown below clears both containers.
  auto oldWindows = trackedWindows_;
  auto oldFrames = savedWindowFrames_;
  if (isActive_) {
    auto id = beginTeardown(true);
    // If the old display is still listed after the last step, the start goes on regardless.
    for (int i = 0; id && i < kTeardownSteps && listed(*id); ++i) env_.scheduler.wait(kStepMs);
  }
  auto created = create(preset);
  if (!created) {
    busy_ = false;
    return std::unexpected(created.error());
  }
  // At most 100 checks, each followed by a wait.
  int good = 0;
  for (int waits = 0; !readyCheck(created->displayID, good);) {
    env_.scheduler.wait(kStepMs);
    // The polls fall at 0, 40, … 3960 ms. The hundredth wait ends at 4000 ms and is not followed
    // by another poll.
    if (++waits == kStartSteps) {
      busy_ = false;
      return vdFail(VirtualDisplayErrorKind::activationTimedOut);  // the new display goes with `created`
    }
  }
  busy_ = false;
  return finishStart(std::move(*created), preset, oldWindows, oldFrames);
}

// Holds across posted steps what start() keeps in local variables; the pending step owns it.
struct KelvaneVirtualDisplayManager::StartState {
  VirtualDisplayPreset preset;
  std::function<void(base::Result<StartedDisplay>)> done;
  std::vector<VirtualWindowRecord> oldWindows;
  std::map<uint32_t, Rect> oldFrames;
  std::optional<CreatedDisplay> created;
  int good = 0;
  int sleeps = 0;
};

void KelvaneVirtualDisplayManager::startAsync(VirtualDisplayPreset preset,
                                              std::function<void(base::Result<StartedDisplay>)> done) {
  cancelGraceAndReport();
  if (isActive_ && displayID_ != 0 && preset_ == preset) return done(StartedDisplay{displayID_, currentBounds()});
  if (busy_) return done(base::fail(std::string(kVirtualDisplayBusyText), base::ErrorKind::busy));
  busy_ = true;
  auto st = std::make_shared<StartState>();
  st->preset = preset;
  st->done = std::move(done);
  st->oldWindows = trackedWindows_;
  st->oldFrames = savedWindowFrames_;
  if (!isActive_) return startStep(st);
  auto id = beginTeardown(true);
  auto weak = weak_from_this();
  waitUnlisted(id, 0, [weak, st] {
    if (auto self = weak.lock()) self->startStep(st);
  });
}

// Runs `then` directly when there is nothing to wait for, so callers must be ready for it before
// this returns. If the manager goes away during the wait, `then` still runs and has to check for
// itself whether the manager exists.
void KelvaneVirtualDisplayManager::waitUnlisted(std::optional<uint32_t> id, int waited, std::function<void()> then) {
  if (!id || !listed(*id) || waited >= kTeardownSteps) return then();
  auto weak = weak_from_this();
  env_.scheduler.postAfter(kStepMs, [weak, id, waited, then] {
    if (auto self = weak.lock()) self->waitUnlisted(id, waited + 1, then);
    else then();
  });
}

// The first pass creates the display and polls it at once; each later pass polls after one sleep.
// This gives the same 100 polls and the same 4000 ms limit as start().
void KelvaneVirtualDisplayManager::startStep(std::shared_ptr<StartState> st) {
  if (!st->created) {
    auto c = create(st->preset);
    if (!c) {
      busy_ = false;
      return st->done(std::unexpected(c.error()));
    }
    st->created = std::move(*c);
  } else if (st->sleeps == kStartSteps) {
    // The 100th sleep is over: no further check.
    busy_ = false;
    st->created.reset();
    return st->done(vdFail(VirtualDisplayErrorKind::activationTimedOut));
  }
  if (readyCheck(st->created->displayID, st->good)) {
    busy_ = false;
    auto created = std::move(*st->created);
    st->created.reset();
    return st->done(finishStart(std::move(created), st->preset, st->oldWindows, st->oldFrames));
  }
  ++st->sleeps;
  auto weak = weak_from_this();
  env_.scheduler.postAfter(kStepMs, [weak, st] {
    if (auto self = weak.lock()) self->startStep(st);
  });
}

// The windows are moved back first, while their records and the display still exist. Returns the
// identifier to wait for, or nothing if there is no display to watch. unregister() drops the
// registry's reference, so the caller must hold one of its own.
std::optional<uint32_t> KelvaneVirtualDisplayManager::beginTeardown(bool restoreWindows) {
  cancelGraceAndReport();
  if (!isActive_ && !displayObject_) return std::nullopt;
  if (restoreWindows && (!trackedWindows_.empty() || !savedWindowFrames_.empty())) (void)restoreAllWindowsToMainDisplay();
  uint32_t id = displayID_;
  forgetDisplay();
  unregister();
  if (id == 0) return std::nullopt;
  return id;
}

void KelvaneVirtualDisplayManager::forgetDisplay() {
  displayObject_.reset();
  displayID_ = 0;
  isActive_ = false;
  // Tokens are handed out from 1, so 0 matches no display and a late end report is ignored.
  displayToken_ = 0;
  trackedWindows_.clear();
  savedWindowFrames_.clear();
}

void KelvaneVirtualDisplayManager::teardown(bool restoreWindows) {
  // A refused teardown still stops the countdown, but leaves the display to the operation that is
  // waiting.
  if (busy_) {
    cancelGraceAndReport();
    return;
  }
  busy_ = true;
  auto id = beginTeardown(restoreWindows);
  for (int i = 0; id && i < kTeardownSteps && listed(*id); ++i) env_.scheduler.wait(kStepMs);
  busy_ = false;
}

void KelvaneVirtualDisplayManager::teardownAsync(bool restoreWindows, std::function<void()> done) {
  if (busy_) {
    cancelGraceAndReport();
    return done();
  }
  busy_ = true;
  auto id = beginTeardown(restoreWindows);
  auto weak = weak_from_this();
  // `done` is captured apart from the manager, so it is called even if the manager no longer
  // exists.
  waitUnlisted(id, 0, [weak, done] {
    if (auto self = weak.lock()) self->busy_ = false;
    done();
  });
}

void KelvaneVirtualDisplayManager::handleUnexpectedTermination(uint64_t token) {
  // A display still being started is not adopted yet, so displayToken_ does not name it; the
  // newest token does.
  bool starting = busy_ && token == nextToken_;
  if (!starting && token != displayToken_) return;  // a display already torn down or replaced
  if (busy_) {
    // A start or teardown is waiting: report once it is over.
    auto weak = weak_from_this();
    // Asks again every 40 ms. Once the flag clears, the token decides: it matches if the start
    // adopted the display, and is dropped if the start failed.
    env_.scheduler.postAfter(kStepMs, [weak, token] {
      if (auto self = weak.lock()) self->handleUnexpectedTermination(token);
    });
    return;
  }
  cancelGraceAndReport();
  // No window is moved back here. The state is cleared before the callback, so the callback sees
  // an inactive manager and may start a new display.
  forgetDisplay();
  unregister();
  if (onUnexpectedTermination) onUnexpectedTermination();
}

void KelvaneVirtualDisplayManager::registerForCleanup() {
  auto& r = registry();
  std::lock_guard l(r.lock);
  r.active[this] = shared_from_this();
  if (!r.atExitRegistered) {
    r.atExitRegistered = true;
    std::atexit(exitHook);
  }
}

void KelvaneVirtualDisplayManager::unregister() {
  std::shared_ptr<KelvaneVirtualDisplayManager> keep;  // released after the lock
  auto& r = registry();
  std::lock_guard l(r.lock);
  if (auto it = r.active.find(this); it != r.active.end()) {
    keep = std::move(it->second);
    r.active.erase(it);
  }
}

size_t KelvaneVirtualDisplayManager::activeInstanceCount() {
  auto& r = registry();
  std::lock_guard l(r.lock);
  return r.active.size();
}

void KelvaneVirtualDisplayManager::teardownAllActive() {
  std::map<const void*, std::shared_ptr<KelvaneVirtualDisplayManager>> taken;
  {
    auto& r = registry();
    std::lock_guard l(r.lock);
    // Emptying the registry in one swap lets the releases below run without the lock, and a second
    // call finds nothing to do.
    taken.swap(r.active);
  }
  for (auto& [key, m] : taken) {
    m->graceTimer_.cancel();
    m->forgetDisplay();
  }
}

}  // namespace kelvane
