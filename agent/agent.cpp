#include "agent/agent.h"

#include <algorithm>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"

namespace agent {
namespace {

constexpr auto kBurstHotMax = milliseconds(80);
constexpr auto kBurstHotMin = milliseconds(12);
constexpr auto kRecentChange = milliseconds(1500);
constexpr auto kSettlingChange = milliseconds(3500);
constexpr auto kOldChange = milliseconds(7000);
constexpr auto kSettlingDelay = milliseconds(160);
constexpr auto kOldDelay = milliseconds(320);
constexpr auto kQuietAX = std::chrono::seconds(15);
constexpr auto kQuietAXIdleMin = milliseconds(600);
constexpr auto kRecentDelayMin = milliseconds(80);

bool listLike(std::string_view kind) { return kind == "list" || kind == "pick" || kind == "term"; }

bool actionable(std::string_view kind) {
  return kind == "press" || kind == "fill" || kind == "pick" || kind == "list" || kind == "term" || kind == "view";
}

}  // namespace

nanoseconds adaptivePollDelay(base::SteadyTime now, base::SteadyTime burstEnd, base::SteadyTime lastChange,
                              bool stopActive, bool accessibility, int64_t deferred, nanoseconds hot, nanoseconds idle) {
  if (now < burstEnd || stopActive) return std::clamp<nanoseconds>(hot, kBurstHotMin, kBurstHotMax);
  if (lastChange == base::SteadyTime{}) return idle;
  auto since = now - lastChange;
  if (since < kRecentChange)
    return std::min<nanoseconds>(std::max<nanoseconds>(idle, kRecentDelayMin), std::max<nanoseconds>(hot, kRecentDelayMin));
  if (since < kSettlingChange) return kSettlingDelay;
  if (since < kOldChange) return kOldDelay;
  if (accessibility && deferred == 0 && since >= kQuietAX) return std::max<nanoseconds>(idle, kQuietAXIdleMin);
  return idle;
}

void wakeSignal::notify() {
  {
    std::lock_guard l(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool wakeSignal::wait(nanoseconds d, std::stop_token st) {
  std::unique_lock l(mu_);
  bool woke = cv_.wait_for(l, st, d, [&] { return pending_; });
  if (woke) pending_ = false;
  return woke && !st.stop_requested();
}

taskSet::~taskSet() {
  std::list<task> all;
  {
    std::lock_guard l(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.request_stop();
}

bool taskSet::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard l(mu_);
  reap();
  if (tasks_.size() >= limit_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([fn = std::move(fn), done](std::stop_token st) {
                      fn(st);
                      done->store(true);
                    }),
                    done});
  return true;
}

void taskSet::reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

Agent::Agent(std::string relayURL, std::string token, std::vector<std::unique_ptr<capture::Driver>> drivers)
    : Token(std::move(token)),
      Drivers(std::move(drivers)),
      ready(static_cast<std::ptrdiff_t>(Drivers.size())),
      hc([] {
        base::ClientOptions o;
        o.timeout = kPostTimeout;
        return o;
      }()) {
  while (relayURL.ends_with('/')) relayURL.pop_back();
  Relay = std::move(relayURL);
  for (auto& d : Drivers) {
    std::string app = d->App();
    if (!resumeScan.contains(app)) resumeScan[app] = std::make_unique<wakeSignal>();
    if (!locks.contains(app)) locks[app] = std::make_unique<std::timed_mutex>();
    if (capture::isFast(*d)) {
      Hot = kFastHot;
      Idle = kFastIdle;
      Settle = kFastSettle;
    }
  }
}

Agent::~Agent() = default;

void Agent::Run(std::stop_token st) {
  if (base::log::traceOn()) base::log::setMicroseconds(true);
  std::vector<std::jthread> tasks;
  if (base::env::get("ORVIK_LINK") == "0") {
    tasks.emplace_back([this](std::stop_token s) { pollLoop(s); });
  } else {
    tasks.emplace_back([this](std::stop_token s) { upLoop(s); });
    tasks.emplace_back([this](std::stop_token s) { downLoop(s); });
  }
  // The link tasks end with the caller's stop too.
  std::stop_callback stopLink(st, [&tasks] {
    for (auto& t : tasks) t.request_stop();
  });
  std::vector<std::jthread> loops;
  for (auto& d : Drivers) {
    capture::Driver* drv = d.get();
    loops.emplace_back([this, drv, st] { loop(*drv, st); });
  }
  for (auto& l : loops) l.join();
}

appLock Agent::lock(const std::string& app) { return lockUntil(app, {}); }

appLock Agent::lockUntil(const std::string& app, base::SysTime until) {
  auto it = locks.find(app);
  if (it == locks.end()) return {};
  if (until == base::SysTime{}) return appLock(*it->second);
  // Waited for on the steady clock: a change of the wall clock moves no deadline.
  return appLock(*it->second, std::chrono::steady_clock::now() + (until - std::chrono::system_clock::now()));
}

uint64_t Agent::coalesceBegin(const std::string& key) {
  std::lock_guard l(mu);
  return ++coalesceSeq[key];
}

bool Agent::coalesceSuperseded(const std::string& key, uint64_t n) {
  std::lock_guard l(mu);
  return coalesceSeq[key] > n;
}

void Agent::notifyBurst(const std::string& app) {
  {
    std::lock_guard l(mu);
    burstUntil[app] = std::chrono::steady_clock::now() + kBurstFor;
  }
  if (auto it = resumeScan.find(app); it != resumeScan.end()) it->second->notify();
}

base::SteadyTime Agent::appBurstUntil(const std::string& app) {
  std::lock_guard l(mu);
  auto it = burstUntil.find(app);
  return it == burstUntil.end() ? base::SteadyTime{} : it->second;
}

void Agent::wholeNext(const std::string& app) {
  std::lock_guard l(mu);
  whole[app] = true;
}

bool Agent::firstPush(const std::string& app) {
  std::lock_guard l(mu);
  auto it = first.find(app);
  return it != first.end() && it->second;
}

void Agent::acted(const std::string& app, base::SteadyTime t) {
  std::lock_guard l(mu);
  lastAct[app] = t;
}

std::optional<std::string> coalesceKey(const wire::Job& job) {
  std::string_view addr = job.Addr;
  size_t slash = addr.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == addr.size()) return std::nullopt;
  std::string_view name = addr.substr(slash + 1);
  if (job.Verb == "set" || job.Verb == "pick" || (job.Verb == "open" && name == "threads"))
    return job.Addr + ":" + job.Verb;
  return std::nullopt;
}

void Agent::wakeAll() {
  for (auto& [app, w] : resumeScan) w->notify();
}

capture::Atom Agent::sharedAtom(capture::Driver* src, const capture::Atom& a) const {
  if (share.empty()) return a;
  capture::Atom out = a;
  if (auto* iv = src ? capture::capabilityOf<capture::itemVersions>(*src) : nullptr) {
    for (auto& it : out.Items)
      if (iv->versionedItem(a, it)) it.Attrs["version"] = share + "." + it.Attrs["version"];
  }
  auto attr = [&](const char* k) {
    auto it = a.Attrs.find(k);
    return it == a.Attrs.end() ? std::string() : it->second;
  };
  std::string rev = attr("rev");
  auto* project = src ? capture::capabilityOf<capture::projectBound>(*src) : nullptr;
  bool root = project && !a.Name.empty() && a.Name == project->projectAtom();
  if (!root && rev.empty() && !actionable(a.Kind)) return out;
  if (root) {
    std::string ctx = attr("context");
    if (!ctx.empty()) {
      out.Attrs["project"] = ctx;
      out.Attrs["context"] = share + "." + ctx;
    }
  }
  if (!rev.empty()) {
    if (a.Kind == "term") out.Attrs["paneRev"] = rev;
    out.Attrs["rev"] = share + "." + rev;
  } else if (actionable(a.Kind)) {
    out.Attrs["share"] = share;
  }
  return out;
}

syncOut Agent::sync(capture::Driver& d) {
  syncOut out;
  auto scanned = d.Scan();
  if (!scanned) {
    out.err = scanned.error();
    return out;
  }
  std::string app = d.App();
  // A probe source reports an unchanged frame itself: nothing to build unless a whole push
  // is due.
  capture::probeScans* probe = capture::capabilityOf<capture::probeScans>(d);
  if (probe && probe->unchangedSincePush()) {
    std::lock_guard l(mu);
    if (last.contains(app) && !whole[app]) {
      first[app] = false;
      for (auto& a : *scanned) out.atoms[a.Name] = std::move(a);
      return out;
    }
  }
  scanBlocks now;
  atomCache* written = nullptr;  // the app's, used under its lock
  // The app's last push, written only here under its lock: read in place.
  blockMap* oldBlocks = nullptr;
  chunkMap* oldChunks = nullptr;
  bool had = false, wholePush = false;
  uint64_t g = 0;
  {
    std::lock_guard l(mu);
    written = &encoded[app];
    auto it = last.find(app);
    had = it != last.end();
    if (had) {
      oldBlocks = &it->second;
      oldChunks = &items[app];
    }
    first[app] = !had;
    out.first = !had;
    wholePush = !had || whole[app];
    g = gen;
  }
  // An atom the source says is as in its scan before is as the last sync wrote it (the share
  // id is the run's), and the cache holds only what the last push holds.
  capture::sameAtoms* same = capture::capabilityOf<capture::sameAtoms>(d);
  atomCache next;
  for (auto& a : *scanned) {
    if (!now.blocks.contains(a.Name) && !now.same.contains(a.Name)) now.order.push_back(a.Name);
    if (!(same && oldBlocks && oldBlocks->contains(a.Name) && same->sameAsScanBefore(a.Name) &&
          keepBlock(now, a.Name, *written, next))) {
      now.same.erase(a.Name);
      addBlock(now, app, sharedAtom(&d, a), listLike(a.Kind), *written, next);
    }
    out.atoms[a.Name] = std::move(a);
  }
  *written = std::move(next);
  pushBuild b = buildPush(app, now, oldBlocks, oldChunks, wholePush);
  out.changes = std::move(b.changes);
  if (!b.text.empty()) {
    if (auto r = push(b.text); !r) {
      if (probe) probe->setPushed(false);
      written->clear();  // written for a push that did not happen
      out.err = r.error();
      out.pushFailed = true;
      return out;
    }
  }
  std::lock_guard l(mu);
  if (gen == g) whole[app] = false;
  if (oldBlocks) {
    keepPushed(*oldBlocks, *oldChunks, std::move(now));
  } else {
    last[app] = std::move(now.blocks);
    items[app] = std::move(now.chunks);
  }
  if (probe) probe->setPushed(gen == g);
  return out;
}

void Agent::loop(capture::Driver& d, std::stop_token st) {
  std::string app = d.App();
  nanoseconds hot = Hot, idle = Idle;
  if (!capture::isFast(d)) {
    hot = std::max<nanoseconds>(hot, kPlainHotMin);
    idle = std::max<nanoseconds>(idle, kPlainIdleMin);
  }
  capture::probeScans* probe = capture::capabilityOf<capture::probeScans>(d);
  if (probe && Idle == kFastIdle) idle = kProbeFastIdle;
  wakeSignal& wake = *resumeScan.at(app);
  std::string lastLogged;
  base::SteadyTime lastFull{}, lastChange{};
  nanoseconds backoff{0};
  int fastPasses = 0;
  bool counted = false;  // ready counted down
  for (bool firstPass = true; !st.stop_requested(); firstPass = false) {
    syncOut s;
    base::SteadyTime now;
    bool stopActive = false;
    int64_t deferred = 0;
    {
      auto held = lock(app);
      base::SteadyTime act{};
      {
        std::lock_guard l(mu);
        if (auto it = lastAct.find(app); it != lastAct.end()) act = it->second;
      }
      now = std::chrono::steady_clock::now();
      bool longAgo = act == base::SteadyTime{} || now - act > kFullBudgetEvery;
      if (firstPass || (longAgo && now - lastFull > kFullBudgetEvery)) {
        capture::setBudget(d, kBudgetFull);
        lastFull = now;
      } else {
        capture::setBudget(d, kBudgetLoop);
      }
      // The source lends its atoms to this pass and has them back at its end.
      capture::sameAtoms* lends = capture::capabilityOf<capture::sameAtoms>(d);
      if (lends) lends->lendNextScan();
      s = sync(d);
      now = std::chrono::steady_clock::now();
      if (probe) deferred = probe->deferredWork();
      if (!s.err) {
        auto it = s.atoms.find("stop");
        stopActive = it != s.atoms.end() && it->second.Kind == "press" && it->second.Attrs["disabled"].empty();
        if (!s.changes.empty()) {
          fastPasses = kFastPasses;
          lastChange = now;
        }
      }
      if (executor) executor->scanned(d, now, s);
      if (lends) lends->scanDone(std::move(s.atoms));
    }
    if (firstPass) {
      ready.count_down();
      counted = true;
    }
    if (s.err) {
      if (s.err->text() != lastLogged) {
        base::log::printf("%s：%v", app, *s.err);
        lastLogged = s.err->text();
      }
    } else if (!lastLogged.empty()) {
      base::log::printf("%s：恢复了", app);
      lastLogged.clear();
    }
    nanoseconds t = adaptivePollDelay(now, appBurstUntil(app), lastChange, stopActive, probe != nullptr, deferred, hot, idle);
    if (fastPasses > 0) {
      t = std::min(t, hot);
      --fastPasses;
    }
    if (s.pushFailed) {
      backoff = std::clamp<nanoseconds>(backoff * 2, kBackoffMin, kBackoffMax);
      t = std::max(t, backoff);
    } else {
      backoff = nanoseconds{0};
    }
    if (wake.wait(t, st)) backoff = nanoseconds{0};
  }
  // Stopped before its first pass: whoever waits for ready does not wait forever.
  if (!counted) ready.count_down();
}

base::Result<void> Agent::PublishView(const std::string& name, const std::string& text) {
  base::json::Object o;
  o["name"] = name;
  o["text"] = text;
  postReply r = post("/api/agent/view", "application/json", base::json::encode(o));
  if (r.err || r.status != 200) {
    const base::Error* e = r.err ? &*r.err : nullptr;
    return base::fail(base::format("发布界面 %s 失败：%d %s %v", name, r.status, r.body, e));
  }
  return {};
}

}  // namespace agent
