#include "cmd/commands.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "agent/home.h"
#include "cmd/services.h"
#include "base/env.h"
#include "base/format.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/log.h"
#include "base/stop_signals.h"
#include "base/utf8.h"
#include "relay/auth.h"
#include "relay/relay.h"
#include "relay/routes.h"

namespace cmd {

using agent::fatal;
namespace {

constexpr size_t kInitReadMaxBytes = 515;
constexpr size_t kInitPasswordMaxBytes = 512;
constexpr size_t kInitPasswordMinChars = 10;
constexpr int kRelayIoThreads = 4;
constexpr std::string_view kDefaultRelayAddr = ":8787";

// Overwrites the bytes it holds when it goes.
struct secretBuffer {
  std::string bytes;
  ~secretBuffer() {
    volatile char* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  }
};

constexpr size_t kPasswordReadMaxBytes = 4096;

// Turns echo off on a terminal for as long as it lives.
struct noEcho {
  int fd;
  bool on = false;
  termios saved{};
  explicit noEcho(int f) : fd(f) {
    if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) return;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    on = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    if (on) std::fputs("密码：", stderr);
  }
  ~noEcho() {
    if (!on) return;
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
};

}  // namespace

base::Result<std::string> passwordArgument(const std::string& arg, int inputFd) {
  if (arg != "-") return arg;
  noEcho quiet(inputFd);
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(inputFd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(std::string(kPasswordInputText));
    if (n == 0 || c == '\n') break;
    if (line.size() >= kPasswordReadMaxBytes) return base::fail(std::string(kPasswordInputText));
    line += c;
  }
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) return base::fail(std::string(kPasswordInputText));
  return line;
}

base::Result<void> initializeRelay(const std::vector<std::string>& args, int inputFd) {
  if (args.size() != 3 || args[0] != "--data" || args[1].empty() || !relay::validUserName(args[2]))
    return base::fail(std::string(kInitUsageText));
  struct stat st;
  if (::fstat(inputFd, &st) != 0 || S_ISCHR(st.st_mode)) return base::fail(std::string(kInitTerminalText));
  secretBuffer in;
  in.bytes.resize(kInitReadMaxBytes);
  size_t got = 0;
  while (got < kInitReadMaxBytes) {
    ssize_t n = ::read(inputFd, in.bytes.data() + got, kInitReadMaxBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string(kInitReadText));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  std::string_view pass(in.bytes.data(), got);
  if (pass.ends_with("\r\n"))
    pass.remove_suffix(2);
  else if (pass.ends_with("\n"))
    pass.remove_suffix(1);
  if (!base::utf8::valid(pass) || pass.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos ||
      pass.size() > kInitPasswordMaxBytes || base::utf8::count(pass) < kInitPasswordMinChars)
    return base::fail(std::string(kInitPasswordText));
  // a relative folder is taken from the working directory
  std::error_code ec;
  const std::string dir = std::filesystem::absolute(args[1], ec).string();
  if (ec) return base::fail(base::format("%s: %s", args[1], ec.message()));
  if (::mkdir(dir.c_str(), 0700) != 0) return base::fail(base::format("mkdir %s: %s", dir, std::strerror(errno)));
  auto r = relay::NewRelay(dir, base::Clock::system(), false);
  if (!r) return base::fail(r.error());
  auto added = (*r)->addAccount(args[2], pass, false);
  if (!added) return base::fail(added.error());
  return {};
}

int runRelay(const Flags& f) {
  std::string addr = f.addr.empty() ? std::string(kDefaultRelayAddr) : f.addr;
  auto made = relay::NewRelay(f.data);
  if (!made) fatal(made.error().text());
  std::unique_ptr<relay::Relay> r = std::move(*made);
  if (base::env::on("KELVANE_RESTRICTED")) {
    if (auto ok = relay::restrictedAddress(addr, f.signup); !ok) fatal(ok.error().text());
  }
  r->OpenSignup = f.signup;
  r->mobileDir = mobileFolder();
  base::log::printf("中继在 %s，数据在 %s", addr, f.data);
  // The relay outlives the I/O threads and the server that run its handlers.
  base::IoThreads io(kRelayIoThreads);
  base::HttpServer server(io, relay::Handler(*r, relayServices()));
  if (auto l = server.listen(addr); !l) fatal(l.error().text());
  base::waitForStop();
  // The server, then the I/O threads and the relay (its writer finishes what is queued) go.
  server.stop();
  return 0;
}

int runUser(const Flags& f, const std::vector<std::string>& args) {
  auto r = relay::NewRelay(f.data, base::Clock::system(), false);
  if (!r) fatal(r.error().text());
  auto pass = passwordArgument(args[2]);
  if (!pass) fatal(pass.error().text());
  if (auto added = (*r)->addAccount(args[1], *pass, false); !added) fatal(added.error().text());
  std::printf("已建账户 %s （中继在运行的话需要重启才能看到）\n", args[1].c_str());
  return 0;
}

}  // namespace cmd
