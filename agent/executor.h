#pragma once
// The job executor: admits one job (launcher, privacy pause, share id, newer job of the same
// kind, deadline), serialises it on its app's lock, reads the app once more, checks that the
// addressed control is the one the phone saw, acts, and answers with an outcome word, a
// detail sentence, the effect it observed and the time of each phase.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/effect.h"
#include "agent/fetch_answer.h"
#include "agent/status.h"
#include "base/clock.h"
#include "capture/atom.h"
#include "capture/driver.h"
#include "wire/job.h"

namespace agent {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

inline constexpr int64_t kBudgetPreScan = 80;
inline constexpr int64_t kBudgetReread = 2500;
inline constexpr auto kFastPreScan = milliseconds(20);
inline constexpr auto kFastPaceFirst = milliseconds(6);
inline constexpr int kFastPaceDoublings = 8;
inline constexpr size_t kEffectListMax = 12;
// The effect wait.
inline constexpr auto kWaitLimit = milliseconds(1500);
inline constexpr auto kWaitLimitLong = milliseconds(4000);
inline constexpr auto kFirstRead = milliseconds(80);
inline constexpr auto kExpandRead = milliseconds(160);
inline constexpr auto kQuietGiveUp = milliseconds(750);
inline constexpr auto kStopForceAfter = milliseconds(400);
inline constexpr auto kRefreshAfter = milliseconds(400);
inline constexpr std::array<milliseconds, 3> kSendForceAt = {milliseconds(180), milliseconds(650), milliseconds(1500)};

// What the executor uses of the agent; tests give it a scripted one.
class execHost {
 public:
  virtual ~execHost() = default;
  virtual std::string share() = 0;
  virtual std::vector<capture::Driver*> drivers() = 0;
  // The app's lock, waited for until `until` (for ever when it is zero); not owned when that
  // time came first.
  virtual appLock lock(const std::string& app, base::SysTime until) = 0;
  virtual uint64_t coalesceBegin(const std::string& key) = 0;
  virtual bool coalesceSuperseded(const std::string& key, uint64_t n) = 0;
  // Reads the source and pushes the difference (the app's lock held).
  virtual syncOut sync(capture::Driver& d) = 0;
  // Every block of the app goes again with the next push.
  virtual void markWhole(const std::string& app) = 0;
  virtual void notifyBurst(const std::string& app) = 0;
  // The app was acted on (its scan loop paces itself by it).
  virtual void acted(const std::string& app, base::SteadyTime t) = 0;
  virtual nanoseconds settle() = 0;
  // Ends the process when the launching application has gone.
  virtual void requireLauncher() = 0;
  virtual bool privacyPaused() = 0;
  // The agent's clipboard lock (taken after the app's lock).
  virtual std::mutex& clipboardMu() { return clipboardMu_; }

 private:
  std::mutex clipboardMu_;
};

class Executor;

// One job as it runs: the private copy, the atoms read, the effects and the phases.
struct jobRun {
  Executor& ex;
  wire::Job job;  // the copy; Rev holds the control version once the share id is off
  std::string app, name;
  capture::Driver* src = nullptr;
  capture::probeScans* probe = nullptr;
  base::SteadyTime start{};
  std::map<std::string, int64_t> t;  // phases
  atomMap before, now;
  capture::Atom atom;
  diff raw, clean;
  std::vector<std::string> ignored;
  int rereads = 0;
  bool fastPace = false;
  bool stopCheck = false;
  bool modelChoices = false;  // a press that opens the choices of a model button
  std::optional<base::Error> lastReadErr;
  std::optional<base::SteadyTime> actStart;

  // Prepared by the action steps.
  std::string arg;
  std::optional<std::string> wanted;
  std::string truncNote;
  bool expandable = false;
  std::string expandedBefore, valueBefore;
  std::vector<std::string> terms;
  std::optional<base::Error> actErr;
  // The list row the act opens, once its identity is settled.
  std::optional<capture::Item> opened;
  // An end step of the chat checks: runs first among the end steps, after the result is built.
  std::function<void()> chatEnd;

  jobRun(Executor& e, const wire::Job& j);
  base::SteadyTime clockNow() const;
  int64_t msSince(base::SteadyTime t0) const;
  bool expired() const;

  // The result of the job; writes its audit line.
  wire::JobResult finish(const std::string& outcome, const std::string& detail, const std::vector<std::string>& changed,
                       const std::vector<std::string>& appeared, const std::vector<std::string>& gone);
  wire::JobResult finish(const std::string& outcome, const std::string& detail, const diff& d) {
    return finish(outcome, detail, d.changed, d.appeared, d.gone);
  }
  wire::JobResult finish(const std::string& outcome, const std::string& detail) { return finish(outcome, detail, diff{}); }

  // One reread after acting; the read error or none.
  std::optional<base::Error> readBack();
  wire::JobResult effectWait();

  // The generic action steps: preparation, the act with one retry of a moved control, and
  // the answer to a failed act. A result ends the job; none goes on to the confirmation.
  std::optional<wire::JobResult> prepare();
  std::optional<wire::JobResult> act();
  wire::JobResult afterAct();
  wire::JobResult failedAct();
};

// The chat steps: hand-overs before the act and the confirmations after it. Without chat
// readers the stand-in hands nothing over and confirms nothing: jobs take the generic steps.
class chatSteps {
 public:
  virtual ~chatSteps() = default;
  // A result ends the job; none goes on with the generic steps (the hand-over may have
  // replaced the job's atom and verb by the control to press).
  virtual std::optional<wire::JobResult> beforeAct(jobRun&) { return std::nullopt; }
  // After the generic preparation, before the act: a result ends the job.
  virtual std::optional<wire::JobResult> afterPrepare(jobRun&) { return std::nullopt; }
  // A result confirms a successful act; none leaves it to the generic effect wait.
  virtual std::optional<wire::JobResult> afterAct(jobRun&) { return std::nullopt; }
  // The draft's text is read back as a new turn, or as a queued follow-up.
  virtual bool tarnEcho(const atomMap&, const atomMap&) { return false; }
  virtual bool tarnQueueEcho(const atomMap&, const atomMap&) { return false; }
  // The conversation no longer shows an enabled stop control.
  virtual bool stopObserved(const atomMap&, const atomMap&) { return false; }
};

struct executorOptions {
  base::Clock* clock = nullptr;                  // the system clock when null
  std::function<void(nanoseconds)> sleep;        // a real sleep when empty
  std::shared_ptr<chatSteps> chat;               // the stand-in when null
  std::shared_ptr<fetchAnswers> fetch;           // fetch jobs; answered 404 when null
};

class Executor final : public JobRunner {
 public:
  Executor(execHost& host, executorOptions opt = {});
  // An executor that owns its host.
  Executor(std::unique_ptr<execHost> owned, executorOptions opt);

  wire::JobResult Do(const wire::Job& job) override;
  void Video(const wire::Job& job) override;
  // Runs a live video job on its own task; set before the agent runs (none: dropped).
  std::function<void(const wire::Job&)> video;

 private:
  std::unique_ptr<execHost> owned_;

 public:
  execHost& host;
  effectBook book;
  // Every action the executor carries out on a source: the source's Act, holding the
  // clipboard lock for a set on a source that writes through the clipboard.
  base::Result<void> runDriverAct(capture::Driver& d, const capture::Atom& atom, const std::string& verb,
                                  const std::string& arg);
  base::Clock& clock() const { return *clock_; }
  void sleep(nanoseconds d) const;
  chatSteps& chat() const { return *chat_; }
  // After every pass of a scan loop: the source-state lines, and the noise marks of changes
  // that no action caused.
  void scanned(capture::Driver& d, base::SteadyTime now, const syncOut& s) override;

 private:
  wire::JobResult run(jobRun& r);

  base::Clock* clock_;
  std::function<void(nanoseconds)> sleep_;
  std::shared_ptr<chatSteps> chat_;
  std::shared_ptr<fetchAnswers> fetch_;
  std::mutex reportersMu_;  // the map only: each reporter is used by its own scan loop
  std::map<capture::Driver*, std::unique_ptr<sourceReporter>> reporters_;
};

// The key of the item an argument designates: "=" and its text, or "?" with the argument and
// the atom's name.
std::string itemAt(const capture::Atom& atom, const std::string& arg);

// The executor over a real agent.
class agentHost final : public execHost {
 public:
  explicit agentHost(Agent& a) : a_(a) {}
  std::string share() override { return a_.share; }
  std::vector<capture::Driver*> drivers() override;
  appLock lock(const std::string& app, base::SysTime until) override { return a_.lockUntil(app, until); }
  uint64_t coalesceBegin(const std::string& key) override { return a_.coalesceBegin(key); }
  bool coalesceSuperseded(const std::string& key, uint64_t n) override { return a_.coalesceSuperseded(key, n); }
  syncOut sync(capture::Driver& d) override { return a_.sync(d); }
  void markWhole(const std::string& app) override { a_.wholeNext(app); }
  void notifyBurst(const std::string& app) override { a_.notifyBurst(app); }
  void acted(const std::string& app, base::SteadyTime t) override { a_.acted(app, t); }
  nanoseconds settle() override { return a_.Settle; }
  void requireLauncher() override;
  bool privacyPaused() override;
  std::mutex& clipboardMu() override { return a_.clipboardMu; }

 private:
  Agent& a_;
};

// The executor of a running agent: its sources, locks and pushes, the launcher binding, the
// privacy pause, and fetch answers uploaded to the agent's relay; chat the chat steps (the
// stand-in when null).
std::unique_ptr<Executor> newAgentExecutor(Agent& a, std::shared_ptr<chatSteps> chat = nullptr);
// The project folder and home folder of the trigger catalog: the first "files" source's
// folder and home while that folder keeps its identity, else none and $HOME.
std::pair<std::string, std::string> triggerFolders(const std::vector<std::unique_ptr<capture::Driver>>& drivers);

}  // namespace agent
