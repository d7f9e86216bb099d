// The Antigravity pane reader on a 20,000-node window with four panes and a 300-row
// sidebar, beside the classifier alone on the same tree in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/chat_parts.h"
#include "apps/gravity_panes.h"
#include "bench/gbench_main.h"
#include "bench/load.h"
#include "capture/ax_driver.h"
#include "capture/classifier.h"
#include "capture/dump.h"
#include "capture/names.h"

namespace {

// Source generates one window tree, hands it to a driver as its dump, and lets the pane reader and
// the classifier work on that same tree without a live application. The two registered cases time
// them separately. After these, reportBudget builds a Source of its own, checks that the reader
// really finds the generated panes, and prints medians from alternating runs against the budget.
// The shape of the tree and the reader's expectations belong together: a change to the generated
// roles or titles can make that check fail.
constexpr int kNodes = 20000;
constexpr int kPanes = 4;
constexpr int kSidebarRows = 300;
constexpr int kProjects = 10;
constexpr double kBudgetMillis = 10;
constexpr int kRuns = 60;
constexpr char kBundle[] = "com.google.antigravity";

// Builds the tree in document order, with nesting given by depth alone. y grows by the height of
// each node added, so nodes are stacked downwards and a child does not lie inside its parent's
// frame.
struct Gen {
  capture::Dump d;
  double y = 0;
  // The reference returned is good only until the next add, because the vector may move its nodes
  // when it grows; callers set the extra fields at once.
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

// The host takes conv(0), the same address as the first sidebar link, so the open conversation is
// also one in the list.
std::string conv(int k) { return "http://127.0.0.1:9000/c/conv-" + std::to_string(k); }

// One host: the sidebar's projects and links, then four panes whose logs share the rest.
capture::Dump gravityWindow() {
  Gen g;
  g.add(0, "AXWindow", "Antigravity", {}, 1400, 900, "AXStandardWindow").ID = "w1";
  capture::Node& host = g.add(1, "AXWebArea", "Antigravity", {}, 1400, 900);
  host.Destination = conv(0);
  host.ID = "h1";
  g.add(2, "AXGroup", "Sidebar", {}, 250, 900, "AXLandmarkNavigation");
  for (int r = 0; r < kSidebarRows; ++r) {
    // 300 rows over 10 projects put a heading and a button before rows 0, 30, 60 and so on up to
    // 270.
    if (r % (kSidebarRows / kProjects) == 0) {
      g.add(3, "AXHeading", "project " + std::to_string(r / (kSidebarRows / kProjects)), "3");
      g.add(4, "AXButton", "project " + std::to_string(r / (kSidebarRows / kProjects))).Actions = {"AXPress"};
    }
    g.add(3, "AXLink", "Conversation " + std::to_string(r)).Destination = conv(r);
  }
  // The window, host and sidebar take 3 + 300 + 20 = 323 nodes, which leaves (20000 - 323) / 4 =
  // 4919 for each pane, rounded down.
  const int perPane = (kNodes - static_cast<int>(g.d.Nodes.size())) / kPanes;
  for (int p = 0; p < kPanes; ++p) {
    size_t start = g.d.Nodes.size();
    g.add(2, "AXGroup", {}, {}, 280, 900);
    g.add(3, "AXGroup", "Breadcrumb", {}, 280, 20, "AXLandmarkNavigation");
    g.add(4, "AXLink", "project 0");
    g.add(4, "AXButton", "Conversation " + std::to_string(p)).Actions = {"AXPress"};
    g.add(3, "AXGroup", {}, {}, 280, 700);
    g.add(4, "AXHeading", "Conversation Log");
    g.add(4, "AXGroup", {}, {}, 280, 700);
    int turn = 0;
    // A turn adds 4 nodes, and 4 more are kept free for the composer, which needs 3. From the 7
    // nodes at the top of a pane this gives 1,227 turns and 4,918 nodes, so the window ends at
    // 19,995 and never goes over kNodes.
    while (static_cast<int>(g.d.Nodes.size() - start) + 4 + 4 <= perPane) {
      g.add(5, "AXHeading", turn % 2 ? "Agent said" : "You said");
      g.add(5, "AXStaticText", {}, "A paragraph of turn " + std::to_string(turn) + " in pane " + std::to_string(p));
      g.add(5, "AXGroup", {}, {}, 260, 40);
      // The number goes up in the turn's last node, so its heading, paragraph and code share one
      // value; even turns are the user's.
      g.add(6, "AXStaticText", {}, "int main() { return " + std::to_string(turn++) + "; }");
    }
    g.add(3, "AXGroup", {}, {}, 280, 160);
    g.add(4, "AXTextArea", "Message input", "draft", 260, 80).Settable = true;
    g.add(4, "AXButton", "Send", {}, 30).Actions = {"AXPress"};
  }
  g.d.Bundle = kBundle;
  // Linking comes after the last node, when the vector no longer grows.
  g.d.link();
  // g.d is a member of a local and would not be moved on return by itself; without std::move the
  // whole tree would be copied.
  return std::move(g.d);
}

// Holds what both readers need across runs. areas points into the nodes of d->dump, so the dump
// must not be replaced or resized once the constructor is done.
struct Source {
  std::unique_ptr<capture::AXDriver> d;
  apps::ConversationParts parts;
  capture::Namer namer;
  std::vector<const capture::Node*> areas;

  Source() {
    capture::AXOptions opt;
    // Every variable reads as empty, so the caller's environment can't change the result.
    opt.env = [](std::string_view) { return std::string(); };
    opt.chat = std::make_shared<apps::ChatReader>();
    d = std::make_unique<capture::AXDriver>(kBundle, "", std::vector<capture::Pack>{}, std::move(opt));
    d->dump = gravityWindow();
    for (const capture::Node& n : d->dump->Nodes)
      if (n.Role == "AXWebArea") areas.push_back(&n);
  }
  std::vector<capture::Atom> panes() { return *apps::gravityPanes(*d, areas, parts, *parts.gravity); }
  // The same with the conversation readers (transcript, history) left out.
  std::vector<capture::Atom> adapterOnly() {
    // An empty ChatParts takes the place of the readers, while the gravity part stays the one
    // panes() uses; the difference between the two times is the cost of the readers.
    apps::ChatParts none;
    return *apps::gravityPanes(*d, areas, none, *parts.gravity);
  }
  capture::Classified classify() { return capture::ClassifyWith(*d->dump, namer); }
};

// The Source is made before the loop, so generating the tree is not timed.
void BM_GravityPanes(benchmark::State& state) {
  Source s;
  for (auto _ : state) benchmark::DoNotOptimize(s.panes());
  state.counters["nodes"] = static_cast<double>(s.d->dump->Nodes.size());
}
BENCHMARK(BM_GravityPanes)->Unit(benchmark::kMillisecond);

// The classifier alone, run back to back like the pane reader above.
void BM_Classify(benchmark::State& state) {
  Source s;
  for (auto _ : state) benchmark::DoNotOptimize(s.classify());
}
BENCHMARK(BM_Classify)->Unit(benchmark::kMillisecond);

// Checks first, then measures. A reader that found nothing would be very fast, so without the
// check a broken one could pass the budget.
void reportBudget() {
  Source s;
  std::vector<capture::Atom> first = s.panes();
  const capture::Atom* t = nullptr;
  for (const capture::Atom& a : first)
    if (a.Name == "threads") t = &a;
  size_t paneRows = 0;
  if (t)
    for (const capture::Item& it : t->Items) paneRows += !capture::attrValue(it.Attrs, "pane").empty();
  // A missing "threads" atom leaves the count at 0 and ends here too, with no summary line.
  if (paneRows != kPanes) {
    std::printf("gravity panes: the generated window gives %zu pane rows, not %d\n", paneRows, kPanes);
    return;
  }
  // Interleaved, so that a busy machine slows all three alike.
  std::vector<double> c, p, a;
  // medianTime is asked for one run at a time, and the medians are taken over the 60 rounds
  // afterwards.
  for (int k = 0; k < kRuns; ++k) {
    c.push_back(load::medianTime(1, [&] { benchmark::DoNotOptimize(s.classify()); }));
    p.push_back(load::medianTime(1, [&] { benchmark::DoNotOptimize(s.panes()); }));
    a.push_back(load::medianTime(1, [&] { benchmark::DoNotOptimize(s.adapterOnly()); }));
  }
  // Sorts the samples in place; with 60 of them v[30] is the upper of the two middle values.
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double classify = median(c), panes = median(p), adapter = median(a);
  // Both limits must hold: 8 ms is inside the budget, but misses the target if the classifier
  // takes 7 ms. The adapter time is only printed.
  bool met = panes < kBudgetMillis && panes < classify;
  char figure[32], ref[48], ratio[16], target[48];
  std::snprintf(figure, sizeof figure, "%.2f ms", panes);
  std::snprintf(ref, sizeof ref, "classify alone %.2f ms", classify);
  std::snprintf(ratio, sizeof ratio, "%.2f", panes / classify);
  std::snprintf(target, sizeof target, "< %.0f ms and < classify: %s", kBudgetMillis, met ? "met" : "MISSED");
  std::printf("gravity panes %zu nodes: %.2f ms (median of %d; without transcript and history %.2f ms; classifier "
              "alone %.2f ms)\n",
              s.d->dump->Nodes.size(), panes, kRuns, adapter, classify);
  // The label carries the nominal 20000, while the line printed above gives the real node count.
  load::summary("gravity panes " + std::to_string(kNodes) + " nodes", figure, ref, ratio, target);
}

}  // namespace

// The exit code doesn't depend on the budget; a miss shows only in the summary line.
int main(int argc, char** argv) { return load::runBenchmarks(argc, argv, reportBudget); }
