// Logins per second and commit latency of a relay with 1,000 accounts on disk.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
    relay::SavingPtr saving;
    {
      std::lock_guard lk(r->mu);
      for (int i = 0; i < kAccounts; ++i) r->db.Users.emplace("user" + std::to_string(i), u);
      saving = r->commit();
    }
    if (!saving->wait()) std::abort();
  }
  ~fixture() {
    r.reset();
    std::filesystem::remove_all(dir);
  }
};

// One account operation run to its answer on a context of its own.
relay::Answer run(boost::asio::awaitable<relay::Answer> op) {
  boost::asio::io_context ioc;
  relay::Answer out;
  auto keep = [&out](std::exception_ptr, relay::Answer a) { out = std::move(a); };
  boost::asio::co_spawn(ioc, std::move(op), keep);
  ioc.run();
  return out;
}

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
    relay::Answer a = run(relay::login(*f.r, c, "10.0." + std::to_string(client++) + ".1"));
    if (a.status != 200) state.SkipWithError("login refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// One commit of the whole record (1,000 accounts and the sessions made so far), waited for:
// copy, encode, write, fsync, rename, folder fsync.
void BM_Commit(benchmark::State& state) {
  fixture& f = shared();
  for (auto _ : state) {
    relay::SavingPtr saving;
    {
      std::lock_guard lk(f.r->mu);
      saving = f.r->commit();
    }
    if (!saving->wait()) state.SkipWithError("commit failed");
  }
  state.counters["accounts"] = static_cast<double>(f.r->db.Users.size());
}
BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
