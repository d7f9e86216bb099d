// Action round trip: POST /api/act on a relay on loopback → job on the agent's down stream →
// the executor's pre-scan, do request to the stand-in probe and rereads until the field shows
// the new value → result back through the up stream → the answer. Prints p50 and p99 of the
// whole round trip and of the agent's own part (the result's ms).
//
//   act_load [--actions N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/executor.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/json.h"
#include "bench/load.h"
#include "capture/ax_driver.h"
#include "capture/dump_outline.h"
#include "relay/relay.h"
#include "relay/routes.h"

namespace {

using load::pct;

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultActions = 200;
constexpr std::string_view kBundle = "com.example.bench";
constexpr auto kReadyWait = 10s;


base::json::Value treeWith(std::string_view value) {
  std::string outline = "Window \"Bench\"\n  TextField d=\"Topic\" set v=\"" + std::string(value) + "\"\n";
  for (int k = 0; k < 40; ++k) outline += "  StaticText v=\"line " + std::to_string(k) + "\"\n";
  auto t = capture::outline::toJSON(outline, kBundle);
  if (!t) {
    std::fprintf(stderr, "outline: %s\n", t.error().text().c_str());
    std::exit(1);
  }
  return *base::json::parse(*t);
}

// A scenario whose field shows whichever of "a" and "b" was set last.
std::string writeScenario(const std::string& dir) {
  base::json::Object o;
  o["trees"] = base::json::Object{{"start", treeWith("start")}, {"a", treeWith("a")}, {"b", treeWith("b")}};
  o["apps"] = base::json::Object{{std::string(kBundle), "start"}};
  o["rules"] = *base::json::parse(R"([{"match": {"op": "do", "act": "set", "arg": "a"}, "tree": "a"},
                                      {"match": {"op": "do", "act": "set", "arg": "b"}, "tree": "b"}])");
  o["log"] = dir + "/requests.jsonl";
  std::string path = dir + "/scenario.json";
  std::ofstream(path) << base::json::encode(o);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int actions = kDefaultActions;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--actions") == 0) actions = std::atoi(argv[i + 1]);
  char tmpl[] = "/tmp/act-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  ::setenv("ORVIK_PROBE_SCENARIO", writeScenario(dir).c_str(), 1);

  auto made = relay::NewRelay("", base::Clock::system(), false);
  std::unique_ptr<relay::Relay> r = std::move(*made);
  std::string session = r->NewSession("bench");
  std::string device = r->NewDevice("bench", "mac");
  base::IoThreads io(2);
  base::HttpServer server(io, relay::Handler(*r));
  if (!server.listen("127.0.0.1:0")) return 1;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  std::vector<std::unique_ptr<capture::Driver>> d;
  d.push_back(std::make_unique<capture::AXDriver>(std::string(kBundle), ORVIK_BENCH_PROBE, std::vector<capture::Pack>{}));
  agent::Agent a(base, device, std::move(d));
  auto ex = agent::newAgentExecutor(a);
  a.executor = ex.get();
  std::jthread run([&a](std::stop_token st) { a.Run(st); });

  base::Client c;
  auto post = [&](const std::string& body) {
    base::ClientRequest req;
    req.method = "POST";
    req.url = base + "/api/act";
    req.headers.set("Authorization", "Bearer " + session);
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    return c.fetchBlocking(std::move(req));
  };
  // The field's name and version, once the first push is in.
  std::string field, rev;
  for (auto until = clk::now() + kReadyWait; field.empty() && clk::now() < until; std::this_thread::sleep_for(20ms)) {
    base::ClientRequest req;
    req.url = base + "/api/atoms";
    req.headers.set("Authorization", "Bearer " + session);
    auto got = c.fetchBlocking(std::move(req));
    if (!got) continue;
    size_t at = got->body.find("@mac/bench/");
    for (; at != std::string::npos; at = got->body.find("@mac/bench/", at + 1)) {
      size_t end = got->body.find('\n', at);
      std::string line = got->body.substr(at, end - at);
      if (line.find(" fill") == std::string::npos) continue;
      field = line.substr(11, line.find(' ') - 11);
      if (size_t v = line.find("rev="); v != std::string::npos) rev = line.substr(v + 4, line.find_first_of(" \t", v) - v - 4);
      break;
    }
  }
  if (field.empty()) {
    std::fprintf(stderr, "no field pushed\n");
    return 1;
  }

  std::vector<double> trip, agentMs;
  int notConfirmed = 0;
  for (int i = 0; i < actions; ++i) {
    base::json::Object o;
    o["addr"] = "mac/bench/" + field;
    o["verb"] = "set";
    o["arg"] = i % 2 ? "b" : "a";
    o["rev"] = rev;
    auto t0 = clk::now();
    auto got = post(base::json::encode(o));
    double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    if (!got) continue;
    auto v = base::json::parse(got->body);
    if (!v || !v->is_object()) continue;
    auto outcome = base::json::getString(v->as_object(), "outcome");
    if (!outcome || *outcome != "confirmed") {
      ++notConfirmed;
      continue;
    }
    trip.push_back(ms);
    if (auto m = base::json::getInt(v->as_object(), "ms")) agentMs.push_back(static_cast<double>(*m));
  }
  std::printf("act round trip, set confirmed through the stand-in probe (%zu actions, %d not confirmed): p50 %.2f ms, "
              "p99 %.2f ms\n",
              trip.size(), notConfirmed, pct(trip, 0.5), pct(trip, 0.99));
  std::printf("  of which on the agent (result ms): p50 %.0f ms, p99 %.0f ms\n", pct(agentMs, 0.5), pct(agentMs, 0.99));
  load::summary("act round trip p50", load::text("%.2f ms", pct(trip, 0.5)));
  std::fflush(stdout);
  // The probe child may still be writing there: what it leaves is left.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);  // the agent's link threads and the probe child end with the process
}
