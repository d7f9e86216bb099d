// Preview tunnels: rewriting MB/s of 4 MB scripts and style sheets with and without rewrite
// candidates, beside a plain byte count over the same bytes in the same rounds (medians), with
// the allocations of a rewrite that finds nothing; and the mint round trip through a fake agent
// on a relay on loopback, beside a plain authenticated request to the same relay.
//   tunnel_load [--rounds N] [--mints N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/load.h"
#include "tunnel/rewrite.h"
#include "tunnel/tunnel_testing.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};

}  // namespace

// The replaced global allocator counts allocations while `counting` is on; its delete frees
// what its new took from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBodyBytes = 4'000'000;  // under the 4 MiB limit with room for the rewrites
constexpr const char* kRest = "app/src/main.js";

// A module of ordinary code; with candidates, a static import every few lines.
std::string script(bool candidates) {
  std::string out;
  int i = 0;
  while (out.size() < kBodyBytes) {
    if (candidates && i % 4 == 0) out += "import { part" + std::to_string(i) + " } from '/src/parts/p" + std::to_string(i) + ".js';\n";
    out += "export function f" + std::to_string(i) + "(a, b) { const r = /[a-z]+\\/x/g; return `${a}/${b}` + (a / 2) + fetch('/api/v" +
           std::to_string(i % 9) + "'); } // note " + std::to_string(i) + "\n";
    ++i;
  }
  out.resize(kBodyBytes);
  return out;
}

std::string sheet(bool candidates) {
  std::string out;
  int i = 0;
  while (out.size() < kBodyBytes) {
    if (candidates && i % 4 == 0) out += ".bg" + std::to_string(i) + " { background: url(/img/b" + std::to_string(i) + ".png) }\n";
    out += ".c" + std::to_string(i) + " { color: #333; margin: 0 4px; font: 12px/1.5 sans-serif; content: \"a/b\" } /* " +
           std::to_string(i) + " */\n";
    ++i;
  }
  out.resize(kBodyBytes);
  return out;
}

struct measured {
  double mbps, refMbps;  // medians over the rounds
  size_t changed;        // bytes of the rewritten body, 0 when unchanged
  size_t allocs;         // per rewrite
};

// One plain pass counting a byte over the body: the reference.
size_t countSlashes(const std::string& body) {
  size_t n = 0;
  for (char c : body) n += c == '/';
  return n;
}

// Each round times one rewrite and then the reference over the same body, so that both see
// the machine as it is at that moment; the rates are the medians of the rounds.
template <class F>
measured rewriteRate(const std::string& body, int rounds, F rewrite) {
  size_t changed = 0, allocs = 0;
  volatile size_t sink = 0;
  std::vector<double> rewriteSecs, countSecs;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    allocations = 0;
    counting = true;
    auto out = rewrite(body, kRest);
    counting = false;
    auto t1 = Clock::now();
    allocs += allocations.load();
    changed = out ? out->size() : 0;
    out.reset();
    auto t2 = Clock::now();
    sink = sink + countSlashes(body);
    auto t3 = Clock::now();
    rewriteSecs.push_back(std::chrono::duration<double>(t1 - t0).count());
    countSecs.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  const double mb = static_cast<double>(body.size()) / 1e6;
  return {mb / load::pct(rewriteSecs, 0.5), mb / load::pct(countSecs, 0.5), changed, allocs / static_cast<size_t>(rounds)};
}

void rewriteFigures(int rounds) {
  struct kind {
    const char* name;
    std::string (*make)(bool);
    std::optional<std::string> (*rewrite)(std::string_view, std::string_view);
  } kinds[] = {{"script", script, tunnel::tunnelRewriteJS}, {"style sheet", sheet, tunnel::tunnelRewriteCSS}};
  for (const auto& k : kinds) {
    for (bool candidates : {true, false}) {
      std::string body = k.make(candidates);
      measured m = rewriteRate(body, rounds, k.rewrite);
      const double ref = m.refMbps;
      if (candidates != (m.changed != 0)) {
        std::fprintf(stderr, "tunnel_load: the %s %s candidates came back %s\n", k.name, candidates ? "with" : "without",
                     m.changed ? "changed" : "unchanged");
        std::exit(1);
      }
      std::string name = load::text("rewrite 4 MB %s, %s candidates", k.name, candidates ? "with" : "no");
      load::summary(name, load::text("%.0f MB/s, %zu allocations", m.mbps, m.allocs),
                    load::text("%.0f MB/s byte count", ref), load::text("%.1fx", ref / m.mbps),
                    candidates ? load::verdict("within 10x", ref <= 10 * m.mbps)
                               : load::verdict("within 10x, 0 allocations", ref <= 10 * m.mbps && m.allocs == 0));
    }
  }
}

void mintFigures(int mints) {
  using namespace tunnel::testing;
  LiveTunnelRelay relay;
  if (!relay.ok) {
    std::fprintf(stderr, "tunnel_load: no relay\n");
    std::exit(1);
  }
  // 20 mints a minute per user: spread the mints over enough users, each with a Mac agent.
  struct user {
    std::string session, device;
    std::unique_ptr<FakeAgent> agent;
  };
  std::vector<user> users;
  size_t perUser = tunnel::kMintsPerWindow;
  for (size_t i = 0; i * perUser < static_cast<size_t>(mints); ++i) {
    std::string name = "u" + std::to_string(i);
    user u;
    u.session = relay.r->NewSession(name);
    u.device = relay.r->NewDevice(name, "mac");
    u.agent = std::make_unique<FakeAgent>(relay, u.device, FakeAgent::probeAnswer(true));
    if (!u.agent->connected() || !eventually([&] { return relay.store->agentFor(name, "mac") != nullptr; })) {
      std::fprintf(stderr, "tunnel_load: agent of %s did not connect\n", name.c_str());
      std::exit(1);
    }
    users.push_back(std::move(u));
  }
  std::vector<double> mintMs, listMs;
  for (int i = 0; i < mints; ++i) {
    const user& u = users[static_cast<size_t>(i) / perUser];
    auto t0 = Clock::now();
    auto got = relay.mint("{\"device\":\"mac\",\"port\":" + std::to_string(2000 + i) + "}", u.session);
    auto t1 = Clock::now();
    auto list = relay.call("GET", "/api/tunnel/tickets", u.session);
    auto t2 = Clock::now();
    if (got.status != 200 || list.status != 200) {
      std::fprintf(stderr, "tunnel_load: mint %d answered %d, list %d\n", i, got.status, list.status);
      std::exit(1);
    }
    mintMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    listMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double mint50 = load::pct(mintMs, 0.5), list50 = load::pct(listMs, 0.5);
  load::summary(load::text("mint round trip through the agent, %d mints", mints),
                load::text("p50 %.2f ms, p99 %.2f ms", mint50, load::pct(mintMs, 0.99)),
                load::text("p50 %.2f ms ticket list", list50), load::text("%.1fx", mint50 / list50));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10, mints = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mints") == 0) mints = std::atoi(argv[i + 1]);
  }
  rewriteFigures(rounds);
  mintFigures(mints);
  return 0;
}
