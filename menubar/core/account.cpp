#include "menubar/core/account.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "menubar/core/account_home.h"
#include "menubar/core/host_name.h"
#include "menubar/core/problem.h"
#include "menubar/core/text.h"

namespace kelvane {

namespace {

bool blank(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trimBlanks(std::string_view s) {
  std::u32string r = base::utf8::runes(s);
  size_t a = 0, b = r.size();
  while (a < b && blank(r[a])) ++a;
  while (b > a && blank(r[b - 1])) --b;
  return base::utf8::fromRunes(std::u32string_view(r).substr(a, b - a));
}

Account::Account(Monitor& model, AccountPlatform platform) : m_(model), platform_(std::move(platform)) {
  deviceName = suggestedDevice();
}

Account::~Account() { *alive_ = false; }

void Account::published(std::string_view member) {
  if (m_.willChange) m_.willChange(member);
}

std::string Account::suggestedDevice() const {
  return platform_.suggestedDevice ? platform_.suggestedDevice() : kelvane::suggestedDevice();
}

std::string Account::displayDeviceName() const {
  if (pairing && !pairing->Device.empty()) return pairing->Device;
  if (!deviceName.empty()) return deviceName;
  std::string host = platform_.hostName ? platform_.hostName() : localHostName();
  return host.empty() ? std::string("Mac") : host;
}

void Account::closeWorkspaces() {
  if (platform_.closeWorkspaces) platform_.closeWorkspaces();
}

bool Account::begin() {
  if (busy) return false;
  published("busy");
  busy = true;
  published("error");
  m_.error.clear();
  return true;
}

void Account::finish(base::Result<void> r) {
  if (!r) {
    published("error");
    m_.error = r.error().text();
  }
  published("busy");
  busy = false;
}

template <class T>
void Account::onWorker(std::function<base::Result<T>()> job, std::function<void(base::Result<T>)> then) {
  WorkLoop* loop = platform_.loop;
  std::weak_ptr<bool> alive = alive_;
  loop->work([loop, alive, job = std::move(job), then = std::move(then)] {
    auto r = std::make_shared<base::Result<T>>(job());
    loop->post([alive, r, then] {
      auto a = alive.lock();
      if (a && *a) then(std::move(*r));
    });
  });
}

base::Result<void> Account::enter(const SavedLogin& login) {
  std::string support = platform_.supportDir;
  if (support.empty()) {
    auto s = applicationSupport();
    if (!s) return std::unexpected(s.error());
    support = *s;
  }
  std::string dir = accountDirectory(support + "/Kelvane", login.address, login.username);
  closeWorkspaces();
  published("selection");
  m_.selection = Selection{};
  published("repairDevice");
  repairDevice.reset();
  published("deviceName");
  deviceName = suggestedDevice();
  m_.home = dir;
  published("pairing");
  pairing = loadPairing(dir, login.address);
  // The marker of the new home follows the switch.
  m_.setPrivacyPaused(m_.privacyPaused);
  published("address");
  address = login.address;
  published("username");
  username = login.username;
  m_.token = login.token;
  published("account");
  account = login.username;
  published("signup");
  signup = false;
  published("password");
  password.clear();
  published("reconnect");
  reconnect = false;
  return {};
}

base::Result<void> Account::restoreFailed(const SavedLogin& saved, const base::Error& e) {
  if (!isExpiredLogin(e)) {
    published("reconnect");
    reconnect = true;
    return failProblem(std::string(kRestoreFailedText));
  }
  published("reconnect");
  reconnect = false;
  if (!platform_.vault.write({saved.address, saved.username, ""})) {
    if (auto r = platform_.vault.remove(); !r) return r;
  }
  return std::unexpected(expiredLogin());
}

void Account::restore(bool retry) {
  if ((restored && !retry) || !account.empty() || busy) return;
  restored = true;
  begin();
  auto saved = platform_.vault.read();
  if (!saved) return finish(std::unexpected(saved.error()));
  if (!*saved) return finish({});
  SavedLogin login = **saved;
  published("remembered");
  remembered = true;
  published("username");
  username = login.username;
  published("address");
  address = login.address;
  if (login.token.empty()) return finish({});
  auto relay = Relay::make(login.address);
  if (!relay) return finish(restoreFailed(login, relay.error()));
  onWorker<void>([r = *relay, login] { return r.validate(login); },
                 [this, login](base::Result<void> ok) {
                   if (ok) ok = enter(login);
                   if (!ok) ok = restoreFailed(login, ok.error());
                   finish(std::move(ok));
                 });
}

void Account::forgetLogin() {
  if (auto r = platform_.vault.remove(); !r) {
    published("error");
    m_.error = r.error().text();
    return;
  }
  published("username");
  username.clear();
  published("password");
  password.clear();
  published("address");
  address = Relay::defaultServer();
  published("remembered");
  remembered = false;
  published("reconnect");
  reconnect = false;
  published("error");
  m_.error.clear();
}

void Account::authenticate() {
  if (!begin()) return;
  auto relay = Relay::make(address);
  if (!relay) return finish(std::unexpected(relay.error()));
  std::string user = trimBlanks(username);
  std::string pass = password;
  bool isSignup = signup;
  if (isSignup && graphemes(pass).size() < 10) return finish(failProblem(std::string(kShortSignupPasswordText)));
  onWorker<std::string>([r = *relay, user, pass, isSignup] { return r.authenticate(user, pass, isSignup); },
                        [this, user, addr = relay->address()](base::Result<std::string> token) {
                          if (!token) return finish(std::unexpected(token.error()));
                          SavedLogin login{addr, user, *token};
                          if (auto e = enter(login); !e) return finish(e);
                          if (platform_.vault.write(login)) {
                            published("remembered");
                            remembered = true;
                          } else {
                            (void)platform_.vault.remove();
                            published("error");
                            m_.error = std::string(kLoginNotSavedText);
                          }
                          finish({});
                        });
}

void Account::pair(bool replace) {
  if (!m_.home || !begin()) return;
  auto relay = Relay::make(address);
  if (!relay) return finish(std::unexpected(relay.error()));
  onWorker<Pairing>([r = *relay, name = deviceName, token = m_.token, replace] { return r.pair(name, token, replace); },
                    [this](base::Result<Pairing> p) {
                      if (!p) return finish(std::unexpected(p.error()));
                      if (!m_.home) return finish({});
                      if (auto s = savePairing(*p, *m_.home); !s) return finish(s);
                      published("pairing");
                      pairing = *p;
                      published("repairDevice");
                      repairDevice.reset();
                      finish({});
                    });
}

void Account::forget() {
  if (m_.running || !m_.home) return;
  std::string path = *m_.home + "/" + std::string(kPairingFile);
  if (::unlink(path.c_str()) != 0) {
    published("error");
    m_.error = path + ": " + std::strerror(errno);
    return;
  }
  closeWorkspaces();
  published("pairing");
  pairing.reset();
  published("error");
  m_.error.clear();
  published("selection");
  m_.selection = Selection{};
}

void Account::resetSession() {
  published("repairDevice");
  repairDevice.reset();
  published("deviceName");
  deviceName = suggestedDevice();
  closeWorkspaces();
  m_.home.reset();
  published("pairing");
  pairing.reset();
  published("account");
  account.clear();
  m_.token.clear();
  published("password");
  password.clear();
  published("selection");
  m_.selection = Selection{};
  published("tunnels");
  tunnels.clear();
}

void Account::logout() {
  if (m_.running || !begin()) return;
  if (platform_.vault.write({address, account, ""})) {
    published("remembered");
    remembered = true;
  } else {
    auto removed = platform_.vault.remove();
    published("remembered");
    remembered = false;
    if (!removed) return finish(removed);
  }
  auto relay = Relay::make(address);
  auto unconfirmed = [this](const base::Error& e) {
    published("error");
    m_.error = std::string(kLogoutUnconfirmedText) + e.text();
  };
  if (!relay) {
    unconfirmed(relay.error());
    resetSession();
    return finish({});
  }
  onWorker<void>([r = *relay, token = m_.token] { return r.logout(token); },
                 [this, unconfirmed](base::Result<void> done) {
                   if (!done) unconfirmed(done.error());
                   resetSession();
                   finish({});
                 });
}

void Account::folder(bool shareFiles) {
  if (!platform_.panel) return;
  auto dir = platform_.panel->chooseDirectory(shareFiles ? kShareFolderPrompt : kTerminalFolderPrompt);
  if (!dir) return;
  // The checks a saved preset makes of its folders: a readable directory other than "/".
  if (auto usable = SavedFolder::of(*dir); !usable) {
    published("error");
    m_.error = usable.error().text();
    return;
  }
  published("selection");
  if (shareFiles) {
    m_.selection.setFileDirectory(*dir);
    m_.selection.enabled.insert(Source::files);
  } else {
    m_.selection.setTerminalDirectory(*dir);
  }
}

void Account::clearSources(const Pairing& p, std::function<void(base::Result<void>)> done) {
  auto relay = Relay::make(address);
  if (!relay) return done(std::unexpected(relay.error()));
  onWorker<void>([r = *relay, p] { return r.clearSharedSources(p); },
                 [this, p, done](base::Result<void> r) {
                   if (!r && isInvalidPairing(r.error())) {
                     repairRejectedPair(p);
                     return done(std::unexpected(invalidPairing()));
                   }
                   done(std::move(r));
                 });
}

void Account::perform(std::function<void(std::function<void(base::Result<void>)>)> op) {
  if (!begin()) return;
  std::weak_ptr<bool> alive = alive_;
  op([this, alive](base::Result<void> r) {
    auto a = alive.lock();
    if (a && *a) finish(std::move(r));
  });
}

void Account::repairRejectedPair(const Pairing& rejected) {
  if (!pairing || pairing->Token != rejected.Token || m_.running) return;
  closeWorkspaces();
  published("repairDevice");
  repairDevice = rejected.Device;
  published("deviceName");
  deviceName = rejected.Device;
  published("selection");
  Selection& s = m_.selection;
  if (s.window) {
    std::string bundle = s.window->bundle;
    for (auto it = s.enabled.begin(); it != s.enabled.end();) {
      if (s.visualBundle(*it) == bundle) it = s.enabled.erase(it);
      else ++it;
    }
  }
  s.window.reset();
  s.pictureOnly = false;
  published("pairing");
  pairing.reset();
  published("status");
  m_.status = "未启动";
}

struct ThreadWorkLoop::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  int jobs = 0;
};

ThreadWorkLoop::ThreadWorkLoop() : s_(std::make_shared<State>()) {}

ThreadWorkLoop::~ThreadWorkLoop() {
  // Jobs end within their requests' time-outs; what they post then is dropped.
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->jobs == 0; });
}

void ThreadWorkLoop::work(std::function<void()> job) {
  std::lock_guard lock(s_->mu);
  ++s_->jobs;
  std::thread([s = s_, job = std::move(job)] {
    job();
    std::lock_guard lock(s->mu);
    --s->jobs;
    s->cv.notify_all();
  }).detach();
}

void ThreadWorkLoop::post(std::function<void()> task) {
  std::lock_guard lock(s_->mu);
  s_->posted.push_back(std::move(task));
  s_->cv.notify_all();
}

bool ThreadWorkLoop::drain(std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(s_->mu);
  for (;;) {
    while (!s_->posted.empty()) {
      auto task = std::move(s_->posted.front());
      s_->posted.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    if (s_->jobs == 0) return true;
    if (!s_->cv.wait_until(lock, until, [&] { return !s_->posted.empty() || s_->jobs == 0; })) return false;
  }
}

}  // namespace kelvane
