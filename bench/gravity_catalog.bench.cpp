// The Antigravity catalog: a 1,000-row store read beside a bare sqlite3 -json of the same
// query in the same run, a confirmed cached load, and the merge of 40 projects into a sidebar.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/gravity_catalog.h"
#include "apps/gravity_hosts.h"
#include "base/clock.h"
#include "base/process.h"
#include "bench/gbench_main.h"
#include "bench/load.h"
#include "capture/ax_driver.h"
#include "capture/controls.h"

namespace {

// Store writes a throwaway catalog folder with the sqlite3 program, and the rest reads that
// folder: directly through readGravityCatalog, through a GravityCatalog that caches it, and in a
// merge with a made-up sidebar. The registered cases and report each make a Store of their own,
// which deletes its folder when it goes out of scope. The numbering ties the parts together:
// conversation k belongs to project k % kProjects in the store, and sidebarRead picks its rows by
// the same rule.
constexpr int kRows = 1000;
constexpr int kProjects = 40;
constexpr int kRuns = 15;
constexpr double kReadRatioMax = 1.5;
constexpr double kCachedMicrosMax = 100;

// A catalog root with kRows conversations over kProjects projects, made with sqlite3.
struct Store {
  // The project files carry the ids p0 to p39, which the project_id column below refers to, so
  // every conversation has a project with a name.
  Store() {
    char tmpl[] = "/tmp/gravity-catalog-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/config/projects");
    std::filesystem::create_directories(root + "/antigravity/annotations");
    for (int p = 0; p < kProjects; ++p)
      std::ofstream(root + "/config/projects/p" + std::to_string(p) + ".json")
          << R"({"id":"p)" << p << R"(","name":"project )" << p << R"("})";
    // The recursive query counts k from 0 to kRows - 1 and makes one row of each. Row 999 goes to
    // project p39 (999 % 40) and gets the time 00:16:39, so the times are all different and rise
    // with k.
    std::string sql =
        "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT, project_id TEXT, "
        "status TEXT, last_modified_time TEXT, source TEXT, parent_conversation_id TEXT, nesting_depth INTEGER, "
        "killed INTEGER);\n"
        "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < " +
        std::to_string(kRows - 1) +
        ") INSERT INTO conversation_summaries SELECT 'conv-' || k, 'Conversation number ' || k, "
        "'A preview of the conversation', 'p' || (k % " +
        std::to_string(kProjects) +
        "), 'CASCADE_RUN_STATUS_IDLE', printf('2026-01-01T%02d:%02d:%02dZ', k / 3600, (k / 60) % 60, k % 60), 'app', "
        "'', 0, 0 FROM n;\n";
    // The script goes in as the last argument of run, not on the command line, where sqlite3 is
    // given just the database.
    auto r = base::run({"sqlite3", root + "/antigravity/conversation_summaries.db"}, std::chrono::seconds(30), sql);
    // Stays false when sqlite3 can't be run or ends with an error; report() then stops before it
    // measures anything.
    ok = r && r->status.ok();
  }
  ~Store() {
    // With an error code remove_all reports a failure instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  bool ok = false;
};

std::unique_ptr<capture::AXDriver> gravitySource(const std::string& root) {
  capture::AXOptions opt;
  // The folder is captured by copy, since the driver keeps using the function after this call has
  // returned. Other variables read as empty, which keeps the caller's environment out.
  opt.env = [root](std::string_view k) { return k == "KELVANE_AG_GEMINI_DIR" ? root : std::string(); };
  return std::make_unique<capture::AXDriver>(std::string(apps::kGravityBundle), "", std::vector<capture::Pack>{},
                                             std::move(opt));
}

// A sidebar of 5 open projects with 3 mounted rows each and 5 collapsed ones; the rest unshown.
apps::GravitySidebarRead sidebarRead() {
  apps::GravitySidebarRead read;
  for (int p = 0; p < 10; ++p) {
    std::string name = "project " + std::to_string(p);
    for (int k = 0; k < 3 && p < 5; ++k) {
      // Steps of kProjects stay within one project: p = 3 gives conversations 3, 43 and 83, and 83
      // % 40 is 3 again. Another step would put rows under a project they don't belong to in the
      // store.
      int conv = p + k * kProjects;
      capture::Item it;
      it.Text = "Conversation number " + std::to_string(conv);
      it.Group = name;
      it.Attrs = {{"sidebar", "1"}, {"uid", "m" + std::to_string(conv)}};
      // The size before the push is the index this row is about to get, so this line must come
      // before push_back.
      read.rowByConv["conv-" + std::to_string(conv)] = read.rows.size();
      read.uidCount["m" + std::to_string(conv)]++;
      read.openProjects.insert(name);
      read.rows.push_back(std::move(it));
    }
    // Projects 5 to 9 get a single row marked as collapsed and are not put in openProjects. With
    // the 15 conversation rows that makes 20 rows before the merge.
    if (p >= 5) {
      capture::Item it;
      it.Text = "展开 " + name + " 会话";
      it.Group = name;
      it.Attrs = {{"sidebar", "1"}, {"collapsed", "1"}, {"uid", "c" + std::to_string(p)}};
      read.uidCount["c" + std::to_string(p)]++;
      read.rows.push_back(std::move(it));
    }
  }
  return read;
}

void BM_GravityCatalogRead(benchmark::State& state) {
  Store s;
  // This goes straight to the read function, with no GravityCatalog in between, so no cached
  // result can stand in for a read.
  for (auto _ : state) benchmark::DoNotOptimize(apps::readGravityCatalog(s.root));
}
BENCHMARK(BM_GravityCatalogRead)->Unit(benchmark::kMillisecond);

void BM_GravityCatalogMerge(benchmark::State& state) {
  Store s;
  auto d = gravitySource(s.root);
  capture::Node host;
  host.Role = "AXWebArea";
  host.ID = "h1";
  host.Destination = "http://127.0.0.1:9000/c/conv-0";
  apps::GravityCatalog cat;
  (void)cat.load(s.root);
  size_t rows = 0;
  for (auto _ : state) {
    // The merge works on the sidebar it is given, so each pass starts from a new one; building it
    // is part of the time measured.
    apps::GravitySidebarRead read = sidebarRead();
    apps::mergeGravityCatalogItems(*d, host, read, cat);
    // Taken after the merge, so the counter shows how many rows the sidebar ends up with.
    rows = read.rows.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_GravityCatalogMerge)->Unit(benchmark::kMicrosecond);

// Prints the three summary lines: the read against the bare tool, the cached load against a fixed
// limit, and the merge, which has no target.
void report() {
  Store s;
  if (!s.ok) {
    std::printf("gravity catalog: the store could not be made with sqlite3\n");
    return;
  }
  std::string store = s.root + "/antigravity/conversation_summaries.db";
  // The bare command runs the catalog's own query text on the same file, so the ratio shows what
  // the reader adds to the tool itself.
  std::vector<std::string> bare = {apps::sqlite3Binary(), "-cmd", ".timeout 300", "-json",
                                   apps::sqliteFileURI(store, false), apps::gravitySummariesQuery()};
  // Both medians are in microseconds and are divided by 1000 for printing only; the ratio needs no
  // conversion.
  double read = load::medianTime<std::micro>(kRuns, [&] { benchmark::DoNotOptimize(apps::readGravityCatalog(s.root)); });
  double tool = load::medianTime<std::micro>(kRuns, [&] { benchmark::DoNotOptimize(base::run(bare, std::chrono::seconds(5))); });
  double ratio = read / tool;
  load::summary("gravity catalog read 1000 rows", load::text("%.2f ms", read / 1000),
                load::text("sqlite3 -json %.2f ms", tool / 1000), load::text("%.2f", ratio),
                load::text("<= %.1fx: %s", kReadRatioMax, ratio <= kReadRatioMax ? "met" : "MISSED"));

  // This clock moves only when told to, so 1,000 loads that lie 3 seconds apart need no waiting.
  base::FakeClock clock;
  apps::GravityCatalog cat(&clock);
  (void)cat.load(s.root);
  double cached = load::medianTime<std::micro>(1000, [&] {
    clock.advance(std::chrono::seconds(3));  // past the fresh window: the stamp is checked
    benchmark::DoNotOptimize(cat.load(s.root));
  });
  // The load before the timing accounts for one read. A higher count means that a timed load went
  // back to the store, so the figure isn't that of a confirmed load and the target is missed
  // however fast it was.
  bool reread = cat.reads() != 1;
  load::summary("gravity catalog confirmed load", load::text("%.1f us", cached), "-", "-",
                load::text("< %.0f us: %s", kCachedMicrosMax, cached < kCachedMicrosMax && !reread ? "met" : "MISSED"));

  auto d = gravitySource(s.root);
  capture::Node host;
  host.Role = "AXWebArea";
  host.ID = "h1";
  host.Destination = "http://127.0.0.1:9000/c/conv-0";
  // A catalog of its own on the default clock, loaded before the timing so that the merge finds
  // the projects ready.
  apps::GravityCatalog mergeCat;
  (void)mergeCat.load(s.root);
  size_t rows = 0;
  // As in the registered case, the time includes building the sidebar.
  double merge = load::medianTime<std::micro>(200, [&] {
    apps::GravitySidebarRead r = sidebarRead();
    apps::mergeGravityCatalogItems(*d, host, r, mergeCat);
    rows = r.rows.size();
  });
  load::summary("gravity catalog merge 40 projects", load::text("%.1f us", merge), load::text("%zu rows", rows));
}

}  // namespace

int main(int argc, char** argv) { return load::runBenchmarks(argc, argv, report); }
