// Logins per second and commit latency of a relay with 1,000 accounts on disk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "relay/accounts.h"
#include "relay/relay.h"
#include "relay/state.h"

namespace {

constexpr int kAccounts = 1000;
constexpr std::string_view kPassword = "bench-password-1";

// One relay data folder with kAccounts accounts, shared by every benchmark of the run.
struct fixture {
  std::string dir;
  std::unique_ptr<relay::Relay> r;

  fixture() {
    char tmpl[] = "/tmp/accounts-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto made = relay::NewRelay(dir + "/data", base::Clock::system(), false);
    if (!made) std::abort();
    r = std::move(*made);
    // Every account shares one salt so that building the folder costs one hash.
    relay::User u{"bench-salt", relay::hashPass(kPassword, "bench-salt")};
    relay::DB next = r->db;
    for (int i = 0; i < kAccounts; ++i) next.Users.emplace("user" + std::to_string(i), u);
    std::lock_guard lk(r->mu);
    if (!r->commit(std::move(next))) std::abort();
  }
  ~fixture() {
    r.reset();
    std::filesystem::remove_all(dir);
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

// A full login: the PBKDF2 check and the commit of the new session. Each attempt comes from
// its own client so the attempt limit never answers.
void BM_Login(benchmark::State& state) {
  fixture& f = shared();
  static std::atomic<int> client{0};
  int n = 0;
  for (auto _ : state) {
    relay::credentials c{"user" + std::to_string(n++ % kAccounts), std::string(kPassword)};
    relay::Answer a = relay::login(*f.r, c, "10.0." + std::to_string(client++) + ".1");
    if (a.status != 200) state.SkipWithError("login refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// One commit of the whole record (1,000 accounts and the sessions made so far): encode, write,
// fsync, rename.
void BM_Commit(benchmark::State& state) {
  fixture& f = shared();
  for (auto _ : state) {
    std::lock_guard lk(f.r->mu);
    relay::DB next = f.r->db;
    if (!f.r->commit(std::move(next))) state.SkipWithError("commit failed");
  }
  state.counters["accounts"] = static_cast<double>(f.r->db.Users.size());
}
BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
