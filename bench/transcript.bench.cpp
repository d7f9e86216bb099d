// The transcript reader on a generated 1,000-turn Codex conversation against its 10 ms
// budget, beside a bare walk that only collects the texts of the same tree; and the history
// page answer of a 2,000-message conversation beside encoding the same rows alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/chat_history.h"
#include "apps/chat_transcript.h"
#include "base/json.h"
#include "bench/gbench_main.h"
#include "bench/load.h"
#include "capture/ax_driver.h"
#include "capture/dump.h"

namespace {

constexpr int kTurns = 1000;
constexpr double kTranscriptBudgetMillis = 10;
constexpr int kMessages = 2000;
constexpr int kRuns = 50;

struct Gen {
  capture::Dump d;
  capture::Node& add(int depth, std::string role, std::string value = {}, std::string sub = {}) {
    capture::Node n;
    n.Depth = depth;
    n.Role = std::move(role);
    n.Subrole = std::move(sub);
    if (n.Role == "AXHeading") n.Title = value;
    else n.Value = std::move(value);
    n.Frame = {0, 0, 800, 20};
    d.Nodes.push_back(std::move(n));
    return d.Nodes.back();
  }
};

// Turns of the user and Codex: speaker headings, paragraphs with inline code and bold words,
// a heading now and then, code blocks, several scripts.
capture::Dump conversation(int turns) {
  Gen g;
  g.add(0, "AXGroup", "对话");
  g.d.Nodes.back().Title = "对话";
  for (int t = 0; t < turns; ++t) {
    std::string n = std::to_string(t);
    g.add(1, "AXGroup");
    if (t % 2 == 0) {
      g.add(2, "AXHeading", "你说：");
      g.add(2, "AXStaticText", "Turn " + n + ": 请看一下 the parser и сборка, then ship it");
      continue;
    }
    g.add(2, "AXHeading", "Codex 说：");
    if (t % 5 == 1) {
      g.add(2, "AXHeading", "第 " + n + " 步");
      g.add(3, "AXStaticText", "第 " + n + " 步");
    }
    g.add(2, "AXGroup");
    g.add(3, "AXStaticText", "The change for turn " + n + " goes into");
    g.add(3, "AXGroup", {}, "AXCodeStyleGroup");
    g.add(4, "AXStaticText", "parser_" + n + ".cpp");
    g.add(3, "AXStaticText", "and needs a");
    g.add(3, "AXGroup", {}, "AXStrongStyleGroup");
    g.add(4, "AXStaticText", "careful");
    g.add(3, "AXStaticText", "review before it lands.");
    if (t % 3 == 0) {
      g.add(2, "AXGroup", {}, "AXCodeStyleGroup");
      for (int l = 0; l < 4; ++l) g.add(3, "AXStaticText", "for (int i = 0; i < " + n + "; ++i) run(i, " + std::to_string(l) + ");");
    }
  }
  g.d.Bundle = "com.openai.codex";
  g.d.link();
  return std::move(g.d);
}

// The cheapest reading of the same tree: every static text in pre-order, nothing else.
size_t bareWalk(const capture::Node& n, std::vector<std::string>& out) {
  if (n.Role == "AXStaticText") out.push_back(n.text());
  for (const capture::Node* k : n.kids) bareWalk(*k, out);
  return out.size();
}

void BM_Transcript(benchmark::State& state) {
  capture::Dump d = conversation(static_cast<int>(state.range(0)));
  size_t items = 0;
  for (auto _ : state) {
    apps::Transcript t = apps::tarnTranscript("codex", &d.Nodes[0], nullptr, nullptr);
    items = t.items.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["nodes"] = static_cast<double>(d.Nodes.size());
}
BENCHMARK(BM_Transcript)->Arg(100)->Arg(kTurns)->Arg(5000)->Unit(benchmark::kMillisecond);

std::vector<capture::Item> messages(int count) {
  std::vector<capture::Item> rows;
  for (int k = 0; k < count; ++k) {
    capture::Item it;
    it.Group = k % 2 ? "Codex" : "我";
    it.Text = "Message " + std::to_string(k) + ": a paragraph of an answer, with code and 中文 text, long enough to read.";
    if (k % 2) it.Attrs["spans"] = "c20:31,b40:47";
    it.ref = -1;
    rows.push_back(std::move(it));
  }
  return rows;
}

void BM_HistoryPage(benchmark::State& state) {
  std::vector<capture::Item> rows = messages(kMessages);
  apps::chatArchive a;
  int64_t before = kMessages - 200;
  for (auto _ : state) benchmark::DoNotOptimize(a.page("v", rows, before));
}
BENCHMARK(BM_HistoryPage)->Unit(benchmark::kMicrosecond);

void report() {
  capture::Dump d = conversation(kTurns);
  const capture::Node* root = &d.Nodes[0];
  apps::Transcript t = apps::tarnTranscript("codex", root, nullptr, nullptr);
  double reader = load::medianTime(kRuns, [&] { benchmark::DoNotOptimize(apps::tarnTranscript("codex", root, nullptr, nullptr)); });
  double walk = load::medianTime(kRuns, [&] {
    std::vector<std::string> texts;
    benchmark::DoNotOptimize(bareWalk(*root, texts));
  });
  std::printf("transcript %d turns (%zu nodes, %zu items): %.2f ms (median of %d; bare walk %.2f ms), target %.0f ms\n",
              kTurns, d.Nodes.size(), t.items.size(), reader, kRuns, walk, kTranscriptBudgetMillis);
  load::summary("transcript reader " + std::to_string(kTurns) + " turns", load::text("%.2f ms", reader),
                load::text("bare text walk %.2f ms", walk), load::text("%.2f", reader / walk),
                load::text("< %.0f ms: %s", kTranscriptBudgetMillis, reader < kTranscriptBudgetMillis ? "met" : "MISSED"));

  // The page answer beside encoding the same 40 rows as they stand.
  std::vector<capture::Item> rows = messages(kMessages);
  apps::chatArchive a;
  int64_t before = kMessages - 200;
  auto page = a.page("v", rows, before);
  size_t bytes = page ? (*page)->Body.size() : 0;
  double answer = load::medianTime(kRuns, [&] { benchmark::DoNotOptimize(a.page("v", rows, before)); });
  double encode = load::medianTime(kRuns, [&] {
    base::json::Array items;
    for (int64_t k = before - static_cast<int64_t>(apps::kHistoryPageRows); k < before; ++k) {
      const capture::Item& r = rows[static_cast<size_t>(k)];
      base::json::Object o;
      o["text"] = r.Text;
      o["group"] = r.Group;
      items.push_back(std::move(o));
    }
    benchmark::DoNotOptimize(base::json::jsonBytes(items));
  });
  std::printf("history page of %d messages: %.3f ms for %zu bytes (encoding the rows alone %.3f ms)\n", kMessages,
              answer, bytes, encode);
  load::summary("history page " + std::to_string(kMessages) + " messages", load::text("%.3f ms", answer),
                load::text("encoding the rows alone %.3f ms", encode), load::text("%.2f", answer / encode));

  // The digests a scan keeps: all rows afresh, and once more with one new message.
  capture::AXOptions opt;
  opt.env = [](std::string_view) { return std::string(); };
  capture::AXDriver src("com.openai.codex", "", {}, std::move(opt));
  double freshMs = load::medianTime(kRuns, [&] {
    src.historyCache.reset();
    benchmark::DoNotOptimize(apps::cachedHistorySums(src, rows, "ctx"));
  });
  std::vector<capture::Item> grown = rows;
  grown.push_back(rows.back());
  double oneMore = load::medianTime(kRuns, [&] {
    benchmark::DoNotOptimize(apps::cachedHistorySums(src, rows, "ctx"));
    benchmark::DoNotOptimize(apps::cachedHistorySums(src, grown, "ctx"));
  });
  std::printf("history digests of %d messages: %.3f ms afresh, %.3f ms for a scan with one message more (and back)\n",
              kMessages, freshMs, oneMore);
  load::summary("history digests " + std::to_string(kMessages) + " messages, one new", load::text("%.3f ms", oneMore),
                load::text("all afresh %.3f ms", freshMs), load::text("%.3f", oneMore / freshMs));
}

}  // namespace

int main(int argc, char** argv) { return load::runBenchmarks(argc, argv, report); }
