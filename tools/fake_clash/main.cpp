// fake-clash: the stand-in Clash controller for trying the Clash source by hand.
//   fake-clash [-addr 127.0.0.1:9090] [-unix <socket path>] [-secret <text>]
// Prints the controller's address and serves until interrupted; /traffic sends a made-up
// sample every second.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sources/clash_fake.h"

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:9090";
  sources::fakeClashOptions o;
  o.tick = std::chrono::seconds(1);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "-addr") {
      addr = argv[i + 1];
    } else if (k == "-unix") {
      o.unixSocket = argv[i + 1];
    } else if (k == "-secret") {
      o.secret = argv[i + 1];
    } else {
      std::fprintf(stderr, "用法：fake-clash [-addr 主机:端口] [-unix 套接字路径] [-secret 密钥]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sources::FakeClash fake(o);
  if (auto r = fake.start(addr); !r) {
    std::fprintf(stderr, "fake-clash：%s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("fake-clash：%s%s%s\n", fake.url().c_str(), o.unixSocket.empty() ? "" : " unix:",
              o.unixSocket.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
