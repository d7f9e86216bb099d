// Runs the screen emulator's fuzz target on every file of the given folders, then on a bounded
// number of mutations of them (a fixed seed, so that a failure can be repeated).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Stands in for a fuzzing engine: main reads all the seeds into memory, runs each one unchanged,
// then runs edited copies. One generator makes every choice, so a rerun repeats the inputs only
// with the same files, listed in the same order, and a count at least as large.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  size_t mutations = 2000;
  std::vector<std::string> seeds;
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    if (arg == "--mutations" && a + 1 < argc) {
      mutations = std::strtoul(argv[++a], nullptr, 10);
      continue;
    }
    std::error_code ec;
    // A folder that cannot be opened sets ec and gives an end iterator, so the body is skipped and
    // the check after the loop reports it.
    for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (ec) {
      std::fprintf(stderr, "cannot read %s\n", arg.c_str());
      return 2;
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds\n");
    return 2;
  }
  // ORVIK_FUZZ_LAST names a file that holds each input before it runs.
  const char* last = std::getenv("ORVIK_FUZZ_LAST");
  // The temporary stream closes at the end of its statement, so the input is on disk before the
  // target runs and survives an abort.
  auto run = [last](const std::string& s) {
    if (last) std::ofstream(last, std::ios::binary | std::ios::trunc) << s;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  for (const auto& s : seeds) run(s);
  std::mt19937 rng(20261231);
  static const char* kPieces[] = {"\x1b[", "\x1b]", "\x1b", "\x07", "\x1b\\", ";", "?1049h", "?1049l", "\r\n",
                                  "\xe4\xb8\xad", "\xcc\x81", "\xf0\x9f\x98\x80", "m", "r", "H", "J", "K"};
  for (size_t m = 0; m < mutations; ++m) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, which suits an insertion but not an overwrite or an
      // erase, hence their guards.
      size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < s.size()) s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.insert(at, 1, static_cast<char>(rng()));
          break;
        case 2:
          s.insert(at, kPieces[rng() % std::size(kPieces)]);
          break;
        default:
          if (at < s.size()) s.erase(at, 1 + rng() % 16);
          break;
      }
    }
    run(s);
  }
  std::printf("%zu seeds, %zu mutations\n", seeds.size(), mutations);
  return 0;
}
