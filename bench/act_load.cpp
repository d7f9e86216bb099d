// Action round trip: POST /api/act on a relay on loopback → job on the agent's down stream →
// the executor's pre-scan, do request to the stand-in probe and rereads until the field shows
// the new value → result back through the up stream → the answer. Prints p50 and p99 of the
// whole round trip and of the agent's own part (the result's ms). Then the same for a chat
// reply on a recorded Codex window: submit on the draft, written, read back, the send
// pressed and its echo read in the conversation; the set round trip is its reference.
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
#include "apps/chat_reader.h"
#include "apps/chat_steps.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/json.h"
#include "bench/load.h"
#include "capture/ax_driver.h"
#include "capture/dump_outline.h"
#include "capture/pack.h"
#include "relay/relay.h"
#include "relay/routes.h"

namespace {

using load::pct;

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultActions = 200;
constexpr std::string_view kBundle = "com.example.bench";
constexpr auto kReadyWait = 10s;
constexpr std::string_view kCodex = "com.openai.codex";
constexpr std::string_view kReply = "run the tests";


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
  const std::string dumps = std::string(ORVIK_BENCH_SOURCE) + "/testdata/dumps/";
  for (const char* t : {"codex-ready", "codex-sending", "codex-sent"})
    o["trees"].as_object()[t] = dumps + t + ".json";
  o["apps"].as_object()[std::string(kCodex)] = "codex-ready";
  // The reply: written, sent, and the thread set back by New chat for the next round.
  o["rules"] = *base::json::parse(R"([{"match": {"op": "do", "act": "set", "arg": "a"}, "tree": "a"},
                                      {"match": {"op": "do", "act": "set", "arg": "b"}, "tree": "b"},
                                      {"match": {"op": "do", "act": "set", "arg": "run the tests"}, "tree": "codex-sending"},
                                      {"match": {"op": "do", "act": "press", "label": "Send"}, "tree": "codex-sent"},
                                      {"match": {"op": "do", "act": "press", "label": "New chat"}, "tree": "codex-ready"}])");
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

  // The chat reply on a second device: an agent with the chat readers and the chat steps.
  std::string chatDevice = r->NewDevice("bench", "codexmac");
  std::vector<std::unique_ptr<capture::Driver>> cd;
  capture::AXOptions axo;
  axo.chat = apps::chatReader();
  cd.push_back(std::make_unique<capture::AXDriver>(std::string(kCodex), ORVIK_BENCH_PROBE,
                                                   capture::LoadPacks(std::string(ORVIK_BENCH_SOURCE) + "/testdata/packs"),
                                                   axo));
  agent::Agent ca(base, chatDevice, std::move(cd));
  auto cex = agent::newAgentExecutor(ca, apps::chatSteps());
  ca.executor = cex.get();
  std::jthread chatRun([&ca](std::stop_token st) { ca.Run(st); });
  // An attribute of a chat atom as the phone sees it now; empty when it is not shown.
  auto chatAttr = [&](const std::string& name, const std::string& key, const std::string& value = "") {
    base::ClientRequest req;
    req.url = base + "/api/atoms";
    req.headers.set("Authorization", "Bearer " + session);
    auto got = c.fetchBlocking(std::move(req));
    if (!got) return std::string();
    std::string head = "@codexmac/codex/" + name + " ";
    size_t at = got->body.find(head);
    if (at == std::string::npos) return std::string();
    std::string line = got->body.substr(at, got->body.find('\n', at) - at);
    size_t tab = line.find('\t');
    if (!value.empty() && line.substr(0, tab) != head + value) return std::string();
    size_t v = line.find(" " + key + "=", tab);
    if (v == std::string::npos && line.compare(tab + 1, key.size() + 1, key + "=") == 0) v = tab;
    if (v == std::string::npos) return std::string();
    v += key.size() + 2;
    return line.substr(v, line.find_first_of(" \t", v) - v);
  };
  // Waits until the thread shows an empty composer again.
  auto readyRev = [&](std::string& context) {
    for (auto until = clk::now() + kReadyWait; clk::now() < until; std::this_thread::sleep_for(5ms)) {
      std::string rev = chatAttr("draft", "rev", "fill");
      if (rev.empty()) continue;
      context = chatAttr("draft", "context");
      return rev;
    }
    return std::string();
  };
  std::vector<double> replyTrip, replyAgent;
  int replyNot = 0;
  int replies = std::max(1, actions / 4);
  for (int i = 0; i < replies; ++i) {
    std::string context, rev = readyRev(context);
    if (rev.empty()) {
      std::fprintf(stderr, "no ready composer\n");
      break;
    }
    base::json::Object o;
    o["addr"] = "codexmac/codex/draft";
    o["verb"] = "submit";
    o["arg"] = std::string(kReply);
    o["rev"] = rev;
    o["item"] = context;
    o["expect"] = "~draft";
    auto t0 = clk::now();
    auto got = post(base::json::encode(o));
    double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    auto v = got ? base::json::parse(got->body) : base::Result<base::json::Value>(base::fail("no answer"));
    auto outcome = v && v->is_object() ? base::json::getString(v->as_object(), "outcome")
                                       : base::Result<std::string>(base::fail("no answer"));
    if (!outcome || *outcome != "confirmed") {
      ++replyNot;
      std::fprintf(stderr, "reply: %s\n", got ? got->body.c_str() : "no answer");
    } else {
      replyTrip.push_back(ms);
      if (auto m = base::json::getInt(v->as_object(), "ms")) replyAgent.push_back(static_cast<double>(*m));
    }
    // New chat sets the thread back (not timed).
    std::string newRev;
    for (auto until = clk::now() + kReadyWait; newRev.empty() && clk::now() < until; std::this_thread::sleep_for(5ms))
      newRev = chatAttr("New_chat", "rev");
    base::json::Object back;
    back["addr"] = "codexmac/codex/New_chat";
    back["verb"] = "press";
    back["rev"] = newRev;
    (void)post(base::json::encode(back));
  }
  std::printf("chat reply round trip, submit confirmed by its echo (%zu replies, %d not confirmed): p50 %.2f ms, "
              "p99 %.2f ms\n",
              replyTrip.size(), replyNot, pct(replyTrip, 0.5), pct(replyTrip, 0.99));
  std::printf("  of which on the agent (result ms): p50 %.0f ms, p99 %.0f ms\n", pct(replyAgent, 0.5),
              pct(replyAgent, 0.99));
  double ref = pct(trip, 0.5);
  load::summary("chat reply round trip p50", load::text("%.2f ms", pct(replyTrip, 0.5)),
                load::text("%.2f ms (set round trip)", ref), load::text("%.2f", ref > 0 ? pct(replyTrip, 0.5) / ref : 0.0));
  load::summary("chat reply round trip p99", load::text("%.2f ms", pct(replyTrip, 0.99)),
                load::text("%.2f ms (set round trip)", pct(trip, 0.99)));
  std::fflush(stdout);
  // The probe child may still be writing there: what it leaves is left.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);  // the agent's link threads and the probe child end with the process
}
