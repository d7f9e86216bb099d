// The conversation visuals index at its largest (60 brain visuals, 24 transcript visuals, 16
// pictures of the ring) beside the least any listing must do: one stat per file; and the ring's
// memory bound of 12 MiB while 100 pictures of 1 MiB are attached.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/chat_visuals.h"
#include "apps/visual_ring.h"
#include "bench/gbench_main.h"
#include "bench/load.h"
#include "capture/ax_driver.h"

namespace {

namespace fs = std::filesystem;

// With the 16 ring pictures added by Fixture, 60 + 24 + 16 make the 100 visuals named in the
// summary.
constexpr int kBrain = 60;
constexpr int kTranscript = 24;
constexpr int kRuns = 50;
constexpr int kAttached = 100;
constexpr size_t kPictureBytes = size_t{1} << 20;
const std::string kConv = "123e4567-e89b-12d3-a456-426614174000";

std::string pngHeader(int w, int h) {
  // The length 16 is given because the text holds zero bytes, which would otherwise end it: 8
  // bytes of PNG signature, 4 of chunk length, 4 of chunk type. Width and height follow with the
  // high byte first, so 800 becomes 00 00 03 20.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (int v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  return s + std::string(2000, '\0');
}

// Sets up the files, the driver and the state shared through apps, and its destructor resets the
// store root and the ring. Two fixtures alive at once would disturb each other, so report() closes
// one in its own block.
struct Fixture {
  Fixture() {
    root = fs::canonical("/tmp") / ("orvik-visuals-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "store/antigravity/brain" / kConv);
    for (int k = 0; k < kBrain; ++k) {
      // Odd numbers become pictures and even ones notes, so half of each group of files goes down
      // each path.
      fs::path p = root / "store/antigravity/brain" / kConv / ("b" + std::to_string(k) + (k % 2 ? ".png" : ".md"));
      std::ofstream(p, std::ios::binary) << (k % 2 ? pngHeader(800, 600) : "# artifact");
      files.push_back(p.string());
    }
    capture::Atom m;
    m.Name = "messages";
    m.Kind = "list";
    for (int k = 0; k < kTranscript; ++k) {
      fs::path p = root / ("t" + std::to_string(k) + (k % 2 ? ".png" : ".md"));
      std::ofstream(p, std::ios::binary) << (k % 2 ? pngHeader(640, 480) : "# note");
      files.push_back(p.string());
      capture::Item it;
      // These files lie outside the store; it is the path in the message text, passed to
      // rememberTranscript() below, that names them.
      it.Text = "I wrote " + p.string() + " for you.";
      m.Items.push_back(std::move(it));
    }
    std::string home = root.string();
    capture::AXOptions opt;
    // Every variable but HOME reads as empty, and HOME is the temporary root, so the driver does
    // not see the user's own environment through this hook. The string is captured by value
    // because the hook outlives the constructor's locals.
    opt.env = [home](std::string_view k) { return k == "HOME" ? home : std::string(); };
    d = std::make_unique<capture::AXDriver>("com.google.antigravity", "", std::vector<capture::Pack>{}, std::move(opt));
    std::string store = (root / "store").string();
    apps::setGravityStoreRoot([store](std::string_view) { return store; });
    apps::setActiveGravityVisualCtx(*d, {kConv, "p", "t", "pane"});
    apps::rememberTranscript(*d, {m});
    // The number written into the bytes makes the content of each of the 16 pictures different.
    for (int k = 0; k < 16; ++k)
      apps::recordRingVisual({d->App(), "pane", "r.jpg", "\xFF\xD8" + std::to_string(k) + std::string(20000, 'x'), 64, 48});
  }
  ~Fixture() {
    apps::setGravityStoreRoot(nullptr);
    apps::visualRing().clear();
    fs::remove_all(root);
  }
  // A failed or empty fetch gives 0. The size also gives the benchmarks a result to keep, so the
  // call cannot be dropped.
  size_t index() {
    auto r = apps::fetchVisualsIndex(*d, {}, "");
    return r && *r ? (*r)->Body.size() : 0;
  }
  fs::path root;
  std::vector<std::string> files;
  std::unique_ptr<capture::AXDriver> d;
};

size_t statAll(const std::vector<std::string>& files) {
  size_t n = 0;
  struct stat st{};
  for (const std::string& f : files) n += ::stat(f.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  return n;
}

void BM_VisualsIndex(benchmark::State& state) {
  // Built before the loop, so writing the files is not part of the measured time.
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.index());
}
BENCHMARK(BM_VisualsIndex)->Unit(benchmark::kMillisecond);

void BM_RingAdd(benchmark::State& state) {
  apps::sessionVisualRing ring;
  std::string pic = "\xFF\xD8" + std::string(kPictureBytes, 'x');
  int64_t k = 0;
  for (auto _ : state) {
    // Changes one byte so that the picture differs from the one before; the values repeat after
    // 256 rounds.
    pic[2] = static_cast<char>(k);
    benchmark::DoNotOptimize(ring.add({"claude", "c", "p.jpg", pic, 1280, 960}, ++k));
  }
}
BENCHMARK(BM_RingAdd)->Unit(benchmark::kMicrosecond);

void report() {
  {
    Fixture f;
    // Gives the size for the report, and keeps the first call out of the timed runs.
    size_t bytes = f.index();
    double index = load::medianTime(kRuns, [&] { benchmark::DoNotOptimize(f.index()); });
    // This touches 84 files, not 100: the 16 ring pictures are not on disk.
    double stats = load::medianTime(kRuns, [&] { benchmark::DoNotOptimize(statAll(f.files)); });
    std::printf("visuals index of %d brain, %d transcript and 16 ring visuals: %.3f ms for %zu bytes (stat of the files %.3f ms)\n",
                kBrain, kTranscript, index, bytes, stats);
    load::summary("visuals index, 100 visuals", load::text("%.3f ms", index),
                  load::text("stat of the %zu files %.3f ms", f.files.size(), stats), load::text("%.1f", index / stats));
  }
  // A ring of its own, apart from the shared one the fixture filled.
  apps::sessionVisualRing ring;
  size_t most = 0;
  for (int k = 0; k < kAttached; ++k) {
    std::string pic = "\xFF\xD8" + std::to_string(k) + std::string(kPictureBytes, 'x');
    ring.add({"claude", "c", "p.jpg", pic, 1280, 960}, k);
    // Keeps the highest size seen after any add, since the size at the end could be lower than an
    // earlier peak.
    most = std::max(most, ring.bytes());
  }
  std::printf("ring after %d pictures of 1 MiB: %zu items, at most %.2f MiB held (bound 12 MiB)\n", kAttached,
              ring.size(), static_cast<double>(most) / (1 << 20));
  // The ratio is bytes held at most over bytes attached: 12 MiB of 100 MiB would print 0.12.
  load::summary("visual ring, 100 pictures of 1 MiB", load::text("%.2f MiB held", static_cast<double>(most) / (1 << 20)),
                load::text("%.0f MiB attached", static_cast<double>(kAttached) * kPictureBytes / (1 << 20)),
                load::text("%.2f", static_cast<double>(most) / (static_cast<double>(kAttached) * kPictureBytes)),
                load::text("<= 12 MiB: %s", most <= apps::kRingMaxBytes ? "met" : "MISSED"));
}

}  // namespace

int main(int argc, char** argv) { return load::runBenchmarks(argc, argv, report); }
