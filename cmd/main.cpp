// Entry point of orvik: the first argument chooses the role.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/banner.h"
#include "cmd/cli.h"
#include "cmd/commands.h"
#include "agent/home.h"
#include "apps/chat_reader.h"
#include "apps/model_rule.h"
#include "cmd/user_tools.h"
#include "agent/launcher.h"
#include "cmd/local.h"
#include "base/files.h"
#include "capture/scan_command.h"
#include "base/log.h"
#include "base/stop_signals.h"
#include "views/gen.h"

namespace {

constexpr int kExitUsage = 2;

// The roles that run until they are stopped: SIGTERM and SIGINT end them by returning.
bool runsUntilStopped(std::string_view word) {
  return word == "relay" || word == "up" || word == "demo" || word == "agent";
}

int usage(int code) {
  std::fwrite(cmd::kBanner.data(), 1, cmd::kBanner.size(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  agent::blockProcessSignals();
  if (argc > 1 && runsUntilStopped(argv[1])) base::blockStopSignals();
  agent::setProgramPath(argc > 0 ? argv[0] : "");
  if (auto ok = views::initGen(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().text().c_str());
    return 1;
  }
  std::vector<std::string> all(argv + 1, argv + argc);
  std::string word = all.empty() ? std::string() : all[0];
  std::vector<std::string> rest = all.empty() ? all : std::vector<std::string>(all.begin() + 1, all.end());

  if (word == "init-account") {
    if (auto r = cmd::initializeRelay(rest, 0); !r) agent::fatal(r.error().text());
    std::printf("已创建首个账户\n");
    return 0;
  }
  if (word == "train-model") {
    if (auto r = apps::trainModel(rest); !r) {
      std::printf("%s\n", r.error().text().c_str());
      return 1;
    }
    return 0;
  }
  base::log::setTimeOnly(true);
  if (all.empty()) return usage(0);

  cmd::Parsed p = cmd::parseFlags(rest);
  if (p.help) {
    std::fputs(cmd::flagUsage(word).c_str(), stderr);
    return 0;
  }
  if (!p.error.empty()) {
    std::fprintf(stderr, "%s\n%s", p.error.c_str(), cmd::flagUsage(word).c_str());
    return kExitUsage;
  }
  if (p.flags.data.empty()) p.flags.data = base::files::join(agent::home(), "relay");
  const auto& args = p.args;

  if (word == "relay") return cmd::runRelay(p.flags);
  if (word == "user") return args.size() < 3 ? usage(kExitUsage) : cmd::runUser(p.flags, args);
  if (word == "pair") return args.size() < 2 ? usage(kExitUsage) : cmd::runPair(p.flags, args);
  if (word == "login") return args.size() < 3 ? usage(kExitUsage) : cmd::runLogin(p.flags, args);
  if (word == "atoms") return cmd::runAtoms(p.flags);
  if (word == "view") return cmd::viewArgsOk(args) ? cmd::runView(p.flags, args) : usage(kExitUsage);
  if (word == "scan") {
    if (args.empty() && p.flags.dump.empty()) return usage(kExitUsage);
    capture::ScanOptions o{args.empty() ? "" : args[0], p.flags.dump, p.flags.packs, agent::probePath(),
                           apps::chatReader()};
    return capture::runScan(o, std::cout, std::cerr);
  }
  if (word == "demo") return cmd::runDemo(p.flags);
  if (word == "up") return args.empty() ? usage(kExitUsage) : cmd::runUp(p.flags, args);
  if (word == "agent") return cmd::runAgent(p.flags, args);
  // The other roles are added here as they are built.
  return usage(kExitUsage);
}
