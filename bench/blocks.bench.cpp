// Writing atoms as text blocks and parsing them into the relay's store (MB/s), and applying a
// patch to a 10,000-node dump.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "capture/atom.h"
#include "capture/dump.h"
#include "relay/hub.h"
#include "relay/ingest.h"
#include "relay/relay.h"

namespace {

constexpr int kAtoms = 400;
constexpr int kItemsPerList = 12;
constexpr int kDumpNodes = 10000;
constexpr int kPatchSets = 16;

// A busy app: texts, buttons, fields and lists of multi-line items with groups and attributes.
std::vector<capture::Atom> atoms(std::string_view mark) {
  std::vector<capture::Atom> out;
  for (int i = 0; i < kAtoms; ++i) {
    capture::Atom a;
    a.Name = "a" + std::to_string(i);
    switch (i % 4) {
      case 0:
        a.Kind = "text";
        a.Value = "第 " + std::to_string(i) + " 段说明 " + std::string(mark) + "\nsecond line of it";
        break;
      case 1:
        a.Kind = "button";
        a.Value = "Send " + std::to_string(i);
        a.Attrs = {{"v", "c" + std::to_string(i)}};
        break;
      case 2:
        a.Kind = "input";
        a.Value = "draft " + std::string(mark);
        a.Attrs = {{"hint", "Message"}, {"v", "f" + std::to_string(i)}};
        break;
      default:
        a.Kind = "list";
        for (int k = 0; k < kItemsPerList; ++k) {
          capture::Item it;
          it.Text = "Row " + std::to_string(k) + " of list " + std::to_string(i) + " " + std::string(mark) +
                    "\n$ a line that needs escaping\nplain continuation";
          it.Group = k < kItemsPerList / 2 ? "Today" : "Yesterday";
          it.Attrs = {{"time", "09:" + std::to_string(10 + k)}};
          a.Items.push_back(std::move(it));
        }
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string push(const std::vector<capture::Atom>& list) {
  std::string text = "@= bench\n";
  for (const auto& a : list) text += a.Block("bench");
  return text;
}

void BM_WriteBlocks(benchmark::State& state) {
  auto list = atoms("x");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = push(list);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteBlocks)->Unit(benchmark::kMillisecond);

// Whole pushes of an app, alternating between two versions so every one changes every block.
void BM_ParseBlocks(benchmark::State& state) {
  auto made = relay::NewRelay("", base::Clock::system(), false);
  if (!made) std::abort();
  relay::Relay& r = **made;
  std::string texts[2] = {push(atoms("x")), push(atoms("y"))};
  size_t bytes = 0;
  int n = 0, changes = 0;
  for (auto _ : state) {
    const std::string& text = texts[n++ % 2];
    std::lock_guard lk(r.mu);
    changes = relay::ingest(r, r.hubOf("bob"), "mac", text);
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["blocks_changed"] = changes;
}
BENCHMARK(BM_ParseBlocks)->Unit(benchmark::kMillisecond);

// A 10,000-node window: groups of rows with texts and buttons.
capture::Dump bigDump() {
  capture::Dump d;
  d.Bundle = "com.example.bench";
  auto add = [&d](int depth, std::string role, std::string title, std::string value) {
    capture::Node n;
    n.Depth = depth;
    n.Role = std::move(role);
    n.Title = std::move(title);
    n.Value = std::move(value);
    n.Frame = {0, static_cast<double>(d.Nodes.size()), 300, 20};
    d.Nodes.push_back(std::move(n));
  };
  add(0, "AXWindow", "Bench", "");
  while (static_cast<int>(d.Nodes.size()) < kDumpNodes) {
    add(1, "AXGroup", "", "");
    add(2, "AXStaticText", "", "row " + std::to_string(d.Nodes.size()));
    add(2, "AXButton", "Open", "");
  }
  d.Nodes.resize(kDumpNodes);
  d.link();
  return d;
}

// What a sync answers for a typing user: values set on a few nodes and one row replaced.
void BM_ApplyPatch(benchmark::State& state) {
  capture::Dump d = bigDump();
  std::vector<capture::PatchOp> patch;
  for (int i = 0; i < kPatchSets; ++i) {
    capture::PatchOp op;
    op.Set = 2 + i * (kDumpNodes / kPatchSets / 3) * 3;
    op.Node = d.Nodes[static_cast<size_t>(*op.Set)];
    op.Node->Value += " edited";
    patch.push_back(std::move(op));
  }
  capture::PatchOp splice;
  splice.At = kDumpNodes / 2 - (kDumpNodes / 2) % 3 + 1;
  splice.Del = 3;
  splice.Nodes.assign(d.Nodes.begin() + *splice.At, d.Nodes.begin() + *splice.At + 3);
  patch.push_back(std::move(splice));
  for (auto _ : state) {
    if (!d.apply(patch, kDumpNodes)) state.SkipWithError("patch did not fit");
  }
  state.counters["nodes"] = kDumpNodes;
}
BENCHMARK(BM_ApplyPatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
