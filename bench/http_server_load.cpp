// Request rate of the HTTP server on a trivial route against nginx with as many workers, both
// driven by wrk on loopback in the same run.
// Usage: http_server_load [--seconds N] [--connections N] [--threads N] [--wrk-threads N] [--rounds N]
#include <fcntl.h>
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
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/e2e.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/router.h"
#include "bench/load.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr double kTargetRatio = 0.8;
constexpr std::string_view kBody = "{\"ok\":true}\n";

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

// wrk against url; its report, and the request rate (0 when it failed).
double drive(const std::string& who, uint16_t port, int seconds, int conns, int wrkThreads) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  std::string cmd = "wrk -t" + std::to_string(wrkThreads) + " -c" + std::to_string(conns) + " -d" + std::to_string(seconds) + "s --latency " + url + " 2>&1";
  std::printf("== %s, wrk: %s\n", who.c_str(), cmd.c_str());
  std::string out = run(cmd);
  std::fputs(out.c_str(), stdout);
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

// nginx answering the same route with `return 200`, as this user, from a folder of its own.
class Nginx {
 public:
  Nginx(int workers, int conns) : dir_(fs::temp_directory_path() / ("http_server_load." + std::to_string(::getpid()))) {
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
         << "    location = /api/health {\n      default_type \"application/json; charset=utf-8\";\n"
         << "      return 200 '" << std::string(kBody.substr(0, kBody.size() - 1)) << "\\n';\n    }\n  }\n}\n";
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
  uint16_t port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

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
  base::Router router;
  router.handle("GET /api/health", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "application/json; charset=utf-8", kBody);
    co_return;
  });
  // Both serve at once; rounds alternate between them, and the best round of each counts (the
  // machine's other load only ever lowers a round).
  base::IoThreads io(threads);
  base::HttpServer server(io, router.handler());
  if (auto r = server.listen("127.0.0.1:0"); !r) {
    std::fprintf(stderr, "listen: %s\n", r.error().text().c_str());
    return 1;
  }
  Nginx nginx(threads, conns);
  double ours = 0, ref = 0;
  for (int round = 0; round < rounds; ++round) {
    ours = std::max(ours, drive("our server, " + std::to_string(threads) + " threads", server.port(), seconds, conns, wrkThreads));
    if (nginx.running())
      ref = std::max(ref, drive("nginx, " + std::to_string(threads) + " workers", nginx.port(), seconds, conns, wrkThreads));
  }
  server.stop();
  io.stop();
  if (ours == 0) {
    std::fprintf(stderr, "wrk failed (is it installed?)\n");
    return 1;
  }
  if (ref == 0) {
    std::fprintf(stderr, "nginx did not run (scripts/install-deps installs nginx-light)\n");
    load::summary("http server, trivial route", load::text("%.0f requests/s", ours));
    return 1;
  }
  std::printf("our server %.0f requests/s, nginx %.0f requests/s: %.2f×\n", ours, ref, ours / ref);
  load::summary("http server, trivial route", load::text("%.0f requests/s", ours),
                load::text("%.0f requests/s nginx", ref), load::text("%.2f", ours / ref),
                load::verdict(load::text("≥ %.2f", kTargetRatio), ours / ref >= kTargetRatio));
  return 0;
}
