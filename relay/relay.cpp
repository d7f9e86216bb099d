#include "relay/relay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "base/files.h"
#include "base/format.h"

namespace relay {
namespace {

namespace files = base::files;

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error(base::format("%s %s: %s", op, path, std::strerror(err)),
                     err == ENOENT ? base::ErrorKind::notFound : base::ErrorKind::none);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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

Relay::Relay(base::Clock& clock) : clock_(clock) {}

Relay::~Relay() {
  if (presence_.joinable()) {
    presence_.request_stop();
    presence_.join();
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::string Relay::dataDir() const { return path.empty() ? std::string() : files::dirName(path); }

base::Result<void> Relay::commit(DB next) {
  if (path.empty()) {
    db = std::move(next);
    return {};
  }
  std::string tmp = files::join(dataDir(), std::string(kTempPrefix) + "XXXXXX.tmp");
  int fd = ::mkstemps(tmp.data(), 4);  // created exclusively, mode 0600
  if (fd < 0) return base::fail(saveError());
  std::string text = encodeDB(next);
  bool ok = writeAllFd(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::fail(saveError());
  }
  // The rename is durable only once the folder is.
  if (!syncParent(path)) return base::fail(saveError());
  db = std::move(next);
  return {};
}

base::Result<void> syncParent(const std::string& path) {
  std::string dir = files::dirName(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(sysError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail(sysError("sync", dir, err));
  return {};
}

base::Result<std::string> Relay::addAccount(std::string_view name, std::string_view password, bool withSession) {
  constexpr size_t kPasswordMinBytes = 6;
  if (!validUserName(name) || password.size() < kPasswordMinBytes) return base::fail(std::string(kAccountRuleText));
  std::string salt = newToken();
  std::string hash = hashPass(password, salt);
  std::lock_guard lk(mu);
  std::string user(name);
  if (db.Users.contains(user)) return base::fail(std::string(kUserExistsText));
  DB next = db;
  next.Users[user] = User{salt, hash};
  std::string token;
  if (withSession) {
    token = newToken();
    next.Sessions[hashToken(token)] = user;
  }
  if (auto r = commit(std::move(next)); !r) return base::fail(r.error());
  return token;
}

std::string Relay::NewSession(const std::string& user) {
  std::lock_guard lk(mu);
  std::string token = newToken();
  DB next = db;
  next.Sessions[hashToken(token)] = user;
  if (!commit(std::move(next))) return {};
  return token;
}

std::string Relay::NewDevice(const std::string& user, const std::string& name) {
  std::lock_guard lk(mu);
  std::string token = newToken();
  DB next = db;
  std::vector<std::string> removed;
  const Device dev{user, name};
  for (auto it = next.Devices.begin(); it != next.Devices.end();) {
    if (it->second == dev) {
      removed.push_back(it->first);
      it = next.Devices.erase(it);
    } else {
      ++it;
    }
  }
  next.Devices[hashToken(token)] = dev;
  if (!commit(std::move(next))) return {};
  for (const auto& h : removed) revoke(h);
  if (!removed.empty()) retireDevice(user, name);
  return token;
}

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

base::Result<void> Relay::restoreRevocations() {
  if (path.empty()) return {};
  std::string dir = dataDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::fail(sysError("open", dir, errno));
  std::vector<std::string> markers;
  bool bad = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!startsWith(name, kRevokedPrefix)) continue;
    std::string full = files::join(dir, name);
    struct stat st;
    std::string_view hash = name.substr(kRevokedPrefix.size());
    if (!lowerHex64(hash) || ::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      bad = true;
      break;
    }
    db.Sessions.erase(std::string(hash));
    markers.push_back(std::move(full));
  }
  ::closedir(d);
  if (bad) return base::fail(std::string(kBadMarkerText));
  if (markers.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::fail(sysError("stat", path, errno));
  if (commit(db)) {
    for (const auto& m : markers) ::unlink(m.c_str());
  }
  return {};
}

hub& Relay::hubOf(const std::string& user) {
  auto& h = hubs[user];
  if (!h) h = std::make_shared<hub>();
  return *h;
}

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
  auto it = links.find(hash);
  if (it == links.end()) return;
  // Each request removes itself when its handler returns.
  for (auto& [p, sig] : it->second) sig->fire();
}

void Relay::retireDevice(const std::string& user, const std::string& device) {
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
  std::string prefix = device + "/";
  std::erase_if(h.asked, [&](const auto& kv) { return startsWith(kv.first, prefix); });
  std::vector<std::string> keys = h.order;
  for (const auto& k : keys) {
    if (startsWith(k, prefix)) dropBlock(h, k);
  }
  setStatus(h, device, "offline");
}

void Relay::touch(const std::string& user, const std::string& device) {
  hub& h = hubOf(user);
  h.seen[device] = clock_.steady();
  bool& on = h.online[device];
  if (!on) {
    on = true;
    setStatus(h, device, "online");
  }
}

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
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return base::fail(base::format(kLockedText, dir));
      return base::fail(sysError("lock", lockPath, err));
    }
    r->lockFd_ = fd;
    r->path = files::join(dir, kRelayFile);
    auto text = files::readBounded(r->path, kRelayFileMaxBytes);
    if (!text && !text.error().is(base::ErrorKind::notFound)) return base::fail(text.error());
    if (text) {
      auto st = decodeDB(*text, r->db);
      if (!st) return base::fail(base::errorf("%s 损坏：%w", r->path, st.error()));
      if (*st == DecodeStatus::incomplete) return base::fail(std::string(kIncompleteText));
    }
    if (auto rr = r->restoreRevocations(); !rr) return base::fail(rr.error());
  }
  if (presence) r->startPresence();
  return r;
}

}  // namespace relay
