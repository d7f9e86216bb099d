// Load driver for the agent child's supervision: lines per second through the output reader
// into the reports (main-loop batches timed, the longest must stay under 16 ms) against a
// plain pipe read of the same output, and the duration of a stop against a bare kill and reap.
//
//   agent_output_load [--lines N] [--stops R]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "menubar/core/supervisor.h"
#include "menubar/dev/summary.h"

namespace {

using Clk = std::chrono::steady_clock;
using namespace kelvane;
using dev::summary;
using dev::text;
using dev::verdict;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double secondsSince(Clk::time_point t0) { return std::chrono::duration<double>(Clk::now() - t0).count(); }

AgentLaunch shell(const std::string& script) {
  AgentLaunch l;
  l.executable = "/bin/sh";
  l.arguments = {"-c", script};
  l.environment = {{"PATH", "/usr/bin:/bin"}};
  l.directory = "/";
  return l;
}

std::string linesScript(int n) {
  return "i=0; while [ $i -lt " + std::to_string(n / 4) +
         " ]; do printf 'source codex editor\\nthreads codex +4\\nsource claude threads\\naudit codex send ok\\n'; "
         "i=$((i+1)); done";
}

// A main loop of one queue.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  void post(std::function<void()> t) {
    std::lock_guard l(mu);
    tasks.push_back(std::move(t));
    cv.notify_all();
  }
  std::function<void()> next() {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return !tasks.empty(); });
    if (tasks.empty()) return {};
    auto t = std::move(tasks.front());
    tasks.pop_front();
    return t;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int lines = 200000, stops = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--lines") lines = std::atoi(argv[i + 1]);
    if (f == "--stops") stops = std::atoi(argv[i + 1]);
  }
  lines -= lines % 4;

  // Reference: the same output read straight off a pipe.
  auto t0 = Clk::now();
  auto raw = base::run({"/bin/sh", "-c", linesScript(lines)}, std::chrono::seconds(120), {}, 256 << 20);
  double rawSec = secondsSince(t0);
  if (!raw) return 1;

  Queue q;
  SourceReports reports;
  SourceSet scope{Source::codex, Source::claude};
  size_t seen = 0, audits = 0;
  bool ended = false;
  double longestMs = 0;
  t0 = Clk::now();
  auto child = AgentProcess::launch(
      shell(linesScript(lines)), [&](std::function<void()> t) { q.post(std::move(t)); },
      [&](std::vector<std::string> batch) {
        auto b0 = Clk::now();
        if (batch.empty()) ended = true;
        auto now = base::Clock::system().steady();
        auto wall = base::Clock::system().now();
        for (const auto& l : batch) {
          ++seen;
          if (l.starts_with("audit ")) audits += AuditEntry::parse(l, wall).has_value();
          else reports.accept(l, scope, now, wall);
        }
        longestMs = std::max(longestMs, secondsSince(b0) * 1000);
      },
      [](base::ExitStatus) {});
  if (!child) return 1;
  while (!ended) {
    auto t = q.next();
    if (!t) return 1;
    t();
  }
  double readSec = secondsSince(t0);
  if (seen != static_cast<size_t>(lines) || audits != static_cast<size_t>(lines / 4)) {
    std::fprintf(stderr, "lines %zu of %d\n", seen, lines);
    return 1;
  }
  double rate = lines / readSec, rawRate = lines / rawSec;
  std::printf("reader: %d lines in %.3f s (%.0f/s), pipe alone %.3f s, longest batch %.2f ms\n", lines, readSec,
              rate, rawSec, longestMs);
  summary("agent output lines/s", text("%.0f", rate), text("%.0f pipe", rawRate),
                text("%.2f", rate / rawRate), verdict(">= 10000/s", rate >= 10000));
  summary("agent output longest main-loop batch", text("%.2f ms", longestMs), "-", "-", verdict("< 16 ms", longestMs < 16));

  // stop(): the terminate signal to a waiting agent and its end, against kill and reap.
  std::vector<double> stopMs, killMs;
  for (int i = 0; i < stops; ++i) {
    auto c = AgentProcess::launch(shell("trap 'exit 0' TERM; while :; do sleep 0.05; done"), [](auto) {}, [](auto) {},
                                  [](base::ExitStatus) {});
    if (!c) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // its trap is set
    auto s0 = Clk::now();
    if (!(*c)->terminate(kStopGrace, kKillGrace)) return 1;
    stopMs.push_back(secondsSince(s0) * 1000);
    auto k = base::spawn({"/bin/sh", "-c", "while :; do sleep 0.05; done"});
    if (!k) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto k0 = Clk::now();
    k->kill();
    (void)k->wait(std::chrono::seconds(5));
    killMs.push_back(secondsSince(k0) * 1000);
  }
  double stopP50 = median(stopMs), killP50 = median(killMs);
  std::printf("stop: p50 %.1f ms, kill and reap p50 %.1f ms\n", stopP50, killP50);
  summary("agent stop p50", text("%.1f ms", stopP50), text("%.1f ms kill", killP50),
                text("%.1f", stopP50 / std::max(killP50, 0.01)), verdict("< 3000 ms bound", stopP50 < 3000));
  return 0;
}
