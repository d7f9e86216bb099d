// Entry point of orvik: the first argument chooses the role.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "agent/banner.h"

namespace {

int usage(int code) {
  std::fwrite(agent::kBanner.data(), 1, agent::kBanner.size(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage(0);
  // Command words are added here as their roles are built.
  return usage(2);
}
