// Request rate at saturation of the relay against nginx with as many workers, all driven by wrk
// on loopback in the same run: the relay's whole route table (every family, as `orvik relay`
// serves it) answering GET /api/health, beside nginx returning the same bytes with `return 200`
// (the target); and, for comparison, the HTTP server with a bare one-route router beside nginx
// returning its bytes. The servers share the same cores (pinned when the machine has enough),
// wrk runs on others; rounds alternate and each side's median round counts. The CPU time each
// server spent per request is printed as well: unlike the rate, it hardly moves with the
// machine's other load.
// Usage: http_server_load [--seconds N] [--connections N] [--threads N] [--wrk-threads N] [--rounds N]
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/e2e.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/router.h"
#include "bench/load.h"
#include "relay/relay.h"
#include "relay/routes.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr double kTargetRatio = 1.0;
constexpr std::string_view kBody = "{\"ok\":true}\n";

// The CPUs this process may run on.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

std::string cpuList(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// Pins the calling thread, and the threads and processes it starts from now on, to cpus.
void pinTo(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// CPU seconds used so far by this process.
double selfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// CPU seconds of process pid: its utime and stime in /proc (0 when it is gone).
double procCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t i = close + 2;
  while (i < all.size()) {
    size_t j = all.find(' ', i);
    if (j == std::string::npos) j = all.size();
    fields.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 13) return 0;  // fields from the state on: utime is the 12th, stime the 13th
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of pid and of its children (nginx's master and workers).
double treeCpu(pid_t pid) {
  double total = procCpu(pid);
  DIR* d = ::opendir("/proc");
  if (!d) return total;
  while (dirent* e = ::readdir(d)) {
    pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0 || p == pid) continue;
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close == std::string::npos || close + 4 >= all.size()) continue;
    if (std::atoi(all.c_str() + all.find(' ', close + 2) + 1) == pid) total += procCpu(p);
  }
  ::closedir(d);
  return total;
}

// wrk against url (on wrkCpus when given); its report, and the request rate (0 when it failed);
// *requests gets the number it made.
double drive(const std::string& who, uint16_t port, int seconds, int conns, int wrkThreads, const std::string& wrkCpus,
             double* requests) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  std::string cmd = (wrkCpus.empty() ? "" : "taskset -c " + wrkCpus + " ") + "wrk -t" + std::to_string(wrkThreads) +
                    " -c" + std::to_string(conns) + " -d" + std::to_string(seconds) + "s --latency " + url + " 2>&1";
  std::printf("== %s, wrk: %s\n", who.c_str(), cmd.c_str());
  std::string out = run(cmd);
  std::fputs(out.c_str(), stdout);
  if (size_t made = out.find(" requests in "); made != std::string::npos) {
    size_t from = out.rfind('\n', made);
    *requests = std::atof(out.c_str() + (from == std::string::npos ? 0 : from + 1));
  }
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) return 0;
  return std::atof(out.c_str() + at + std::string_view("Requests/sec:").size());
}

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// nginx answering GET /api/health with `return 200` and body, as this user, from a folder of its own.
class Nginx {
 public:
  Nginx(int workers, int conns, std::string_view body, std::string_view type)
      : dir_(fs::temp_directory_path() / ("http_server_load." + std::to_string(::getpid()) + "." + std::to_string(++made_))) {
    const char* bin = nullptr;
    for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
      if (::access(p, X_OK) == 0) bin = p;
    if (!bin) return;
    fs::create_directories(dir_);
    port_ = base::e2e::freePort();
    std::string d = dir_.string();
    std::ofstream conf(dir_ / "nginx.conf");
    if (::geteuid() == 0) {
      passwd* pw = ::getpwuid(0);
      conf << "user " << (pw ? pw->pw_name : "root") << ";\n";
    }
    conf << "worker_processes " << workers << ";\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/error.log;\nevents { worker_connections " << conns * 4 + 64 << "; }\n"
         << "http {\n  access_log off;\n  server_tokens off;\n  keepalive_requests 100000000;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
         << "    location = /api/health {\n      default_type \"" << type << "\";\n"
         << "      return 200 '" << std::string(body.substr(0, body.size() - 1)) << "\\n';\n    }\n  }\n}\n";
    conf.close();
    std::string prefix = d + "/", confPath = d + "/nginx.conf", errPath = d + "/error.log";
    const char* argv[] = {bin, "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", errPath.c_str(), nullptr};
    if (::posix_spawn(&pid_, bin, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 500 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!accepts(port_)) {
      std::fprintf(stderr, "nginx did not start:\n%s", run("cat " + errPath).c_str());
      stop();
    }
  }
  ~Nginx() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  static inline int made_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

struct Side {
  std::string name;
  uint16_t port;
  std::function<double()> cpu;  // CPU seconds its server has used so far
  std::vector<double> rates;
  double cpuSeconds = 0, requests = 0;
  // CPU time of its server per request, in microseconds.
  double cpuPerRequest() const { return requests > 0 ? cpuSeconds * 1e6 / requests : 0; }
};

// Rounds of wrk against each side in turn; each side's rates and the CPU its server used.
void alternate(std::vector<Side*> sides, int rounds, int seconds, int conns, int wrkThreads, const std::string& wrkCpus) {
  for (int round = 0; round < rounds; ++round) {
    for (Side* s : sides) {
      double c0 = s->cpu(), n = 0;
      s->rates.push_back(drive(s->name, s->port, seconds, conns, wrkThreads, wrkCpus, &n));
      s->cpuSeconds += s->cpu() - c0;
      s->requests += n;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3, conns = 64, threads = 4, wrkThreads = 4, rounds = 3;
  for (int i = 1; i < argc; i += 2) {
    std::string_view a = argv[i];
    int* to = a == "--seconds"       ? &seconds
              : a == "--connections" ? &conns
              : a == "--threads"     ? &threads
              : a == "--wrk-threads" ? &wrkThreads
              : a == "--rounds"      ? &rounds
                                     : nullptr;
    if (!to || i + 1 >= argc || std::atoi(argv[i + 1]) < 1) {
      std::fprintf(stderr, "usage: %s [--seconds N] [--connections N] [--threads N] [--wrk-threads N] [--rounds N]\n", argv[0]);
      return 2;
    }
    *to = std::atoi(argv[i + 1]);
  }
  // The servers on the first `threads` CPUs, wrk on the next `wrkThreads`, when there are enough.
  std::vector<int> cpus = allowedCpus();
  std::string serverCpus, wrkCpus;
  if (cpus.size() >= static_cast<size_t>(threads + wrkThreads)) {
    std::vector<int> mine(cpus.begin(), cpus.begin() + threads), theirs(cpus.begin() + threads, cpus.begin() + threads + wrkThreads);
    serverCpus = cpuList(mine);
    wrkCpus = cpuList(theirs);
    pinTo(mine);
  }
  std::printf("servers on CPUs %s, wrk on CPUs %s\n", serverCpus.empty() ? "(any)" : serverCpus.c_str(),
              wrkCpus.empty() ? "(any)" : wrkCpus.c_str());
  base::Router router;
  router.handle("GET /api/health", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "application/json; charset=utf-8", kBody);
    co_return;
  });
  auto made = relay::NewRelay("", base::Clock::system(), false);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  std::unique_ptr<relay::Relay> r = std::move(*made);
  base::IoThreads io(threads);
  base::HttpServer server(io, router.handler()), relayServer(io, relay::Handler(*r));
  for (auto* s : {&server, &relayServer}) {
    if (auto ok = s->listen("127.0.0.1:0"); !ok) {
      std::fprintf(stderr, "listen: %s\n", ok.error().text().c_str());
      return 1;
    }
  }
  // nginx returns the bytes the relay answers, with the same type.
  std::string relayAnswer;
  if (load::roundTrip(relayServer.port(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &relayAnswer) != 200 ||
      relayAnswer.empty() || relayAnswer.back() != '\n') {
    std::fprintf(stderr, "the relay's /api/health did not answer 200 with a line\n");
    return 1;
  }
  Nginx nginx(threads, conns, kBody, "application/json; charset=utf-8");
  Nginx nginxRelay(threads, conns, relayAnswer, "application/json; charset=utf-8");
  Side ours{"the HTTP server with a bare one-route router, " + std::to_string(threads) + " threads", server.port(), selfCpu, {}};
  Side relaySide{"the relay's whole route table, " + std::to_string(threads) + " threads", relayServer.port(), selfCpu, {}};
  Side ref{"nginx, " + std::to_string(threads) + " workers", nginx.port(), [&nginx] { return treeCpu(nginx.pid()); }, {}};
  Side refRelay{"nginx with the relay's answer, " + std::to_string(threads) + " workers", nginxRelay.port(),
                [&nginxRelay] { return treeCpu(nginxRelay.pid()); }, {}};
  std::vector<Side*> sides{&ours, &relaySide};
  if (nginx.running()) sides.push_back(&ref);
  if (nginxRelay.running()) sides.push_back(&refRelay);
  alternate(sides, rounds, seconds, conns, wrkThreads, wrkCpus);
  server.stop();
  relayServer.stop();
  io.stop();
  double o = median(ours.rates), rl = median(relaySide.rates), n = median(ref.rates), nr = median(refRelay.rates);
  if (o == 0 || rl == 0) {
    std::fprintf(stderr, "wrk failed (is it installed?)\n");
    return 1;
  }
  if (n == 0 || nr == 0) {
    std::fprintf(stderr, "nginx did not run (scripts/install-deps installs nginx-light)\n");
    load::summary("relay, whole route table, GET /api/health at saturation", load::text("%.0f requests/s", rl), "-", "-",
                  load::verdict(load::text("≥ %.2f nginx", kTargetRatio), false));
    load::summary("http server, bare one-route router, GET /api/health at saturation", load::text("%.0f requests/s", o));
    return 1;
  }
  std::printf("medians of %d rounds: the relay's whole route table, GET /api/health %.0f requests/s, nginx %.0f: %.2f×; "
              "a bare one-route router %.0f, nginx %.0f: %.2f×\n", rounds, rl, nr, rl / nr, o, n, o / n);
  std::string at = load::text("%d connections, %d threads", conns, threads);
  load::summary("relay, whole route table, GET /api/health at saturation, " + at, load::text("%.0f requests/s", rl),
                load::text("%.0f requests/s nginx return 200, same answer, %d workers", nr, threads),
                load::text("%.2f", rl / nr), load::verdict(load::text("≥ %.2f", kTargetRatio), rl / nr >= kTargetRatio));
  load::summary("http server, bare one-route router, GET /api/health at saturation, " + at,
                load::text("%.0f requests/s", o), load::text("%.0f requests/s nginx return 200, same answer", n),
                load::text("%.2f", o / n));
  // CPU per request does not depend on how much of the cores the machine's other work leaves.
  std::printf("server CPU per request: the relay %.2f µs, nginx %.2f µs; a bare one-route router %.2f µs, nginx %.2f µs\n",
              relaySide.cpuPerRequest(), refRelay.cpuPerRequest(), ours.cpuPerRequest(), ref.cpuPerRequest());
  load::summary("relay, whole route table, server CPU per request, GET /api/health",
                load::text("%.2f us", relaySide.cpuPerRequest()), load::text("%.2f us nginx, same answer", refRelay.cpuPerRequest()),
                load::text("%.2f", refRelay.cpuPerRequest() > 0 ? relaySide.cpuPerRequest() / refRelay.cpuPerRequest() : 0));
  load::summary("http server, bare one-route router, server CPU per request", load::text("%.2f us", ours.cpuPerRequest()),
                load::text("%.2f us nginx, same answer", ref.cpuPerRequest()),
                load::text("%.2f", ref.cpuPerRequest() > 0 ? ours.cpuPerRequest() / ref.cpuPerRequest() : 0));
  return 0;
}
