// fake-speech: the stand-in speech service on loopback.
//   fake-speech [--listen 127.0.0.1:0] [--script FILE] [--log FILE]
// Prints its base address (for KELVANE_DOUBAO_URL), then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "media/voice_fake.h"

// The exit status tells the failures apart: 2 for bad arguments or a script that cannot be read or
// parsed, 1 when the address cannot be used, 0 after a signal. An option given last without its
// value fails the i + 1 test and falls through to the usage text.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", scriptPath, logPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--listen") {
      listen = argv[++i];
    } else if (i + 1 < argc && a == "--script") {
      scriptPath = argv[++i];
    } else if (i + 1 < argc && a == "--log") {
      logPath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake-speech [--listen ADDR] [--script FILE] [--log FILE]\n");
      return 2;
    }
  }
  media::FakeSpeechScript script;
  if (!scriptPath.empty()) {
    std::ifstream f(scriptPath);
    if (!f) {
      std::fprintf(stderr, "fake-speech: cannot read %s\n", scriptPath.c_str());
      return 2;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    auto s = media::parseFakeSpeechScript(ss.str());
    if (!s) {
      std::fprintf(stderr, "fake-speech: %s\n", s.error().text().c_str());
      return 2;
    }
    script = std::move(*s);
  }
  // Blocked before the service object exists, because threads started later inherit the mask; the
  // signals then stay pending for sigwait below instead of ending the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  media::FakeSpeech fake(std::move(script), logPath, listen);
  if (!fake.ok()) {
    std::fprintf(stderr, "fake-speech: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::printf("%s\n", fake.base().c_str());
  // A piped stdout is fully buffered, so without the flush a parent would wait for the address
  // while this process sits in sigwait.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
