// A Claude Code scan over 200 session logs: when nothing changed (against listing and stat of
// the same folders), and with one log grown by 1 MiB and by 4 MiB (against parsing the same
// appended lines as JSON), so the cost per appended MiB can be compared.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/testing.h"
#include "bench/load.h"
#include "sources/claude.h"

namespace {

using clk = std::chrono::steady_clock;

struct options {
  int sessions = 200;
  int linesPerSession = 200;
  int rounds = 41;
  int growRounds = 7;
};

double msSince(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

std::string line(int i, int n) {
  std::string ts = base::format("2026-01-01T%02d:%02d:%02dZ", (i / 3600) % 24, (i / 60) % 60, i % 60);
  if (n % 3 == 0)
    return base::format(R"({"type":"user","timestamp":"%s","cwd":"/Users/me/proj%d","message":{"role":"user","content":"请看一下第 %d 个问题，顺便把测试补上"}})",
                        ts, i, n) +
           "\n";
  if (n % 3 == 1)
    return base::format(R"({"type":"assistant","timestamp":"%s","message":{"content":[{"type":"text","text":"好的，我先读一下相关的文件再改。这里是第 %d 步的说明文字，长度和平常的回答差不多。"},{"type":"tool_use","name":"Read","input":{"file_path":"/Users/me/proj/src/file%d.cpp"}}]}})",
                        ts, n, n) +
           "\n";
  return base::format(R"({"type":"user","timestamp":"%s","message":{"content":[{"type":"tool_result","content":"ok %d"}]}})", ts, n) +
         "\n";
}

void append(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::perror("write");
    std::exit(1);
  }
  ::close(fd);
}

// Lines adding up to about bytes.
std::string lines(size_t bytes, int seed) {
  std::string out;
  for (int n = 0; out.size() < bytes; ++n) out += line(seed, n);
  return out;
}

// The floor of an unchanged scan: list every project folder and stat every log.
double listStatMs(const std::string& root) {
  auto t0 = clk::now();
  size_t seen = 0;
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator(root, ec)) {
    for (const auto& f : std::filesystem::directory_iterator(p.path(), ec)) {
      struct stat st {};
      if (::stat(f.path().c_str(), &st) == 0) ++seen;
    }
  }
  double ms = msSince(t0);
  if (seen == 0) std::exit(1);
  return ms;
}

// The floor of reading appended lines: parse each as JSON.
double parseMs(const std::string& data) {
  auto t0 = clk::now();
  size_t ok = 0, at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    if (auto v = base::json::parse(std::string_view(data).substr(at, nl - at)); v && v->is_object()) ++ok;
    at = nl + 1;
  }
  double ms = msSince(t0);
  if (ok == 0) std::exit(1);
  return ms;
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--sessions") {
      o.sessions = v;
    } else if (k == "--rounds") {
      o.rounds = v;
    } else if (k == "--grow-rounds") {
      o.growRounds = v;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  options o = parse(argc, argv);
  base::testing::TempDir tmp;
  std::string root = tmp.path();
  for (int i = 0; i < o.sessions; ++i) {
    std::string dir = base::format("%s/-Users-me-proj%d", root, i % 20);
    std::filesystem::create_directories(dir);
    std::string text;
    for (int n = 0; n < o.linesPerSession; ++n) text += line(i, n);
    append(base::format("%s/s%d.jsonl", dir, i), text);
  }
  base::SysTime now = std::chrono::system_clock::now();
  sources::claudeOptions co;
  co.root = root;
  co.now = [&] { return now; };
  sources::ClaudeDriver d("", co);
  auto scan = [&] {
    now += std::chrono::milliseconds(301);  // past the listing pace, so every scan lists
    auto t0 = clk::now();
    auto a = d.Scan();
    double ms = msSince(t0);
    if (!a || a->empty()) {
      std::fprintf(stderr, "scan failed\n");
      std::exit(1);
    }
    return ms;
  };
  double first = scan();
  std::printf("first scan of %d sessions: %.2f ms\n", o.sessions, first);

  std::vector<double> same, ref;
  for (int r = 0; r < o.rounds; ++r) {
    same.push_back(scan());
    ref.push_back(listStatMs(root));
  }
  double sameMs = load::pct(same, 0.5), refMs = load::pct(ref, 0.5);
  load::summary("claude scan unchanged (200 sessions)", load::text("%.3f ms", sameMs),
                load::text("%.3f ms list+stat", refMs), load::text("%.2fx", sameMs / refMs), load::verdict("< 5 ms", sameMs < 5));

  // Growth of the newest session (the current one, which also keeps its messages).
  std::string grown = base::format("%s/-Users-me-proj%d/s%d.jsonl", root, (o.sessions - 1) % 20, o.sessions - 1);
  double perMiB[2] = {0, 0};
  const size_t sizes[2] = {size_t{1} << 20, size_t{4} << 20};
  for (int k = 0; k < 2; ++k) {
    std::vector<double> cost, floor;
    for (int r = 0; r < o.growRounds; ++r) {
      std::string more = lines(sizes[k], o.sessions - 1);
      append(grown, more);
      cost.push_back(scan());
      floor.push_back(parseMs(more));
    }
    double c = load::pct(cost, 0.5), f = load::pct(floor, 0.5);
    double mib = static_cast<double>(sizes[k]) / (1 << 20);
    perMiB[k] = c / mib;
    load::summary(base::format("claude scan, one log +%d MiB", static_cast<int>(mib)), load::text("%.2f ms", c),
                  load::text("%.2f ms JSON parse", f), load::text("%.2fx", c / f));
  }
  load::summary("claude scan growth cost per MiB, 4 MiB vs 1 MiB", load::text("%.2f ms/MiB", perMiB[1]),
                load::text("%.2f ms/MiB", perMiB[0]), load::text("%.2fx", perMiB[1] / perMiB[0]),
                load::verdict("in proportion to the bytes, <= 2x", perMiB[1] <= 2 * perMiB[0]));
  return 0;
}
