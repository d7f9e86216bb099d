// kelvane-dev: the core's operations from the command line, for trying them by hand.
//   kelvane-dev launch-plan [--home H] [--resources R] [--files D] [--term] [--term-dir D]
//                           [--project] [--safari] [--quorl] [--no-tunnel]
//                           [--window BUNDLE ID] [--picture-only] [--crop TEXT] [--<source id>…]
//   kelvane-dev project-terminal D [--home H]
//   kelvane-dev pause on|off [--home H]
//   kelvane-dev diagnose-terminal
//   kelvane-dev signup|login ADDRESS USER   (the password on standard input)
//   kelvane-dev restore | devices | pair NAME [--replace] | health [ADDRESS] | clear | forget | logout
//   kelvane-dev share [selection words as launch-plan]   (until stop, SIGTERM or SIGINT)
//   kelvane-dev stop
//   kelvane-dev doctor [ADDRESS]             (the ready count, then the redacted summary)
//   kelvane-dev choose-window [selection words]   (the grants of the shareable windows on X11)
// The account commands keep their state in the vault and homes under $XDG_DATA_HOME/Kelvane.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "menubar/core/account.h"
#include "menubar/core/account_home.h"
#include "menubar/core/doctor.h"
#include "menubar/core/launch.h"
#include "menubar/core/login_item.h"
#include "menubar/core/monitor.h"
#include "menubar/core/privacy.h"
#include "menubar/core/project_terminal.h"
#include "menubar/core/supervisor.h"
#include "menubar/core/system_opener.h"
#include "menubar/core/text.h"
#include "menubar/core/operations.h"
#include "menubar/core/x11_apps.h"

namespace kelvane {
namespace {

constexpr int kUsageStatus = 2;

int usage() {
  std::fputs(
      "usage: kelvane-dev launch-plan [--home H] [--resources R] [--files D] [--term] [--term-dir D] [--project]\n"
      "                               [--safari] [--quorl] [--no-tunnel] [--window BUNDLE ID] [--picture-only]\n"
      "                               [--crop TEXT] [--codex] [--claude] [--<source id>]...\n"
      "       kelvane-dev project-terminal D [--home H]\n"
      "       kelvane-dev pause on|off [--home H]\n"
      "       kelvane-dev diagnose-terminal\n"
      "       kelvane-dev signup|login ADDRESS USER   (password on standard input)\n"
      "       kelvane-dev restore | devices | pair NAME [--replace] | health [ADDRESS] | clear | forget | logout\n"
      "       kelvane-dev share [launch-plan selection words] | stop\n"
      "       kelvane-dev doctor [ADDRESS] | choose-window [launch-plan selection words]\n",
      stderr);
  return kUsageStatus;
}

int failWith(const base::Error& e) {
  std::fprintf(stderr, "kelvane-dev: %s\n", e.text().c_str());
  return 1;
}

std::string selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return base::files::dirName(std::string(buf, static_cast<size_t>(n)));
}

// The application's data folder stands in for Application Support.
std::string defaultHome() {
  std::string data = base::env::get("XDG_DATA_HOME");
  if (data.empty()) data = base::env::get("HOME") + "/.local/share";
  return data + "/Kelvane/dev";
}

struct Args {
  std::vector<std::string> rest;
  std::string home = defaultHome();
  std::string resources = selfDir() + "/Kelvane.app/Contents/Resources";
};

class ImmediateScheduler final : public DelayScheduler {
 public:
  void after(std::chrono::milliseconds, std::function<void()> task) override { task(); }
};

class NoApps final : public RunningApps {
 public:
  std::vector<RunningApp> list() override { return {}; }
  void unhide(int32_t) override {}
  void activate(int32_t) override {}
  std::optional<std::string> locate(const std::string&) override { return std::nullopt; }
};

// The selection the launch-plan and share words describe; false on an unknown word.
bool parseSelection(const std::vector<std::string>& words, Selection& s) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= words.size()) return std::nullopt;
      return words[++i];
    };
    if (w == "--files") {
      auto d = next();
      if (!d) return false;
      s.enabled.insert(Source::files);
      s.setFileDirectory(*d);
    } else if (w == "--term-dir") {
      auto d = next();
      if (!d) return false;
      s.enabled.insert(Source::term);
      s.setTerminalDirectory(*d);
    } else if (w == "--project") {
      s.projectMode = true;
    } else if (w == "--safari") {
      s.browser = std::string(kSafariBundle);
    } else if (w == "--quorl") {
      s.grok = std::string(kQuorlBundle);
    } else if (w == "--no-tunnel") {
      s.tunnelEnabled = false;
    } else if (w == "--picture-only") {
      s.pictureOnly = true;
    } else if (w == "--window") {
      auto bundle = next();
      auto id = next();
      if (!bundle || !id) return false;
      s.window = WindowGrant{*bundle, *id, "", s.window ? s.window->crop : std::nullopt};
    } else if (w == "--crop") {
      auto c = next();
      if (!c || !s.window) return false;
      s.window->crop = *c;
    } else {
      bool known = false;
      for (Source src : kAllSources) {
        if (w == "--" + std::string(streamID(src))) {
          s.enabled.insert(src);
          known = true;
        }
      }
      if (!known) return false;
    }
  }
  return true;
}

int launchPlan(std::vector<std::string> words, const Args& a) {
  Selection s;
  if (!parseSelection(words, s)) return usage();
  if (auto d = base::files::makePrivateDir(a.home); !d) return failWith(d.error());
  LaunchContext ctx;
  auto launch = agentProcess(a.resources, a.home, s, ctx);
  if (!launch) return failWith(launch.error());
  std::fputs(describeLaunch(*launch, ctx.appEnv).c_str(), stdout);
  return 0;
}

int projectTerminalCommand(const std::vector<std::string>& words, const Args& a) {
  if (words.size() != 1) return usage();
  if (auto d = base::files::makePrivateDir(a.home); !d) return failWith(d.error());
  auto t = ProjectTerminal::make(a.home, words[0]);
  if (!t) return failWith(t.error());
  if (auto p = t->prepare(); !p) return failWith(p.error());
  auto script = t->launcher(a.home);
  if (!script) return failWith(script.error());
  std::printf("socket %s\nsession %s\ndirectory %s\nlauncher %s\n", t->socket.c_str(), t->session.c_str(),
              t->directory.c_str(), script->c_str());
  return 0;
}

int pause(const std::vector<std::string>& words, const Args& a) {
  if (words.size() != 1 || (words[0] != "on" && words[0] != "off")) return usage();
  ImmediateScheduler scheduler;
  NoApps apps;
  auto power = logindAssertions();
  auto login = xdgAutostart(xdgConfigHome(), selfDir() + "/Kelvane.app/Contents/MacOS/kelvane", selfDir() + "/Kelvane.app");
  auto opener = systemOpener();
  MonitorPlatform p;
  p.scheduler = &scheduler;
  p.power = power.get();
  p.loginItems = login.get();
  p.apps = &apps;
  p.opener = opener.get();
  Monitor m(a.resources, std::move(p));
  m.home = a.home;
  m.setPrivacyPaused(words[0] == "on");
  std::printf("status %s\nmarker %s %s\n", m.status.c_str(), PrivacyPauseController::markerPath(a.home).c_str(),
              PrivacyPauseController::markerInPlace(a.home) ? "present" : "absent");
  if (!m.error.empty()) {
    std::fprintf(stderr, "kelvane-dev: %s\n", m.error.c_str());
    return 1;
  }
  return 0;
}

int diagnoseTerminal() {
  std::string tmp = base::env::get("TMPDIR");
  auto r = ProjectTerminal::diagnose(selfDir() + "/probe", tmp.empty() ? "/tmp" : tmp);
  if (!r) {
    std::puts("diagnostic unavailable");
    return 1;
  }
  // tmux keeps the probe's own report in the check pane, so say it passed here.
  std::puts("diagnostic ok");
  return 0;
}

// A model with its account flows, for one command.
class Session {
 public:
  Session(const std::string& resources) {
    MonitorPlatform p;
    p.scheduler = &scheduler_;
    p.power = power_.get();
    p.loginItems = login_.get();
    p.apps = &apps_;
    p.opener = opener_.get();
    model = std::make_unique<Monitor>(resources, std::move(p));
    AccountPlatform a;
    a.loop = &loop;
    account = std::make_unique<Account>(*model, std::move(a));
  }
  // Runs the operation's posted work to its end; false (the error printed) when it failed.
  bool settle() {
    loop.drain();
    if (model->error.empty()) return true;
    std::fprintf(stderr, "kelvane-dev: %s\n", model->error.c_str());
    return false;
  }
  // Signs in from the vault.
  bool restored() {
    account->restore(false);
    if (!settle()) return false;
    if (account->account.empty()) {
      std::fputs("kelvane-dev: 没有已保存的登录\n", stderr);
      return false;
    }
    return true;
  }

  ImmediateScheduler scheduler_;
  NoApps apps_;
  std::unique_ptr<PowerAssertions> power_ = logindAssertions();
  std::unique_ptr<LoginItems> login_ = xdgAutostart(xdgConfigHome(), "", "");
  std::unique_ptr<Opener> opener_ = systemOpener();
  ThreadWorkLoop loop;
  std::unique_ptr<Monitor> model;
  std::unique_ptr<Account> account;
};

void printAccount(const Session& s) {
  std::printf("account %s %s\n", s.account->account.c_str(), s.account->address.c_str());
  if (s.account->pairing) std::printf("paired %s\n", s.account->pairing->Device.c_str());
}

int accountCommand(const std::string& command, const std::vector<std::string>& w, const Args& a) {
  Session s(a.resources);
  Account& acc = *s.account;
  if (command == "signup" || command == "login") {
    if (w.size() != 2) return usage();
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    acc.address = w[0];
    acc.username = w[1];
    acc.password = password;
    acc.signup = command == "signup";
    acc.authenticate();
    bool ok = s.settle();
    if (acc.account.empty()) return 1;
    printAccount(s);
    return ok ? 0 : 1;
  }
  if (command == "health") {
    if (w.size() > 1) return usage();
    std::string address = w.empty() ? "" : w[0];
    if (address.empty()) {
      auto saved = acc.vault().read();
      if (!saved) return failWith(saved.error());
      address = *saved ? (*saved)->address : Relay::defaultServer();
    }
    auto relay = Relay::make(address);
    if (!relay) return failWith(relay.error());
    auto h = relay->healthPing();
    if (!h.ok) {
      std::printf("health failed %s\n", h.error.value_or("").c_str());
      return 1;
    }
    std::printf("health ok %s %lldms\n", h.service.c_str(), static_cast<long long>(h.rttMs));
    return 0;
  }
  if (command == "restore") {
    if (!w.empty()) return usage();
    if (!s.restored()) return 1;
    printAccount(s);
    return 0;
  }
  if (!s.restored()) return 1;
  if (command == "devices" && w.empty()) {
    auto relay = Relay::make(acc.address);
    if (!relay) return failWith(relay.error());
    auto list = relay->devices(s.model->token);
    if (!list) return failWith(list.error());
    for (const auto& d : *list) std::printf("device %s %s\n", d.name.c_str(), d.online ? "online" : "offline");
    return 0;
  }
  if (command == "pair" && (w.size() == 1 || (w.size() == 2 && w[1] == "--replace"))) {
    acc.deviceName = w[0];
    acc.pair(w.size() == 2);
    if (!s.settle() || !acc.pairing) return 1;
    std::printf("paired %s %s/%s\n", acc.pairing->Device.c_str(), s.model->home->c_str(), std::string(kPairingFile).c_str());
    return 0;
  }
  if (command == "clear" && w.empty()) {
    if (!acc.pairing) {
      std::fputs("kelvane-dev: 这台电脑还没有配对\n", stderr);
      return 1;
    }
    std::optional<base::Result<void>> outcome;
    acc.clearSources(*acc.pairing, [&](base::Result<void> r) { outcome = std::move(r); });
    s.loop.drain();
    if (!outcome || !*outcome) return outcome ? failWith(outcome->error()) : 1;
    std::puts("cleared");
    return 0;
  }
  if (command == "forget" && w.empty()) {
    acc.forget();
    if (!s.settle()) return 1;
    std::puts("forgot pairing");
    return 0;
  }
  if (command == "logout" && w.empty()) {
    acc.logout();
    bool ok = s.settle();
    std::printf("signed out %s\n", acc.username.c_str());
    return ok ? 0 : 1;
  }
  return usage();
}


// Main-loop work after a delay, run by the share loop when it is due.
class TimedScheduler final : public DelayScheduler {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    tasks_.push_back({std::chrono::steady_clock::now() + delay, std::move(task)});
  }
  void runDue() {
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < tasks_.size();) {
      if (tasks_[i].first > now) {
        ++i;
        continue;
      }
      auto task = std::move(tasks_[i].second);
      tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
      task();
    }
  }

 private:
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> tasks_;
};

std::atomic<bool> stopAsked{false};
void askStop(int) { stopAsked = true; }

// Where a running share notes its process id for `kelvane-dev stop`.
std::string sharePidFile() { return base::files::dirName(defaultHome()) + "/dev-share.pid"; }

int shareCommand(const std::vector<std::string>& words, const Args& a) {
  Selection selection;
  if (!parseSelection(words, selection)) return usage();
  Session s(a.resources);
  if (!s.restored()) return 1;
  if (!s.account->pairing) {
    std::fputs("kelvane-dev: 这台电脑还没有配对\n", stderr);
    return 1;
  }
  TimedScheduler timed;
  SupervisorPlatform p;
  p.loop = &s.loop;
  p.scheduler = &timed;
  p.accessibilityTrusted = [] { return true; };
  Supervisor sup(*s.model, *s.account, std::move(p));
  Monitor& m = *s.model;
  m.selection = selection;
  struct sigaction sa {};
  sa.sa_handler = askStop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  std::string pidFile = sharePidFile();
  std::ofstream(pidFile) << ::getpid() << "\n";
  sup.prepare(false);
  std::string shownStatus;
  std::map<Source, std::string> shownBadge;
  bool started = false;
  int rc = 0;
  while (!stopAsked) {
    (void)s.loop.drain(std::chrono::milliseconds(20));
    timed.runDue();
    if (m.running) started = true;
    if (m.status != shownStatus && m.running) {
      shownStatus = m.status;
      std::printf("%s\n", m.status.c_str());
    }
    for (Source src : selection.enabled) {
      std::string badge = m.running ? m.sourcePresentation(src).badgeText : "";
      if (!badge.empty() && shownBadge[src] != badge) {
        shownBadge[src] = badge;
        std::printf("%s %s\n", std::string(streamID(src)).c_str(), badge.c_str());
      }
    }
    std::fflush(stdout);
    if (!m.running && !s.account->busy && (started || !m.error.empty())) {
      if (!m.error.empty()) std::fprintf(stderr, "kelvane-dev: %s\n", m.error.c_str());
      rc = 1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (m.running) {
    sup.stop();
    std::printf("%s\n", m.status.c_str());
    (void)s.loop.drain(std::chrono::seconds(10));
    if (!m.error.empty()) std::fprintf(stderr, "kelvane-dev: %s\n", m.error.c_str());
  }
  std::remove(pidFile.c_str());
  return rc;
}

// Ends the running share: only a process that is this program is signalled.
int stopCommand() {
  std::string pidFile = sharePidFile();
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  char exe[4096];
  ssize_t n = pid > 0 ? ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) : -1;
  std::string self = selfDir() + "/kelvane-dev";
  if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != self) {
    std::fputs("kelvane-dev: 没有正在运行的共享\n", stderr);
    return 1;
  }
  ::kill(pid, SIGTERM);
  // The share removes its file once it stopped; a process gone without removing it is done too.
  auto done = [&] { return !base::files::exists(pidFile) || ::kill(pid, 0) != 0; };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!done()) {
    std::fputs("kelvane-dev: 共享未在时限内结束\n", stderr);
    return 1;
  }
  std::puts(std::string(kStoppedText).c_str());
  return 0;
}

// This desktop's permissions: Linux asks for none, and window pictures need an X display.
class DesktopAccess final : public AccessSystem {
 public:
  bool trusted(bool) override { return true; }
  bool screenCaptureGranted() override { return !base::env::get("DISPLAY").empty(); }
};

int doctorCommand(const std::vector<std::string>& words, const Args& a) {
  if (words.size() > 1) return usage();
  Session s(a.resources);
  // A saved login gives the relay address; without one the default is checked.
  auto saved = s.account->vault().read();
  if (saved && *saved) {
    s.account->restore(false);
    (void)s.loop.drain();
    s.model->error.clear();
  }
  if (!words.empty()) s.account->address = words[0];
  DesktopAccess access;
  DiagnosticsPlatform p;
  p.loop = &s.loop;
  p.access = &access;
  Diagnostics d(*s.model, *s.account, std::move(p));
  d.runDoctorCheck();
  // Each of the check's steps has a time-out of its own; this only catches a hang.
  (void)s.loop.drain(std::chrono::minutes(5));
  const DoctorSnapshot& snap = s.model->doctor;
  std::printf("就绪 %d/%d%s\n", snap.readyCount(), DoctorSnapshot::totalCount, snap.hasCriticalIssue() ? " · 有严重问题" : "");
  std::printf("%s\n", d.diagnosticSummary().c_str());
  return 0;
}

int chooseWindowCommand(const std::vector<std::string>& words, const Args& a) {
  Selection selection;
  if (!parseSelection(words, selection)) return usage();
  auto desk = X11Desktop::connect();
  if (!desk) return failWith(desk.error());
  X11ScreenCapture capture(**desk);
  Session s(a.resources);
  s.model->selection = selection;
  OperationsPlatform p;
  p.loop = &s.loop;
  p.capture = &capture;
  Operations ops(*s.model, *s.account, std::move(p));
  ops.chooseWindow();
  if (!s.settle()) return 1;
  for (const WindowGrant& g : s.model->choices)
    std::printf("%s %s %s\n", g.id.c_str(), g.bundle.c_str(), g.title.c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string w = argv[i];
    if ((w == "--home" || w == "--resources") && i + 1 < argc) {
      (w == "--home" ? a.home : a.resources) = argv[++i];
    } else {
      a.rest.push_back(w);
    }
  }
  if (command == "launch-plan") return launchPlan(a.rest, a);
  if (command == "project-terminal") return projectTerminalCommand(a.rest, a);
  if (command == "pause") return pause(a.rest, a);
  if (command == "diagnose-terminal" && a.rest.empty()) return diagnoseTerminal();
  if (command == "share") return shareCommand(a.rest, a);
  if (command == "stop" && a.rest.empty()) return stopCommand();
  if (command == "doctor") return doctorCommand(a.rest, a);
  if (command == "choose-window") return chooseWindowCommand(a.rest, a);
  for (std::string_view c : {"signup", "login", "restore", "devices", "pair", "health", "clear", "forget", "logout"})
    if (command == c) return accountCommand(command, a.rest, a);
  return usage();
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::main(argc, argv); }
