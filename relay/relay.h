#pragma once
// The relay server object: accounts, sessions, devices and groups (persisted in relay.json),
// and in memory the users' hubs, pairing codes, login attempts and live authenticated requests.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/error.h"
#include "relay/hub.h"
#include "relay/signal.h"
#include "relay/state.h"

namespace relay {

class JobQueue;  // relay/jobs.h
struct TelemetryStore;  // relay/telemetry.h
struct waiter;

inline constexpr auto kOfflineAfter = std::chrono::seconds(45);
inline constexpr auto kPresenceEvery = std::chrono::seconds(5);
inline constexpr auto kPairValid = std::chrono::seconds(600);
inline constexpr int kPairMinutes = 10;
inline constexpr size_t kPairTokenChars = 12;
inline constexpr auto kAttemptWindow = std::chrono::seconds(60);
inline constexpr size_t kAttemptsMax = 10;

struct pairing {
  std::string user;
  base::SteadyTime exp;
};

// token hash → (live request → the signal that cancels it)
using activeLinks = std::map<std::string, std::map<Signal*, SignalPtr>>;

// A live authenticated request: cancelled when its token is revoked; release when done.
struct LinkHandle {
  SignalPtr cancel;
  std::function<void()> release;
};

// The preview tunnels' store, served above the relay and handed in by its routes: told, with
// mu held, when a token is revoked or a device retired. It takes only its own mutex.
class Tunnels {
 public:
  virtual ~Tunnels() = default;
  // Ends the tickets minted under the session token hash.
  virtual void dropSession(const std::string& hash) = 0;
  // Ends the device's tickets and closes its control connection.
  virtual void dropDevice(const std::string& user, const std::string& device) = 0;
};

// The image staging store, served above the relay: told, with mu held, when a session token is
// revoked. It takes only its own mutex.
class Staging {
 public:
  virtual ~Staging() = default;
  // Drops the images uploaded with the session token hash.
  virtual void wipeSession(const std::string& hash) = 0;
};

// The outcome of one commit: none, or saveError(); known once the batch that holds it is on
// disk or has failed.
class Saving {
 public:
  // Blocks the calling thread until then: for tools, start-up and tests, never an I/O thread.
  base::Result<void> wait();
  // Resumes the awaiting coroutine then, on its own executor, even when it is cancelled
  // meanwhile (that cancellation is reset). Await it once.
  boost::asio::awaitable<base::Result<void>> done();
  // Called once, by the writer (at once for a relay in memory).
  void finish(base::Result<void> outcome);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<base::Result<void>> outcome_;
  base::BoundedQueue<bool> ready_{1};
};
using SavingPtr = std::shared_ptr<Saving>;

// A change applied in memory and queued for writing. Its token may be handed out only once
// saving has succeeded.
struct Staged {
  std::string token;
  SavingPtr saving;
};

// The account record for a password; the name and password rule first. Computes PBKDF2: run
// it outside mu and off the I/O threads.
base::Result<User> accountRecord(std::string_view name, std::string_view password);

struct voiceRealtimeStore;

class Relay {
 public:
  explicit Relay(base::Clock& clock = base::Clock::system());
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // With mu held, after changing db in place: queues db for writing to relay.json (by one
  // writer, outside mu: temporary file, fsync, rename, folder fsync; the commits that arrive
  // during one write share the next). Wait for the outcome after releasing mu.
  // trim takes from the written copy what memory keeps until the write is done; saved runs
  // with mu held once the change is on disk, in commit order, before the outcome is told.
  // A failed write fails every commit not yet on disk, those queued behind it too (they were
  // made on top of it), and puts db back as relay.json holds it; sessions ended meanwhile
  // stay ended.
  SavingPtr commit(std::function<void()> saved = {}, std::function<void(DB&)> trim = {});
  // The writers' first half: checks and applies the change under mu (taken here) and queues
  // its write. stageAccount fails when the name is taken.
  base::Result<Staged> stageAccount(const std::string& name, User u, bool withSession);
  Staged stageSession(const std::string& user);
  // Replaces a device of the same name: the old token stays valid until the new one is on
  // disk, then is revoked.
  Staged stageDevice(const std::string& user, const std::string& name);
  // The same, waiting for the write: for tools, start-up and tests. addAccount also checks
  // and hashes the password; with a session it returns that session's token.
  base::Result<std::string> addAccount(std::string_view name, std::string_view password, bool withSession);
  // A new session or device token, empty when the commit failed.
  std::string NewSession(const std::string& user);
  std::string NewDevice(const std::string& user, const std::string& name);
  // The revocation marker .revoked-<hash>: only files, so call it outside mu.
  base::Result<void> recordRevocation(const std::string& hash);
  base::Result<void> restoreRevocations();

  // With mu held: the user's hub, created on demand.
  hub& hubOf(const std::string& user);
  // With mu held: registers a live request under its token hash.
  LinkHandle link(const std::string& hash);
  // With mu held: ends every live request of the token hash.
  void revoke(const std::string& hash);
  // With mu held: clears the live state of a device that was paired again.
  void retireDevice(const std::string& user, const std::string& device);
  // With mu held: the device made an authenticated request.
  void touch(const std::string& user, const std::string& device);
  // With mu held: a down stream of the device opened, or ended; when its last one ends the
  // device is gone (its agent closed the link) and shows offline at once.
  void linkOpened(const std::string& user, const std::string& device);
  void linkEnded(const std::string& user, const std::string& device);
  void setStatus(hub& h, const std::string& device, std::string_view state);
  // With mu held: removes one block and tells the subscribers.
  void dropBlock(hub& h, const std::string& key);
  // One pass of the presence task (takes mu).
  void presenceTick();
  // A fresh pairing code for user (takes mu).
  std::string newPairCode(const std::string& user);
  // Records one attempt of client; true when it is over the limit (takes mu).
  bool limitedClient(const std::string& client);

  std::string dataDir() const;
  base::Clock& clock() { return clock_; }

  // The relay-wide mutex; the fan-out of what changed while it was held follows its release.
  relayMutex mu;
  DB db;
  std::string path;  // relay.json; empty for a relay that lives only in memory
  std::map<std::string, std::shared_ptr<hub>> hubs;
  std::map<std::string, pairing> pairs;
  std::map<std::string, std::vector<base::SteadyTime>> logins;  // client → its attempts in the window
  base::SteadyTime loginsSwept{};                               // last sweep of clients gone quiet
  activeLinks links;
  std::shared_ptr<Tunnels> tunnels;  // set by the tunnel routes; guarded by mu
  std::shared_ptr<Staging> media;    // set by the media routes; guarded by mu
  // The realtime voice bridge's settings and counts: made zeroed with the relay, never replaced;
  // guarded by its own mutex.
  std::shared_ptr<voiceRealtimeStore> voiceRealtime;
  std::map<std::string, std::shared_ptr<waiter>> waits;  // job id → the action waiting for its result
  std::map<const hub*, std::map<std::string, std::shared_ptr<JobQueue>>> queues;  // hub → device → pending jobs
  bool OpenSignup = false;
  std::shared_ptr<TelemetryStore> telemetry;  // made by telemetryRoutes
  std::string mobileDir;  // the mobile app shell's files; set before the route table is built
  std::chrono::nanoseconds OfflineAfter = kOfflineAfter;
  // For tests: called by the writer outside mu before each write (false) and after its rename
  // (true); returning false fails that write there.
  std::function<bool(bool renamed)> writeGate;

 private:
  friend base::Result<std::unique_ptr<Relay>> NewRelay(const std::string& dir, base::Clock& clock, bool presence);
  struct queuedCommit {
    SavingPtr saving;  // none for a write of the writer's own
    std::function<void()> saved;
    std::function<void(DB&)> trim;
  };
  void startPresence();
  void writeLoop(std::stop_token stop);
  bool writeFile(const DB& snapshot, bool& renamed);
  void undoUnsaved();

  base::Clock& clock_;
  int lockFd_ = -1;
  std::jthread presence_;
  // The writer's state, guarded by mu.
  std::vector<queuedCommit> queued_;
  DB onDisk_;  // what relay.json holds
  std::condition_variable_any wake_;
  std::jthread writer_;
};

// Builds the relay from its data folder (created 0700), holding the folder's lock for the
// relay's life; an empty folder gives a relay that lives only in memory. With presence the
// presence task runs until the relay is destroyed.
base::Result<std::unique_ptr<Relay>> NewRelay(const std::string& dir, base::Clock& clock = base::Clock::system(),
                                              bool presence = true);

// Makes a rename or creation inside a folder durable by syncing the folder that holds path.
base::Result<void> syncParent(const std::string& path);

inline constexpr std::string_view kLockedText = "数据目录 %s 正被另一个 orvik 进程使用（中继在运行？）；请先停止它再操作，这次什么都没改";

}  // namespace relay
