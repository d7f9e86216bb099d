#include "agent/launcher.h"

#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "agent/home.h"

namespace agent {
namespace {

constexpr size_t kShareIdBytes = 24;
constexpr auto kSignalPollEvery = std::chrono::milliseconds(200);  // how soon a stop is seen

std::atomic<int> ownerPid{0};

}  // namespace

void blockProcessSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int bindLauncher() {
  const char* v = std::getenv("KELVANE_OWNER_PID");
  if (!v) return 0;
  std::string value = v;
  ::unsetenv("KELVANE_OWNER_PID");
  long n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  bool number = !value.empty() && ec == std::errc() && p == value.data() + value.size();
  struct stat st;
  if (!number || n <= 1 || n != static_cast<long>(::getppid()) || ::fstat(STDIN_FILENO, &st) != 0 ||
      !S_ISFIFO(st.st_mode))
    std::_Exit(kExitBadLauncher);
  ownerPid = static_cast<int>(n);
  return static_cast<int>(n);
}

void watchLauncherPipe() {
  if (ownerPid == 0) return;
  std::thread([] {
    char b;
    ssize_t r;
    do {
      r = ::read(STDIN_FILENO, &b, 1);
    } while (r < 0 && errno == EINTR);
    std::_Exit(0);
  }).detach();
}

void requireLauncher() {
  int owner = ownerPid;
  if (owner != 0 && ::getppid() != owner) std::_Exit(0);
}

std::string newShareID() {
  unsigned char b[kShareIdBytes];
  if (RAND_bytes(b, sizeof b) != 1) fatal("无法生成共享标识");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void watchDesktopRescan(const std::function<void()>& wake, std::stop_token st) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  auto secs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSignalPollEvery);
  timespec every{0, static_cast<long>(secs.count())};
  while (!st.stop_requested()) {
    if (::sigtimedwait(&set, nullptr, &every) == SIGUSR1) wake();
  }
}

}  // namespace agent
