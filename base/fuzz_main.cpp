// A driver for fuzz targets with the standard LLVMFuzzerTestOneInput entry, built with g++:
// replays every file of the corpus folders given, then a bounded number of mutations of them
// (bit flips, byte changes, insertions and deletions, spliced pieces), from a fixed seed so a
// failure repeats. A target reports a fault by aborting.
//   <target> [--mutations N] [--seed S] [--max-len BYTES] <corpus folder or input file>…
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::string& input) {
  // A copy of exactly its size, so that a read past the end is seen by the sanitizer.
  std::vector<uint8_t> buf(input.begin(), input.end());
  LLVMFuzzerTestOneInput(buf.empty() ? nullptr : buf.data(), buf.size());
}

std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng, size_t maxLen) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  int steps = 1 + static_cast<int>(pick(8));
  static const char kBytes[] = "/\\'\"`{}()[]$*\n\r\t @:;#?.+-=<>";
  for (int i = 0; i < steps; ++i) {
    switch (pick(7)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = kBytes[pick(sizeof kBytes - 1)];
        break;
      case 2: s.insert(pick(s.size() + 1), 1, kBytes[pick(sizeof kBytes - 1)]); break;
      case 3:
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
        }
        break;
      case 4: {  // a piece of another input spliced in
        const std::string& o = corpus[pick(corpus.size())];
        if (o.empty()) break;
        size_t from = pick(o.size());
        s.insert(pick(s.size() + 1), o.substr(from, 1 + pick(std::min<size_t>(64, o.size() - from))));
        break;
      }
      case 5:
        if (!s.empty()) {  // a piece of itself repeated
          size_t from = pick(s.size());
          std::string piece = s.substr(from, 1 + pick(std::min<size_t>(32, s.size() - from)));
          s.insert(pick(s.size() + 1), piece);
        }
        break;
      default:
        s.insert(pick(s.size() + 1), 1, static_cast<char>(pick(256)));
    }
  }
  if (s.size() > maxLen) s.resize(maxLen);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 10000;
  uint64_t seed = 1;
  size_t maxLen = 4096;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mutations" && i + 1 < argc) {
      mutations = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--max-len" && i + 1 < argc) {
      maxLen = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::filesystem::is_regular_file(a)) {  // one input (afl-fuzz's @@)
      std::ifstream in(a, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(a, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      if (ec) {
        std::fprintf(stderr, "fuzz: cannot read %s: %s\n", a.c_str(), ec.message().c_str());
        return 2;
      }
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& c : corpus) run(c);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < mutations; ++i) run(mutate(corpus[rng() % corpus.size()], corpus, rng, maxLen));
  std::printf("fuzz: %zu corpus inputs and %ld mutations passed\n", corpus.size(), mutations);
  return 0;
}
