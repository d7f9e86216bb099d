/*
 * Keeps the relay's accounts, sessions, devices and hubs in memory under mu, and its database
 * durable through a single writer thread. A change edits db with mu held and calls commit, which
 * queues it; writeLoop copies db, writes the copy without mu, and then either runs the queued
 * callbacks or puts db back to the last state known to be on disk. Callers wait on the returned
 * Saving after releasing mu, since the writer needs mu to finish. The rest tracks device presence,
 * ends links of revoked sessions, and limits attempts. NewRelay takes the folder lock first, then
 * loads, starts the writer and replays revocation markers.
 */
#include "relay/relay.h"
#include "relay/voice_realtime_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "base/files.h"
#include "base/format.h"
#include "relay/telemetry.h"

namespace relay {
namespace {

namespace files = base::files;

// The error number comes in as an argument, so a caller can save errno before a cleanup call
// changes it. ENOENT alone becomes notFound.
base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error(base::format("%s %s: %s", op, path, std::strerror(err)),
                     err == ENOENT ? base::ErrorKind::notFound : base::ErrorKind::none);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A write may take only part of the data: with 4 of 10 bytes taken, the loop goes on with the
// remaining 6. An interrupting signal is no failure.
bool writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<void> Saving::wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [this] { return outcome_.has_value(); });
  return *outcome_;
}

// The outcome is looked at before each wait, so a call made after finish returns without waiting.
// Resetting the cancellation state lets the next pop wait again instead of being cancelled at
// once.
boost::asio::awaitable<base::Result<void>> Saving::done() {
  for (;;) {
    {
      std::lock_guard lk(m_);
      if (outcome_) co_return *outcome_;
    }
    auto woke = co_await ready_.pop();
    // A queued commit cannot be called back: a cancelled wait goes on to the outcome (a
    // write ends), so that the answer says what happened.
    if (!woke) co_await boost::asio::this_coro::reset_cancellation_state();
  }
}

void Saving::finish(base::Result<void> outcome) {
  {
    std::lock_guard lk(m_);
    // Stored before either wake-up below, so that whoever wakes finds the outcome set.
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
  ready_.tryPush(true);
}

// The length counts bytes, not characters: two characters of three bytes each reach the minimum of
// 6. Takes no lock, so the hashing holds up nobody who needs mu.
base::Result<User> accountRecord(std::string_view name, std::string_view password) {
  constexpr size_t kPasswordMinBytes = 6;
  if (!validUserName(name) || password.size() < kPasswordMinBytes) return base::fail(std::string(kAccountRuleText));
  User u;
  u.Salt = newToken();
  u.Hash = hashPass(password, u.Salt);
  return u;
}

Relay::Relay(base::Clock& clock) : voiceRealtime(std::make_shared<voiceRealtimeStore>()), clock_(clock) {}

// The order matters: the folder lock is let go last, so another process cannot take the folder
// while the writer is still replacing files in it.
Relay::~Relay() {
  if (presence_.joinable()) {
    presence_.request_stop();
    presence_.join();
  }
  // The writer writes what is still queued before it ends.
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::string Relay::dataDir() const { return path.empty() ? std::string() : files::dirName(path); }

// Call with mu held, after changing db. trim removes from the written copy what saved will later
// remove from db, so memory keeps the old entries until the write has succeeded. Without a path
// there is no write to wait for: both run here at once and the Saving comes back finished.
SavingPtr Relay::commit(std::function<void()> saved, std::function<void(DB&)> trim) {
  auto s = std::make_shared<Saving>();
  if (path.empty()) {
    if (trim) trim(db);
    if (saved) saved();
    s->finish({});
    return s;
  }
  queued_.push_back(queuedCommit{s, std::move(saved), std::move(trim)});
  wake_.notify_one();
  return s;
}

void Relay::writeLoop(std::stop_token stop) {
  std::unique_lock lk(mu);
  for (;;) {
    // After a stop request this returns at once, with true as long as something is queued, so the
    // loop runs on until the queue is empty.
    wake_.wait(lk, stop, [this] { return !queued_.empty(); });
    if (queued_.empty()) return;  // stopped, and nothing left to write
    std::vector<queuedCommit> batch;
    batch.swap(queued_);
    // One copy holds the changes of the whole batch, so commits that pile up during a write share
    // the next one. Encoding and syncing then work on the copy while others use db.
    DB snapshot = db;
    lk.unlock();
    bool requested = false;
    for (auto& c : batch) {
      if (c.trim) c.trim(snapshot);
      // Only a commit with a Saving counts as requested. The bare rewrite queued after a failure
      // has none, so if it fails too it is not queued again and the loop does not spin.
      requested = requested || c.saving;
    }
    bool renamed = false;
    bool ok = (!writeGate || writeGate(false)) && writeFile(snapshot, renamed);
    lk.lock();
    if (ok) {
      std::swap(onDisk_, snapshot);  // the old state is freed below, outside mu
      // Runs with mu held again, as callbacks such as stageDevice's change db and call revoke.
      for (auto& c : batch)
        if (c.saved) c.saved();
    } else {
      // What was queued meanwhile was made on top of the failed changes: it fails with them.
      for (auto& c : queued_) batch.push_back(std::move(c));
      queued_.clear();
      undoUnsaved();
      // Renamed but not made durable: relay.json may hold the undone changes; write it again.
      if (renamed && requested) queued_.push_back(queuedCommit{});
    }
    // Freeing the old state, waking the waiters and destroying the callbacks all happen without
    // mu.
    lk.unlock();
    snapshot = DB();
    for (auto& c : batch)
      if (c.saving) c.saving->finish(ok ? base::Result<void>{} : base::fail(saveError()));
    batch.clear();
    lk.lock();
  }
}

// Writes a temporary file in the same folder and renames it over path, so a reader finds either
// the old file or the whole new one. renamed tells the caller whether a failure came after the new
// file had already taken the name.
bool Relay::writeFile(const DB& snapshot, bool& renamed) {
  std::string tmp = files::join(dataDir(), std::string(kTempPrefix) + "XXXXXX.tmp");
  // The 4 is the length of ".tmp", the suffix after the six characters that mkstemps fills in.
  int fd = ::mkstemps(tmp.data(), 4);  // created exclusively, mode 0600
  if (fd < 0) return false;
  std::string text = encodeDB(snapshot);
  // Synced before the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  bool ok = writeAllFd(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  renamed = true;
  if (writeGate && !writeGate(true)) return false;
  // The rename is durable only once the folder is.
  return syncParent(path).has_value();
}

// Call with mu held. Whatever was added since the last good write disappears. The filter reads the
// current db, so it has to run before db is replaced.
void Relay::undoUnsaved() {
  DB back = onDisk_;
  // A session that memory had ended (a logout) stays ended: its marker or the next write keeps it so.
  std::erase_if(back.Sessions, [this](const auto& kv) { return !db.Sessions.contains(kv.first); });
  db = std::move(back);
}

base::Result<void> syncParent(const std::string& path) {
  std::string dir = files::dirName(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(sysError("open", dir, errno));
  int rc = ::fsync(fd);
  // Kept before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail(sysError("sync", dir, err));
  return {};
}

// The name check and the insert share one hold of mu, so of two requests for the same name the
// second fails even while the first is still being written. db gets only the token's hash; the
// token itself goes back in Staged, and is good to hand out once saving succeeds.
base::Result<Staged> Relay::stageAccount(const std::string& name, User u, bool withSession) {
  Staged s;
  std::string hash;
  if (withSession) {
    s.token = newToken();
    hash = hashToken(s.token);
  }
  std::lock_guard lk(mu);
  if (db.Users.contains(name)) return base::fail(std::string(kUserExistsText));
  db.Users[name] = std::move(u);
  if (withSession) db.Sessions[hash] = name;
  s.saving = commit();
  return s;
}

Staged Relay::stageSession(const std::string& user) {
  Staged s;
  s.token = newToken();
  std::string hash = hashToken(s.token);
  std::lock_guard lk(mu);
  db.Sessions[hash] = user;
  s.saving = commit();
  return s;
}

// Replaces a device of the same user and name without losing the old one if the write fails. With
// old hash A and new hash B, db holds both during the write while the written copy holds only B.
// On success saved drops A from db; on failure undoUnsaved brings back the state with A alone.
Staged Relay::stageDevice(const std::string& user, const std::string& name) {
  Staged s;
  s.token = newToken();
  std::string hash = hashToken(s.token);
  std::lock_guard lk(mu);
  const Device dev{user, name};
  std::vector<std::string> replaced;
  // Collected before the new entry goes in, as that entry equals dev too and would be listed for
  // removal.
  for (const auto& [h, d] : db.Devices)
    if (d == dev) replaced.push_back(h);
  db.Devices[hash] = dev;
  auto drop = [replaced](DB& d) {
    for (const auto& h : replaced) d.Devices.erase(h);
  };
  auto saved = [this, drop, replaced, user, name] {
    drop(db);
    for (const auto& h : replaced) revoke(h);
    // A device seen for the first time replaces nothing, so there is no old state to retire.
    if (!replaced.empty()) retireDevice(user, name);
  };
  s.saving = commit(std::move(saved), std::move(drop));
  return s;
}

// Blocks until the write has ended, so call it without mu. The token is empty when no session was
// asked for.
base::Result<std::string> Relay::addAccount(std::string_view name, std::string_view password, bool withSession) {
  auto u = accountRecord(name, password);
  if (!u) return base::fail(u.error());
  auto staged = stageAccount(std::string(name), std::move(*u), withSession);
  if (!staged) return base::fail(staged.error());
  if (auto saved = staged->saving->wait(); !saved) return base::fail(saved.error());
  return staged->token;
}

// An empty string means the session could not be saved.
std::string Relay::NewSession(const std::string& user) {
  Staged s = stageSession(user);
  return s.saving->wait() ? s.token : std::string();
}

std::string Relay::NewDevice(const std::string& user, const std::string& name) {
  Staged s = stageDevice(user, name);
  return s.saving->wait() ? s.token : std::string();
}

// The marker is an empty file whose name carries the hash, so syncing it and its folder records
// the logout without rewriting the database. O_EXCL makes a second call for the same hash fail
// while the marker exists.
base::Result<void> Relay::recordRevocation(const std::string& hash) {
  std::string marker = files::join(dataDir(), std::string(kRevokedPrefix) + hash);
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(sysError("open", marker, errno));
  base::Result<void> r;
  if (::fsync(fd) != 0) r = base::fail(sysError("sync", marker, errno));
  if (::close(fd) != 0 && r) r = base::fail(sysError("close", marker, errno));
  if (!r) return r;
  return syncParent(marker);
}

// Needs the writer running, as it waits for a commit. If that commit fails the sessions still stay
// ended in memory, because undoUnsaved keeps ended ones out, and the markers remain for another
// try.
base::Result<void> Relay::restoreRevocations() {
  if (path.empty()) return {};
  std::string dir = dataDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::fail(sysError("open", dir, errno));
  std::vector<std::string> markers, hashes;
  bool bad = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!startsWith(name, kRevokedPrefix)) continue;
    std::string full = files::join(dir, name);
    struct stat st;
    std::string_view hash = name.substr(kRevokedPrefix.size());
    // lstat does not follow links, so a symbolic link with a fitting name is refused like any
    // other malformed marker.
    if (!lowerHex64(hash) || ::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      bad = true;
      break;
    }
    hashes.emplace_back(hash);
    markers.push_back(std::move(full));
  }
  ::closedir(d);
  if (bad) return base::fail(std::string(kBadMarkerText));
  if (markers.empty()) return {};
  struct stat st;
  // Markers without a database file are an error, not a fresh start.
  if (::stat(path.c_str(), &st) != 0) return base::fail(sysError("stat", path, errno));
  SavingPtr saving;
  {
    std::lock_guard lk(mu);
    for (const auto& h : hashes) db.Sessions.erase(h);
    saving = commit();
  }
  // Kept for the next start unless relay.json (and its folder) is on disk without them.
  if (saving->wait()) {
    for (const auto& m : markers) ::unlink(m.c_str());
  }
  return {};
}

hub& Relay::hubOf(const std::string& user) {
  auto& h = hubs[user];
  if (!h) {
    h = std::make_shared<hub>();
    h->later = &mu;
  }
  return *h;
}

// Call with mu held. The release function takes mu itself, so it must run without it. Its copy of
// sig keeps the signal alive, so the pointer used as key cannot be reused by another signal before
// the entry is removed.
LinkHandle Relay::link(const std::string& hash) {
  auto sig = std::make_shared<Signal>();
  links[hash][sig.get()] = sig;
  auto release = [this, hash, sig] {
    sig->fire();
    std::lock_guard lk(mu);
    auto it = links.find(hash);
    if (it == links.end()) return;
    it->second.erase(sig.get());
    if (it->second.empty()) links.erase(it);
  };
  return LinkHandle{sig, std::move(release)};
}

void Relay::revoke(const std::string& hash) {
  if (tunnels) tunnels->dropSession(hash);
  if (media) media->wipeSession(hash);
  auto it = links.find(hash);
  if (it == links.end()) return;
  // Each request removes itself when its handler returns.
  for (auto& [p, sig] : it->second) sig->fire();
}

// Call with mu held. Clears what the hub holds under the device's name, so that its successor
// starts afresh.
void Relay::retireDevice(const std::string& user, const std::string& device) {
  if (tunnels) tunnels->dropDevice(user, device);
  auto hit = hubs.find(user);
  if (hit == hubs.end()) return;
  hub& h = *hit->second;
  if (auto r = h.retired.find(device); r != h.retired.end()) {
    r->second->fire();
    h.retired.erase(r);
  }
  // Jobs still queued for the old device are dropped, not handed to the new one.
  if (auto q = queues.find(&h); q != queues.end()) q->second.erase(device);
  h.seen.erase(device);
  h.online.erase(device);
  // The slash keeps names apart: "laptop/" matches "laptop/_/status" but not "laptop2/_/status".
  std::string prefix = device + "/";
  std::erase_if(h.asked, [&](const auto& kv) { return startsWith(kv.first, prefix); });
  // A copy, because dropBlock erases from h.order, which would upset both the loop and the key
  // passed by reference.
  std::vector<std::string> keys = h.order;
  for (const auto& k : keys) {
    if (startsWith(k, prefix)) dropBlock(h, k);
  }
  // The loop dropped the status block too, so this creates it anew at the end of the order.
  setStatus(h, device, "offline");
}

// Every call refreshes the time, but a status goes out only on the change from offline to online;
// an unknown device starts as offline.
void Relay::touch(const std::string& user, const std::string& device) {
  hub& h = hubOf(user);
  h.seen[device] = clock_.steady();
  bool& on = h.online[device];
  if (!on) {
    on = true;
    setStatus(h, device, "online");
  }
}

void Relay::linkOpened(const std::string& user, const std::string& device) { ++hubOf(user).links[device]; }

// With two links open, the first end only lowers the count to 1. The second removes the entry and
// reports offline at once, without waiting for presenceTick, unless the device is already marked
// offline.
void Relay::linkEnded(const std::string& user, const std::string& device) {
  hub& h = hubOf(user);
  auto n = h.links.find(device);
  if (n == h.links.end() || --n->second > 0) return;
  h.links.erase(n);
  auto on = h.online.find(device);
  if (on == h.online.end() || !on->second) return;
  on->second = false;
  setStatus(h, device, "offline");
}

// For device "laptop" and state "online" the block reads "@laptop/_/status text online" and a
// newline. A first status joins the order; later ones keep their place. The old text, empty for a
// new block, goes out with the new one.
void Relay::setStatus(hub& h, const std::string& device, std::string_view state) {
  std::string key = device + "/_/status";
  std::string text = "@" + key + " text " + std::string(state) + "\n";
  auto it = h.blocks.find(key);
  std::string old;
  if (it == h.blocks.end()) {
    h.order.push_back(key);
    h.blocks.emplace(key, text);
  } else {
    old = std::move(it->second);
    it->second = text;
  }
  h.cast("atoms", text);
  h.emit2(key, old, text);
  h.emitDelta(key, old, text);
}

// An unknown key does nothing. The removal is announced as "@-" plus the key, and to the other two
// as a change to empty text.
void Relay::dropBlock(hub& h, const std::string& key) {
  auto it = h.blocks.find(key);
  if (it == h.blocks.end()) return;
  std::string old = std::move(it->second);
  h.blocks.erase(it);
  std::erase(h.order, key);
  h.cast("atoms", "@-" + key + "\n");
  h.emit2(key, old, "");
  h.emitDelta(key, old, "");
}

void Relay::presenceTick() {
  std::lock_guard lk(mu);
  base::SteadyTime now = clock_.steady();
  for (auto& [user, hp] : hubs) {
    hub& h = *hp;
    for (const auto& [device, at] : h.seen) {
      auto on = h.online.find(device);
      // A device last seen exactly OfflineAfter ago still counts as online. Its seen entry stays,
      // and the cleared flag prevents a second report until touch sets it again.
      if (on != h.online.end() && on->second && now - at > OfflineAfter) {
        on->second = false;
        setStatus(h, device, "offline");
      }
    }
  }
  // Attempt lists whose newest entry left the window count for nothing.
  std::erase_if(logins, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= kAttemptWindow; });
}

void Relay::startPresence() {
  presence_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!stop.stop_requested()) {
      // The predicate is never true, so the wait ends by timeout or by a stop request, which lets
      // the destructor join without sitting out the interval.
      if (cv.wait_for(lk, stop, kPresenceEvery, [] { return false; }); stop.stop_requested()) break;
      presenceTick();
    }
  });
}

std::string Relay::newPairCode(const std::string& user) {
  std::string tok = newToken();
  std::string code;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < kPairTokenChars && i < tok.size(); ++i) {
    // Unsigned, so that a byte above 127 cannot give a negative index. Each byte becomes two
    // digits: 'J', 0x4A, gives "4A".
    auto c = static_cast<unsigned char>(tok[i]);
    code += kHex[c >> 4];
    code += kHex[c & 15];
  }
  std::lock_guard lk(mu);
  base::SteadyTime now = clock_.steady();
  std::erase_if(pairs, [&](const auto& kv) { return kv.second.exp < now; });
  pairs[code] = pairing{user, now + kPairValid};
  return code;
}

// Call without mu. The count is taken before this attempt is added, so kAttemptsMax attempts pass
// within a window and the next is limited. Limited attempts are recorded as well, so a client that
// keeps trying stays limited.
bool Relay::limitedClient(const std::string& client) {
  std::lock_guard lk(mu);
  base::SteadyTime now = clock_.steady();
  // Once per window, forget the clients whose attempts have all left it.
  if (now - loginsSwept >= kAttemptWindow) {
    loginsSwept = now;
    std::erase_if(logins, [now](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= kAttemptWindow; });
  }
  auto& list = logins[client];
  std::erase_if(list, [&](base::SteadyTime t) { return now - t >= kAttemptWindow; });
  size_t count = list.size();
  list.push_back(now);
  return count >= kAttemptsMax;
}

base::Result<std::unique_ptr<Relay>> NewRelay(const std::string& dir, base::Clock& clock, bool presence) {
  std::unique_ptr<Relay> r(new Relay(clock));
  if (!dir.empty()) {
    if (auto made = files::makePrivateDir(dir); !made) return base::fail(made.error());
    std::string lockPath = files::join(dir, kLockFile);
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(sysError("open", lockPath, errno));
    // LOCK_NB makes a second process on the same folder fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return base::fail(base::format(kLockedText, dir));
      return base::fail(sysError("lock", lockPath, err));
    }
    // From here on the Relay owns the descriptor, and the error returns below release the lock
    // through its destructor.
    r->lockFd_ = fd;
    r->path = files::join(dir, kRelayFile);
    // What writes of a killed relay left behind: with the lock held, no writer is still at work.
    files::removeTempLeftovers(dir, kTempPrefix);
    removeBugReportLeftovers(r->path);
    auto text = files::readBounded(r->path, kRelayFileMaxBytes);
    // A missing file is a first start with an empty database; other read errors stop the start.
    if (!text && !text.error().is(base::ErrorKind::notFound)) return base::fail(text.error());
    if (text) {
      auto st = decodeDB(*text, r->db);
      if (!st) return base::fail(base::errorf("%s 损坏：%w", r->path, st.error()));
      if (*st == DecodeStatus::incomplete) return base::fail(std::string(kIncompleteText));
    }
    // What undoUnsaved goes back to, so it must be set before the writer can handle a commit.
    r->onDisk_ = r->db;
    r->writer_ = std::jthread([rp = r.get()](std::stop_token stop) { rp->writeLoop(stop); });
    if (auto rr = r->restoreRevocations(); !rr) return base::fail(rr.error());
  }
  if (presence) r->startPresence();
  return r;
}

}  // namespace relay
