#include "menubar/core/supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "menubar/core/privacy.h"
#include "menubar/core/problem.h"

namespace kelvane {

std::string agentExitedText(int status) {
  return "共享进程已退出（" + std::to_string(status) + "）。请检查设备配对和中继配置。";
}

// ---- AgentProcess ----

struct AgentProcess::Shared {
  std::mutex mu;
  std::condition_variable cv;
  base::Child child;
  Post post;  // empty once detached
  bool ended = false;
  bool stopReading = false;
  base::ExitStatus status;

  void send(std::function<void()> task) {
    std::lock_guard lock(mu);
    if (post) post(std::move(task));
  }
};

namespace {

constexpr size_t kMaxLine = 1 << 20;

// Reads whole lines off fd until its end or until told to stop; each read's lines go out as
// one batch so a fast writer costs one main-loop task per chunk, not per line.
void readLines(const std::shared_ptr<AgentProcess::Shared>& s, int fd, const AgentProcess::Lines& lines) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->stopReading) return;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = nl + 1)
      out.emplace_back(buf, from, nl - from);
    buf.erase(0, from);
    if (buf.size() > kMaxLine) buf.clear();  // a line past the bound is dropped whole
    if (!out.empty()) s->send([lines, out = std::move(out)]() mutable { lines(std::move(out)); });
  }
  // The end of the output: an empty batch.
  s->send([lines] { lines({}); });
}

}  // namespace

base::Result<std::shared_ptr<AgentProcess>> AgentProcess::launch(const AgentLaunch& l, Post post, Lines lines,
                                                                  Ended ended) {
  std::vector<std::string> argv{l.executable};
  argv.insert(argv.end(), l.arguments.begin(), l.arguments.end());
  std::vector<std::string> env;
  for (const auto& [k, v] : l.environment) env.push_back(k + "=" + v);
  base::SpawnOptions opt;
  opt.env = std::move(env);
  opt.dir = l.directory;
  opt.pipeStdin = true;
  opt.pipeStdout = true;
  opt.stderrToNull = true;
  auto child = base::spawn(argv, opt);
  if (!child) return base::fail(child.error());
  auto s = std::make_shared<Shared>();
  pid_t pid = child->pid();
  int out = child->stdoutFd();
  s->child = std::move(*child);
  s->post = std::move(post);
  std::thread([s, out, lines = std::move(lines)] { readLines(s, out, lines); }).detach();
  std::thread([s, pid, ended = std::move(ended)] {
    // Waits without reaping, so the pid cannot be reused while a signal may still be sent.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    base::ExitStatus st;
    {
      std::lock_guard lock(s->mu);
      auto r = s->child.wait(std::chrono::milliseconds(1000));
      if (r) st = *r;
      s->status = st;
      s->ended = true;
      s->cv.notify_all();
    }
    s->send([ended, st] { ended(st); });
  }).detach();
  return std::shared_ptr<AgentProcess>(new AgentProcess(s, pid));
}

AgentProcess::~AgentProcess() { detach(); }

bool AgentProcess::running() {
  std::lock_guard lock(s_->mu);
  return !s_->ended;
}

void AgentProcess::signal(int sig) {
  std::lock_guard lock(s_->mu);
  if (!s_->ended) s_->child.signal(sig);
}

std::optional<base::ExitStatus> AgentProcess::terminate(std::chrono::milliseconds grace,
                                                        std::chrono::milliseconds killGrace) {
  std::unique_lock lock(s_->mu);
  if (!s_->ended) s_->child.signal(SIGTERM);
  if (!s_->cv.wait_for(lock, grace, [&] { return s_->ended; })) {
    s_->child.signal(SIGKILL);
    if (!s_->cv.wait_for(lock, killGrace, [&] { return s_->ended; })) return std::nullopt;
  }
  return s_->status;
}

void AgentProcess::detach() {
  std::lock_guard lock(s_->mu);
  s_->post = nullptr;
  s_->stopReading = true;
}

// ---- Supervisor ----

struct Supervisor::Poll {
  std::shared_ptr<AgentProcess> child;
  Relay relay;
  Pairing pairing;
  bool wasOnline = false;
  bool cancelled = false;
};

Supervisor::Supervisor(Monitor& model, Account& account, SupervisorPlatform platform)
    : m_(model), a_(account), platform_(std::move(platform)), self_(std::make_shared<Supervisor*>(this)) {
  if (!platform_.display) platform_.display = m_.sessionDisplay();
  if (!platform_.syncVirtualDisplayState) platform_.syncVirtualDisplayState = [&m = m_] { m.syncVirtualDisplayState(); };
  std::weak_ptr<Supervisor*> weak = self_;
  if (!m_.checkAccess)
    m_.checkAccess = [weak] {
      auto self = weak.lock();
      if (self && *self) (*self)->checkAccess();
    };
  if (!m_.pingRelayHealth)
    m_.pingRelayHealth = [weak] {
      auto self = weak.lock();
      if (self && *self) (*self)->pingRelayHealth();
    };
}

void Supervisor::pingRelayHealth() {
  auto relay = Relay::make(a_.address);
  if (!relay) {
    RelayHealth bad{false, "", 0, std::string(kBadRelayAddressText)};
    DoctorSnapshot d = m_.doctor;
    d.relayHealth = bad;
    set("doctor", m_.doctor, std::move(d));
    set("relayRTTMs", m_.relayRTTMs, std::optional<int64_t>());
    return;
  }
  std::weak_ptr<Supervisor*> weak = self_;
  WorkLoop* loop = platform_.loop;
  loop->work([weak, loop, r = *relay] {
    RelayHealth h = r.healthPing();
    loop->post([weak, h] {
      auto self = weak.lock();
      if (!self || !*self) return;
      Supervisor& sv = **self;
      DoctorSnapshot d = sv.m_.doctor;
      d.relayHealth = h;
      sv.set("doctor", sv.m_.doctor, std::move(d));
      sv.set("relayRTTMs", sv.m_.relayRTTMs, h.ok ? std::optional<int64_t>(h.rttMs) : std::nullopt);
    });
  });
}

Supervisor::~Supervisor() {
  *self_ = nullptr;
  cancelPoll();
  if (child_) child_->detach();
}

void Supervisor::post(std::function<void(Supervisor&)> task) {
  std::weak_ptr<Supervisor*> weak = self_;
  platform_.loop->post([weak, task = std::move(task)] {
    auto self = weak.lock();
    if (self && *self) task(**self);
  });
}

void Supervisor::access() {
  if (m_.checkAccess) m_.checkAccess();
  else checkAccess();
}

void Supervisor::checkAccess() {
  bool ready = platform_.accessibilityTrusted ? platform_.accessibilityTrusted() : true;
  set("accessibilityReady", m_.accessibilityReady, ready);
}

void Supervisor::setRunning(bool on) {
  set("running", m_.running, on);
  m_.syncMenuBarIcon();
}

void Supervisor::setOnline(bool on) {
  set("online", m_.online, on);
  m_.syncMenuBarIcon();
}

void Supervisor::prepare(bool independentOnly) {
  if (m_.browsingWorkspaces) return;
  Selection selection = independentOnly ? m_.selection.independent() : m_.selection;
  access();
  if (selection.needsAccessibility() && !m_.accessibilityReady) {
    set("error", m_.error, std::string(kNeedsAccessibilityText));
    return;
  }
  if (m_.running || a_.busy || !a_.pairing) return;
  uint64_t generation = m_.generation;
  Pairing pairing = *a_.pairing;
  std::weak_ptr<Supervisor*> weak = self_;
  a_.perform([weak, selection, pairing, generation](std::function<void(base::Result<void>)> done) mutable {
    auto self = weak.lock();
    if (!self || !*self) return done({});
    Supervisor& sv = **self;
    if (auto w = selection.arguments(); !w) return done(base::fail(w.error()));
    if (selection.has(Source::files) && selection.fileDirectory() && !selection.savedFiles) {
      auto f = SavedFolder::of(*selection.fileDirectory());
      if (!f) return done(base::fail(f.error()));
      selection.savedFiles = *f;
    }
    if (selection.has(Source::term) && selection.terminalDirectory() && !selection.savedTerminal) {
      auto f = SavedFolder::of(*selection.terminalDirectory());
      if (!f) return done(base::fail(f.error()));
      selection.savedTerminal = *f;
    }
    if (sv.m_.home) {
      if (auto t = projectTerminal(selection, *sv.m_.home, sv.platform_.launch.tmux); !t) return done(base::fail(t.error()));
    }
    sv.a_.clearSources(pairing, [weak, selection, generation, done](base::Result<void> cleared) {
      auto self = weak.lock();
      if (!self || !*self) return done({});
      Supervisor& sv = **self;
      if (!cleared) return done(isInvalidPairing(cleared.error()) ? base::Result<void>{} : cleared);
      if (sv.m_.generation != generation) return done({});
      sv.access();
      if (selection.needsAccessibility() && !sv.m_.accessibilityReady)
        return done(failProblem(std::string(kAccessibilityChangedText)));
      sv.start(selection);
      done({});
    });
  });
}

void Supervisor::start(const Selection& selection) {
  if (m_.running || !m_.home || !a_.pairing) return;
  (void)PrivacyPauseController::sync(m_.privacyPaused, m_.home);
  auto relay = Relay::make(a_.address);
  if (!relay) return set("error", m_.error, relay.error().text());
  auto launch = agentProcess(m_.resources, *m_.home, selection, platform_.launch);
  if (!launch) return set("error", m_.error, launch.error().text());
  launch->environment["KELVANE_SOURCE_STATE"] = "1";

  Pairing pairing = *a_.pairing;
  uint64_t generation = m_.generation;
  SourceSet scope = selection.enabled;
  std::weak_ptr<Supervisor*> weak = self_;
  WorkLoop* loop = platform_.loop;
  // The callbacks find their own child through this cell, filled once the launch returned.
  auto mine = std::make_shared<std::weak_ptr<AgentProcess>>();
  auto child = AgentProcess::launch(
      *launch, [loop](std::function<void()> t) { loop->post(std::move(t)); },
      [weak, mine, generation, scope](std::vector<std::string> lines) {
        auto self = weak.lock();
        auto c = mine->lock();
        if (self && *self && c) (*self)->linesRead(c, generation, scope, std::move(lines));
      },
      [weak, mine, pairing](base::ExitStatus st) {
        auto self = weak.lock();
        auto c = mine->lock();
        if (self && *self && c) (*self)->childEnded(c, st, pairing);
      });
  if (!child) return set("error", m_.error, child.error().text());
  *mine = *child;
  child_ = *child;
  m_.process = child_;
  set("sessionScope", m_.sessionScope, std::optional<Selection>(selection));
  setRunning(true);
  set("status", m_.status, std::string(m_.privacyPaused ? kPausedText : kConnectingText));
  setOnline(false);
  set("error", m_.error, std::string());
  resetReports();
  cancelPoll();
  poll_ = std::make_shared<Poll>(Poll{child_, *relay, pairing});
  auto p = poll_;
  platform_.scheduler->after(std::chrono::milliseconds(0), [weak, p] {
    auto self = weak.lock();
    if (self && *self) (*self)->pollNow(p);
  });
}

void Supervisor::linesRead(const std::shared_ptr<AgentProcess>& child, uint64_t generation, const SourceSet& scope,
                           std::vector<std::string> lines) {
  if (m_.process.get() != child.get() || m_.generation != generation) return;
  if (lines.empty()) {
    // The output ended.
    set("reports", m_.reports, SourceReports());
    m_.liveReports = SourceReports();
    return;
  }
  bool changed = false;
  std::vector<AuditEntry> audits;
  auto now = platform_.clock->steady();
  auto wall = platform_.clock->now();
  for (const std::string& line : lines) {
    if (line.starts_with("audit ")) {
      if (auto e = AuditEntry::parse(line, wall)) audits.push_back(std::move(*e));
    } else if (m_.liveReports.accept(line, scope, now, wall)) {
      changed = true;
    }
  }
  if (changed) set("reports", m_.reports, m_.liveReports);
  if (!audits.empty()) {
    std::vector<AuditEntry> list(audits.rbegin(), audits.rend());
    for (auto& e : m_.auditEvents) {
      if (list.size() >= kAuditEventsMax) break;
      list.push_back(std::move(e));
    }
    if (list.size() > kAuditEventsMax) list.resize(kAuditEventsMax);
    if (m_.willChange) m_.willChange("auditEvents");
    m_.auditEvents = std::move(list);
  }
}

void Supervisor::resetReports() {
  m_.liveReports = SourceReports();
  set("reports", m_.reports, SourceReports());
}

void Supervisor::clearAuditEvents() { set("auditEvents", m_.auditEvents, std::vector<AuditEntry>()); }

void Supervisor::cancelPoll() {
  if (poll_) poll_->cancelled = true;
  poll_.reset();
}

void Supervisor::noteStopped() {
  setRunning(false);
  set("sessionScope", m_.sessionScope, std::optional<Selection>());
  setOnline(false);
  set("status", m_.status, std::string(kStoppedText));
}

void Supervisor::childEnded(const std::shared_ptr<AgentProcess>& child, base::ExitStatus st, const Pairing& pairing) {
  if (!m_.process || m_.process.get() != child.get()) return;
  resetReports();
  cancelPoll();
  noteStopped();
  m_.process.reset();
  child_->detach();
  child_.reset();
  if (st.signal == 0 && st.code == kRejectedDeviceStatus) {
    a_.repairRejectedPair(pairing);
    return;
  }
  set("error", m_.error, agentExitedText(st.signal ? st.signal : st.code));
}

void Supervisor::pollNow(const std::shared_ptr<Poll>& p) {
  if (p->cancelled || m_.process.get() != p->child.get()) return;
  ++statusRequests;
  std::weak_ptr<Supervisor*> weak = self_;
  WorkLoop* loop = platform_.loop;
  const base::Clock* clock = platform_.clock;
  loop->work([weak, loop, clock, p, relay = p->relay, token = m_.token] {
    auto t0 = clock->steady();
    auto r = std::make_shared<base::Result<std::vector<Device>>>(relay.devices(token));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady() - t0).count();
    loop->post([weak, p, r, ms] {
      auto self = weak.lock();
      if (self && *self) (*self)->pollDone(p, std::move(*r), std::max<int64_t>(ms, 1));
    });
  });
}

void Supervisor::pollDone(const std::shared_ptr<Poll>& p, base::Result<std::vector<Device>> devices, int64_t rttMs) {
  if (p->cancelled || m_.process.get() != p->child.get()) return;
  if (!devices) {
    resetReports();
    setOnline(false);
    set("status", m_.status, std::string(kPollFailedPrefix) + devices.error().text());
    p->wasOnline = false;
    return schedulePoll(p);
  }
  if (m_.windowVisible && (!m_.relayRTTMs || std::abs(*m_.relayRTTMs - rttMs) >= kRttRepublishMs))
    set("relayRTTMs", m_.relayRTTMs, std::optional<int64_t>(rttMs));
  RelayHealth health{true, "Kelvane", m_.relayRTTMs.value_or(rttMs), std::nullopt};
  if (m_.doctor.relayHealth != health) {
    if (m_.willChange) m_.willChange("doctor");
    m_.doctor.relayHealth = health;
  }
  access();
  bool online = false;
  for (const Device& d : *devices)
    if (d.name == p->pairing.Device && d.online) online = true;
  if (online != m_.online) setOnline(online);
  SessionDisplay* display = platform_.display;
  if (p->wasOnline && !online) {
    resetReports();
    if (display && display->active() && display->autoTeardownOnDisconnect()) display->sessionDisconnected();
  } else if (online && display && display->sessionReconnected()) {
    if (platform_.syncVirtualDisplayState) platform_.syncVirtualDisplayState();
    set("virtualDisplayNotice", m_.virtualDisplayNotice, std::optional<std::string>(std::string(kReconnectedNotice)));
    set("virtualDisplayNoticeIsError", m_.virtualDisplayNoticeIsError, false);
  }
  set("status", m_.status, std::string(m_.privacyPaused ? kPausedText : online ? kOnlineText : kWaitingDeviceText));
  p->wasOnline = online;
  schedulePoll(p);
}

void Supervisor::schedulePoll(const std::shared_ptr<Poll>& p) {
  std::weak_ptr<Supervisor*> weak = self_;
  auto wait = m_.windowVisible ? std::chrono::milliseconds(kStatusPollVisible) : std::chrono::milliseconds(kStatusPollHidden);
  platform_.scheduler->after(wait, [weak, p] {
    auto self = weak.lock();
    if (self && *self) (*self)->pollNow(p);
  });
}

void Supervisor::stop() {
  ++m_.generation;
  resetReports();
  cancelPoll();
  if (!m_.process) return;
  m_.process.reset();
  auto child = std::move(child_);
  child->detach();
  // Bounded: an agent that ignores the terminate signal is killed.
  (void)child->terminate(platform_.stopGrace, kKillGrace);
  noteStopped();
  if (!a_.pairing) return;
  std::weak_ptr<Supervisor*> weak = self_;
  Pairing pairing = *a_.pairing;
  a_.perform([weak, pairing](std::function<void(base::Result<void>)> done) {
    auto self = weak.lock();
    if (!self || !*self) return done({});
    (*self)->a_.clearSources(pairing, [done](base::Result<void> r) {
      if (!r && !isInvalidPairing(r.error())) return done(failProblem(std::string(kClearAfterStopFailedText)));
      done({});
    });
  });
}

void Supervisor::shutdownForExit() {
  m_.endTelemetryLoop();
  if (platform_.display) {
    platform_.display->teardown(true);
    if (platform_.syncVirtualDisplayState) platform_.syncVirtualDisplayState();
  }
  m_.sleepAssertion.release();
  set("keepAwakeEnabled", m_.keepAwakeEnabled, false);
  stop();
}

}  // namespace kelvane
