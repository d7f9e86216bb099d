// Request rate and latency of the HTTP server on a trivial route, driven by wrk on loopback.
// Usage: build/dev/bench/http_server_load [--seconds N] [--connections N] [--threads N]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_server.h"
#include "base/io.h"
#include "base/router.h"

namespace {

namespace asio = boost::asio;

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

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, conns = 64, threads = 4;
  for (int i = 1; i < argc; i += 2) {
    std::string_view a = argv[i];
    int* to = a == "--seconds" ? &seconds : a == "--connections" ? &conns : a == "--threads" ? &threads : nullptr;
    if (!to || i + 1 >= argc || std::atoi(argv[i + 1]) < 1) {
      std::fprintf(stderr, "usage: %s [--seconds N] [--connections N] [--threads N]\n", argv[0]);
      return 2;
    }
    *to = std::atoi(argv[i + 1]);
  }
  base::Router router;
  router.handle("GET /api/health", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "application/json; charset=utf-8", "{\"ok\":true}\n");
    co_return;
  });
  base::IoThreads io(threads);
  base::HttpServer server(io.context(), router.handler());
  if (auto r = server.listen("127.0.0.1:0"); !r) {
    std::fprintf(stderr, "listen: %s\n", r.error().text().c_str());
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/health";
  std::string cmd = "wrk -t2 -c" + std::to_string(conns) + " -d" + std::to_string(seconds) + "s --latency " + url + " 2>&1";
  std::printf("server threads %d, wrk: %s\n", threads, cmd.c_str());
  std::string out = run(cmd);
  if (out.find("Requests/sec") == std::string::npos) {
    std::fprintf(stderr, "wrk failed (is it installed?):\n%s", out.c_str());
    return 1;
  }
  std::fputs(out.c_str(), stdout);
  auto at = out.find("Requests/sec:");
  std::printf("SUMMARY\thttp server, trivial route\t%.0f requests/s\t-\t-\t-\n",
              std::atof(out.c_str() + at + std::string_view("Requests/sec:").size()));
  server.stop();
  io.stop();
  return 0;
}
