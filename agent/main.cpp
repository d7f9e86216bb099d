// Entry point of orvik: the first argument chooses the role.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/banner.h"
#include "agent/cli.h"
#include "agent/commands.h"
#include "agent/home.h"
#include "agent/user_tools.h"
#include "agent/launcher.h"
#include "agent/local.h"
#include "base/files.h"
#include "capture/scan_command.h"
#include "base/log.h"

namespace {

constexpr int kExitUsage = 2;

int usage(int code) {
  std::fwrite(agent::kBanner.data(), 1, agent::kBanner.size(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  agent::blockProcessSignals();
  agent::setProgramPath(argc > 0 ? argv[0] : "");
  std::vector<std::string> all(argv + 1, argv + argc);
  std::string word = all.empty() ? std::string() : all[0];
  std::vector<std::string> rest = all.empty() ? all : std::vector<std::string>(all.begin() + 1, all.end());

  if (word == "init-account") {
    if (auto r = agent::initializeRelay(rest, 0); !r) agent::fatal(r.error().text());
    std::printf("已创建首个账户\n");
    return 0;
  }
  base::log::setTimeOnly(true);
  if (all.empty()) return usage(0);

  agent::Parsed p = agent::parseFlags(rest);
  if (p.help) {
    std::fputs(agent::flagUsage(word).c_str(), stderr);
    return 0;
  }
  if (!p.error.empty()) {
    std::fprintf(stderr, "%s\n%s", p.error.c_str(), agent::flagUsage(word).c_str());
    return kExitUsage;
  }
  if (p.flags.data.empty()) p.flags.data = base::files::join(agent::home(), "relay");
  const auto& args = p.args;

  if (word == "relay") return agent::runRelay(p.flags);
  if (word == "user") return args.size() < 3 ? usage(kExitUsage) : agent::runUser(p.flags, args);
  if (word == "pair") return args.size() < 2 ? usage(kExitUsage) : agent::runPair(p.flags, args);
  if (word == "login") return args.size() < 3 ? usage(kExitUsage) : agent::runLogin(p.flags, args);
  if (word == "atoms") return agent::runAtoms(p.flags);
  if (word == "view") return agent::viewArgsOk(args) ? agent::runView(p.flags, args) : usage(kExitUsage);
  if (word == "scan") {
    if (args.empty() && p.flags.dump.empty()) return usage(kExitUsage);
    capture::ScanOptions o{args.empty() ? "" : args[0], p.flags.dump, p.flags.packs, agent::probePath()};
    return capture::runScan(o, std::cout, std::cerr);
  }
  if (word == "demo") return agent::runDemo(p.flags);
  if (word == "up") return args.empty() ? usage(kExitUsage) : agent::runUp(p.flags, args);
  if (word == "agent") return agent::runAgent(p.flags, args);
  // The other roles are added here as they are built.
  return usage(kExitUsage);
}
