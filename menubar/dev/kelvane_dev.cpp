// kelvane-dev: the core's operations from the command line, for trying them by hand.
//   kelvane-dev launch-spec [--home H] [--resources R] [--files D] [--term] [--term-dir D]
//                           [--project] [--safari] [--quorl] [--no-tunnel]
//                           [--window BUNDLE ID] [--picture-only] [--crop TEXT] [--<source id>…]
//   kelvane-dev project-terminal D [--home H]
//   kelvane-dev pause on|off [--home H]
//   kelvane-dev diagnose-terminal
//   kelvane-dev signup|login ADDRESS USER   (the password on standard input)
//   kelvane-dev restore | devices | pair NAME [--replace] | health [ADDRESS] | clear | forget | logout
// The account commands keep their state in the vault and homes under $XDG_DATA_HOME/Kelvane.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "menubar/core/account.h"
#include "menubar/core/account_home.h"
#include "menubar/core/launch.h"
#include "menubar/core/login_item.h"
#include "menubar/core/monitor.h"
#include "menubar/core/privacy.h"
#include "menubar/core/project_terminal.h"
#include "menubar/core/system_opener.h"
#include "menubar/core/text.h"

namespace kelvane {
namespace {

constexpr int kUsageStatus = 2;

int usage() {
  std::fputs(
      "usage: kelvane-dev launch-spec [--home H] [--resources R] [--files D] [--term] [--term-dir D] [--project]\n"
      "                               [--safari] [--quorl] [--no-tunnel] [--window BUNDLE ID] [--picture-only]\n"
      "                               [--crop TEXT] [--codex] [--claude] [--<source id>]...\n"
      "       kelvane-dev project-terminal D [--home H]\n"
      "       kelvane-dev pause on|off [--home H]\n"
      "       kelvane-dev diagnose-terminal\n"
      "       kelvane-dev signup|login ADDRESS USER   (password on standard input)\n"
      "       kelvane-dev restore | devices | pair NAME [--replace] | health [ADDRESS] | clear | forget | logout\n",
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

class ImmediateScheduler final : public Scheduler {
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

int launchSpec(std::vector<std::string> words, const Args& a) {
  Selection s;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= words.size()) return std::nullopt;
      return words[++i];
    };
    if (w == "--files") {
      auto d = next();
      if (!d) return usage();
      s.enabled.insert(Source::files);
      s.setFileDirectory(*d);
    } else if (w == "--term-dir") {
      auto d = next();
      if (!d) return usage();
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
      if (!bundle || !id) return usage();
      s.window = WindowGrant{*bundle, *id, "", s.window ? s.window->crop : std::nullopt};
    } else if (w == "--crop") {
      auto c = next();
      if (!c || !s.window) return usage();
      s.window->crop = *c;
    } else {
      bool known = false;
      for (Source src : kAllSources) {
        if (w == "--" + std::string(streamID(src))) {
          s.enabled.insert(src);
          known = true;
        }
      }
      if (!known) return usage();
    }
  }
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
    a.suggestedDevice = [] {
      char host[256] = {};
      ::gethostname(host, sizeof host - 1);
      std::string name = lettersAndNumbers(host, 24);
      return name.empty() ? std::string("Linux") : name;
    };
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
  if (command == "launch-spec") return launchSpec(a.rest, a);
  if (command == "project-terminal") return projectTerminalCommand(a.rest, a);
  if (command == "pause") return pause(a.rest, a);
  if (command == "diagnose-terminal" && a.rest.empty()) return diagnoseTerminal();
  for (std::string_view c : {"signup", "login", "restore", "devices", "pair", "health", "clear", "forget", "logout"})
    if (command == c) return accountCommand(command, a.rest, a);
  return usage();
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) { return kelvane::main(argc, argv); }
