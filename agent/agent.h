#pragma once
// The agent: one adaptive scan loop per source, the per-app locks, the pushed state of every
// app, wake signals, coalescing and bursts for the job executor, and the agent end of the link
// (link.cpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/push.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"
#include "capture/atom.h"
#include "capture/driver.h"
#include "capture/pack.h"
#include "wire/job.h"

namespace agent {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

inline constexpr auto kSlowHot = milliseconds(500);
inline constexpr auto kSlowIdle = milliseconds(2500);
inline constexpr auto kSlowSettle = milliseconds(250);
inline constexpr auto kFastHot = milliseconds(12);
inline constexpr auto kFastIdle = milliseconds(12);
inline constexpr auto kFastSettle = milliseconds(6);
inline constexpr auto kPlainHotMin = milliseconds(200);  // a source without Fast
inline constexpr auto kPlainIdleMin = milliseconds(1000);
inline constexpr auto kProbeFastIdle = milliseconds(180);
inline constexpr auto kBurstFor = std::chrono::seconds(2);
inline constexpr auto kFullBudgetEvery = std::chrono::seconds(4);
inline constexpr int64_t kBudgetFull = 0;
inline constexpr int64_t kBudgetLoop = 1800;
inline constexpr int kFastPasses = 12;
inline constexpr auto kBackoffMin = milliseconds(150);
inline constexpr auto kBackoffMax = milliseconds(2000);
inline constexpr auto kPostTimeout = std::chrono::seconds(40);
// Jobs running at once; the relay queues at most 64 per device.
inline constexpr size_t kJobThreadsMax = 64;
inline constexpr auto kFetchAnswerTimeout = std::chrono::seconds(180);
inline constexpr std::string_view kAgentBusyText = "设备忙，动作没有发出";
inline constexpr std::string_view kAgentBusyFetchText = "设备忙，稍后再试";

// The delay before the next pass of a scan loop.
nanoseconds adaptivePollDelay(base::SteadyTime now, base::SteadyTime burstEnd, base::SteadyTime lastChange,
                              bool stopActive, bool accessibility, int64_t deferred, nanoseconds hot, nanoseconds idle);

// A wake signal of capacity 1: notify never waits, and a wake that finds one pending merges
// with it.
class wakeSignal {
 public:
  void notify();
  // Waits up to d; true when a wake came (and is taken), false on the timer or the stop.
  bool wait(nanoseconds d, std::stop_token st);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// What one sync returns: the source's atoms by name, the change lists and an error (the scan's,
// or the push's when pushFailed).
struct syncOut {
  std::map<std::string, capture::Atom> atoms;
  diff changes;
  std::optional<base::Error> err;
  bool pushFailed = false;
  bool first = false;  // the app had no earlier push to compare with: every atom appeared
};

// Runs the jobs that arrive on the down stream or the long poll, and keeps the bookkeeping of
// actions that the scan loops consult. The job executor comes here; without one the agent
// answers as an agent that cannot act (Agent::Do).
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual wire::JobResult Do(const wire::Job& job) = 0;
  // A live video request; no result goes back through the link for it.
  virtual void Video(const wire::Job& job) = 0;
  // After every pass of a scan loop, the app's lock still held: the source, the time the pass
  // ended and what its sync returned. Feeds the source-state lines, and the effect bookkeeping
  // with the changes of a pass without error (changes not caused by an action).
  virtual void scanned(capture::Driver& d, base::SteadyTime now, const syncOut& s) {
    (void)d, (void)now, (void)s;
  }
};

// The link's waits; tests shorten them, the program keeps these.
struct linkTimes {
  nanoseconds upWrite = std::chrono::seconds(8);     // one write into the up stream
  nanoseconds downQuiet = std::chrono::seconds(38);  // silence that cuts the down stream
  nanoseconds keepalive = std::chrono::seconds(15);  // up stream keepalive
  nanoseconds retryFirst = std::chrono::seconds(1);
  nanoseconds retryMax = std::chrono::seconds(3);
  nanoseconds pollPause = std::chrono::seconds(2);  // after a failed long poll
};

// An app's lock. Jobs wait for it no longer than their deadline.
using appLock = std::unique_lock<std::timed_mutex>;

// Threads that end by themselves, joined as they finish and when the set goes.
class taskSet {
 public:
  // At most `limit` tasks run at once.
  explicit taskSet(size_t limit = kJobThreadsMax) : limit_(limit) {}
  ~taskSet();
  // Starts fn on a thread of its own; false (fn not run) when `limit` tasks are running.
  bool spawn(std::function<void(std::stop_token)> fn);

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap();  // mu_ held
  const size_t limit_;
  std::mutex mu_;
  std::list<task> tasks_;
};

class agentUpload;

// The key under which jobs on one target coalesce ("<app>/<name>:set", "<app>/<name>:pick",
// "<app>/threads:open"); none for every other job.
std::optional<std::string> coalesceKey(const wire::Job& job);

class Agent {
 public:
  // NewAgent.
  Agent(std::string relayURL, std::string token, std::vector<std::unique_ptr<capture::Driver>> drivers);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::string share;  // share id of this run, empty when unbound; set before Run
  std::atomic<bool> tunnelDisabled{false};  // preview tunnels refused while set
  std::map<std::string, std::unique_ptr<wakeSignal>> resumeScan;
  std::string Relay;
  std::string Token;
  std::vector<std::unique_ptr<capture::Driver>> Drivers;
  nanoseconds Hot = kSlowHot;
  nanoseconds Idle = kSlowIdle;
  nanoseconds Settle = kSlowSettle;
  std::latch ready;  // counted down once by each scan loop after its first pass (or as it ends without one)

  // One user of the Mac clipboard at a time across all sources: every image paste, every
  // clipboard preview and every set through runDriverAct on a source that writes through the
  // clipboard. Taken after an app's lock, never before one.
  std::mutex clipboardMu;

  JobRunner* executor = nullptr;  // set before Run
  linkTimes times;                // set before Run

  // Starts the link tasks and one scan loop per source; returns when every loop has ended.
  void Run(std::stop_token st);
  void loop(capture::Driver& d, std::stop_token st);

  // The app's lock held (empty when the app is not one of the sources).
  appLock lock(const std::string& app);
  // The same, waited for until `until` (for ever when it is zero); not owned when that time
  // came first.
  appLock lockUntil(const std::string& app, base::SysTime until);
  uint64_t coalesceBegin(const std::string& key);
  bool coalesceSuperseded(const std::string& key, uint64_t n);
  void notifyBurst(const std::string& app);
  base::SteadyTime appBurstUntil(const std::string& app);
  // Wakes every scan loop, never waiting.
  void wakeAll();
  // The app's next push is a whole replacement (a resync job).
  void wholeNext(const std::string& app);
  // The app's latest comparison had no earlier push (every atom counted as appeared).
  bool firstPush(const std::string& app);
  // An action on the app was performed at t: the scan loop keeps bounded budgets for a while.
  void acted(const std::string& app, base::SteadyTime t);

  // Scans the source, pushes the difference and moves the pushed state on. The app's lock is
  // held by the caller.
  syncOut sync(capture::Driver& d);
  // The atom as pushed: control versions stamped with the share id.
  capture::Atom sharedAtom(capture::Driver* src, const capture::Atom& a) const;

  base::Result<void> PublishView(const std::string& name, const std::string& text);

  // The link (link.cpp).
  struct postReply {
    int status = 0;
    std::string body;
    std::optional<base::Error> err;
  };
  postReply post(const std::string& path, const std::string& contentType, std::string body);
  bool send(char letter, std::string_view payload);
  base::Result<void> push(const std::string& text);
  void result(const std::string& json);
  void upLoop(std::stop_token st);
  void downLoop(std::stop_token st);
  void pollLoop(std::stop_token st);
  void resyncAll();
  void downLost();

  // One job: handed to the executor, or answered as an agent that cannot act.
  wire::JobResult Do(const wire::Job& job);

 private:
  void startJob(wire::Job job, bool traced, base::SteadyTime arrived);
  void answerFetch(const wire::Job& job, int status, const std::string& message,
                   nanoseconds timeout = kFetchAnswerTimeout);
  nanoseconds retryStream(std::stop_token st, nanoseconds delay);

  std::mutex mu;  // the agent mutex; after an app's lock, never across a source call or the network
  std::map<std::string, std::unique_ptr<std::timed_mutex>> locks;
  std::map<std::string, blockMap> last;
  std::map<std::string, chunkMap> items;
  std::map<std::string, atomCache> encoded;  // each app's atoms as its last sync wrote them
  std::map<std::string, bool> first;
  std::map<std::string, bool> whole;
  uint64_t gen = 0;
  std::map<std::string, base::SteadyTime> lastAct;
  std::map<std::string, uint64_t> coalesceSeq;
  std::map<std::string, base::SteadyTime> burstUntil;
  base::Client hc;

  struct link {
    std::mutex mu;  // every write into the up stream
    std::shared_ptr<agentUpload> w;
  } lk;

  taskSet jobs_;  // declared last: job threads end before the state they touch
};

// Publishes the views of each running source's plug-in pack; errors are logged.
void publishPackViews(Agent& a, const std::vector<capture::Pack>& packs);

}  // namespace agent
