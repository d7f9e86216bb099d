#include "agent/executor.h"

#include <thread>

#include "agent/clipboard.h"
#include "agent/launcher.h"
#include "agent/privacy.h"
#include "agent/status.h"
#include "agent/triggers.h"
#include "base/env.h"
#include "base/format.h"

namespace agent {
namespace {

constexpr std::string_view kShareChangedText = "共享已变化，请重新打开目标";
constexpr std::string_view kNoSourceText = "这台设备上没有来源 ";
constexpr std::string_view kSupersededText = "已有更新的同类操作，已跳过旧请求";
constexpr std::string_view kExpiredText = "动作已过期，没有执行";
constexpr std::string_view kStaleText = "控件状态已过期，请按最新界面重新操作";
constexpr std::string_view kNoVersionText = "缺少控件版本，请刷新界面";
constexpr std::string_view kEffectMoreText = "…共 %d 个";


std::string execAttr(const capture::Atom& a, const char* key) {
  auto it = a.Attrs.find(key);
  return it == a.Attrs.end() ? std::string() : it->second;
}

std::vector<std::string> effectList(const std::vector<std::string>& names) {
  if (names.size() <= kEffectListMax) return names;
  std::vector<std::string> out(names.begin(), names.begin() + kEffectListMax);
  out.push_back(base::format(kEffectMoreText, names.size()));
  return out;
}

}  // namespace

std::string itemAt(const capture::Atom& atom, const std::string& arg) {
  std::string_view idx = std::string_view(arg).substr(0, arg.find(':'));
  if (auto k = capture::parseItemIndex(idx, atom.Items.size())) return "=" + atom.Items[*k].Text;
  return "?" + arg + atom.Name;
}

jobRun::jobRun(Executor& e, const wire::Job& j) : ex(e), job(j) {}

base::SteadyTime jobRun::clockNow() const { return ex.clock().steady(); }

int64_t jobRun::msSince(base::SteadyTime t0) const {
  return std::chrono::duration_cast<milliseconds>(clockNow() - t0).count();
}

bool jobRun::expired() const { return job.Deadline != base::SysTime{} && ex.clock().now() > job.Deadline; }

wire::JobResult jobRun::finish(const std::string& outcome, const std::string& detail,
                             const std::vector<std::string>& changed, const std::vector<std::string>& appeared,
                             const std::vector<std::string>& gone) {
  auto [source, op] = classifyJobAudit(job);
  emitDesktopAudit(source, op, outcome);
  wire::JobResult r;
  r.ID = job.ID;
  r.Outcome = outcome;
  r.Detail = detail;
  r.Ms = msSince(start);
  r.T = t;
  if (!changed.empty() || !appeared.empty() || !gone.empty() || !ignored.empty()) {
    r.Effect["changed"] = effectList(changed);
    r.Effect["appeared"] = effectList(appeared);
    r.Effect["gone"] = effectList(gone);
    r.Effect["ignored"] = effectList(ignored);
  }
  return r;
}

Executor::Executor(execHost& h, executorOptions opt)
    : host(h),
      clock_(opt.clock ? opt.clock : &base::Clock::system()),
      sleep_(std::move(opt.sleep)),
      chat_(opt.chat ? std::move(opt.chat) : std::make_shared<chatSteps>()),
      fetch_(std::move(opt.fetch)) {}

Executor::Executor(std::unique_ptr<execHost> owned, executorOptions opt)
    : owned_(std::move(owned)),
      host(*owned_),
      clock_(opt.clock ? opt.clock : &base::Clock::system()),
      sleep_(std::move(opt.sleep)),
      chat_(opt.chat ? std::move(opt.chat) : std::make_shared<chatSteps>()),
      fetch_(std::move(opt.fetch)) {}

void Executor::sleep(nanoseconds d) const {
  if (d <= nanoseconds{0}) return;
  if (sleep_)
    sleep_(d);
  else
    std::this_thread::sleep_for(d);
}

void Executor::scanned(capture::Driver& d, base::SteadyTime now, const syncOut& s) {
  std::string app = d.App();
  sourceReporter* rep = nullptr;
  {
    std::lock_guard l(reportersMu_);
    auto& slot = reporters_[&d];
    if (!slot) slot = std::make_unique<sourceReporter>();
    rep = slot.get();
  }
  rep->report(now, app, s.atoms, s.err.has_value(), capture::capabilityOf<capture::stateLines>(d));
  if (!s.err && !s.changes.empty()) book.note(app, s.changes, now, false, s.first);
}

base::Result<void> Executor::runDriverAct(capture::Driver& d, const capture::Atom& atom, const std::string& verb,
                                          const std::string& arg) {
  auto* probe = capture::capabilityOf<capture::probeScans>(d);
  if (verb == "set" && probe && probe->setsThroughClipboard()) {
    std::lock_guard l(host.clipboardMu());
    return d.Act(atom, verb, arg);
  }
  return d.Act(atom, verb, arg);
}

void Executor::Video(const wire::Job& job) {
  if (video) video(job);
}

wire::JobResult Executor::Do(const wire::Job& job) {
  host.requireLauncher();
  if (job.Verb == "fetch") {
    if (fetch_) fetch_->fetch(job);
    wire::JobResult r;
    r.ID = job.ID;
    r.Outcome = "fetched";
    return r;
  }
  if (job.Verb == "resync") {
    host.markWhole(job.Addr);
    wire::JobResult r;
    r.ID = job.ID;
    r.Outcome = "ok";
    return r;
  }
  jobRun r(*this, job);
  return run(r);
}

wire::JobResult Executor::run(jobRun& r) {
  r.start = r.clockNow();
  auto [source, op] = classifyJobAudit(r.job);
  if (host.privacyPaused()) {
    emitDesktopAudit(source, op, "paused");
    wire::JobResult res;
    res.ID = r.job.ID;
    res.Outcome = "refused";
    res.Detail = std::string(kPrivacyPausedText);
    res.Ms = r.msSince(r.start);
    return res;
  }
  if (std::string share = host.share(); !share.empty()) {
    std::string prefix = share + ".";
    if (!r.job.Rev.starts_with(prefix)) return r.finish("refused", std::string(kShareChangedText));
    r.job.Rev = r.job.Rev.substr(prefix.size());
  }
  size_t slash = r.job.Addr.find('/');
  r.app = r.job.Addr.substr(0, slash);
  if (slash != std::string::npos) {
    r.name = r.job.Addr.substr(slash + 1);
    for (capture::Driver* d : host.drivers())
      if (d->App() == r.app) {
        r.src = d;
        break;
      }
  }
  if (!r.src) return r.finish("failed", std::string(kNoSourceText) + r.app);
  r.probe = capture::capabilityOf<capture::probeScans>(*r.src);
  std::string key = coalesceKey(r.job).value_or("");
  uint64_t n = key.empty() ? 0 : host.coalesceBegin(key);
  // A job waits for the app no longer than its deadline: one that would act too late gives its
  // thread back instead.
  base::SysTime until{};
  if (r.job.Deadline != base::SysTime{}) until = std::chrono::system_clock::now() + (r.job.Deadline - clock().now());
  appLock held = host.lock(r.app, until);
  capture::Budgeter* budget = capture::capabilityOf<capture::Budgeter>(*r.src);
  bool budgetSet = false;
  wire::JobResult res = [&]() -> wire::JobResult {
    if (held.mutex() && !held.owns_lock()) {
      r.t["lock"] = r.msSince(r.start);
      return r.finish("refused", std::string(kExpiredText));
    }
    if (!key.empty() && host.coalesceSuperseded(key, n)) return r.finish("refused", std::string(kSupersededText));
    r.t["lock"] = r.msSince(r.start);
    if (r.expired()) return r.finish("refused", std::string(kExpiredText));
    base::SteadyTime pre = r.clockNow();
    if (budget) {
      budget->Budget(kBudgetPreScan);
      budgetSet = true;
    }
    if (r.probe && r.probe->fullScanBefore(r.name, capture::JobAction{r.job.Verb, r.job.Arg, r.job.Item}))
      r.probe->forceFullScan();
    syncOut s = host.sync(*r.src);
    if (budget) budget->Budget(kBudgetReread);
    r.t["pre"] = r.msSince(pre);
    r.fastPace = r.clockNow() - pre < kFastPreScan;
    if (s.err) return r.finish("failed", "扫描失败：" + s.err->text());
    if (!s.changes.empty()) book.note(r.app, s.changes, r.clockNow(), true, s.first);
    r.before = std::move(s.atoms);
    auto it = r.before.find(r.name);
    const std::string& version = r.job.Rev;
    if (!version.empty() && (it == r.before.end() || execAttr(it->second, "rev") != version))
      return r.finish("refused", std::string(kStaleText));
    if (it == r.before.end()) return r.finish("failed", "原子 " + r.name + " 现在不在界面上");
    r.atom = it->second;
    if (!execAttr(r.atom, "rev").empty() && version.empty()) return r.finish("refused", std::string(kNoVersionText));
    if (auto done = chat_->beforeAct(r)) return *done;
    if (auto done = r.prepare()) return *done;
    if (auto done = chat_->afterPrepare(r)) return *done;
    if (auto done = r.act()) return *done;
    return r.afterAct();
  }();
  // The end steps, after the result is built: the chat checks' own, phase read, the scan
  // loop's budget, the lock.
  if (r.chatEnd) r.chatEnd();
  if (r.actStart) {
    int64_t act = r.t.contains("act") ? r.t["act"] : 0;
    r.t["read"] = r.msSince(*r.actStart) - act;
  }
  if (budgetSet) capture::setBudget(*r.src, kBudgetLoop);
  held = {};
  res.T = r.t;
  return res;
}

// The executor over a real agent.
std::vector<capture::Driver*> agentHost::drivers() {
  std::vector<capture::Driver*> out;
  for (auto& d : a_.Drivers) out.push_back(d.get());
  return out;
}

void agentHost::requireLauncher() { agent::requireLauncher(); }
bool agentHost::privacyPaused() { return desktopPrivacyPaused(); }

std::pair<std::string, std::string> triggerFolders(const std::vector<std::unique_ptr<capture::Driver>>& drivers) {
  for (const auto& d : drivers) {
    if (d->App() != "files") continue;
    if (auto* shared = capture::capabilityOf<capture::sharedProject>(*d)) {
      capture::sharedFolderInfo f = shared->sharedFolderNow();
      if (f.held) return {f.Root, f.home};
    }
    break;
  }
  return {"", base::env::get("HOME")};
}

std::unique_ptr<Executor> newAgentExecutor(Agent& a, std::shared_ptr<chatSteps> chat) {
  fetchAnswers::options fo;
  fo.relay = a.Relay;
  fo.token = a.Token;
  fo.drivers = [&a] {
    std::vector<capture::Driver*> out;
    for (auto& d : a.Drivers) out.push_back(d.get());
    return out;
  };
  fo.lock = [&a](const std::string& app, base::SysTime until) { return a.lockUntil(app, until); };
  fo.share = [&a] { return a.share; };
  fo.paused = [] { return desktopPrivacyPaused(); };
  auto cache = std::make_shared<triggerCache>();
  fo.triggers = [cache, &a](const std::string& op, const wire::FetchQuery& q, const std::string&) -> wire::FetchResult {
    auto [project, home] = triggerFolders(a.Drivers);
    auto r = fetchTriggers(*cache, op, q, project, home);
    if (!r) return std::unexpected(wire::fetchErr{r.error().Code, r.error().Msg});
    wire::FetchOut out;
    out.Status = r->Status;
    out.Type = std::move(r->Type);
    out.Meta = std::move(r->Meta);
    out.Body = std::move(r->Body);
    if (r->Stream) out.Stream = std::move(r->Stream);
    return out;
  };
  fo.media = [&a](const std::string& op, const wire::FetchQuery& q, const std::string& body) {
    return fetchMedia(a, op, q, body);
  };
  executorOptions o;
  o.fetch = std::make_shared<fetchAnswers>(std::move(fo));
  o.chat = std::move(chat);
  return std::make_unique<Executor>(std::make_unique<agentHost>(a), std::move(o));
}

}  // namespace agent
