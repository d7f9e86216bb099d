// Full classification of generated app windows: nodes per second at 600, 2,500, 5,000 and
// 10,000 nodes, and the 5,000-node window against its 20 ms budget.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/gbench_main.h"
#include "capture/classifier.h"
#include "capture/dump.h"
#include "capture/names.h"

namespace {

constexpr int kBudgetNodes = 5000;
constexpr double kBudgetMillis = 20;
constexpr int kBudgetRuns = 50;

struct Gen {
  capture::Dump d;
  double y = 0;
  void add(int depth, std::string role, std::string title = {}, std::string value = {}, double w = 300,
           double h = 20, std::string sub = {}) {
    capture::Node n;
    n.Depth = depth;
    n.Role = std::move(role);
    n.Title = std::move(title);
    n.Value = std::move(value);
    n.Subrole = std::move(sub);
    n.Frame = {10, y, w, h};
    y += h;
    d.Nodes.push_back(std::move(n));
  }
};

// A window with a mail-like list, a chat transcript, a settings block and a document, in
// proportions of a busy app, until it holds about n nodes.
capture::Dump window(int n) {
  Gen g;
  g.add(0, "AXWindow", "Workbench", {}, 1200, 900, "AXStandardWindow");
  g.add(1, "AXToolbar", {}, {}, 1200, 40);
  g.add(2, "AXButton", "Back");
  g.add(2, "AXButton", "Forward");
  int block = 0;
  while (static_cast<int>(g.d.Nodes.size()) < n) {
    std::string b = std::to_string(block++);
    switch (block % 4) {
      case 0:
        g.add(1, "AXList", "Messages " + b, {}, 800, 600);
        for (int r = 0; r < 20; ++r) {
          std::string who = "Sender " + std::to_string(r);
          g.add(2, "AXRow", who, {}, 800, 60);
          g.d.Nodes.back().Actions = {"AXPress"};
          g.add(3, "AXStaticText", {}, who);
          g.add(3, "AXStaticText", {}, "Subject line number " + std::to_string(r) + " of block " + b);
          g.add(3, "AXStaticText", {}, "10:" + std::to_string(10 + r));
          g.add(3, "AXButton", "Reply to " + who, {}, 30);
          g.add(3, "AXButton", "Archive", {}, 30);
          g.add(3, "AXButton", "Flag", {}, 30);
        }
        break;
      case 1:
        g.add(1, "AXGroup", "Conversation " + b, {}, 800, 600);
        for (int t = 0; t < 12; ++t) {
          g.add(2, "AXGroup", {}, {}, 800, 80);
          g.add(3, "AXHeading", t % 2 ? "Assistant said:" : "You said:");
          g.add(3, "AXGroup", {}, {}, 700, 40);
          g.add(4, "AXStaticText", {}, "A paragraph of the answer with enough words to read as prose " + b);
          g.add(4, "AXGroup", {}, {}, 300, 20, "AXStrongStyleGroup");
          g.add(5, "AXStaticText", {}, "bold part");
          g.add(3, "AXButton", "Copy", {}, 40);
        }
        break;
      case 2:
        g.add(1, "AXGroup", "Settings " + b, {}, 600, 300);
        for (int s = 0; s < 8; ++s) {
          std::string k = std::to_string(s);
          g.add(2, "AXCheckBox", {}, s % 2 ? "1" : "0");
          g.add(3, "AXStaticText", {}, "Option " + k);
          g.add(2, "AXTextField", "Field " + k, "value " + k);
          g.add(2, "AXPopUpButton", "Choice " + k, "First");
          g.add(3, "AXStaticText", {}, "First");
        }
        break;
      default:
        g.add(1, "AXWebArea", "Page " + b, {}, 800, 600);
        for (int s = 0; s < 6; ++s) {
          g.add(2, "AXHeading", "Section " + std::to_string(s) + " of " + b);
          g.add(2, "AXStaticText", {}, "Running text of the section, long enough to count as a paragraph of a page.");
          g.add(2, "AXLink", "Link " + std::to_string(s));
        }
    }
  }
  g.d.Nodes.resize(static_cast<size_t>(n));
  g.d.Bundle = "com.example.bench";
  g.d.link();
  return std::move(g.d);
}

void BM_Classify(benchmark::State& state) {
  capture::Dump d = window(static_cast<int>(state.range(0)));
  capture::Namer namer;
  size_t atoms = 0;
  for (auto _ : state) {
    d.link();
    capture::Classified c = capture::ClassifyWith(d, namer);
    atoms = c.atoms.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * state.range(0),
                                                 benchmark::Counter::kIsRate);
  state.counters["atoms"] = static_cast<double>(atoms);
}
BENCHMARK(BM_Classify)->Arg(600)->Arg(2500)->Arg(kBudgetNodes)->Arg(10000)->Unit(benchmark::kMillisecond);

// The median of repeated full classifications of the 5,000-node window.
void reportBudget() {
  capture::Dump d = window(kBudgetNodes);
  capture::Namer namer;
  std::vector<double> ms;
  for (int k = 0; k < kBudgetRuns; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    d.link();
    capture::Classified c = capture::ClassifyWith(d, namer);
    benchmark::DoNotOptimize(c);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2];
  std::printf("classify %d nodes: %.2f ms (median of %d), target %.0f ms: %.2f of the budget — %s\n", kBudgetNodes,
              median, kBudgetRuns, kBudgetMillis, median / kBudgetMillis, median < kBudgetMillis ? "met" : "MISSED");
  std::printf("SUMMARY\tclassify %d nodes\t%.2f ms\t-\t-\t< %.0f ms: %s\n", kBudgetNodes, median, kBudgetMillis,
              median < kBudgetMillis ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) { return load::runBenchmarks(argc, argv, reportBudget); }
