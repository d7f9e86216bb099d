// The chat surface reader on top of the classifier: a generated Codex window of 600 to
// 10,000 nodes read the way a scan reads it (classify, chat reader, control projection),
// and the 5,000-node window against its 30 ms budget, beside the classifier alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/chat_reader.h"
#include "bench/gbench_main.h"
#include "bench/load.h"
#include "capture/ax_driver.h"
#include "capture/classifier.h"
#include "capture/dump.h"
#include "capture/names.h"

namespace {

constexpr int kBudgetNodes = 5000;
constexpr double kBudgetMillis = 30;
constexpr int kBudgetRuns = 50;
constexpr int kThreadRows = 60;

struct Gen {
  capture::Dump d;
  double y = 0;
  capture::Node& add(int depth, std::string role, std::string title = {}, std::string value = {}, double w = 300,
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
    return d.Nodes.back();
  }
};

// A Codex window: a sidebar of threads, a long conversation of turns with copy buttons
// and code blocks, and the composer with its attach, model, steer and stop buttons.
capture::Dump codexWindow(int n) {
  Gen g;
  g.add(0, "AXWindow", "Codex", {}, 1400, 900, "AXStandardWindow");
  g.add(1, "AXWebArea", "Codex", {}, 1400, 900).Destination = "app://-/index.html";
  g.add(2, "AXGroup", {}, {}, 300, 900, "AXLandmarkNavigation");
  g.add(3, "AXList", "Threads", {}, 300, 900);
  for (int r = 0; r < kThreadRows; ++r) {
    g.add(4, "AXButton", "Thread " + std::to_string(r), {}, 280, 30).Actions = {"AXPress"};
    g.add(5, "AXStaticText", {}, "Thread " + std::to_string(r));
  }
  g.add(2, "AXGroup", {}, {}, 1100, 900, "AXLandmarkMain");
  g.add(3, "AXGroup", "对话", {}, 1100, 700);
  const int composerNodes = 7, turnNodes = 6;
  int turn = 0;
  while (static_cast<int>(g.d.Nodes.size()) + turnNodes + composerNodes <= n) {
    std::string t = std::to_string(turn++);
    g.add(4, "AXGroup", {}, {}, 1000, 80);
    g.add(5, "AXHeading", turn % 2 ? "Codex" : "You");
    g.add(5, "AXStaticText", {}, "A paragraph of turn " + t + " with enough words to read as prose of an answer.");
    g.add(5, "AXGroup", {}, {}, 900, 40);
    g.add(6, "AXStaticText", {}, "int main() { return " + t + "; }");
    g.add(5, "AXButton", "Copy", {}, 40).Actions = {"AXPress"};
  }
  g.add(3, "AXGroup", {}, {}, 1100, 160, "AXLandmarkForm");
  g.add(4, "AXTextArea", "Ask for follow-up changes", "run the tests", 900, 80).Actions = {"AXPress"};
  g.add(4, "AXGroup", {}, {}, 1000, 40);
  g.add(5, "AXButton", "Add files", {}, 30).Actions = {"AXPress"};
  g.add(5, "AXPopUpButton", "GPT-5 High", {}, 80);
  g.add(5, "AXButton", "Steer", {}, 30).Actions = {"AXPress"};
  g.add(5, "AXButton", "Stop generating", {}, 30).Actions = {"AXPress"};
  g.d.Bundle = "com.openai.codex";
  g.d.WindowScope = "w:1";
  g.d.link();
  return std::move(g.d);
}

struct Source {
  capture::Pack pack;
  std::unique_ptr<capture::AXDriver> d;
  capture::Namer namer;

  explicit Source(int nodes) {
    pack.Bundle = "com.openai.codex";
    pack.App = "codex";
    pack.ButtonRemote = true;
    capture::AXOptions opt;
    opt.env = [](std::string_view) { return std::string(); };
    opt.chat = std::make_shared<apps::ChatReader>();
    d = std::make_unique<capture::AXDriver>("com.openai.codex", "", std::vector<capture::Pack>{pack}, std::move(opt));
    d->dump = codexWindow(nodes);
    d->pack = &d->Packs[0];
  }
  capture::Classified classify() {
    d->dump->link();
    return capture::ClassifyWith(*d->dump, namer);
  }
  std::vector<capture::Atom> scan() { return d->chat().tarnChat(*d, classify().atoms); }
};

void BM_ChatScan(benchmark::State& state) {
  Source s(static_cast<int>(state.range(0)));
  size_t atoms = 0;
  for (auto _ : state) {
    std::vector<capture::Atom> a = s.scan();
    atoms = a.size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * state.range(0),
                                                 benchmark::Counter::kIsRate);
  state.counters["atoms"] = static_cast<double>(atoms);
}
BENCHMARK(BM_ChatScan)->Arg(600)->Arg(2500)->Arg(kBudgetNodes)->Arg(10000)->Unit(benchmark::kMillisecond);

// The whole scan path of the 5,000-node window beside the classifier alone on the same tree.
void reportBudget() {
  Source s(kBudgetNodes);
  std::vector<capture::Atom> last = s.scan();
  if (!std::any_of(last.begin(), last.end(), [](const capture::Atom& a) { return a.Name == "sendNow"; })) {
    std::printf("chat scan: the generated window has no sendNow atom\n");
    return;
  }
  double classify = load::medianTime(kBudgetRuns, [&] { benchmark::DoNotOptimize(s.classify()); });
  double whole = load::medianTime(kBudgetRuns, [&] { benchmark::DoNotOptimize(s.scan()); });
  char figure[32], ref[48], ratio[16], target[32];
  std::snprintf(figure, sizeof figure, "%.2f ms", whole);
  std::snprintf(ref, sizeof ref, "classify alone %.2f ms", classify);
  std::snprintf(ratio, sizeof ratio, "%.2f", whole / classify);
  std::snprintf(target, sizeof target, "< %.0f ms: %s", kBudgetMillis, whole < kBudgetMillis ? "met" : "MISSED");
  std::printf("chat scan %d nodes: %.2f ms (median of %d; classifier alone %.2f ms), target %.0f ms\n", kBudgetNodes,
              whole, kBudgetRuns, classify, kBudgetMillis);
  load::summary("chat scan path " + std::to_string(kBudgetNodes) + " nodes", figure, ref, ratio, target);
}

}  // namespace

int main(int argc, char** argv) { return load::runBenchmarks(argc, argv, reportBudget); }
