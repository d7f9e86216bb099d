#include "menubar/ui/present/modes.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/env.h"
#include "base/process.h"
#include "menubar/core/project_terminal.h"

namespace kelvane {

std::optional<std::string> modeOf(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string first = argv[1];
  if (first == "--request-access" || first == "--diagnose-access" || first == "--diagnose-terminal") return first;
  return std::nullopt;
}

std::optional<std::string> executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path().string();
}

namespace {

// All of the child's standard output until it closes, or none when the deadline passes first.
std::optional<std::string> readAllUntil(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    if (out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

ModeResult diagnoseAccess(bool appTrusted, const std::optional<std::string>& dir, std::chrono::milliseconds limit) {
  ModeResult r;
  r.out = appTrusted ? "app-ax-ok\n" : "app-ax-denied\n";
  if (!dir) {
    r.status = 1;
    return r;
  }
  auto unavailable = [&] {
    r.out += "probe-unavailable\n";
    r.status = 1;
    return r;
  };
  base::SpawnOptions opt;
  opt.pipeStdout = true;
  opt.newProcessGroup = true;  // what the probe starts ends with it
  auto child = base::spawn({*dir + "/probe", "trust"}, opt);
  if (!child) return unavailable();
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto out = readAllUntil(child->stdoutFd(), deadline);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto status = out ? child->wait(std::max(left, std::chrono::milliseconds(0))) : base::Result<base::ExitStatus>();
  if (!out || !status) {
    child->kill();
    (void)child->wait(std::chrono::seconds(5));
    return unavailable();
  }
  if (status->ok() && *out == "yes\n") {
    r.out += "probe-ax-ok\n";
    return r;
  }
  if (status->ok() && *out == "no\n") {
    r.out += "probe-ax-denied\n";
    return r;
  }
  return unavailable();
}

ModeResult diagnoseTerminal(const std::optional<std::string>& dir) {
  std::string tmp = base::env::get("TMPDIR");
  std::optional<std::string> probe;
  if (dir) probe = *dir + "/probe";
  auto r = ProjectTerminal::diagnose(probe, tmp.empty() ? "/tmp" : tmp);
  if (!r) return {1, "diagnostic unavailable\n"};
  return {0, ""};
}

}  // namespace kelvane
